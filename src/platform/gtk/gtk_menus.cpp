// The menu bar, the menu trees of the tray and their item handles.
#include "platform/gtk/gtk_menus.h"

#include "platform/gtk/gtk_app.h"
#include "platform/shortcut.h"

namespace tvk::platform::gtk {

namespace {

using Kind = MenuItemSpec::Kind;
using Standard = MenuItemSpec::Standard;

// Object-data keys set on GTK widgets and dbusmenu items: the shell id (a copy freed with the
// object), the standard action as an integer, and a flag that mutes on_gtk_activate while code
// changes a check item's state.
constexpr char kIdKey[] = "tvk-id";
constexpr char kStandardKey[] = "tvk-standard";
constexpr char kQuietKey[] = "tvk-quiet";

// The platform's own texts and keys of the standard items.
struct StandardItem {
  Standard which;
  const char* text;
  // An empty string means no key binding, because add_accelerator returns early on empty text.
  const char* accelerator;  // GTK syntax
};
// standard_item scans this table in order and takes the first match. The Hide text is a suffix
// that build_gtk_item puts after the product name, and only when the spec has no text of its own.
constexpr StandardItem kStandardItems[] = {
    {Standard::Undo, "取り消す", "<Control>z"},
    {Standard::Redo, "やり直す", "<Control><Shift>z"},
    {Standard::Cut, "カット", "<Control>x"},
    {Standard::Copy, "コピー", "<Control>c"},
    {Standard::Paste, "ペースト", "<Control>v"},
    {Standard::SelectAll, "すべてを選択", "<Control>a"},
    {Standard::Fullscreen, "フルスクリーンにする", "F11"},
    {Standard::Minimize, "しまう", "<Control>m"},
    {Standard::CloseWindow, "閉じる", "<Control>w"},
    {Standard::About, "このアプリケーションについて", ""},
    {Standard::Quit, "終了", "<Control>q"},
    {Standard::Hide, "を隠す", "<Control>h"},  // after the product name
};

// Returns null for any Standard that is not in the table, for example Standard::None. Callers then
// keep the spec's own text and add no standard accelerator.
const StandardItem* standard_item(Standard which) {
  for (const auto& s : kStandardItems)
    if (s.which == which) return &s;
  return nullptr;
}

// dbusmenu reads "_" as a mnemonic mark.
std::string dbus_label(const std::string& text) {
  // Doubles every underscore, so "a_b" becomes "a__b". It then shows as a literal underscore
  // instead of making "b" the mnemonic.
  std::string out;
  for (char c : text) {
    if (c == '_') out += '_';
    out += c;
  }
  return out;
}

void add_accelerator(GtkWidget* item, GtkAccelGroup* accel, const std::string& gtk_accel) {
  // A null group (menus built without one) or an empty string binds nothing.
  if (!accel || gtk_accel.empty()) return;
  guint key = 0;
  GdkModifierType mods{};
  // gtk_accelerator_parse leaves key at 0 for text it cannot parse, so the check below skips a
  // malformed accelerator instead of binding key 0.
  gtk_accelerator_parse(gtk_accel.c_str(), &key, &mods);
  if (key != 0) gtk_widget_add_accelerator(item, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
}

// Turns the shell's shortcut text into GTK accelerator syntax through parse_shortcut and
// shortcut_accelerator. Empty or unparsable text gives an empty string, which add_accelerator
// ignores.
std::string gtk_accelerator_of(const std::string& text) {
  if (text.empty()) return {};
  auto parsed = parse_shortcut(text);
  return parsed ? shortcut_accelerator(*parsed) : std::string();
}

// The main window's widgets, when it is there.
GtkWindowImpl* main_window(GtkApp& app) {
  // A window registered as "main" that is no longer alive counts as absent. Callers therefore
  // handle a closed window the same as no window.
  auto w = std::dynamic_pointer_cast<GtkWindowImpl>(app.get_window("main"));
  return w && w->alive() ? w.get() : nullptr;
}

// Drops a reference on the main thread, where GTK objects may go.
void unref_on_main(GtkApp& app, gpointer object) {
  // Handles can be destroyed on whatever thread drops the last shared_ptr. Off the main thread the
  // unref is posted, and post's result is deliberately discarded.
  if (!object) return;
  if (app.is_main_thread()) {
    g_object_unref(object);
    return;
  }
  (void)app.post([object] { g_object_unref(object); });
}

}  // namespace

GdkPixbuf* icon_pixbuf(const IconImage& icon) {
  // Accepts only a nonzero width with exactly width*height*4 bytes of RGBA. For example, a 16x16
  // icon needs 1024 bytes.
  if (icon.width == 0 || icon.rgba.size() != std::size_t(icon.width) * icon.height * 4) return nullptr;
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  // The GBytes holds a copy of the pixels, and the pixbuf keeps its own reference to it. Dropping
  // ours on the next line therefore leaves the pixbuf valid after icon is gone. The rowstride
  // width*4 assumes tightly packed 8-bit RGBA with alpha.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, int(icon.width),
                                                int(icon.height), int(icon.width) * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

// --- Item handles -------------------------------------------------------------

GtkMenuItemHandle::GtkMenuItemHandle(GtkApp& app, std::string id, GtkWidget* widget)
    : app_(app), id_(std::move(id)), widget_(GTK_WIDGET(g_object_ref(widget))) {}

// Each constructor takes its own reference to the one object it wraps, so a handle starts with
// exactly one kind filled. The destructor releases both pointers.
GtkMenuItemHandle::GtkMenuItemHandle(GtkApp& app, std::string id, DbusmenuMenuitem* item)
    : app_(app), id_(std::move(id)), dbus_(DBUSMENU_MENUITEM(g_object_ref(item))) {}

GtkMenuItemHandle::~GtkMenuItemHandle() {
  unref_on_main(app_, widget_);
  unref_on_main(app_, dbus_);
}

// Merges in the other handle's object only for a kind this handle still lacks, taking a fresh
// reference. An object already held is never replaced, so the first object registered for an id
// wins per kind. A handle of another class is ignored. remember calls this on duplicate ids.
void GtkMenuItemHandle::also(const std::shared_ptr<MenuItem>& other) {
  auto* o = dynamic_cast<GtkMenuItemHandle*>(other.get());
  if (!o) return;
  if (!widget_ && o->widget_) widget_ = GTK_WIDGET(g_object_ref(o->widget_));
  if (!dbus_ && o->dbus_) dbus_ = DBUSMENU_MENUITEM(g_object_ref(o->dbus_));
}

Result<void> GtkMenuItemHandle::set_text(const std::string& text) {
  // on_main runs the lambda on the main thread and waits for it, which is why capturing this is
  // sound. Both kinds are updated when held; the dbusmenu label gets its underscores escaped.
  return as_void(app_.on_main<bool>([this, text]() -> Result<bool> {
    if (widget_) gtk_menu_item_set_label(GTK_MENU_ITEM(widget_), text.c_str());
    if (dbus_) dbusmenu_menuitem_property_set(dbus_, DBUSMENU_MENUITEM_PROP_LABEL, dbus_label(text).c_str());
    return true;
  }));
}

Result<void> GtkMenuItemHandle::set_checked(bool checked) {
  return as_void(app_.on_main<bool>([this, checked]() -> Result<bool> {
    if (widget_) {
      // A GTK widget that is not a check item makes this return an error before the dbusmenu side
      // is touched.
      if (!GTK_IS_CHECK_MENU_ITEM(widget_)) return make_error("not a check item: " + id_);
      // Setting the state activates the item; that is no click.
      g_object_set_data(G_OBJECT(widget_), kQuietKey, GINT_TO_POINTER(1));
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget_), checked);
      g_object_set_data(G_OBJECT(widget_), kQuietKey, nullptr);
    }
    // The tray's dbusmenu item carries its state as a toggle-state integer property.
    // on_dbus_activate checks no quiet flag.
    if (dbus_)
      dbusmenu_menuitem_property_set_int(dbus_, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
                                         checked ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED
                                                 : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED);
    return true;
  }));
}

// Maps enabled onto GTK sensitivity and the dbusmenu enabled property. The task always returns
// true, so this never reports an error.
Result<void> GtkMenuItemHandle::set_enabled(bool enabled) {
  return as_void(app_.on_main<bool>([this, enabled]() -> Result<bool> {
    if (widget_) gtk_widget_set_sensitive(widget_, enabled);
    if (dbus_) dbusmenu_menuitem_property_set_bool(dbus_, DBUSMENU_MENUITEM_PROP_ENABLED, enabled);
    return true;
  }));
}

// --- Submenu handles ------------------------------------------------------------

GtkSubmenuHandle::GtkSubmenuHandle(GtkMenus& menus, GtkWidget* menu, GtkAccelGroup* accel)
    : menus_(menus), menu_(GTK_WIDGET(g_object_ref(menu))), accel_(accel) {}

// Like the item handles, each constructor references only its own kind; the GTK one also keeps the
// non-owned accelerator group for later appends.
GtkSubmenuHandle::GtkSubmenuHandle(GtkMenus& menus, DbusmenuMenuitem* parent)
    : menus_(menus), dbus_(DBUSMENU_MENUITEM(g_object_ref(parent))) {}

// Releases through unref_on_main for the same reason as the item handle.
GtkSubmenuHandle::~GtkSubmenuHandle() {
  unref_on_main(menus_.app(), menu_);
  unref_on_main(menus_.app(), dbus_);
}

void GtkSubmenuHandle::also(const std::shared_ptr<Submenu>& other) {
  auto* o = dynamic_cast<GtkSubmenuHandle*>(other.get());
  if (!o) return;
  // The accelerator group is copied together with the GtkMenu, so items appended later bind to the
  // same group as the menu they join.
  if (!menu_ && o->menu_) {
    menu_ = GTK_WIDGET(g_object_ref(o->menu_));
    accel_ = o->accel_;
  }
  if (!dbus_ && o->dbus_) dbus_ = DBUSMENU_MENUITEM(g_object_ref(o->dbus_));
}

Result<std::vector<std::shared_ptr<MenuItem>>> GtkSubmenuHandle::items() {
  using Items = std::vector<std::shared_ptr<MenuItem>>;
  // Wraps each current child in a new handle with a new reference, instead of returning the
  // remembered handles. GTK children come first, then dbusmenu children, so a submenu held in both
  // kinds lists each item twice. GTK children built without an id (separators, submenu headers,
  // standard items) get an empty id.
  return menus_.app().on_main<Items>([this]() -> Result<Items> {
    Items out;
    if (menu_) {
      GList* children = gtk_container_get_children(GTK_CONTAINER(menu_));
      for (GList* l = children; l; l = l->next) {
        auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(l->data), kIdKey));
        out.push_back(std::make_shared<GtkMenuItemHandle>(menus_.app(), id ? id : "", GTK_WIDGET(l->data)));
      }
      // gtk_container_get_children returns a list the caller owns. The dbusmenu list below belongs
      // to the parent item and is not freed.
      g_list_free(children);
    }
    if (dbus_) {
      for (GList* l = dbusmenu_menuitem_get_children(dbus_); l; l = l->next) {
        auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(l->data), kIdKey));
        out.push_back(std::make_shared<GtkMenuItemHandle>(menus_.app(), id ? id : "", DBUSMENU_MENUITEM(l->data)));
      }
    }
    return out;
  });
}

