/*
 * Checks the tray and menu-bar definitions built by tray_menus, their installation into a FakeApp,
 * and the handling of tray clicks. The pure spec builders are compared as flattened text rows, so
 * a whole menu tree is one vector comparison. Install tests go through manage_app_state and then
 * read the handles that install_tray_and_menus keeps in AppState::menus, along with what the fake
 * tray and menu services recorded and what was written to stderr. Failure cases switch on named
 * fake failures and check that each menu is built or reported on its own.
 */
#include <gtest/gtest.h>

#include "double/core_fixture.h"
#include "lib/tray_menus.h"

namespace tvk {
namespace {

using platform::MenuItemSpec;
using testing::FakeApp;
using testing::StderrCapture;
using Kind = MenuItemSpec::Kind;

// A 32x32 RGBA image is 32*32*4 = 4096 bytes, all set to 200; a non-empty image is what lets
// install create the tray, while the failure table passes an empty IconImage to get the
// missing-icon path.
platform::IconImage icon32() {
  platform::IconImage icon;
  icon.width = icon.height = 32;
  icon.rgba.assign(32 * 32 * 4, 200);
  return icon;
}

// "kind id text [x]" per row, submenus as "sub text" followed by their rows
// indented: the whole tree in one comparable list.
void flatten(const std::vector<MenuItemSpec>& specs, std::vector<std::string>& out, const std::string& indent = "") {
  for (const auto& s : specs) {
    switch (s.kind) {
      case Kind::Separator: out.push_back(indent + "---"); break;
      case Kind::Submenu:
        out.push_back(indent + "sub " + s.text);
        flatten(s.children, out, indent + "  ");
        break;
      // Standard items are written with their enum value as a number; their text is usually empty,
      // so rows such as "std 12 " end in a space.
      case Kind::Standard: out.push_back(indent + "std " + std::to_string(int(s.standard)) + " " + s.text); break;
      case Kind::Check: out.push_back(indent + "check " + s.id + " " + s.text + (s.checked ? " [x]" : " [ ]")); break;
      case Kind::Item:
        // The accelerator is appended only when set and " (disabled)" only for disabled items, so
        // most rows stay short.
        out.push_back(indent + "item " + s.id + " " + s.text + (s.accelerator.empty() ? "" : " " + s.accelerator) +
                      (s.enabled ? "" : " (disabled)"));
        break;
    }
  }
}

std::vector<std::string> flat(const std::vector<MenuItemSpec>& specs) {
  std::vector<std::string> out;
  flatten(specs, out);
  return out;
}

TEST(TrayMenus, TrayMenuRowsInOrder) {
  // Hours 1 marks only remind-1 and the true flag marks autostart; the mini check stays off. The
  // status row comes first and disabled, and the restore submenu has no children yet.
  EXPECT_EQ(flat(tray_menu_specs(1, true)), (std::vector<std::string>{
                                                "item status 進捗を取得できません（更新待ち） (disabled)",
                                                "---",
                                                "item show 窓を出す",
                                                "item open-quiz 問題集を開く",
                                                "item open-log 勉強ログを開く",
                                                "item open-plan 勉強計画を開く",
                                                "---",
                                                "sub リマインド通知",
                                                "  check remind-0 オフ [ ]",
                                                "  check remind-1 1時間ごと（目安に届いていない日だけ） [x]",
                                                "  check remind-3 3時間ごと（目安に届いていない日だけ） [ ]",
                                                "  ---",
                                                "  item notify-test 通知を試す",
                                                "check autostart ログイン時に起動（トレイに常駐） [x]",
                                                "check mini 小窓モード（常に手前） [ ]",
                                                "sub データ",
                                                "  item data-backup 今すぐバックアップ",
                                                "  sub バックアップから戻す",
                                                "  ---",
                                                "  item data-export バックアップを書き出す…",
                                                "  item data-import 書き出したデータを読み込む（移行）…",
                                                "  ---",
                                                "  item data-reveal バックアップの保存先を開く",
                                                "  item auth-trace ログイン診断の記録を開く",
                                                "---",
                                                "item quit 終了",
                                            }));
}

TEST(TrayMenus, MenuBarSubmenusAndAccelerators) {
  // Hours 0 marks remind-menu-0 and false leaves autostart-menu unchecked. Every menu-bar id
  // carries a "-menu" suffix, so bar items never share an id with the tray items.
  const auto bar = flat(menu_bar_specs(0, false));
  const std::vector<std::string> expected_head = {
      "sub タルベンコ問題集",
      "  std 10 タルベンコ問題集について",
      "  ---",
      "  std 12 ",
      "  ---",
      "  item quit タルベンコ問題集を終了 CmdOrCtrl+Q",
      "sub 編集",
      "  std 1 ", "  std 2 ", "  ---", "  std 3 ", "  std 4 ", "  std 5 ", "  std 6 ",
      "sub 表示",
      "  item reload 再読み込み CmdOrCtrl+R",
      "  check mini-menu 小窓モード（常に手前） [ ]",
      "  std 8 ",
      "  ---",
      "  item open-browser この画面をブラウザで開く CmdOrCtrl+Shift+O",
      "sub 移動",
      "  item nav-quiz 問題集", "  item nav-log 勉強ログ", "  item nav-plan 勉強計画",
      "  item nav-ranking ランキング", "  item nav-account マイページ", "  ---",
      "  item back 戻る Alt+Left", "  item forward 進む Alt+Right",
      "sub 常駐",
      "  sub リマインド通知",
      "    check remind-menu-0 オフ [x]",
      "    check remind-menu-1 1時間ごと（目安に届いていない日だけ） [ ]",
      "    check remind-menu-3 3時間ごと（目安に届いていない日だけ） [ ]",
      "    ---",
      "    item notify-test-menu 通知を試す",
      "  check autostart-menu ログイン時に起動（トレイに常駐） [ ]",
      "sub データ",
      "  item data-backup-menu 今すぐバックアップ",
      "  sub バックアップから戻す",
      "  ---",
      "  item data-export-menu バックアップを書き出す…",
      "  item data-import-menu 書き出したデータを読み込む（移行）…",
      "  ---",
      "  item data-reveal-menu バックアップの保存先を開く",
      "  item auth-trace-menu ログイン診断の記録を開く",
      "sub ウインドウ",
      "  std 7 ", "  std 9 ",
  };
  EXPECT_EQ(bar, expected_head);
  // The mini item's accelerator is not in the flat text above.
  EXPECT_EQ(menu_bar_specs(0, false)[2].children[1].accelerator, "CmdOrCtrl+Shift+M");
}

TEST(TrayMenus, ReminderChecksFollowTheStoredHours) {
  struct Case {
    uint32_t hours;
    std::vector<bool> checked;  // remind-0, -1, -3
  } cases[] = {{0, {true, false, false}}, {1, {false, true, false}}, {3, {false, false, true}},
               {2, {false, false, false}}, {24, {false, false, false}}};
  for (const auto& c : cases) {
    // Tray index 7 is the reminder submenu; on the bar it is the first child of the 常駐 submenu at
    // index 4. Only the first three children are checks, followed by a separator and notify-test.
    const auto tray = tray_menu_specs(c.hours, false)[7].children;
    const auto bar = menu_bar_specs(c.hours, false)[4].children[0].children;
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(tray[i].checked, c.checked[i]) << c.hours << " tray " << tray[i].id;
      EXPECT_EQ(bar[i].checked, c.checked[i]) << c.hours << " bar " << bar[i].id;
    }
  }
}

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The state must be registered before install, and reminder_hours is set to 3 so the initial
    // marks can be seen on remind-3.
    state = &testing::manage_app_state(app);
    state->settings.lock()->reminder_hours = 3;
    // The main window exists before install so the tray click below has a window to toggle.
    main = app.add_window("main", testing::site("/"));
  }
  std::vector<std::string> ids(const std::vector<std::shared_ptr<platform::MenuItem>>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i->id());
    return out;
  }
  FakeApp app;
  AppState* state = nullptr;
  std::shared_ptr<testing::FakeWindow> main;
};

