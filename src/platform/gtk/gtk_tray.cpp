// The tray icon. Where a StatusNotifierWatcher is on the session bus, the
// icon is a StatusNotifierItem spoken over GDBus: Activate is the left click,
// the menu is served by libdbusmenu and shown by the host. Without a watcher
// it is a GtkStatusIcon for XEmbed trays. A panel often starts after the
// programs of the session, and may restart: the watcher's name is watched
// for the tray's whole life, and the icon moves to the item when a watcher
// comes and back to XEmbed when it goes. Both menus are built at creation,
// so either way the handles reach what the user sees. The title beside the
// icon is the item's Title and its indicator label, for the hosts that show
// either.
#include <unistd.h>

#include "platform/gtk/display_kind.h"
#include "platform/gtk/gtk_app.h"
#include "platform/gtk/gtk_menus.h"

namespace tvk::platform::gtk {

namespace {

constexpr char kWatcherName[] = "org.kde.StatusNotifierWatcher";
constexpr char kWatcherPath[] = "/StatusNotifierWatcher";
constexpr char kItemInterface[] = "org.kde.StatusNotifierItem";
constexpr char kItemPath[] = "/StatusNotifierItem";
constexpr char kMenuPath[] = "/MenuBar";
constexpr int kBusTimeoutMs = 2000;

constexpr char kItemXml[] = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <property name="XAyatanaLabel" type="s" access="read"/>
    <property name="XAyatanaLabelGuide" type="s" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="ProvideXdgActivationToken"><arg name="token" type="s" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
    <signal name="XAyatanaNewLabel"><arg name="label" type="s"/><arg name="guide" type="s"/></signal>
  </interface>
</node>)xml";

GVariant* empty_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

bool watcher_present(GDBusConnection* bus) {
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner",
                                                g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"),
                                                G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr, nullptr);
  if (!reply) return false;
  gboolean has = FALSE;
  g_variant_get(reply, "(b)", &has);
  g_variant_unref(reply);
  return has;
}

}  // namespace

struct GtkTray::Sni {
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* node = nullptr;
  guint object_id = 0;
  guint name_id = 0;
  DbusmenuServer* server = nullptr;
  DbusmenuMenuitem* root = nullptr;
  std::string name;
  // Registration needs both: a watcher may check that the name is owned.
  bool name_owned = false;

  ~Sni() {
    if (name_id) g_bus_unown_name(name_id);
    if (object_id) g_dbus_connection_unregister_object(bus, object_id);
    if (server) g_object_unref(server);
    if (root) g_object_unref(root);
    if (node) g_dbus_node_info_unref(node);
    if (bus) g_object_unref(bus);
  }
};

GtkTray::GtkTray(GtkApp& app, GtkMenus& menus, std::string identifier, std::string product_name)
    : app_(app), menus_(menus), identifier_(std::move(identifier)), product_name_(std::move(product_name)) {}

GtkTray::~GtkTray() {
  if (watch_id_) g_bus_unwatch_name(watch_id_);
  sni_.reset();
  drop_status_icon();
  if (popup_) g_object_unref(popup_);
}

bool GtkTray::exists() const { return created_flag_.load(); }

bool GtkTray::has_host() const { return host_.load(); }

void GtkTray::update_host() {
  bool host = sni_ && watcher_up_;
  if (!host && status_icon_) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    host = gtk_status_icon_is_embedded(GTK_STATUS_ICON(status_icon_));
    G_GNUC_END_IGNORE_DEPRECATIONS
  }
  host_.store(host);
}

// Main thread: the item while a watcher is there, else the XEmbed icon. The
// XEmbed icon is made anew each time, so that it asks the tray to dock it
// again (a hidden plug is not always shown again by the tray). XEmbed is
// X11's alone: on Wayland there is no icon without a watcher.
void GtkTray::place_icon() {
  const bool item = sni_ && watcher_up_;
  if (item)
    drop_status_icon();
  else if (!status_icon_ && on_x11_display())
    create_status_icon();
  update_host();
}

void GtkTray::drop_status_icon() {
  if (!status_icon_) return;
  g_signal_handlers_disconnect_by_data(status_icon_, this);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_status_icon_set_visible(GTK_STATUS_ICON(status_icon_), FALSE);
  G_GNUC_END_IGNORE_DEPRECATIONS
  g_object_unref(status_icon_);
  status_icon_ = nullptr;
}