Result<void> GtkSubmenuHandle::remove_all() {
  // Each child is forgotten before it is destroyed, so the id map drops a handle only if it wraps
  // this very object. Handles wrapping another menu's object under the same id stay.
  return as_void(menus_.app().on_main<bool>([this]() -> Result<bool> {
    if (menu_) {
      GList* children = gtk_container_get_children(GTK_CONTAINER(menu_));
      for (GList* l = children; l; l = l->next) {
        menus_.forget(l->data);
        gtk_widget_destroy(GTK_WIDGET(l->data));
      }
      g_list_free(children);
    }
    if (dbus_) {
      // take_children detaches the children and hands their references to the caller; the loop
      // releases them.
      GList* children = dbusmenu_menuitem_take_children(dbus_);
      for (GList* l = children; l; l = l->next) {
        menus_.forget(l->data);
        g_object_unref(l->data);
      }
      g_list_free(children);
    }
    return true;
  }));
}

Result<void> GtkSubmenuHandle::append(const MenuItemSpec& item) {
  // The spec is copied into the lambda. The new GTK item is built with the submenu's group and
  // shown, since new widgets start hidden. dbusmenu_menuitem_child_append takes its own reference,
  // so the builder's reference is dropped right after.
  return as_void(menus_.app().on_main<bool>([this, item]() -> Result<bool> {
    if (menu_) {
      GtkWidget* w = menus_.build_gtk_item(item, accel_);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), w);
      gtk_widget_show_all(w);
    }
    if (dbus_) {
      DbusmenuMenuitem* child = menus_.build_dbus_item(item);
      dbusmenu_menuitem_child_append(dbus_, child);
      g_object_unref(child);
    }
    return true;
  }));
}

