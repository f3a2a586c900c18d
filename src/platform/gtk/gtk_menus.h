// Menus of the GTK backend: the main window's menu bar, the tray's menu
// (served over D-Bus with libdbusmenu, or a GtkMenu for the XEmbed icon),
// the handles through which the shell changes their items later, and the
// tray icon itself.
//
// Every GTK and dbusmenu object is touched on the main thread only; handle
// operations from other threads are run there and waited for.
#pragma once

#include <gtk/gtk.h>
#include <libdbusmenu-glib/dbusmenu-glib.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/context.h"
#include "platform/services.h"

namespace tvk::platform::gtk {

class GtkApp;
class GtkMenus;

// The answer of a main-thread task that only succeeds or fails.
inline Result<void> as_void(Result<bool> r) {
  if (!r) return r.error();
  return {};
}

// A new pixbuf of the icon (its own copy of the pixels); null when the
// icon is empty or malformed.
GdkPixbuf* icon_pixbuf(const IconImage& icon);

// One shown item: a GTK menu item, or an item of a dbusmenu tree.
class GtkMenuItemHandle final : public MenuItem {
 public:
  GtkMenuItemHandle(GtkApp& app, std::string id, GtkWidget* widget);
  GtkMenuItemHandle(GtkApp& app, std::string id, DbusmenuMenuitem* item);
  ~GtkMenuItemHandle() override;
  const std::string& id() const override { return id_; }
  Result<void> set_text(const std::string& text) override;
  Result<void> set_checked(bool checked) override;
  Result<void> set_enabled(bool enabled) override;
  // Main thread: the same item in the other kind of menu (the tray's
  // XEmbed and dbusmenu menus); a kind already held stays.
  void also(const std::shared_ptr<MenuItem>& other);
  bool holds(gpointer object) const { return object && (object == widget_ || object == dbus_); }

 private:
  GtkApp& app_;
  std::string id_;
  GtkWidget* widget_ = nullptr;        // owns a reference
  DbusmenuMenuitem* dbus_ = nullptr;   // owns a reference
};

// A submenu: a GtkMenu, or a dbusmenu item that holds children.
class GtkSubmenuHandle final : public Submenu {
 public:
  GtkSubmenuHandle(GtkMenus& menus, GtkWidget* menu, GtkAccelGroup* accel);
  GtkSubmenuHandle(GtkMenus& menus, DbusmenuMenuitem* parent);
  ~GtkSubmenuHandle() override;
  Result<std::vector<std::shared_ptr<MenuItem>>> items() override;
  Result<void> remove_all() override;
  Result<void> append(const MenuItemSpec& item) override;
  void also(const std::shared_ptr<Submenu>& other);

 private:
  GtkMenus& menus_;
  GtkWidget* menu_ = nullptr;          // GtkMenu, owns a reference
  GtkAccelGroup* accel_ = nullptr;     // the window's, not owned
  DbusmenuMenuitem* dbus_ = nullptr;   // owns a reference
};

class GtkMenus final : public Menus {
 public:
  explicit GtkMenus(GtkApp& app) : app_(app) {}
  ~GtkMenus() override;
  Result<void> set_menu_bar(const std::vector<MenuItemSpec>& top_level) override;
  std::shared_ptr<MenuItem> item(const std::string& id) override;
  std::shared_ptr<Submenu> submenu(const std::string& id) override;

  // Main thread, for the tray and for submenu appends.
  GtkWidget* build_gtk_item(const MenuItemSpec& spec, GtkAccelGroup* accel);
  void fill_gtk_menu(GtkWidget* menu, const std::vector<MenuItemSpec>& specs, GtkAccelGroup* accel);
  DbusmenuMenuitem* build_dbus_item(const MenuItemSpec& spec);
  void fill_dbus_menu(DbusmenuMenuitem* parent, const std::vector<MenuItemSpec>& specs);
  GtkApp& app() { return app_; }
  // Main thread: drops the handle of a menu object being taken away.
  void forget(gpointer object);