Result<void> GtkTray::create(const std::vector<uint8_t>& rgba_icon, uint32_t width, uint32_t height,
                             const std::string& tooltip, const std::vector<MenuItemSpec>& menu,
                             std::function<void()> on_click) {
  if (width == 0 || height == 0 || rgba_icon.size() != std::size_t(width) * height * 4)
    return make_error("the tray icon must be " + std::to_string(width) + " x " + std::to_string(height) + " RGBA");
  return as_void(app_.on_main<bool>([=, this]() -> Result<bool> {
    if (created_) return make_error("the tray icon exists already");
    on_click_ = on_click;
    tooltip_ = tooltip;
    icon_width_ = int(width);
    icon_height_ = int(height);
    rgba_ = rgba_icon;
    argb_.resize(rgba_icon.size());
    for (std::size_t i = 0; i + 3 < rgba_icon.size(); i += 4) {
      argb_[i] = rgba_icon[i + 3];
      argb_[i + 1] = rgba_icon[i];
      argb_[i + 2] = rgba_icon[i + 1];
      argb_[i + 3] = rgba_icon[i + 2];
    }
    // The XEmbed icon's menu exists from the start, shown or not.
    popup_ = GTK_WIDGET(g_object_ref_sink(gtk_menu_new()));
    menus_.fill_gtk_menu(popup_, menu, nullptr);
    gtk_widget_show_all(popup_);
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
      // Asked once at once, so that a present watcher gets the item without
      // an XEmbed icon first; the watch follows it from then on.
      watcher_up_ = watcher_present(bus);
      if (!create_sni(bus, menu).ok()) watcher_up_ = false;  // takes the connection
    }
    place_icon();
    created_ = true;
    created_flag_.store(true);
    return true;
  }));
}

// --- StatusNotifierItem --------------------------------------------------------

Result<void> GtkTray::create_sni(GDBusConnection* bus, const std::vector<MenuItemSpec>& menu) {
  auto sni = std::make_unique<Sni>();
  sni->bus = bus;
  GError* error = nullptr;
  sni->node = g_dbus_node_info_new_for_xml(kItemXml, &error);
  if (!sni->node) {
    std::string message = error->message;
    g_error_free(error);
    return make_error(message);
  }
  static const GDBusInterfaceVTable vtable = {&GtkTray::on_sni_call, &GtkTray::on_sni_get, nullptr, {}};
  sni->object_id = g_dbus_connection_register_object(bus, kItemPath, sni->node->interfaces[0], &vtable, this,
                                                     nullptr, &error);
  if (!sni->object_id) {
    std::string message = error->message;
    g_error_free(error);
    return make_error(message);
  }
  sni->root = dbusmenu_menuitem_new();
  menus_.fill_dbus_menu(sni->root, menu);
  sni->server = dbusmenu_server_new(kMenuPath);
  dbusmenu_server_set_root(sni->server, sni->root);

  static int serial = 0;
  sni->name = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
  sni_ = std::move(sni);
  sni_->name_id = g_bus_own_name_on_connection(
      bus, sni_->name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, gpointer self) {
        auto* tray = static_cast<GtkTray*>(self);
        tray->sni_->name_owned = true;
        tray->register_with_watcher();
      },
      nullptr, this, nullptr);
  // Registers now when the watcher is there, and again whenever it comes
  // back (a panel that restarts forgets its items).
  watch_id_ = g_bus_watch_name_on_connection(bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                             &GtkTray::on_watcher_appeared, &GtkTray::on_watcher_vanished, this,
                                             nullptr);
  return {};
}

void GtkTray::on_watcher_appeared(GDBusConnection*, const gchar*, const gchar* owner, gpointer self) {
  auto* tray = static_cast<GtkTray*>(self);
  tray->watcher_up_ = true;
  tray->watcher_owner_ = owner;
  tray->register_with_watcher();
  tray->place_icon();
}

void GtkTray::on_watcher_vanished(GDBusConnection*, const gchar*, gpointer self) {
  auto* tray = static_cast<GtkTray*>(self);
  tray->watcher_up_ = false;
  tray->watcher_owner_.clear();
  tray->registered_with_.clear();
  tray->place_icon();
}

// Once per watcher: both the item's name and the watch's report of the
// watcher are needed, and whichever comes second registers.
void GtkTray::register_with_watcher() {
  if (!sni_ || !sni_->name_owned || watcher_owner_.empty() || registered_with_ == watcher_owner_) return;
  registered_with_ = watcher_owner_;
  g_dbus_connection_call(sni_->bus, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                         g_variant_new("(s)", sni_->name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs,
                         nullptr, nullptr, nullptr);
}

void GtkTray::emit_sni(const char* signal, GVariant* args) {
  if (!sni_) {
    if (args) g_variant_unref(g_variant_ref_sink(args));
    return;
  }
  g_dbus_connection_emit_signal(sni_->bus, nullptr, kItemPath, kItemInterface, signal, args, nullptr);
}

GVariant* GtkTray::sni_property(const gchar* name) {
  const std::string n = name;
  const std::string title = title_.value_or(product_name_);
  if (n == "Category") return g_variant_new_string("ApplicationStatus");
  if (n == "Id") return g_variant_new_string(identifier_.c_str());
  if (n == "Title") return g_variant_new_string(title.c_str());
  if (n == "Status") return g_variant_new_string("Active");
  if (n == "WindowId") return g_variant_new_int32(0);
  if (n == "IconThemePath" || n == "IconName" || n == "OverlayIconName" || n == "AttentionIconName" ||
      n == "AttentionMovieName")
    return g_variant_new_string("");
  if (n == "IconPixmap") {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
    g_variant_builder_add(&b, "(ii@ay)", icon_width_, icon_height_,
                          g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb_.data(), argb_.size(), 1));
    return g_variant_builder_end(&b);
  }
  if (n == "OverlayIconPixmap" || n == "AttentionIconPixmap") return empty_pixmaps();
  if (n == "ToolTip") return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(), tooltip_.c_str(), "");
  if (n == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (n == "Menu") return g_variant_new_object_path(kMenuPath);
  if (n == "XAyatanaLabel") return g_variant_new_string(title_.value_or("").c_str());
  if (n == "XAyatanaLabelGuide") return g_variant_new_string("");
  return nullptr;
}