// --- Building -------------------------------------------------------------------

GtkMenus::~GtkMenus() {
  // Clearing runs the handles' destructors under the lock. Each destructor's unrefs go through
  // unref_on_main.
  std::lock_guard lock(mutex_);
  items_.clear();
  submenus_.clear();
}

void GtkMenus::remember(const std::string& id, std::shared_ptr<MenuItem> handle) {
  // Empty ids are never stored. On a duplicate, the stored handle absorbs the new handle's object
  // through also, and the new handle is then released. So "quit" in the menu bar and the tray ends
  // up as one handle holding the widget and the dbus item. The static_cast relies on only this
  // class inserting GtkMenuItemHandle objects.
  if (id.empty()) return;
  std::lock_guard lock(mutex_);
  auto [it, added] = items_.emplace(id, handle);
  if (!added) static_cast<GtkMenuItemHandle&>(*it->second).also(handle);
}

void GtkMenus::remember_submenu(const std::string& id, std::shared_ptr<Submenu> handle) {
  if (id.empty()) return;
  std::lock_guard lock(mutex_);
  auto [it, added] = submenus_.emplace(id, handle);
  if (!added) static_cast<GtkSubmenuHandle&>(*it->second).also(handle);
}

void GtkMenus::forget(gpointer object) {
  // Objects without id data (separators, submenus) return at once.
  auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(object), kIdKey));
  if (!id) return;
  // Declared before the lock_guard, so it is destroyed after the lock is released. The handle's
  // destructor then runs unlocked.
  std::shared_ptr<MenuItem> dropped;  // released after the lock
  std::lock_guard lock(mutex_);
  auto it = items_.find(id);
  // Erases only when the stored handle wraps this exact object; another object with the same id
  // leaves the entry alone.
  if (it == items_.end() || !static_cast<GtkMenuItemHandle&>(*it->second).holds(object)) return;
  dropped = std::move(it->second);
  items_.erase(it);
}