 private:
  void remember(const std::string& id, std::shared_ptr<MenuItem> handle);
  void remember_submenu(const std::string& id, std::shared_ptr<Submenu> handle);
  void activate(const std::string& id);
  void run_standard(MenuItemSpec::Standard which);
  static void on_gtk_activate(GtkMenuItem* item, gpointer self);
  static void on_dbus_activate(DbusmenuMenuitem* item, guint timestamp, gpointer self);

  GtkApp& app_;
  GtkWidget* menu_bar_ = nullptr;
  GtkWidget* menu_bar_holder_ = nullptr;  // what the window's box holds
  GtkAccelGroup* accel_ = nullptr;
  GtkWindow* accel_window_ = nullptr;
  std::mutex mutex_;
  // One handle per id, for both kinds of menu: "quit" is in the menu bar
  // and the tray, and either item serves. Items that a submenu's refill
  // takes away leave the map with them.
  std::map<std::string, std::shared_ptr<MenuItem>> items_;
  std::map<std::string, std::shared_ptr<Submenu>> submenus_;
};

// The tray icon: a StatusNotifierItem on the session bus when a
// StatusNotifierWatcher is there (its menu over dbusmenu), else a
// GtkStatusIcon for XEmbed trays.
class GtkTray final : public Tray {
 public:
  GtkTray(GtkApp& app, GtkMenus& menus, std::string identifier, std::string product_name);
  ~GtkTray() override;
  Result<void> create(const std::vector<uint8_t>& rgba_icon, uint32_t width, uint32_t height,
                      const std::string& tooltip, const std::vector<MenuItemSpec>& menu,
                      std::function<void()> on_click) override;
  bool exists() const override;
  bool has_host() const override;
  Result<void> set_title(const std::optional<std::string>& title) override;
  Result<void> set_tooltip(const std::string& tooltip) override;

 private:
  struct Sni;
  Result<void> create_sni(GDBusConnection* bus, const std::vector<MenuItemSpec>& menu);
  void create_status_icon();
  void drop_status_icon();
  void place_icon();
  void update_host();
  void register_with_watcher();
  void emit_sni(const char* signal, GVariant* args);
  GVariant* sni_property(const gchar* name);
  static void on_sni_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                          GVariant* params, GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* on_sni_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                              GError** error, gpointer self);
  static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer self);
  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer self);
  static gboolean on_icon_release(GtkStatusIcon*, GdkEventButton* event, gpointer self);
  static void on_icon_popup(GtkStatusIcon*, guint button, guint time, gpointer self);

  GtkApp& app_;
  GtkMenus& menus_;
  std::string identifier_;
  std::string product_name_;
  // Main thread, below.
  bool created_ = false;
  std::atomic<bool> created_flag_{false};  // created_, for other threads
  std::function<void()> on_click_;
  std::vector<uint8_t> rgba_;
  std::vector<uint8_t> argb_;  // the icon in the item's byte order
  int icon_width_ = 0, icon_height_ = 0;
  std::string tooltip_;
  std::optional<std::string> title_;
  std::unique_ptr<Sni> sni_;
  guint watch_id_ = 0;  // the watcher's bus name
  bool watcher_up_ = false;
  std::string watcher_owner_;    // the watcher's unique name, as its watch last reported it
  std::string registered_with_;  // the owner the item was registered with
  std::string activation_token_;  // from the host, for the next Activate
  std::atomic<bool> host_{false};  // something shows the icon, for other threads
  GObject* status_icon_ = nullptr;  // GtkStatusIcon, while it is the icon
  GtkWidget* popup_ = nullptr;      // its GtkMenu
};

class GtkFileManager final : public FileManager {
 public:
  explicit GtkFileManager(GtkApp& app) : app_(app) {}
  // FileManager1.ShowItems with the item selected; where no file manager
  // answers, the enclosing folder opens with its default handler.
  Result<void> reveal(const std::filesystem::path& path,
                      std::function<void(const std::string& error)> on_failed) override;

 private:
  GtkApp& app_;
};

}  // namespace tvk::platform::gtk
