// The backend's menu handles over dbusmenu trees (no display needed): a
// submenu that is refilled again and again keeps no handle, and no item
// alive, of what it took away.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "platform/gtk/gtk_app.h"
#include "platform/gtk/gtk_menus.h"

namespace tvk::platform::gtk {
namespace {

using Kind = MenuItemSpec::Kind;

MenuItemSpec spec(Kind kind, std::string id, std::string text = "x") {
  MenuItemSpec s;
  s.kind = kind;
  s.id = std::move(id);
  s.text = std::move(text);
  return s;
}

std::vector<DbusmenuMenuitem*> children(DbusmenuMenuitem* parent) {
  std::vector<DbusmenuMenuitem*> out;
  for (GList* l = dbusmenu_menuitem_get_children(parent); l; l = l->next) out.push_back(DBUSMENU_MENUITEM(l->data));
  return out;
}

std::string label(DbusmenuMenuitem* item) {
  const char* text = dbusmenu_menuitem_property_get(item, DBUSMENU_MENUITEM_PROP_LABEL);
  return text ? text : "";
}

TEST(MenuHandles, ARefilledSubmenuKeepsOnlyItsCurrentItems) {
  GtkApp app(Builder{}, std::make_shared<const AppContext>());
  auto& menus = static_cast<GtkMenus&>(app.menus());
  DbusmenuMenuitem* root = dbusmenu_menuitem_new();
  menus.fill_dbus_menu(root, {spec(Kind::Item, "status"), spec(Kind::Submenu, "restore")});
  DbusmenuMenuitem* parent = children(root).at(1);
  auto restore = menus.submenu("restore");
  ASSERT_TRUE(restore);

  // Each refill lists the same backups and one new one, as a day of
  // automatic backups does.
  std::deque<gpointer> taken;  // weak pointers (at fixed places) to the items of earlier fills
  for (int round = 0; round < 5; ++round) {
    for (DbusmenuMenuitem* item : children(parent)) {
      taken.push_back(item);
      g_object_add_weak_pointer(G_OBJECT(item), &taken.back());
    }
    ASSERT_TRUE(restore->remove_all().ok());
    std::vector<MenuItemSpec> items = {spec(Kind::Item, "restore:same", "same " + std::to_string(round)),
                                       spec(Kind::Item, "restore:new-" + std::to_string(round))};
    for (const auto& item : items) ASSERT_TRUE(restore->append(item).ok());
  }
  for (std::size_t i = 0; i < taken.size(); ++i) EXPECT_EQ(taken[i], nullptr) << "item " << i << " still alive";
  for (int round = 0; round < 4; ++round) EXPECT_EQ(menus.item("restore:new-" + std::to_string(round)), nullptr);
  EXPECT_NE(menus.item("restore:new-4"), nullptr);
  EXPECT_NE(menus.item("status"), nullptr);

  // The handle of an id that came back reaches the item shown now.
  const auto shown = children(parent);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(label(shown[0]), "same 4");
  ASSERT_TRUE(menus.item("restore:same")->set_text("changed").ok());
  EXPECT_EQ(label(shown[0]), "changed");

  for (gpointer& p : taken)
    if (p) g_object_remove_weak_pointer(G_OBJECT(p), &p);
  g_object_unref(root);
}

}  // namespace
}  // namespace tvk::platform::gtk