std::shared_ptr<MenuItem> GtkMenus::item(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = items_.find(id);
  // Unknown ids give null; the same holds for submenu below.
  return it == items_.end() ? nullptr : it->second;
}

std::shared_ptr<Submenu> GtkMenus::submenu(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = submenus_.find(id);
  return it == submenus_.end() ? nullptr : it->second;
}

// Returns a new floating widget for the caller to append. A separator returns before the shared
// tail, so it gets no sensitivity, id or handler. Check items get their initial state before the
// activate handler is connected at the end, so that state change reports no click.
GtkWidget* GtkMenus::build_gtk_item(const MenuItemSpec& spec, GtkAccelGroup* accel) {
  GtkWidget* w = nullptr;
  switch (spec.kind) {
    case Kind::Separator:
      return gtk_separator_menu_item_new();
    case Kind::Submenu: {
      w = gtk_menu_item_new_with_label(spec.text.c_str());
      GtkWidget* menu = gtk_menu_new();
      if (accel) gtk_menu_set_accel_group(GTK_MENU(menu), accel);
      fill_gtk_menu(menu, spec.children, accel);
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), menu);
      // The submenu handle is remembered under the spec's id. The header item itself gets no id
      // data and no activate handler.
      remember_submenu(spec.id, std::make_shared<GtkSubmenuHandle>(*this, menu, accel));
      break;
    }
    case Kind::Check:
      w = gtk_check_menu_item_new_with_label(spec.text.c_str());
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), spec.checked);
      break;
    case Kind::Standard: {
      const StandardItem* s = standard_item(spec.standard);
      // Text comes from the spec, else the table, else empty. For Hide with no text of its own, a
      // product name "Foo" gives "Foo" followed by the table's suffix.
      std::string text = !spec.text.empty() ? spec.text : s ? s->text : "";
      if (spec.text.empty() && spec.standard == Standard::Hide) text = app_.context().config.product_name + text;
      w = gtk_menu_item_new_with_label(text.c_str());
      // Standard items store their action instead of an id: they are never remembered, item(id)
      // cannot find them, and only the table's accelerator applies, not spec.accelerator.
      g_object_set_data(G_OBJECT(w), kStandardKey, GINT_TO_POINTER(int(spec.standard)));
      if (s) add_accelerator(w, accel, s->accelerator);
      break;
    }
    case Kind::Item:
      w = gtk_menu_item_new_with_label(spec.text.c_str());
      break;
  }
  gtk_widget_set_sensitive(w, spec.enabled);
  if (spec.kind == Kind::Item || spec.kind == Kind::Check) {
    add_accelerator(w, accel, gtk_accelerator_of(spec.accelerator));
    // The id is stored even when empty. on_gtk_activate then passes "" to activate, which ignores
    // it. remember skips the empty id.
    g_object_set_data_full(G_OBJECT(w), kIdKey, g_strdup(spec.id.c_str()), g_free);
    remember(spec.id, std::make_shared<GtkMenuItemHandle>(app_, spec.id, w));
  }
  if (spec.kind != Kind::Submenu) g_signal_connect(w, "activate", G_CALLBACK(&GtkMenus::on_gtk_activate), this);
  return w;
}

