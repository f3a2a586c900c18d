#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "double/core_fixture.h"
#include "lib/main_window.h"
#include "lib/menu_actions.h"
#include "lib/tray_menus.h"

namespace tvk {
namespace {

namespace fs = std::filesystem;
using testing::FakeApp;
using testing::StderrCapture;
using testing::TempDir;

// An app with its state, a main window on the site and both menus built.
class MenuActionsTest : public ::testing::Test {
 protected:
  void SetUp() override { make(dir.path / "settings.json"); }
  void make(std::optional<fs::path> settings_path, std::optional<fs::path> trace_path = std::nullopt) {
    app = std::make_unique<FakeApp>();
    AppStateInit init;
    init.site_url = testing::must_parse(testing::site("/"));
    init.settings_path = std::move(settings_path);
    init.auth_trace_path = std::move(trace_path);
    auto s = std::make_shared<AppState>(std::move(init));
    state = s.get();
    app->state().manage(std::move(s));
    main = app->add_window("main", testing::site("/start"));
    main->set_inner({1200, 800});
    platform::IconImage icon;
    icon.width = icon.height = 1;
    icon.rgba = {1, 2, 3, 4};
    install_tray_and_menus(*app, icon);
  }
  bool checked(const std::string& id) { return app->fake_menus().items.at(id)->spec.checked; }
  std::string settings_text() {
    std::ifstream in(dir.path / "settings.json");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  TempDir dir;
  std::unique_ptr<FakeApp> app;
  AppState* state = nullptr;
  std::shared_ptr<testing::FakeWindow> main;
};

TEST_F(MenuActionsTest, NavigationAndPageItemsLoadOrRunAndShowTheWindow) {
  struct Case {
    const char* id;
    const char* navigation;  // or null
    const char* script;      // or null
  } cases[] = {
      {"open-quiz", "/", nullptr},         {"nav-quiz", "/", nullptr},
      {"open-log", "/log", nullptr},       {"nav-log", "/log", nullptr},
      {"open-plan", "/dashboard", nullptr}, {"nav-plan", "/dashboard", nullptr},
      {"nav-ranking", "/ranking", nullptr}, {"nav-account", "/account", nullptr},
      {"back", nullptr, "history.back()"}, {"forward", nullptr, "history.forward()"},
      {"reload", nullptr, "location.reload()"},
  };
  for (const auto& c : cases) {
    make(dir.path / "settings.json");
    main->set_shown(false, false);
    handle_menu_event(*app, c.id);
    if (c.navigation) {
      EXPECT_EQ(main->navigations(), (std::vector<std::string>{testing::site(c.navigation)})) << c.id;
    } else {
      EXPECT_EQ(main->evals(), (std::vector<std::string>{c.script})) << c.id;
    }
    EXPECT_TRUE(main->state().visible) << c.id;
    EXPECT_TRUE(main->state().focused) << c.id;
  }
}

TEST_F(MenuActionsTest, NavigateMainRefusesNonPathsAndNeedsTheWindow) {
  for (const char* path : {"//evil.example/x", "https://evil.example/", "log", ""}) {
    navigate_main(*app, path);
    EXPECT_TRUE(main->navigations().empty()) << path;
  }
  FakeApp bare;
  testing::manage_app_state(bare);
  for (const char* id : {"nav-log", "back", "forward", "reload", "mini", "open-browser", "show"})
    handle_menu_event(bare, id);
  EXPECT_TRUE(bare.log.lines().empty());
}

TEST_F(MenuActionsTest, ShowAndQuit) {
  main->set_shown(false, false, true);
  handle_menu_event(*app, "show");
  EXPECT_TRUE(main->state().visible);
  EXPECT_FALSE(main->state().minimized);
  EXPECT_FALSE(app->exit_code.has_value());
  handle_menu_event(*app, "quit");
  EXPECT_EQ(app->exit_code, 0);
}

TEST_F(MenuActionsTest, ReminderItemsSaveMarkBothMenusAndRestartTheInterval) {
  for (const auto& [id, hours] : std::vector<std::pair<std::string, uint32_t>>{
           {"remind-1", 1}, {"remind-menu-3", 3}, {"remind-0", 0}, {"remind-menu-1", 1}, {"remind-1", 1}}) {
    const auto before = MonotonicClock::now();
    handle_menu_event(*app, id);
    EXPECT_EQ(state->settings.copy().reminder_hours, hours) << id;
    EXPECT_NE(settings_text().find("\"reminder_hours\": " + std::to_string(hours)), std::string::npos) << id;
    auto last = state->last_reminder_at.copy();
    ASSERT_TRUE(last.has_value()) << id;
    EXPECT_GE(*last, before) << id;
    for (uint32_t h : {0u, 1u, 3u}) {
      EXPECT_EQ(checked("remind-" + std::to_string(h)), h == hours) << id << " tray " << h;
      EXPECT_EQ(checked("remind-menu-" + std::to_string(h)), h == hours) << id << " bar " << h;
    }
  }
}

TEST_F(MenuActionsTest, AFailedReminderSaveKeepsTheSettingAndRestoresTheMarks) {
  // A settings path below a regular file cannot be written, even by root.
  std::ofstream(dir.path / "file") << "x";
  make(dir.path / "file" / "settings.json");
  // The platform ticked the clicked item itself.
  (void)app->fake_menus().items.at("remind-3")->set_checked(true);
  StderrCapture err;
  handle_menu_event(*app, "remind-3");
  EXPECT_EQ(err.text(), "[tvk] リマインド設定を保存できませんでした。設定は変更していません\n");
  EXPECT_EQ(state->settings.copy().reminder_hours, 0u);
  EXPECT_FALSE(state->last_reminder_at.copy().has_value());
  for (const char* id : {"remind-0", "remind-menu-0"}) EXPECT_TRUE(checked(id)) << id;
  for (const char* id : {"remind-1", "remind-3", "remind-menu-1", "remind-menu-3"}) EXPECT_FALSE(checked(id)) << id;
}

TEST_F(MenuActionsTest, NotificationTestIgnoresTheReminderSettings) {
  state->settings.lock()->reminder_hours = 0;
  handle_menu_event(*app, "notify-test");
  handle_menu_event(*app, "notify-test-menu");
  using Shown = std::pair<std::string, std::string>;
  const Shown test{"タルベンコ問題集", "通知のテストです。このまま閉じてかまいません。"};
  EXPECT_EQ(app->fake_notifications().shown, (std::vector<Shown>{test, test}));
}

TEST_F(MenuActionsTest, AutostartTogglesAndMarksWhatIsReadBack) {
  auto& autostart = app->fake_autostart();
  handle_menu_event(*app, "autostart");
  EXPECT_TRUE(autostart.enabled);
  EXPECT_TRUE(checked("autostart") && checked("autostart-menu"));
  handle_menu_event(*app, "autostart-menu");
  EXPECT_FALSE(autostart.enabled);
  EXPECT_FALSE(checked("autostart") || checked("autostart-menu"));

  // A failed query registers; a failed change is reported and the marks
  // show the state read back.
  autostart.failures.fail("is_enabled");
  handle_menu_event(*app, "autostart");
  autostart.failures.fail("is_enabled", false);
  EXPECT_TRUE(autostart.enabled);
  autostart.failures.fail("disable");
  StderrCapture err;
  handle_menu_event(*app, "autostart");
  EXPECT_EQ(err.text(), "[tvk] ログイン時の起動を切り替えられなかった: fake: disable failed\n");
  EXPECT_TRUE(checked("autostart") && checked("autostart-menu"));
}

TEST_F(MenuActionsTest, MiniModeTwiceReturnsTheSizeBeforeIt) {
  auto hidpi = main->state();
  hidpi.inner = {2400, 1600};
  hidpi.scale = 2.0;
  main->set_state(hidpi);
  handle_menu_event(*app, "mini");
  EXPECT_EQ(main->state().inner, (platform::PhysicalSize{880, 1560}));  // 440 x 780 logical
  EXPECT_TRUE(checked("mini") && checked("mini-menu"));
  EXPECT_EQ(state->mini_mode.copy().saved, (SavedWindowSize{1200, 800}));
  EXPECT_NE(app->log.index_of("main.always_on_top"), -1);
  EXPECT_TRUE(main->state().visible);

  main->set_inner({1000, 1000});  // resized while mini: not what is restored
  handle_menu_event(*app, "mini-menu");
  EXPECT_EQ(main->state().inner, (platform::PhysicalSize{2400, 1600}));
  EXPECT_FALSE(checked("mini") || checked("mini-menu"));
  EXPECT_FALSE(state->mini_mode.copy().saved.has_value());
  EXPECT_NE(app->log.index_of("main.not_always_on_top"), -1);

  // Without a readable size, mini mode goes on but saves nothing.
  main->failures.fail("inner_size");
  handle_menu_event(*app, "mini");
  EXPECT_TRUE(checked("mini"));
  EXPECT_FALSE(state->mini_mode.copy().saved.has_value());
}

// The end of the run is followed by the last save of the window state: it
// must find the size from before mini mode, not the mini size.
TEST_F(MenuActionsTest, RunEndingInMiniModeGivesBackTheSizeBeforeIt) {
  on_run_event(*app, platform::RunEvent::Exit);
  EXPECT_EQ(main->state().inner, (platform::PhysicalSize{1200, 800}));
  EXPECT_EQ(app->log.index_of("main.not_always_on_top"), -1);

  handle_menu_event(*app, "mini");
  ASSERT_EQ(main->state().inner, (platform::PhysicalSize{440, 780}));
  on_run_event(*app, platform::RunEvent::ExitRequested);
  EXPECT_EQ(main->state().inner, (platform::PhysicalSize{440, 780}));  // the loop still runs
  on_run_event(*app, platform::RunEvent::Exit);
  EXPECT_EQ(main->state().inner, (platform::PhysicalSize{1200, 800}));
  EXPECT_NE(app->log.index_of("main.not_always_on_top"), -1);
}

TEST_F(MenuActionsTest, MiniModeLeavesMaximizedOrFullScreenAndComesBackToIt) {
  struct Case {
    bool maximized, fullscreen;
    std::vector<std::string> on, off;  // the window operations, in order
  } cases[] = {
      {true, false, {"main.unmaximize", "main.always_on_top"}, {"main.not_always_on_top", "main.maximize"}},
      {false, true, {"main.unfullscreen", "main.always_on_top"}, {"main.not_always_on_top", "main.fullscreen"}},
  };
  for (const auto& c : cases) {
    auto s = main->state();
    s.inner = {1920, 1061};  // the screen's size while in that state
    s.normal = {1000, 700};
    s.maximized = c.maximized;
    s.fullscreen = c.fullscreen;
    main->set_state(s);
    auto ops = [&] {
      std::vector<std::string> out;
      for (const auto& line : app->log.lines())
        if (line.find("maximize") != std::string::npos || line.find("fullscreen") != std::string::npos ||
            line.find("always_on_top") != std::string::npos)
          out.push_back(line);
      app->log.clear();
      return out;
    };
    app->log.clear();
    handle_menu_event(*app, "mini");
    EXPECT_EQ(ops(), c.on);
    EXPECT_EQ(main->state().inner, (platform::PhysicalSize{440, 780}));
    EXPECT_FALSE(main->state().maximized || main->state().fullscreen);
    EXPECT_EQ(state->mini_mode.copy().saved, (SavedWindowSize{1000, 700, c.maximized, c.fullscreen}));

    handle_menu_event(*app, "mini");
    EXPECT_EQ(ops(), c.off);
    EXPECT_EQ(main->state().maximized, c.maximized);
    EXPECT_EQ(main->state().fullscreen, c.fullscreen);
    EXPECT_EQ(main->state().inner, (platform::PhysicalSize{1000, 700}));  // the normal size, under that state
    EXPECT_FALSE(state->mini_mode.copy().saved.has_value());
  }
}

TEST_F(MenuActionsTest, OpenInBrowserOnlyForHttpsPages) {
  struct Case {
    std::string url;
    bool opens;
  } cases[] = {{testing::site("/log?x=1"), true},
               {"tvk://localhost/offline.html?to=%2F", false},
               {"about:blank", false}};
  for (const auto& c : cases) {
    make(dir.path / "settings.json");
    main->set_url(c.url);
    handle_menu_event(*app, "open-browser");
    EXPECT_EQ(app->fake_opener().opened(), c.opens ? std::vector<std::string>{c.url} : std::vector<std::string>{})
        << c.url;
  }
}

TEST_F(MenuActionsTest, LoginTraceIsRevealedOrTheEmptyMessageShown) {
  const fs::path trace = dir.path / "auth-trace.jsonl";
  make(dir.path / "settings.json", trace);
  handle_menu_event(*app, "auth-trace");
  auto shown = app->fake_dialogs().shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, "ログイン診断");
  EXPECT_EQ(shown[0].text, "まだ記録がありません。");
  EXPECT_TRUE(app->fake_file_manager().revealed.empty());