GVariant* GtkTray::on_sni_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                              GError** error, gpointer self) {
  GVariant* v = static_cast<GtkTray*>(self)->sni_property(name);
  if (!v) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
  return v;
}

void GtkTray::on_sni_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                          GVariant* params, GDBusMethodInvocation* invocation, gpointer p) {
  auto* self = static_cast<GtkTray*>(p);
  // A host on Wayland hands over the click's activation token just before
  // Activate: without it the window may not come forward.
  if (g_strcmp0(method, "ProvideXdgActivationToken") == 0) {
    const gchar* token = nullptr;
    g_variant_get(params, "(&s)", &token);
    self->activation_token_ = token ? token : "";
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
  // The host shows the menu itself on the other button; only the primary
  // click reaches the shell.
  if (g_strcmp0(method, "Activate") == 0) {
    const std::string token = std::exchange(self->activation_token_, std::string());
    if (self->on_click_) self->app_.with_activation_token(token, self->on_click_);
  }
}

// --- GtkStatusIcon ---------------------------------------------------------------

G_GNUC_BEGIN_IGNORE_DEPRECATIONS

void GtkTray::create_status_icon() {
  GdkPixbuf* pixbuf = icon_pixbuf(IconImage{uint32_t(icon_width_), uint32_t(icon_height_), rgba_});
  GtkStatusIcon* icon = gtk_status_icon_new_from_pixbuf(pixbuf);
  g_object_unref(pixbuf);
  gtk_status_icon_set_name(icon, identifier_.c_str());
  // An XEmbed tray shows no title; the icon's window keeps its own name.
  if (title_) gtk_status_icon_set_title(icon, title_->c_str());
  gtk_status_icon_set_tooltip_text(icon, tooltip_.c_str());
  g_signal_connect(icon, "button-release-event", G_CALLBACK(&GtkTray::on_icon_release), this);
  g_signal_connect(icon, "popup-menu", G_CALLBACK(&GtkTray::on_icon_popup), this);
  // An XEmbed tray that starts (or ends) later docks the icon on its own.
  g_signal_connect_swapped(icon, "notify::embedded", G_CALLBACK(+[](GtkTray* tray) { tray->update_host(); }), this);
  status_icon_ = G_OBJECT(icon);
}

gboolean GtkTray::on_icon_release(GtkStatusIcon*, GdkEventButton* event, gpointer p) {
  auto* self = static_cast<GtkTray*>(p);
  if (event->button != 1 || event->type != GDK_BUTTON_RELEASE) return FALSE;
  if (self->on_click_) self->on_click_();
  return TRUE;
}

void GtkTray::on_icon_popup(GtkStatusIcon* icon, guint button, guint time, gpointer p) {
  auto* self = static_cast<GtkTray*>(p);
  gtk_menu_popup(GTK_MENU(self->popup_), nullptr, nullptr, gtk_status_icon_position_menu, icon, button, time);
}

Result<void> GtkTray::set_title(const std::optional<std::string>& title) {
  return as_void(app_.on_main<bool>([this, title]() -> Result<bool> {
    if (!created_) return make_error("there is no tray icon");
    title_ = title;
    if (status_icon_) gtk_status_icon_set_title(GTK_STATUS_ICON(status_icon_), title_.value_or("").c_str());
    emit_sni("NewTitle", nullptr);
    emit_sni("XAyatanaNewLabel", g_variant_new("(ss)", title_.value_or("").c_str(), ""));
    return true;
  }));
}

Result<void> GtkTray::set_tooltip(const std::string& tooltip) {
  return as_void(app_.on_main<bool>([this, tooltip]() -> Result<bool> {
    if (!created_) return make_error("there is no tray icon");
    tooltip_ = tooltip;
    if (status_icon_) gtk_status_icon_set_tooltip_text(GTK_STATUS_ICON(status_icon_), tooltip_.c_str());
    emit_sni("NewToolTip", nullptr);
    return true;
  }));
}

G_GNUC_END_IGNORE_DEPRECATIONS

}  // namespace tvk::platform::gtk