void GtkMenus::fill_gtk_menu(GtkWidget* menu, const std::vector<MenuItemSpec>& specs, GtkAccelGroup* accel) {
  // The menu shell sinks each floating widget, so it owns the items.
  for (const auto& spec : specs) gtk_menu_shell_append(GTK_MENU_SHELL(menu), build_gtk_item(spec, accel));
}

// Returns a new item the caller owns; the caller unrefs it after appending. Separators only get
// the type property.
DbusmenuMenuitem* GtkMenus::build_dbus_item(const MenuItemSpec& spec) {
  DbusmenuMenuitem* mi = dbusmenu_menuitem_new();
  if (spec.kind == Kind::Separator) {
    dbusmenu_menuitem_property_set(mi, DBUSMENU_MENUITEM_PROP_TYPE, DBUSMENU_CLIENT_TYPES_SEPARATOR);
    return mi;
  }
  const StandardItem* s = spec.kind == Kind::Standard ? standard_item(spec.standard) : nullptr;
  // Uses the spec's text whenever it is non-empty or the item is not a known standard; otherwise
  // the table's text. No product name is added here.
  const std::string text = !spec.text.empty() || !s ? spec.text : s->text;
  dbusmenu_menuitem_property_set(mi, DBUSMENU_MENUITEM_PROP_LABEL, dbus_label(text).c_str());
  dbusmenu_menuitem_property_set_bool(mi, DBUSMENU_MENUITEM_PROP_ENABLED, spec.enabled);
  if (spec.kind == Kind::Submenu) {
    dbusmenu_menuitem_property_set(mi, DBUSMENU_MENUITEM_PROP_CHILD_DISPLAY, DBUSMENU_MENUITEM_CHILD_DISPLAY_SUBMENU);
    fill_dbus_menu(mi, spec.children);
    // Returns before id data and the activate handler are set, so dbusmenu submenu items carry
    // neither.
    remember_submenu(spec.id, std::make_shared<GtkSubmenuHandle>(*this, mi));
    return mi;
  }
  if (spec.kind == Kind::Check) {
    dbusmenu_menuitem_property_set(mi, DBUSMENU_MENUITEM_PROP_TOGGLE_TYPE, DBUSMENU_MENUITEM_TOGGLE_CHECK);
    dbusmenu_menuitem_property_set_int(mi, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
                                       spec.checked ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED
                                                    : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED);
  }
  // Unlike the GTK build, a standard item with an id here also gets id data and is remembered.
  // on_dbus_activate still prefers the standard action.
  if (s) g_object_set_data(G_OBJECT(mi), kStandardKey, GINT_TO_POINTER(int(spec.standard)));
  // The shell's id travels with the item, so hosts and tests can tell items
  // apart by more than their numbers.
  if (!spec.id.empty()) {
    g_object_set_data_full(G_OBJECT(mi), kIdKey, g_strdup(spec.id.c_str()), g_free);
    // Object data stays in this process, while this property is sent over D-Bus with the item.
    dbusmenu_menuitem_property_set(mi, "x-tvk-id", spec.id.c_str());
    remember(spec.id, std::make_shared<GtkMenuItemHandle>(app_, spec.id, mi));
  }
  // Connected for every non-separator, non-submenu item, including ones without an id. Those do
  // nothing when activated.
  g_signal_connect(mi, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(&GtkMenus::on_dbus_activate), this);
  return mi;
}