TEST_F(InstallTest, BuildsBothMenusAndKeepsEveryHandleThatChangesLater) {
  // With the start-at-login service reporting enabled, both autostart checks start marked.
  app.fake_autostart().enabled = true;
  // A successful install must write nothing to stderr.
  StderrCapture err;
  install_tray_and_menus(app, icon32());
  EXPECT_EQ(err.text(), "");

  auto& tray = app.fake_tray();
  ASSERT_TRUE(tray.created);
  EXPECT_EQ(tray.tooltip, "タルベンコ問題集");
  EXPECT_FALSE(tray.title.has_value());
  ASSERT_TRUE(app.fake_menus().menu_bar.has_value());
  // The menu bar holds its seven top-level submenus.
  EXPECT_EQ(app.fake_menus().menu_bar->size(), 7u);

  auto menus = state->menus.copy();
  EXPECT_EQ(menus.tray, &app.tray());
  ASSERT_TRUE(menus.status_item);
  EXPECT_EQ(menus.status_item->id(), "status");
  std::vector<std::pair<uint32_t, std::string>> reminders;
  // Reminder items are kept tray first, then bar, each in the order 0, 1, 3, with the hours they
  // stand for.
  for (auto& [h, item] : menus.reminder_items) reminders.emplace_back(h, item->id());
  EXPECT_EQ(reminders, (std::vector<std::pair<uint32_t, std::string>>{
                           {0, "remind-0"}, {1, "remind-1"}, {3, "remind-3"},
                           {0, "remind-menu-0"}, {1, "remind-menu-1"}, {3, "remind-menu-3"}}));
  EXPECT_EQ(ids(menus.autostart_items), (std::vector<std::string>{"autostart", "autostart-menu"}));
  EXPECT_EQ(ids(menus.mini_items), (std::vector<std::string>{"mini", "mini-menu"}));
  // One restore submenu per menu is kept, the same objects the menu service knows by id, so they
  // can be filled later.
  ASSERT_EQ(menus.restore_submenus.size(), 2u);
  EXPECT_EQ(menus.restore_submenus[0], app.menus().submenu("restore-list"));
  EXPECT_EQ(menus.restore_submenus[1], app.menus().submenu("restore-list-menu"));
  // Initial marks come from the settings and the start-at-login service.
  EXPECT_TRUE(app.fake_menus().items.at("remind-3")->spec.checked);
  EXPECT_TRUE(app.fake_menus().items.at("autostart-menu")->spec.checked);

  // A left click of the tray toggles the main window.
  main->set_shown(false, false);
  tray.on_click();
  EXPECT_TRUE(main->state().visible);
}

