// Revealing a file in the file manager: FileManager1.ShowItems on the
// session bus, or the enclosing folder opened with its default handler.
#include "platform/gtk/gtk_app.h"
#include "platform/gtk/gtk_menus.h"

namespace tvk::platform::gtk {

namespace {

constexpr int kBusTimeoutMs = 2000;

void open_folder_of(const std::filesystem::path& path) {
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : path;
  gchar* uri = g_filename_to_uri(folder.c_str(), nullptr, nullptr);
  if (!uri) return;
  g_app_info_launch_default_for_uri(uri, nullptr, nullptr);
  g_free(uri);
}

}  // namespace

Result<void> GtkFileManager::reveal(const std::filesystem::path& path) {
  if (!path.is_absolute()) return make_error("not an absolute path: " + path.string());
  return as_void(app_.on_main<bool>([path]() -> Result<bool> {
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    if (!uri) return make_error("no file URI for " + path.string());
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) {
      g_free(uri);
      open_folder_of(path);
      return true;
    }
    const gchar* uris[] = {uri, nullptr};
    auto* fallback = new std::filesystem::path(path);
    // Asynchronous: a slow file manager must not hold the main thread.
    g_dbus_connection_call(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* p = static_cast<std::filesystem::path*>(data);
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
          if (reply)
            g_variant_unref(reply);
          else
            open_folder_of(*p);
          delete p;
        },
        fallback);
    g_object_unref(bus);
    g_free(uri);
    return true;
  }));
}

}  // namespace tvk::platform::gtk