  std::ofstream(trace) << "{}\n";
  fs::create_symlink(trace, dir.path / "link.jsonl");
  make(dir.path / "settings.json", dir.path / "link.jsonl");
  handle_menu_event(*app, "auth-trace-menu");
  handle_menu_event(*app, "auth-trace-menu-menu");
  // Revealed by its canonical path, the link resolved.
  EXPECT_EQ(app->fake_file_manager().revealed,
            (std::vector<fs::path>{fs::canonical(trace), fs::canonical(trace)}));
  EXPECT_TRUE(app->fake_dialogs().shown().empty());

  // No file manager answered: the user learns where the file is.
  app->fake_file_manager().failures.fail("reveal-later");
  handle_menu_event(*app, "auth-trace");
  shown = app->fake_dialogs().shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, "ログイン診断");
  EXPECT_EQ(shown[0].text, "ファイルマネージャーで開けませんでした。次の場所にあります。\n" + fs::canonical(trace).string());
  EXPECT_EQ(shown[0].style, platform::MessageKind::Warning);
}

TEST_F(MenuActionsTest, InertIdsDoNothing) {
  app->log.clear();
  for (const char* id : {"status", "restore-none", "unknown", "data-unknown", "data-", "Show", "show ", "auth-trace-x"})
    handle_menu_event(*app, id);
  EXPECT_TRUE(app->log.lines().empty());
  EXPECT_TRUE(main->navigations().empty());
  EXPECT_TRUE(app->fake_dialogs().shown().empty());
  EXPECT_FALSE(app->exit_code.has_value());
}

TEST(PathExists, FollowsLinksAndFailsOnAnyError) {
  TempDir dir;
  std::ofstream(dir.path / "f") << "x";
  fs::create_symlink(dir.path / "f", dir.path / "good");
  fs::create_symlink(dir.path / "missing", dir.path / "dangling");
  EXPECT_TRUE(path_exists(dir.path / "f"));
  EXPECT_TRUE(path_exists(dir.path / "good"));
  EXPECT_FALSE(path_exists(dir.path / "dangling"));
  EXPECT_FALSE(path_exists(dir.path / "f" / "below-a-file"));
}

}  // namespace
}  // namespace tvk