TEST_F(InstallTest, FailuresAreReportedAndTheOtherMenuIsStillBuilt) {
  // Each case names which fake call fails, the exact stderr text expected, and how many reminder
  // handles and whether the tray handles survive.
  struct Case {
    const char* name;
    bool icon;
    const char* fail_tray;
    const char* fail_bar;
    const char* expected_stderr;
    size_t reminder_items;
    bool tray_kept;
  } cases[] = {
      {"no icon", false, nullptr, nullptr, "[tvk] トレイのアイコンが無い\n", 3, false},
      {"tray fails", true, "create", nullptr, "[tvk] トレイを作れなかった: fake: create failed\n", 3, false},
      {"menu bar fails", true, nullptr, "set_menu_bar", "[tvk] メニューを作れなかった: fake: set_menu_bar failed\n", 3, true},
      {"both fail", false, nullptr, "set_menu_bar",
       "[tvk] トレイのアイコンが無い\n[tvk] メニューを作れなかった: fake: set_menu_bar failed\n", 0, false},
  };
  // Each case gets a fresh FakeApp and state, so failures set for one case never reach the next.
  for (const auto& c : cases) {
    FakeApp a;
    AppState& s = testing::manage_app_state(a);
    a.add_window("main", testing::site("/"));
    // A failed fake call reports "fake: <name> failed", which install prefixes with its own
    // message.
    if (c.fail_tray) a.fake_tray().failures.fail(c.fail_tray);
    if (c.fail_bar) a.fake_menus().failures.fail(c.fail_bar);
    StderrCapture err;
    // An empty IconImage stands for no icon: install reports it and builds no tray, yet still
    // builds the bar.
    install_tray_and_menus(a, c.icon ? icon32() : platform::IconImage{});
    EXPECT_EQ(err.text(), c.expected_stderr) << c.name;
    auto menus = s.menus.copy();
    // Each menu that gets built adds three reminder handles and one mini handle: 3 and 1 when only
    // one survives, 0 and 0 when both fail.
    EXPECT_EQ(menus.reminder_items.size(), c.reminder_items) << c.name;
    // The tray pointer and the status item are kept only when the tray itself was created.
    EXPECT_EQ(menus.tray != nullptr, c.tray_kept) << c.name;
    EXPECT_EQ(menus.status_item != nullptr, c.tray_kept) << c.name;
    EXPECT_EQ(menus.mini_items.size(), c.reminder_items / 3) << c.name;
  }
}

TEST(TrayMenus, OnlyTheLeftButtonsReleaseToggles) {
  using E = TrayEvent;
  struct Case {
    E event;
    bool toggles;
  } cases[] = {
      {{E::Kind::Click, E::Button::Left, E::ButtonState::Up}, true},
      {{E::Kind::Click, E::Button::Left, E::ButtonState::Down}, false},
      {{E::Kind::Click, E::Button::Right, E::ButtonState::Up}, false},
      {{E::Kind::Click, E::Button::Middle, E::ButtonState::Up}, false},
      {{E::Kind::DoubleClick, E::Button::Left, E::ButtonState::Up}, false},
      {{E::Kind::Enter, E::Button::Left, E::ButtonState::Up}, false},
      {{E::Kind::Leave, E::Button::Left, E::ButtonState::Up}, false},
  };
  // The window starts shown, so a toggle hides it and !visible tells whether the event toggled. Of
  // the seven events only a left-button release on a Click does.
  for (const auto& c : cases) {
    FakeApp a;
    auto w = a.add_window("main");
    w->set_shown(true, true);
    on_tray_icon_event(a, c.event);
    EXPECT_EQ(!w->state().visible, c.toggles);
  }
}

}  // namespace
}  // namespace tvk