void GtkMenus::fill_dbus_menu(DbusmenuMenuitem* parent, const std::vector<MenuItemSpec>& specs) {
  for (const auto& spec : specs) {
    DbusmenuMenuitem* child = build_dbus_item(spec);
    dbusmenu_menuitem_child_append(parent, child);
    // The parent keeps its own reference from child_append, which leaves it the sole owner.
    g_object_unref(child);
  }
}

Result<void> GtkMenus::set_menu_bar(const std::vector<MenuItemSpec>& top_level) {
  // Each call replaces the whole bar. Destroying the holder also destroys the previous menu_bar_.
  // The old group is detached from the window it was added to and released, and a new group goes
  // onto the current main window. Accelerators of the old bar therefore stop working with it.
  return as_void(app_.on_main<bool>([this, top_level]() -> Result<bool> {
    GtkWindowImpl* window = main_window(app_);
    if (!window || !window->box()) return make_error("there is no main window to hold the menu bar");
    if (menu_bar_holder_) gtk_widget_destroy(menu_bar_holder_);
    if (accel_) {
      if (accel_window_) gtk_window_remove_accel_group(accel_window_, accel_);
      g_object_unref(accel_);
    }
    accel_ = gtk_accel_group_new();
    accel_window_ = window->gtk_window();
    gtk_window_add_accel_group(accel_window_, accel_);
    menu_bar_ = gtk_menu_bar_new();
    fill_gtk_menu(menu_bar_, top_level, accel_);
    // Held in a scroller that asks for no width of its own: the labels'
    // width (fonts, text scale) never sets the window's minimum width, so a
    // mini window gets its size; a narrow window clips the bar, whose items
    // and accelerators keep working.
    menu_bar_holder_ = gtk_scrolled_window_new(nullptr, nullptr);
    auto* scroller = GTK_SCROLLED_WINDOW(menu_bar_holder_);
    // External horizontal scrolling shows no scrollbar but lets the bar be wider than its
    // allocation. Never scrolling vertically keeps the bar's full height. Natural-width
    // propagation keeps the bar's preferred width as a request while dropping its minimum.
    gtk_scrolled_window_set_policy(scroller, GTK_POLICY_EXTERNAL, GTK_POLICY_NEVER);
    gtk_scrolled_window_set_propagate_natural_width(scroller, TRUE);
    gtk_scrolled_window_set_shadow_type(scroller, GTK_SHADOW_NONE);
    gtk_container_add(GTK_CONTAINER(menu_bar_holder_), menu_bar_);
    // A GtkMenuBar cannot scroll itself, so the scrolled window wraps it in a GtkViewport. Its
    // shadow is removed as well.
    if (GtkWidget* viewport = gtk_bin_get_child(GTK_BIN(menu_bar_holder_)); GTK_IS_VIEWPORT(viewport))
      gtk_viewport_set_shadow_type(GTK_VIEWPORT(viewport), GTK_SHADOW_NONE);
    gtk_box_pack_start(window->box(), menu_bar_holder_, FALSE, FALSE, 0);
    gtk_widget_show_all(menu_bar_holder_);
    return true;
  }));
}

// --- Activation -----------------------------------------------------------------

void GtkMenus::activate(const std::string& id) {
  // Empty ids, or no on_menu_event callback from the builder, are ignored.
  if (!id.empty() && app_.builder().on_menu_event) app_.builder().on_menu_event(app_, id);
}

