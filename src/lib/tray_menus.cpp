/*
 * Builds the tray menu and the menu bar as MenuItemSpec trees and installs them through the
 * platform. It then records, in the shared MenuHandles, the handles of the items the shell changes
 * later. Small builders fill one spec each, and reminder_submenu and build_data_submenu give the
 * tray and menu-bar copies distinct ids through a suffix. install_tray_and_menus reads the
 * reminder hours and the autostart state, creates the tray when the icon is usable, then sets the
 * menu bar. After each step it looks the built items up by id. A tray failure is printed and the
 * menu bar is still set.
 */
#include "lib/tray_menus.h"

#include <cstdio>
#include <memory>
#include <utility>

#include "lib/diagnostics.h"
#include "config/app_context.h"
#include "lib/app_state_access.h"
#include "lib/main_window.h"
#include "lib/startup.h"

namespace tvk {

namespace {

using platform::MenuItemSpec;
using Kind = MenuItemSpec::Kind;
using Standard = MenuItemSpec::Standard;

// These labels are shared by the tray and the menu bar, so both copies of an item read the same.
constexpr const char* kRemindOff = "オフ";
constexpr const char* kRemindHourly = "1時間ごと（目安に届いていない日だけ）";
constexpr const char* kRemindThreeHourly = "3時間ごと（目安に届いていない日だけ）";
constexpr const char* kNotifyTest = "通知を試す";
constexpr const char* kAutostart = "ログイン時に起動（トレイに常駐）";
constexpr const char* kMini = "小窓モード（常に手前）";
constexpr const char* kRemindMenu = "リマインド通知";
constexpr const char* kDataMenu = "データ";
// The hours each reminder item stands for, in menu order.
constexpr uint32_t kReminderHours[] = {0, 1, 3};

// Gives an enabled plain item unless told otherwise; an empty accelerator is passed on as it is.
MenuItemSpec item(std::string id, std::string text, std::string accelerator = {}, bool enabled = true) {
  MenuItemSpec s;
  s.kind = Kind::Item;
  s.id = std::move(id);
  s.text = std::move(text);
  s.accelerator = std::move(accelerator);
  s.enabled = enabled;
  return s;
}

// Built on item() so id, text and accelerator are set the same way, then made a check item with
// its own state.
MenuItemSpec check(std::string id, std::string text, bool checked, std::string accelerator = {}) {
  MenuItemSpec s = item(std::move(id), std::move(text), std::move(accelerator));
  s.kind = Kind::Check;
  s.checked = checked;
  return s;
}

MenuItemSpec separator() {
  MenuItemSpec s;
  s.kind = Kind::Separator;
  return s;
}

// The id is optional: only submenus that are looked up later, such as the restore list, get one.
MenuItemSpec submenu(std::string text, std::vector<MenuItemSpec> children, std::string id = {}) {
  MenuItemSpec s;
  s.kind = Kind::Submenu;
  s.id = std::move(id);
  s.text = std::move(text);
  s.children = std::move(children);
  return s;
}

// Gives a platform-defined item; the text is optional and is given here only for About.
MenuItemSpec standard(Standard which, std::string text = {}) {
  MenuItemSpec s;
  s.kind = Kind::Standard;
  s.standard = which;
  s.text = std::move(text);
  return s;
}

// The reminder submenu of either menu: ids "remind-{h}" + suffix, and the
// test item "notify-test" + suffix.
MenuItemSpec reminder_submenu(uint32_t h, const std::string& suffix) {
  // Any non-empty suffix gives the stem "remind-menu-". Ids come out as remind-0/1/3 in the tray
  // and remind-menu-0/1/3 in the menu bar, and look_up_handles builds the same stem.
  const std::string stem = suffix.empty() ? "remind-" : "remind-menu-";
  const std::string test_id = "notify-test" + suffix;
  // Exactly one of the three checks is on when h is 0, 1 or 3; any other h leaves all three off.
  return submenu(kRemindMenu, {
                                  check(stem + "0", kRemindOff, h == 0),
                                  check(stem + "1", kRemindHourly, h == 1),
                                  check(stem + "3", kRemindThreeHourly, h == 3),
                                  separator(),
                                  item(test_id, kNotifyTest),
                              });
}

// The handles of one built menu, as MenuHandles keeps them.
struct BuiltHandles {
  // Hours are paired with the item that stands for them, only for ids that were found.
  std::vector<std::pair<uint32_t, std::shared_ptr<platform::MenuItem>>> reminders;
  std::shared_ptr<platform::MenuItem> autostart, mini;
  std::shared_ptr<platform::Submenu> restore;
};

// Lookups may give null handles; those are dropped here or in keep_handles, so a missing item
// shortens the lists instead of failing.
BuiltHandles look_up_handles(platform::App& app, const std::string& suffix) {
  platform::Menus& menus = app.menus();
  const std::string stem = suffix.empty() ? "remind-" : "remind-menu-";
  BuiltHandles h;
  for (uint32_t hours : kReminderHours)
    if (auto handle = menus.item(stem + std::to_string(hours))) h.reminders.emplace_back(hours, std::move(handle));
  // These are "autostart" and "mini" in the tray, and "autostart-menu" and "mini-menu" in the menu
  // bar, matching the specs.
  h.autostart = menus.item("autostart" + suffix);
  h.mini = menus.item("mini" + suffix);
  h.restore = menus.submenu(RESTORE_SUBMENU_ID + suffix);
  return h;
}

// Appends, so the tray's and the menu bar's handles share the same lists, tray first in
// install_tray_and_menus's order.
void keep_handles(MenuHandles& m, BuiltHandles h) {
  for (auto& r : h.reminders) m.reminder_items.push_back(std::move(r));
  if (h.autostart) m.autostart_items.push_back(std::move(h.autostart));
  if (h.mini) m.mini_items.push_back(std::move(h.mini));
  if (h.restore) m.restore_submenus.push_back(std::move(h.restore));
}

}  // namespace

MenuItemSpec build_data_submenu(const std::string& suffix) {
  // Built with no children; its id, RESTORE_SUBMENU_ID plus the suffix, is what look_up_handles
  // finds it by.
  MenuItemSpec restore = submenu("バックアップから戻す", {}, RESTORE_SUBMENU_ID + suffix);
  return submenu(kDataMenu, {
                                item("data-backup" + suffix, "今すぐバックアップ"),
                                std::move(restore),
                                separator(),
                                item("data-export" + suffix, "バックアップを書き出す…"),
                                item("data-import" + suffix, "書き出したデータを読み込む（移行）…"),
                                separator(),
                                item("data-reveal" + suffix, "バックアップの保存先を開く"),
                                item("auth-trace" + suffix, "ログイン診断の記録を開く"),
                            });
}

// The first row is disabled and starts as STATUS_WAITING_TEXT. Its id "status" is how
// install_tray_and_menus finds it, so that show_status can rewrite it.
std::vector<MenuItemSpec> tray_menu_specs(uint32_t h, bool autostart) {
  return {
      item("status", STATUS_WAITING_TEXT, {}, false),
      separator(),
      item("show", "窓を出す"),
      item("open-quiz", "問題集を開く"),
      item("open-log", "勉強ログを開く"),
      item("open-plan", "勉強計画を開く"),
      separator(),
      reminder_submenu(h, ""),
      check("autostart", kAutostart, autostart),
      check("mini", kMini, false),
      build_data_submenu(""),
      separator(),
      item("quit", "終了"),
  };
}

std::vector<MenuItemSpec> menu_bar_specs(uint32_t h, bool autostart) {
  // Copied into a string so it can be joined with the Japanese labels.
  const std::string product = PRODUCT_NAME;
  return {
      submenu(product, {
                           standard(Standard::About, product + "について"),
                           separator(),
                           standard(Standard::Hide),
                           separator(),
                           item("quit", product + "を終了", "CmdOrCtrl+Q"),
                       }),
      submenu("編集", {
                          standard(Standard::Undo),
                          standard(Standard::Redo),
                          separator(),
                          standard(Standard::Cut),
                          standard(Standard::Copy),
                          standard(Standard::Paste),
                          standard(Standard::SelectAll),
                      }),
      submenu("表示", {
                          item("reload", "再読み込み", "CmdOrCtrl+R"),
                          check("mini-menu", kMini, false, "CmdOrCtrl+Shift+M"),
                          standard(Standard::Fullscreen),
                          separator(),
                          item("open-browser", "この画面をブラウザで開く", "CmdOrCtrl+Shift+O"),
                      }),
      submenu("移動", {
                          item("nav-quiz", "問題集"),
                          item("nav-log", "勉強ログ"),
                          item("nav-plan", "勉強計画"),
                          item("nav-ranking", "ランキング"),
                          item("nav-account", "マイページ"),
                          separator(),
                          item("back", "戻る", "Alt+Left"),
                          item("forward", "進む", "Alt+Right"),
                      }),
      submenu("常駐", {
                          reminder_submenu(h, MENU_BAR_SUFFIX),
                          check("autostart-menu", kAutostart, autostart),
                      }),
      build_data_submenu(MENU_BAR_SUFFIX),
      submenu("ウインドウ", {
                                standard(Standard::Minimize),
                                standard(Standard::CloseWindow),
                            }),
  };
}

bool autostart_enabled(platform::App& app) {
  auto enabled = app.autostart().is_enabled();
  return enabled.ok() && *enabled;
}

void on_tray_icon_event(platform::App& app, const TrayEvent& event) {
  // The tray callback in install_tray_and_menus always passes a left-button release, so each
  // activation of the icon toggles the window.
  if (event.kind == TrayEvent::Kind::Click && event.button == TrayEvent::Button::Left &&
      event.state == TrayEvent::ButtonState::Up)
    toggle_main_window(app);
}

void install_tray_and_menus(platform::App& app) { install_tray_and_menus(app, config::build_window_icon()); }

void install_tray_and_menus(platform::App& app, const platform::IconImage& icon) {
  AppState& state = app_state(app);

  // The tray.
  const uint32_t tray_hours = state.settings.copy().reminder_hours;
  // The tray's checks start from the saved reminder hours and the current autostart state.
  auto tray_menu = tray_menu_specs(tray_hours, autostart_enabled(app));
  // A usable icon has positive sides and exactly four RGBA bytes per pixel, so 32 × 32 needs 4096
  // bytes.
  const bool has_icon = icon.width > 0 && icon.height > 0 &&
                        icon.rgba.size() == std::size_t(icon.width) * icon.height * 4;
  if (!has_icon) {
    // Without an icon the tray is not created, and none of the tray's handles are kept.
    print_line("[tvk] トレイのアイコンが無い");
  } else {
    // The activation callback captures app by reference, so app must outlive the tray.
    auto created = app.tray().create(icon.rgba, icon.width, icon.height, PRODUCT_NAME, tray_menu, [&app] {
      on_tray_icon_event(app, TrayEvent{TrayEvent::Kind::Click, TrayEvent::Button::Left, TrayEvent::ButtonState::Up});
    });
    if (!created) {
      print_line("[tvk] トレイを作れなかった: " + created.message());
    } else {
      // The lookups run before the lock is taken, so those platform calls run without it.
      BuiltHandles built = look_up_handles(app, "");
      auto status = app.menus().item("status");
      auto menus = state.menus.lock();
      menus->tray = &app.tray();
      menus->status_item = std::move(status);
      // Only reminder_items is cleared here; the other handle lists are appended to.
      menus->reminder_items.clear();
      keep_handles(*menus, std::move(built));
    }
  }

  // The menu bar.
  const uint32_t bar_hours = state.settings.copy().reminder_hours;
  auto set = app.menus().set_menu_bar(menu_bar_specs(bar_hours, autostart_enabled(app)));
  if (!set) {
    print_line("[tvk] メニューを作れなかった: " + set.message());
    // Without a menu bar no menu-bar handles are kept, and the tray's handles stay.
    return;
  }
  // The suffix "-menu" finds remind-menu-{h}, autostart-menu, mini-menu and restore-list-menu.
  BuiltHandles built = look_up_handles(app, MENU_BAR_SUFFIX);
  auto menus = state.menus.lock();
  // Appended after the tray's handles, so each list holds both copies of its item.
  keep_handles(*menus, std::move(built));
}

}  // namespace tvk
