/*
 * Tests the desktop shell's startup: the hidden flag, the start URL choice, the builder's add-ons
 * and settings, and the window-state merge. StartupTest then runs the whole program on a fake
 * backend whose config and data folders point into a temporary directory. It records which app
 * state exists when the main window is created. The runs check window creation order and options,
 * info options that build nothing, which failures end setup and which are ignored, hotkey
 * messages, the end of the background thread, the exit code and the wiring of the handlers.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "double/core_fixture.h"
#include "lib/app_state_access.h"
#include "lib/main_window.h"
#include "lib/startup.h"
#include "platform/command_args.h"
#include "platform/single_instance.h"
#include "platform/window_state_file.h"

namespace tvk {
namespace {

namespace fs = std::filesystem;
using platform::Addon;
using testing::FakeApp;
using testing::FakeBackend;
using testing::site;
using testing::StderrCapture;

// Makes a fresh directory under the system temp folder, aborting the test binary if that fails,
// and removes the whole tree on destruction.
class TempDir {
 public:
  TempDir() {
    // mkdtemp rewrites the trailing XXXXXX in place, so it is given the string's own writable
    // buffer.
    std::string t = (fs::temp_directory_path() / "tvk-startup-XXXXXX").string();
    if (!::mkdtemp(t.data())) std::abort();
    path = t;
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

// Only the exact bytes "--hidden" count, in any argument including the program path. A suffix,
// other case, leading space, single dash or trailing NUL byte does not.
TEST(StartupHiddenFlag, ExactBytesInAnyArgument) {
  struct Case {
    std::vector<std::string> args;
    bool hidden;
  } cases[] = {
      {{"/usr/bin/talvenko-desktop"}, false},
      {{"/usr/bin/talvenko-desktop", "--hidden"}, true},
      {{"/usr/bin/talvenko-desktop", "x", "--hidden", "y"}, true},
      {{"--hidden"}, true},  // the program path counts too
      {{"prog", "--hidden=1"}, false},
      {{"prog", "--hiddenx"}, false},
      {{"prog", "--Hidden"}, false},
      {{"prog", "--HIDDEN"}, false},
      {{"prog", " --hidden"}, false},
      {{"prog", "-hidden"}, false},
      {{"prog", std::string("--hidden\0", 9)}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(has_hidden_flag(c.args), c.hidden) << ::testing::PrintToString(c.args);
}

// Relative paths resolve against the site, and an empty path gives the root. Anything leaving the
// site origin falls back to the site root: another host, a protocol-relative URL, http on the same
// host and port, userinfo, an unparsable URL or javascript. An absolute URL on the site is kept.
TEST(StartupStartUrl, StartPathResolvedAgainstTheSite) {
  const Url base = testing::must_parse(site("/"));
  struct Case {
    std::string start_path;
    std::string expected;
  } cases[] = {
      {"/", site("/")},
      {"/quiz", site("/quiz")},
      {"quiz", site("/quiz")},
      {"/a/b?x=1#f", site("/a/b?x=1#f")},
      {"", site("/")},
      {"https://example.org/quiz", site("/")},
      {"//example.org/quiz", site("/")},
      {"http://localhost:8443/quiz", site("/")},
      {"https://user@localhost:8443/quiz", site("/")},
      {"https://[::1", site("/")},
      {"javascript:alert(1)", site("/")},
      {site("/full"), site("/full")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(choose_start_url(base, c.start_path).href(), c.expected) << '"' << c.start_path << '"';
}

// The add-on list is compared in order. The autostart entry relaunches with "--hidden", "main" is
// skipped at initial restore, the arguments pass through unchanged, and all six handlers must be
// set.
TEST(StartupBuilder, AddOnsAndHandlers) {
  const Url base = testing::must_parse(site("/"));
  auto b = make_builder(base, false, {"prog", "a"});
  EXPECT_EQ(b.addons, (std::vector<Addon>{Addon::SingleInstance, Addon::DeepLinks, Addon::Dialogs, Addon::Opener,
                                          Addon::Notifications, Addon::WindowState, Addon::Autostart,
                                          Addon::GlobalShortcut}));
  EXPECT_EQ(b.window_state.file_name, ".window-state.json");
  EXPECT_EQ(b.window_state.flags, 0x3fu);
  EXPECT_EQ(b.window_state.skip_initial_restore, (std::vector<std::string>{"main"}));
  EXPECT_EQ(b.autostart.identifier, "com.talvenkoquiz.desktop");
  EXPECT_EQ(b.autostart.args, (std::vector<std::string>{"--hidden"}));
  EXPECT_EQ(b.args, (std::vector<std::string>{"prog", "a"}));
  EXPECT_TRUE(b.on_second_instance && b.on_shortcut && b.on_command && b.on_menu_event && b.on_window_event &&
              b.setup);
}

// Over days a shell opens many previews; the file keeps the windows that
// come back under their label, and a window that never showed keeps what
// was read for it.
TEST(StartupBuilder, TheWindowStateFileKeepsOnlyWindowsThatComeBack) {
  using platform::LiveWindowState;
  using platform::WindowGeometry;
  // The merge uses the window-state config of a real builder, so it sees what a run would see.
  const auto config = make_builder(testing::must_parse(site("/")), false, {"prog"}).window_state;
  const WindowGeometry saved{1000, 700, 120, 90, true, true, true, false};
  // On disk are the main window and a preview from an earlier session.
  const platform::WindowStates on_disk{{"main", saved}, {"preview-1700000000000", {640, 480, 5, 5}}};
  const WindowGeometry moved{800, 600, 10, 20, false, true, true, false};
  struct Case {
    const char* name;
    std::vector<LiveWindowState> live;
    platform::WindowStates expected;
  } cases[] = {
      {"a preview open at the save", {{"main", moved, {}}, {"preview-1700000000001", {300, 200, 1, 1}, {}}},
       {{"main", moved}}},
      {"the main window never shown", {{"main", {1440, 900, 0, 0, false, false, true, false}, saved}},
       {{"main", saved}}},
  };
  // In the first case the old and the open preview are both left out, and main's live geometry
  // replaces the saved one. In the second, main never showed, so the geometry read for it (the
  // third field) is kept over its live default size.
  for (const auto& c : cases)
    EXPECT_EQ(platform::merge_window_states(on_disk, c.live, platform::kStateAll, config), c.expected) << c.name;
}

// Runs the program on the double with `args`, the folders in `dirs`.
class StartupTest : public ::testing::Test {
 protected:
  // argv points into the elements of args, which lives until run returns and is not resized, so
  // the pointers stay valid.
  int run_with(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    backend.prepare = [this](FakeApp& app) {
      // Without config_resolvable the config folder stays unset, which lets a test run with no
      // resolvable configuration folder.
      if (config_resolvable) app.fake_folders().config = dir.path / "config";
      app.fake_folders().data = dir.path / "data";
      app.on_create = [this, &app](testing::FakeWindow& w) {
        // Records the state pointer when the window is created, so tests can check the state
        // existed before any window.
        state_at_create = try_app_state(app);
        if (on_create) on_create(w);
      };
      // The test's own prepare runs last, so it can add failures or override the folders set
      // above.
      if (prepare) prepare(app);
    };
    return run(backend, static_cast<int>(argv.size()), argv.data());
  }
  // Writes into the same config folder the fake app is given, where the run reads its settings.
  void write_settings(const std::string& json) {
    fs::create_directories(dir.path / "config");
    std::ofstream(dir.path / "config" / "settings.json") << json;
  }
  // Valid only after a run has created backend.app.
  std::shared_ptr<testing::FakeWindow> main() { return backend.app->fake_window("main"); }

  TempDir dir;
  bool config_resolvable = true;
  FakeBackend backend;
  std::function<void(FakeApp&)> prepare;
  std::function<void(testing::FakeWindow&)> on_create;
  // Stays null unless a window was created during the run.
  AppState* state_at_create = nullptr;
};

TEST_F(StartupTest, NormalStart) {
  StderrCapture err;
  EXPECT_EQ(run_with({"/usr/bin/talvenko-desktop"}), 0);
  EXPECT_EQ(err.text(), "");
  ASSERT_TRUE(backend.setup_result && backend.setup_result->ok());
  ASSERT_TRUE(backend.context);
  EXPECT_EQ(backend.context->config.identifier, "com.talvenkoquiz.desktop");

  // The state exists before the window, with the four paths.
  ASSERT_NE(state_at_create, nullptr);
  AppState& s = app_state(*backend.app);
  EXPECT_EQ(state_at_create, &s);
  EXPECT_EQ(s.settings_path, dir.path / "config" / "settings.json");
  EXPECT_EQ(s.auth_callbacks_path, dir.path / "config" / "auth-callbacks.json");
  EXPECT_EQ(s.auth_trace_path, dir.path / "config" / "auth-trace.jsonl");
  EXPECT_EQ(s.backups_dir, dir.path / "data" / "backups");
  EXPECT_EQ(s.site_url.href(), site("/"));
  EXPECT_EQ(s.settings.copy(), default_settings());
  // Reading the missing settings file must not create it.
  EXPECT_FALSE(fs::exists(dir.path / "config" / "settings.json"));  // reading creates nothing

  auto w = main();
  ASSERT_TRUE(w);
  auto& o = w->options();
  EXPECT_EQ(o.url, site("/"));
  EXPECT_EQ(o.title, "タルベンコ問題集");
  EXPECT_EQ(o.inner_size, (platform::LogicalSize{1440, 900}));
  EXPECT_EQ(o.min_inner_size, (platform::LogicalSize{400, 560}));
  EXPECT_EQ(o.background, (platform::Rgba{255, 252, 247, 255}));
  EXPECT_FALSE(o.visible);
  EXPECT_TRUE(o.zoom_hotkeys);
  ASSERT_TRUE(o.initialization_script);
  EXPECT_TRUE(o.initialization_script->starts_with("// Native API and read-only progress forwarding."));
  EXPECT_TRUE(o.initialization_script->ends_with("})();"));
  // The script must carry no "__TVK_" text anywhere.
  EXPECT_EQ(o.initialization_script->find("__TVK_"), std::string::npos);

  // Created hidden, geometry restored, then shown, focused and sized.
  const auto& log = backend.app->log;
  // index_of gives -1 for a missing line, so the chain also proves that every step happened, in
  // this order.
  const int create = log.index_of("create_window main");
  const int restore = log.index_of("window_state.restore main");
  const int show = log.index_of("main.show");
  const int focus = log.index_of("main.set_focus");
  const int size = log.index_of("main.set_webview_size 1440x900");
  EXPECT_TRUE(create >= 0 && create < restore && restore < show && show < focus && focus < size)
      << ::testing::PrintToString(log.lines());
  // Exactly one restore, for main only, with WINDOW_STATE_FLAGS.
  EXPECT_EQ(backend.app->fake_window_state().restores(),
            (std::vector<std::pair<std::string, uint32_t>>{{"main", WINDOW_STATE_FLAGS}}));
  auto st = w->state();
  EXPECT_TRUE(st.visible && st.focused);

  // The default hotkey is registered; deep links are subscribed.
  EXPECT_EQ(backend.app->fake_shortcuts().registered(),
            (std::vector<platform::Shortcut>{{platform::kModControl | platform::kModShift, "Y"}}));
  EXPECT_EQ(backend.app->fake_deep_links().handlers.size(), 1u);
}

// "--help" and "--version" answer on standard output and build nothing: no
// application, so no window and no hand-over to a running instance.
TEST_F(StartupTest, HelpVersionAndUnknownOptionsPrintAndBuildNothing) {
  // An unknown option exits with code 2 and prints this text on standard error only.
  const std::string unknown = "talvenko-desktop: unknown option '--Version'\n使い方は 'talvenko-desktop --help' で表示します。\n";
  struct Case {
    std::vector<std::string> args;
    const char* printed;  // a line of standard output, or nullptr for a normal start
    int rc = 0;
    std::string error = "";  // standard error of an info request
  } cases[] = {
      {{"prog", "--version"}, "talvenko-desktop 0.2.1\n"},
      {{"prog", "--hidden", "--version"}, "talvenko-desktop 0.2.1\n"},
      {{"prog", "--help"}, "  --hidden"},
      {{"prog", "--help", "--version"}, "使い方: talvenko-desktop"},
      {{"--version"}, nullptr},  // the program path is not an argument
      {{"prog", "com.talvenkoquiz.desktop://auth-callback?code=--help"}, nullptr},
      // Nothing on standard output: the message goes to standard error.
      {{"prog", "--Version"}, "", 2, unknown},
      {{"prog", "--hidden", "--Version", "--help"}, "", 2, unknown},
  };
  // The backend is reset per case, so builder and app reflect only this run; both streams are
  // captured around it.
  for (const auto& c : cases) {
    backend = FakeBackend{};
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const int rc = run_with(c.args);
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    const auto what = ::testing::PrintToString(c.args);
    EXPECT_EQ(rc, c.rc) << what;
    // Info cases build nothing. A non-zero code also means standard output stays empty.
    if (c.printed) {
      EXPECT_EQ(err, c.error) << what;
      EXPECT_FALSE(backend.builder) << what;
      EXPECT_NE(out.find(c.printed), std::string::npos) << what << ": " << out;
      if (c.rc != 0) EXPECT_EQ(out, "") << what;
    } else {
      EXPECT_TRUE(backend.builder) << what;
      EXPECT_EQ(out, "") << what;
    }
  }
  // A separate run checks that the version text also names the site origin.
  backend = FakeBackend{};
  ::testing::internal::CaptureStdout();
  run_with({"prog", "--version"});
  const std::string version = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(version.find(std::string("サイト: ") + TVK_SITE_ORIGIN + "\n"), std::string::npos) << version;
}

// With only Ready delivered, the hidden start never shows or focuses main. Geometry is still
// restored and the web view sized once; a later Reopen event makes the window visible.
TEST_F(StartupTest, HiddenStartStaysHiddenUntilTheDockReopens) {
  backend.run_events = {platform::RunEvent::Ready};
  EXPECT_EQ(run_with({"prog", "--hidden"}), 0);
  auto w = main();
  ASSERT_TRUE(w);
  EXPECT_FALSE(w->state().visible);
  EXPECT_EQ(backend.app->log.index_of("main.show"), -1);
  EXPECT_EQ(backend.app->log.index_of("main.set_focus"), -1);
  EXPECT_GE(backend.app->log.index_of("window_state.restore main"), 0);
  EXPECT_EQ(w->webview_sizes(), (std::vector<platform::PhysicalSize>{{1440, 900}}));

  backend.on_run_event(*backend.app, platform::RunEvent::Reopen);
  EXPECT_TRUE(w->state().visible);
}

// Failures of restore, show and focus neither fail setup nor print anything, and the web view is
// still sized once.
TEST_F(StartupTest, IgnoredFailuresOfRestoreShowAndFocus) {
  prepare = [](FakeApp& app) { app.fake_window_state().failures.fail("restore"); };
  on_create = [](testing::FakeWindow& w) {
    w.failures.fail("show");
    w.failures.fail("set_focus");
  };
  StderrCapture err;
  EXPECT_EQ(run_with({"prog"}), 0);
  EXPECT_TRUE(backend.setup_result->ok());
  EXPECT_EQ(main()->webview_sizes().size(), 1u);
  EXPECT_EQ(err.text(), "");
}

// Failures in create_window, inner_size or set_webview_size end setup with an error and a non-zero
// code. The later steps, hotkey registration and deep-link subscription, never run.
TEST_F(StartupTest, WindowFailuresEndTheSetup) {
  struct Case {
    const char* name;
    std::function<void(FakeApp&)> prepare;
    std::function<void(testing::FakeWindow&)> on_create;
  } cases[] = {
      {"create", [](FakeApp& a) { a.failures.fail("create_window"); }, nullptr},
      {"inner size", nullptr, [](testing::FakeWindow& w) { w.failures.fail("inner_size"); }},
      {"web view size", nullptr, [](testing::FakeWindow& w) { w.failures.fail("set_webview_size"); }},
  };
  for (const auto& c : cases) {
    // The hooks are reassigned each case, so an earlier case's failures cannot leak into the next
    // run.
    backend = FakeBackend{};
    prepare = c.prepare;
    on_create = c.on_create;
    EXPECT_NE(run_with({"prog"}), 0) << c.name;
    ASSERT_TRUE(backend.setup_result) << c.name;
    EXPECT_FALSE(backend.setup_result->ok()) << c.name;
    EXPECT_TRUE(backend.app->fake_shortcuts().registered().empty()) << c.name;  // later steps did not run
    EXPECT_TRUE(backend.app->fake_deep_links().handlers.empty()) << c.name;
  }
}

// A zero width counts as no size: setup succeeds but the web view is never sized.
TEST_F(StartupTest, ZeroInnerSizeLeavesTheWebViewAlone) {
  on_create = [](testing::FakeWindow& w) { w.set_inner({0, 900}); };
  EXPECT_EQ(run_with({"prog"}), 0);
  EXPECT_TRUE(backend.setup_result->ok());
  EXPECT_TRUE(main()->webview_sizes().empty());
}

// Without a config folder, the three config paths stay empty and the settings file is never read,
// so the start URL stays the site root. The backups folder still comes from the data folder.
TEST_F(StartupTest, UnresolvableConfigurationFolder) {
  config_resolvable = false;
  write_settings("{\"start_path\":\"/never\"}");  // not reachable without the folder
  EXPECT_EQ(run_with({"prog"}), 0);
  AppState& s = app_state(*backend.app);
  EXPECT_FALSE(s.settings_path || s.auth_callbacks_path || s.auth_trace_path);
  EXPECT_EQ(s.backups_dir, dir.path / "data" / "backups");
  EXPECT_EQ(main()->options().url, site("/"));
}

// A relative start_path resolves under the site root and is stored as written.
TEST_F(StartupTest, StartPathFromTheSettings) {
  write_settings("{\"start_path\":\"quiz/today\"}");
  EXPECT_EQ(run_with({"prog"}), 0);
  EXPECT_EQ(main()->options().url, site("/quiz/today"));
  EXPECT_EQ(app_state(*backend.app).settings.copy().start_path, "quiz/today");
}

// An empty hotkey prints nothing and registers nothing. A valid one registers silently. An
// unreadable one, or one the backend refuses, prints exactly one line with a reason. In every case
// setup succeeds and the main window exists.
TEST_F(StartupTest, GlobalShortcutLines) {
  struct Case {
    std::string hotkey;
    bool register_fails;
    std::string line_prefix;  // empty: nothing printed
    size_t registered;
  } cases[] = {
      {"", false, "", 0},
      {"Ctrl+Alt+K", false, "", 1},
      {"Nope+Y", false, "[tvk] 全体キー Nope+Y を読めなかった: ", 0},
      {"CmdOrCtrl+Shift+Y", true, "[tvk] 全体キー CmdOrCtrl+Shift+Y を登録できなかった: fake: register failed", 0},
  };
  for (const auto& c : cases) {
    backend = FakeBackend{};
    write_settings("{\"hotkey\":" + platform::json_quote(c.hotkey) + "}");
    // c is captured by reference; it outlives the run_with call made in the same iteration.
    prepare = [&c](FakeApp& a) { a.fake_shortcuts().failures.fail("register", c.register_fails); };
    StderrCapture err;
    EXPECT_EQ(run_with({"prog"}), 0) << c.hotkey;
    const std::string text = err.text();
    if (c.line_prefix.empty()) {
      EXPECT_EQ(text, "") << c.hotkey;
    } else {
      EXPECT_TRUE(text.starts_with(c.line_prefix)) << text;
      EXPECT_TRUE(text.ends_with("\n")) << text;
      // Exactly one line: the message must end in its only newline.
      EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
      if (c.line_prefix.ends_with(": ")) {
        // When the prefix ends in ": ", at least one character of reason must come before the
        // newline.
        EXPECT_GT(text.size(), c.line_prefix.size() + 1) << "a reason follows: " << text;
      }
    }
    EXPECT_EQ(backend.app->fake_shortcuts().registered().size(), c.registered) << c.hotkey;
    EXPECT_TRUE(backend.setup_result->ok()) << c.hotkey;
    EXPECT_TRUE(main()) << c.hotkey;
  }
}

// A build error stops the run before setup with exactly one line on standard error. An unanswered
// second launch gets its own line instead of the generic message.
TEST_F(StartupTest, BuildFailureStopsWithTheMessage) {
  struct Case {
    std::string error;
    std::string line;
  } cases[] = {
      {"no display", "タルベンコ問題集の殻を起動できませんでした: no display\n"},
      // A second launch the running instance never took.
      {std::string(platform::SECOND_LAUNCH_UNANSWERED), "[tvk] 起動中のアプリが応答しないため、終了します\n"},
  };
  for (const auto& c : cases) {
    backend = FakeBackend{};
    backend.build_error = c.error;
    StderrCapture err;
    EXPECT_NE(run_with({"prog"}), 0) << c.error;
    EXPECT_EQ(err.text(), c.line);
    EXPECT_FALSE(backend.setup_result);
  }
}

// Its passes use objects that end with the process (the JSON records of
// the queue file among them): the periodic worker is gone when the run
// returns, before they go.
TEST_F(StartupTest, TheBackgroundLoopHasEndedWhenTheRunReturns) {
  // Earlier runs of this process that never ended keep theirs.
  const int before = testing::threads_named("tvk-loop");
  // Ready then Exit lets the run return, after which the count of "tvk-loop" threads must be back
  // to its earlier value.
  backend.run_events = {platform::RunEvent::Ready, platform::RunEvent::Exit};
  EXPECT_EQ(run_with({"prog", "--hidden"}), 0);
  EXPECT_EQ(testing::threads_named("tvk-loop"), before);
}

// The event loop's exit code is returned from run unchanged.
TEST_F(StartupTest, RunReturnsTheLoopsExitCode) {
  backend.exit_code = 7;
  EXPECT_EQ(run_with({"prog"}), 7);
}

// The registered handlers reach the shell's own once setup has run.
TEST_F(StartupTest, RegisteredHandlersAreWired) {
  EXPECT_EQ(run_with({"prog"}), 0);
  FakeApp& app = *backend.app;
  auto w = main();

  // page_ok is answered once with JSON null and stamps last_page_ok_ms with a non-zero time.
  auto call = testing::make_call("page_ok", "{}", w);
  EXPECT_TRUE(backend.builder->on_command(call.call));
  ASSERT_EQ(call.responder->answers().size(), 1u);
  EXPECT_EQ(call.responder->answers()[0].json, "null");
  EXPECT_GT(app_state(app).last_page_ok_ms.load(), 0u);

  // Closing main is prevented and the window hidden, so the app keeps running.
  platform::WindowEvent close;
  close.kind = platform::WindowEvent::Kind::CloseRequested;
  backend.builder->on_window_event(app, *w, close);
  EXPECT_TRUE(close.prevent_close);
  EXPECT_FALSE(w->state().visible);

  // A second launch shows the main window even when it passes "--hidden".
  backend.builder->on_second_instance(app, {"prog", "--hidden"}, "/");
  EXPECT_TRUE(w->state().visible);

  // The main window's decisions are the navigation policy.
  EXPECT_FALSE(w->options().on_navigation(testing::must_parse("http://localhost:8443/")));
  EXPECT_EQ(app.fake_opener().opened(), (std::vector<std::string>{"http://localhost:8443/"}));
  EXPECT_TRUE(w->options().on_navigation(testing::must_parse(site("/x"))));
}

// Before setup has run, on_command declines the call and never answers it.
TEST(StartupCommands, NoCommandIsHandledBeforeSetup) {
  auto b = make_builder(testing::must_parse(site("/")), false, {"prog"});
  FakeApp app;
  auto call = testing::make_call("page_ok", "{}", app.add_window("main", site("/")));
  EXPECT_FALSE(b.on_command(call.call));
  EXPECT_FALSE(call.responder->answered());
}

}  // namespace
}  // namespace tvk