void GtkMenus::on_gtk_activate(GtkMenuItem* item, gpointer p) {
  auto* self = static_cast<GtkMenus*>(p);
  // The quiet check comes first, so programmatic check changes reach neither standard actions nor
  // the shell. Standard data then takes precedence over the id.
  if (g_object_get_data(G_OBJECT(item), kQuietKey)) return;
  if (gpointer s = g_object_get_data(G_OBJECT(item), kStandardKey)) {
    self->run_standard(Standard(GPOINTER_TO_INT(s)));
    return;
  }
  auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kIdKey));
  if (id) self->activate(id);
}

// Same dispatch for the tray's dbusmenu items. The timestamp is unused, and no quiet flag is
// checked.
void GtkMenus::on_dbus_activate(DbusmenuMenuitem* item, guint, gpointer p) {
  auto* self = static_cast<GtkMenus*>(p);
  if (gpointer s = g_object_get_data(G_OBJECT(item), kStandardKey)) {
    self->run_standard(Standard(GPOINTER_TO_INT(s)));
    return;
  }
  auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kIdKey));
  if (id) self->activate(id);
}

namespace {

// Builds a non-modal about dialog from the config and product data. The website is used as both
// link and label, and the license is wrapped. The dialog keeps its own reference to the logo, so
// ours is dropped. Any response, closing included, destroys the dialog. The function returns
// without waiting.
void show_about(GtkApp& app, GtkWindow* parent) {
  const auto& config = app.context().config;
  GtkWidget* dialog = gtk_about_dialog_new();
  GtkAboutDialog* about = GTK_ABOUT_DIALOG(dialog);
  gtk_about_dialog_set_program_name(about, config.product_name.c_str());
  gtk_about_dialog_set_version(about, config.version.c_str());
  const auto& product = app.context().product;
  if (!product.website.empty()) {
    gtk_about_dialog_set_website(about, product.website.c_str());
    gtk_about_dialog_set_website_label(about, product.website.c_str());
  }
  if (!product.license.empty()) {
    gtk_about_dialog_set_license(about, product.license.c_str());
    gtk_about_dialog_set_wrap_license(about, TRUE);
  }
  if (GdkPixbuf* pixbuf = icon_pixbuf(app.context().window_icon)) {
    gtk_about_dialog_set_logo(about, pixbuf);
    g_object_unref(pixbuf);
  }
  if (parent) gtk_window_set_transient_for(GTK_WINDOW(dialog), parent);
  g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  // Not show_all: that would also show the pages' buttons the dialog keeps
  // hidden while they have nothing to show (the credits here).
  gtk_window_present(GTK_WINDOW(dialog));
}

}  // namespace

// Editing actions are WebKit editing commands sent to the main window's web view, and nothing
// happens without a window or web view. Every action targets the window registered as main, not
// whichever window has focus. Fullscreen toggles from the window's current state.
void GtkMenus::run_standard(Standard which) {
  GtkWindowImpl* window = main_window(app_);
  auto edit = [window](const char* command) {
    if (window && window->web_view()) webkit_web_view_execute_editing_command(window->web_view(), command);
  };
  switch (which) {
    case Standard::Undo:
      return edit(WEBKIT_EDITING_COMMAND_UNDO);
    case Standard::Redo:
      return edit(WEBKIT_EDITING_COMMAND_REDO);
    case Standard::Cut:
      return edit(WEBKIT_EDITING_COMMAND_CUT);
    case Standard::Copy:
      return edit(WEBKIT_EDITING_COMMAND_COPY);
    case Standard::Paste:
      return edit(WEBKIT_EDITING_COMMAND_PASTE);
    case Standard::SelectAll:
      return edit(WEBKIT_EDITING_COMMAND_SELECT_ALL);
    case Standard::Fullscreen:
      if (!window) return;
      if (window->is_fullscreen())
        gtk_window_unfullscreen(window->gtk_window());
      else
        gtk_window_fullscreen(window->gtk_window());
      return;
    case Standard::Minimize:
      if (window) gtk_window_iconify(window->gtk_window());
      return;
    case Standard::CloseWindow:
    case Standard::Hide:
      // The window's own close request: the shell decides what closing means
      // (the main window goes to the tray).
      if (window) gtk_window_close(window->gtk_window());
      return;
    case Standard::About:
      return show_about(app_, window ? window->gtk_window() : nullptr);
    case Standard::Quit:
      return app_.exit(0);
    case Standard::None:
      return;
  }
}

}  // namespace tvk::platform::gtk
