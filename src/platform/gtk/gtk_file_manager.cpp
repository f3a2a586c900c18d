// Revealing a file in the file manager: FileManager1.ShowItems on the
// session bus, or the enclosing folder opened with its default handler.
#include "platform/gtk/gtk_app.h"
#include "platform/gtk/gtk_menus.h"

namespace tvk::platform::gtk {

namespace {

// How long ShowItems may go unanswered; after that the call fails and the reply handler falls back
// to opening the folder.
constexpr int kBusTimeoutMs = 2000;

Result<void> open_folder_of(const std::filesystem::path& path) {
  // A path with no parent part is opened itself.
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : path;
  gchar* uri = g_filename_to_uri(folder.c_str(), nullptr, nullptr);
  if (!uri) return make_error("no file URI for " + folder.string());
  GError* error = nullptr;
  const bool opened = g_app_info_launch_default_for_uri(uri, nullptr, &error);
  g_free(uri);
  if (opened) return {};
  // The launch can fail without setting an error, so a fixed message stands in for it.
  std::string message = error ? error->message : "no handler for folders";
  if (error) g_error_free(error);
  return make_error(message);
}

// The state the asynchronous ShowItems call needs once its reply arrives; the reply handler takes
// ownership and frees it whatever the outcome.
struct Pending {
  std::filesystem::path path;
  std::function<void(const std::string&)> on_failed;
};

}  // namespace

Result<void> GtkFileManager::reveal(const std::filesystem::path& path,
                                    std::function<void(const std::string& error)> on_failed) {
  // g_filename_to_uri only accepts absolute paths, so a relative one is refused here, on the
  // caller's thread.
  if (!path.is_absolute()) return make_error("not an absolute path: " + path.string());
  return as_void(app_.on_main<bool>([path, on_failed = std::move(on_failed)]() mutable -> Result<bool> {
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    if (!uri) return make_error("no file URI for " + path.string());
    // Without a session bus the folder is opened at once, and its error goes back to the caller,
    // not to on_failed.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) {
      g_free(uri);
      auto opened = open_folder_of(path);
      if (!opened) return opened.error();
      return true;
    }
    const gchar* uris[] = {uri, nullptr};
    auto* pending = new Pending{path, std::move(on_failed)};
    // Asynchronous: a slow file manager must not hold the main thread.
    g_dbus_connection_call(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Pending> p(static_cast<Pending*>(data));
          // A missing service, an error reply and the timeout all give no reply, and each falls
          // back to opening the folder.
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
          if (reply) {
            g_variant_unref(reply);
            return;
          }
          auto opened = open_folder_of(p->path);
          // on_failed is called only when the fallback fails as well.
          if (!opened && p->on_failed) p->on_failed(opened.message());
        },
        pending);
    g_object_unref(bus);
    g_free(uri);
    // True means the request was sent, not that the file manager showed the file.
    return true;
  }));
}

}  // namespace tvk::platform::gtk
