/*
 * Tests the main window helpers (show, hide, toggle, the global shortcut, a second launch, run
 * events and window events) against FakeApp. The fake logs each call as "label.op" in app.log and
 * records web view sizes and window-state saves, so tests can check both results and their order.
 * Most table rows build their own FakeApp and window so that state does not carry between rows.
 * kResizeLine is the only stderr output expected, and only when sizing the web view fails.
 */
#include <gtest/gtest.h>

#include "double/platform_double.h"
#include "lib/main_window.h"

namespace tvk {
namespace {

using platform::PhysicalSize;
using platform::WindowEvent;
using testing::FakeApp;
using testing::StderrCapture;

constexpr const char* kResizeLine = "[tvk] 画面の大きさを同期できませんでした\n";

class MainWindowTest : public ::testing::Test {
 protected:
  // The 1200x800 inner size is what show_main_window is expected to hand to the web view.
  void SetUp() override {
    main = app.add_window("main", "https://localhost:8443/");
    main->set_inner({1200, 800});
  }
  FakeApp app;
  std::shared_ptr<testing::FakeWindow> main;
};

// The window starts hidden and minimized. Showing it unminimizes, shows and focuses, then sizes
// the web view from the inner size.
TEST_F(MainWindowTest, ShowRestoresShowsFocusesThenSizesTheWebView) {
  main->set_shown(false, false, /*minimized=*/true);
  show_main_window(app);
  auto s = main->state();
  EXPECT_TRUE(s.visible);
  EXPECT_TRUE(s.focused);
  EXPECT_FALSE(s.minimized);
  EXPECT_EQ(app.log.lines(), (std::vector<std::string>{"main.unminimize", "main.show", "main.set_focus",
                                                       "main.set_webview_size 1200x800"}));
}

// Failed unminimize, show or focus steps are silent and do not stop the web view from being sized.
TEST_F(MainWindowTest, ShowGoesOnPastFailedStepsAndSizesAnyway) {
  for (const char* op : {"unminimize", "show", "set_focus"}) main->failures.fail(op);
  StderrCapture err;
  show_main_window(app);
  EXPECT_EQ(main->webview_sizes(), (std::vector<PhysicalSize>{{1200, 800}}));
  EXPECT_EQ(err.text(), "");
}

// A failed size query or resize prints one line. A zero width or height skips sizing without
// output. In every row the window still ends up visible and no size is recorded.
TEST_F(MainWindowTest, ShowReportsSizingFailuresAndSkipsZeroSizes) {
  struct Case {
    const char* name;
    const char* fail_op;
    PhysicalSize inner;
    const char* expected_stderr;
  } cases[] = {
      {"size query fails", "inner_size", {1200, 800}, kResizeLine},
      {"resize fails", "set_webview_size", {1200, 800}, kResizeLine},
      {"zero width", nullptr, {0, 800}, ""},
      {"zero height", nullptr, {1200, 0}, ""},
  };
  for (const auto& c : cases) {
    FakeApp a;
    auto w = a.add_window("main");
    w->set_inner(c.inner);
    if (c.fail_op) w->failures.fail(c.fail_op);
    StderrCapture err;
    show_main_window(a);
    EXPECT_EQ(err.text(), c.expected_stderr) << c.name;
    EXPECT_TRUE(w->webview_sizes().empty()) << c.name;
    EXPECT_TRUE(w->state().visible) << c.name;
  }
}

// Only the window labelled main is acted on: show and toggle do nothing here and save nothing,
// while the preview window stays hidden.
TEST(MainWindowAbsent, OperationsWithoutAMainWindow) {
  FakeApp app;
  auto preview = app.add_window("preview-1");
  preview->set_shown(false, false);
  show_main_window(app);
  toggle_main_window(app);
  EXPECT_TRUE(app.fake_window_state().saves().empty());
  hide_main_window(app);  // still saves the window state
  EXPECT_EQ(app.fake_window_state().saves(), (std::vector<uint32_t>{WINDOW_STATE_FLAGS}));
  EXPECT_FALSE(preview->state().visible);
  // The save is the only logged call, so the preview window was never touched.
  EXPECT_TRUE(app.log.lines() == std::vector<std::string>{"window_state.save"});
}

// The save of size, position and maximized state happens before the hide. A failed hide and a
// failed save are each ignored.
TEST_F(MainWindowTest, HideSavesSizePositionMaximizedBeforeHiding) {
  main->set_shown(true, true);
  main->failures.fail("hide");  // a failed hide is ignored
  hide_main_window(app);
  EXPECT_EQ(WINDOW_STATE_FLAGS, platform::kStateSize | platform::kStatePosition | platform::kStateMaximized);
  EXPECT_EQ(app.fake_window_state().saves(), (std::vector<uint32_t>{WINDOW_STATE_FLAGS}));
  EXPECT_EQ(app.log.lines(), (std::vector<std::string>{"window_state.save", "main.hide"}));

  main->failures.fail("hide", false);
  app.fake_window_state().failures.fail("save");  // a failed save does not stop the hide
  hide_main_window(app);
  EXPECT_FALSE(main->state().visible);
}

// Toggle hides only a window that is both visible and focused, saving its state first. Every other
// case, including a failed visibility or focus query, shows the window, focuses it and unminimizes
// it without saving.
TEST_F(MainWindowTest, ToggleHidesOnlyAVisibleFocusedWindow) {
  struct Case {
    const char* name;
    bool visible, focused;
    const char* fail_op;
    bool expect_hidden;
  } cases[] = {
      {"visible and focused", true, true, nullptr, true},
      {"visible behind another app", true, false, nullptr, false},
      {"hidden", false, false, nullptr, false},
      {"minimized", false, false, nullptr, false},
      {"visibility query fails", true, true, "is_visible", false},
      {"focus query fails", true, true, "is_focused", false},
  };
  for (const auto& c : cases) {
    FakeApp a;
    auto w = a.add_window("main");
    w->set_inner({10, 10});
    // Only the "minimized" row sets the third argument, picked out by its name.
    w->set_shown(c.visible, c.focused, std::string(c.name) == "minimized");
    if (c.fail_op) w->failures.fail(c.fail_op);
    toggle_main_window(a);
    auto s = w->state();
    if (c.expect_hidden) {
      EXPECT_FALSE(s.visible) << c.name;
      EXPECT_EQ(a.fake_window_state().saves().size(), 1u) << c.name;
    } else {
      EXPECT_TRUE(s.visible && s.focused && !s.minimized) << c.name;
      EXPECT_TRUE(a.fake_window_state().saves().empty()) << c.name;
    }
  }
}

// Each press toggles, so the second press shows and focuses again. The release in between changes
// nothing.
TEST_F(MainWindowTest, ShortcutPressTogglesAndReleaseDoesNothing) {
  using platform::ShortcutEvent;
  main->set_shown(true, true);
  on_global_shortcut(app, platform::Shortcut{}, ShortcutEvent{ShortcutEvent::State::Pressed});
  EXPECT_FALSE(main->state().visible);
  on_global_shortcut(app, platform::Shortcut{}, ShortcutEvent{ShortcutEvent::State::Released});
  EXPECT_FALSE(main->state().visible);
  on_global_shortcut(app, platform::Shortcut{}, ShortcutEvent{ShortcutEvent::State::Pressed});
  EXPECT_TRUE(main->state().visible);
  EXPECT_TRUE(main->state().focused);
}

TEST_F(MainWindowTest, SecondLaunchAndDockReopenShowTheWindow) {
  // The window is shown even though the arguments include "--hidden".
  on_second_instance(app, {"/usr/bin/talvenko-desktop", "--hidden"}, "/");
  EXPECT_TRUE(main->state().visible);

  main->set_shown(false, false, true);
  // Ready and ExitRequested leave the hidden window alone. Reopen shows, focuses and unminimizes
  // it.
  on_run_event(app, platform::RunEvent::Ready);
  on_run_event(app, platform::RunEvent::ExitRequested);
  EXPECT_FALSE(main->state().visible);
  on_run_event(app, platform::RunEvent::Reopen);
  auto s = main->state();
  EXPECT_TRUE(s.visible && s.focused && !s.minimized);
}

// A second launch arrives on the single-instance listener's thread.
TEST_F(MainWindowTest, SecondLaunchFromAnotherThread) {
  // The check runs only after join, with no drain, so the window is already visible when the
  // listener thread returns.
  std::thread listener([&] { on_second_instance(app, {}, ""); });
  listener.join();
  EXPECT_TRUE(main->state().visible);
}

// The web view takes the size carried by the event, not the window's inner size. Resize and
// scale-change events with both sides nonzero are applied. Zero sides and moves are skipped, and
// no row prints anything.
TEST_F(MainWindowTest, ResizeAndScaleChangeSizeTheMainWebView) {
  struct Case {
    const char* name;
    WindowEvent::Kind kind;
    PhysicalSize size;
    bool expect_sized;
  } cases[] = {
      {"resize", WindowEvent::Kind::Resized, {1000, 700}, true},
      {"scale change", WindowEvent::Kind::ScaleFactorChanged, {2000, 1400}, true},
      {"zero width", WindowEvent::Kind::Resized, {0, 700}, false},
      {"zero height", WindowEvent::Kind::ScaleFactorChanged, {1000, 0}, false},
      {"moved", WindowEvent::Kind::Moved, {1000, 700}, false},
  };
  for (const auto& c : cases) {
    FakeApp a;
    auto w = a.add_window("main");
    WindowEvent e;
    e.kind = c.kind;
    e.size = c.size;
    StderrCapture err;
    on_window_event(a, *w, e);
    EXPECT_EQ(err.text(), "") << c.name;
    if (c.expect_sized)
      EXPECT_EQ(w->webview_sizes(), (std::vector<PhysicalSize>{c.size})) << c.name;
    else
      EXPECT_TRUE(w->webview_sizes().empty()) << c.name;
  }
}

TEST_F(MainWindowTest, FailedWebViewResizePrintsOneLine) {
  main->failures.fail("set_webview_size");
  WindowEvent e;
  e.kind = WindowEvent::Kind::Resized;
  e.size = {900, 600};
  StderrCapture err;
  on_window_event(app, *main, e);
  EXPECT_EQ(err.text(), kResizeLine);
}

// Resize and close events for a window not labelled main change nothing: the close is not
// prevented, nothing is sized or saved, and the preview stays visible.
TEST_F(MainWindowTest, PreviewWindowEventsAreIgnored) {
  auto preview = app.add_window("preview-1700000000000");
  preview->set_shown(true, true);
  WindowEvent resize;
  resize.kind = WindowEvent::Kind::Resized;
  resize.size = {300, 200};
  on_window_event(app, *preview, resize);
  WindowEvent close;
  close.kind = WindowEvent::Kind::CloseRequested;
  on_window_event(app, *preview, close);
  EXPECT_FALSE(close.prevent_close);
  EXPECT_TRUE(main->webview_sizes().empty());
  EXPECT_TRUE(preview->webview_sizes().empty());
  EXPECT_TRUE(app.fake_window_state().saves().empty());
  EXPECT_TRUE(preview->state().visible);
}

// Closing hides into the tray while something shows the icon; with no
// tray host the window is minimized instead, and hides again once a host
// has come.
TEST_F(MainWindowTest, CloseIsPreventedAndHidesOrMinimizesAfterSavingTheState) {
  struct Case {
    bool host;
    bool visible, minimized;
    const char* action;
  } cases[] = {
      {true, false, false, "main.hide"},
      {false, true, true, "main.minimize"},
      {true, false, false, "main.hide"},
  };
  // The rows share the fixture in order. The third row checks that once a tray host is back, a
  // close hides again after the minimize in the second row.
  for (const auto& c : cases) {
    main->set_shown(true, true);
    // host on the fake tray says whether a tray host is present to show the icon.
    app.fake_tray().host = c.host;
    app.log.clear();
    WindowEvent e;
    e.kind = WindowEvent::Kind::CloseRequested;
    // In every row the close is prevented, the state is saved first, and the same main window
    // object stays registered.
    on_window_event(app, *main, e);
    EXPECT_TRUE(e.prevent_close);
    EXPECT_EQ(main->state().visible, c.visible) << c.action;
    EXPECT_EQ(main->state().minimized, c.minimized) << c.action;
    EXPECT_EQ(app.log.lines(), (std::vector<std::string>{"window_state.save", c.action}));
    EXPECT_EQ(app.get_window("main"), main);  // still there
  }
}

}  // namespace
}  // namespace tvk
