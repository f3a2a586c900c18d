/*
 * Tests the command dispatcher invoke_handler against a FakeApp with fake windows, opener, task
 * runner and responders. The fixture registers AppState and a main window on the site's /quiz
 * page; call builds a call, dispatches it, drains the fake task queue and returns what the
 * responder was sent. The tests pin the order of checks: unknown names are not handled at all,
 * argument errors are answered before the page guard, and the guard then refuses any window other
 * than "main" showing the site. Commands that read AppState answer with state_not_managed_message
 * when none is registered; open_external and focus_ai_tab are checked against the fake opener.
 */
#include <gtest/gtest.h>

#include <thread>

#include "double/core_fixture.h"
#include "lib/app_state_access.h"
#include "lib/commands.h"
#include "lib/time_and_tokens.h"
#include "platform/command_args.h"

namespace tvk {
namespace {

using testing::FakeApp;
using testing::make_call;
using testing::site;

// The guard's refusal, already JSON-quoted; tests compare an answer's json field with it byte for
// byte.
const std::string kGuardJson = "\"この画面では殻の機能を使えません\"";

class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // State is managed before any command runs, and kept so tests can read last_page_ok_ms
    // afterwards.
    state = &testing::manage_app_state(app);
    main = app.add_window("main", site("/quiz"));
  }
  // Dispatches one call from `window` and returns its answers.
  std::vector<testing::FakeResponder::Answer> call(const std::string& command, const std::string& args,
                                                   std::shared_ptr<platform::Window> window = nullptr) {
    // A null window falls back to main, so a call with no window at all is built with make_call
    // directly, as PlatformArgumentsAreTakenFirst does.
    auto c = make_call(command, args, window ? window : main);
    // invoke_handler returns false for names it does not know, so only known commands go through
    // this helper.
    EXPECT_TRUE(invoke_handler(app, c.call)) << command;
    // Draining the tasks lets commands that answer from the task runtime, such as focus_ai_tab,
    // answer before the answers are read.
    app.fake_tasks().run_all();
    return c.responder->answers();
  }
  static testing::FakeResponder::Answer only(const std::vector<testing::FakeResponder::Answer>& answers) {
    EXPECT_EQ(answers.size(), 1u);
    return answers.empty() ? testing::FakeResponder::Answer{false, "<none>", nullptr} : answers[0];
  }
  FakeApp app;
  AppState* state = nullptr;
  std::shared_ptr<testing::FakeWindow> main;
};

TEST_F(CommandsTest, UnknownNamesAreLeftUnanswered) {
  // Names match exactly: other case, a leading or trailing space, a hyphen, empty, a near name
  // with extra letters and a plugin-style prefix are all unknown.
  for (const char* name : {"PAGE_OK", "Page_ok", "page_ok ", " page_ok", "page-ok", "", "open_externals", "plugin:x"}) {
    auto c = make_call(name, "{}", main);
    EXPECT_FALSE(invoke_handler(app, c.call)) << '"' << name << '"';
    app.fake_tasks().run_all();
    EXPECT_FALSE(c.responder->answered()) << name;
  }
  // None of those calls reached page_ok, so its time is still 0.
  EXPECT_EQ(state->last_page_ok_ms.load(), 0u);
}

TEST_F(CommandsTest, PageOkStoresTheTimeEachTime) {
  const uint64_t before = now_ms();
  auto a = only(call("page_ok", "{}"));
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.json, "null");
  const uint64_t first = state->last_page_ok_ms.load();
  EXPECT_GE(first, before);
  EXPECT_LE(first, now_ms());

  // The 3ms pause makes the second now_ms reading strictly greater; the arguments given here are
  // never inspected.
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  EXPECT_EQ(only(call("page_ok", "{\"ignored\":[1,{}]}")).json, "null");
  EXPECT_GT(state->last_page_ok_ms.load(), first);
}

TEST_F(CommandsTest, GuardRefusesAnythingButTheSiteInTheMainWindow) {
  struct Case {
    const char* name;
    std::string label;
    std::string url;
    bool url_fails;
  } cases[] = {
      {"preview window on the site", "preview-17", site("/"), false},
      {"plain http of the site host", "main", "http://localhost:8443/", false},
      {"user name", "main", "https://user@localhost:8443/", false},
      {"password", "main", "https://:pw@localhost:8443/", false},
      {"offline page", "main", "tvk://localhost/offline.html?to=x", false},
      {"another site", "main", "https://example.org/", false},
      {"blank", "main", "about:blank", false},
      {"unparsable url", "main", "not a url", false},
      {"url query fails", "main", site("/"), true},
      {"label differs in case", "Main", site("/"), false},
  };
  // Each case gets its own FakeApp with state managed, so a refused call that still stored the
  // time shows as non-zero last_page_ok_ms for that case alone.
  for (const auto& c : cases) {
    FakeApp a;
    AppState& s = testing::manage_app_state(a);
    auto w = a.add_window(c.label, c.url);
    // When the window cannot report its URL, the guard must refuse rather than let the call
    // through.
    if (c.url_fails) w->failures.fail("url");
    // The guard is checked directly and then again through dispatch of page_ok.
    EXPECT_FALSE(require_site_page(*w, c.label).ok()) << c.name;
    auto t = make_call("page_ok", "{}", w);
    ASSERT_TRUE(invoke_handler(a, t.call));
    auto answers = t.responder->answers();
    ASSERT_EQ(answers.size(), 1u) << c.name;
    EXPECT_FALSE(answers[0].ok) << c.name;
    EXPECT_EQ(answers[0].json, kGuardJson) << c.name;
    EXPECT_EQ(s.last_page_ok_ms.load(), 0u) << c.name;
  }
  // The fixture's main window on the site is the one that passes.
  EXPECT_TRUE(require_site_page(*main, "main").ok());
}

// The guard asks for the URL shown now, not the one the window was made with.
TEST_F(CommandsTest, GuardUsesTheCurrentUrl) {
  main->set_url("tvk://localhost/offline.html?to=x");
  EXPECT_EQ(only(call("page_ok", "{}")).json, kGuardJson);
  main->set_url(site("/back"));
  EXPECT_EQ(only(call("page_ok", "{}")).json, "null");
}

TEST_F(CommandsTest, ArgumentErrorsComeBeforeTheGuard) {
  // This window fails the guard because of its user name; each case is sent from it and from main
  // and must get the same argument error, showing arguments are read before the guard.
  auto refused = app.add_window("main-2", "https://user@localhost:8443/");
  struct Case {
    std::string command;
    std::string args;
    std::string message;
  } cases[] = {
      {"open_external", "{}",
       "invalid args `url` for command `open_external`: command open_external missing required key url"},
      {"open_external", "{\"url\":3}",
       "invalid args `url` for command `open_external`: invalid type: integer `3`, expected a string"},
      {"open_external", "{\"url\":null}",
       "invalid args `url` for command `open_external`: invalid type: null, expected a string"},
      {"open_auth", "{\"URL\":\"https://a.test/\"}",
       "invalid args `url` for command `open_auth`: command open_auth missing required key url"},
      {"focus_ai_tab", "{\"url\":[\"x\"]}",
       "invalid args `url` for command `focus_ai_tab`: invalid type: sequence, expected a string"},
      {"ack_auth_callback", "{\"outcome\":\"ok\"}",
       "invalid args `id` for command `ack_auth_callback`: command ack_auth_callback missing required key id"},
      {"ack_auth_callback", "{\"id\":\"x\",\"outcome\":true}",
       "invalid args `outcome` for command `ack_auth_callback`: invalid type: boolean `true`, expected a string"},
      {"snapshot_put", "{\"body\":1,\"role\":2}",
       "invalid args `nonce` for command `snapshot_put`: command snapshot_put missing required key nonce"},
      {"snapshot_put", "{\"nonce\":\"n\",\"body\":1}",
       "invalid args `role` for command `snapshot_put`: command snapshot_put missing required key role"},
      {"snapshot_put", "{\"nonce\":\"n\",\"role\":\"r\",\"body\":1.5}",
       "invalid args `body` for command `snapshot_put`: invalid type: floating point `1.5`, expected a string"},
      {"snapshot_take", "{\"nonce\":{}}",
       "invalid args `nonce` for command `snapshot_take`: invalid type: map, expected a string"},
      {"snapshot_done", "{\"nonce\":\"n\"}",
       "invalid args `result` for command `snapshot_done`: command snapshot_done missing required key result"},
  };
  for (const auto& c : cases) {
    for (auto window : {std::shared_ptr<platform::Window>(refused), std::shared_ptr<platform::Window>(main)}) {
      auto a = only(call(c.command, c.args, window));
      EXPECT_FALSE(a.ok) << c.command << " " << c.args;
      // The expected text is quoted with json_quote before it is compared with the answer's json.
      EXPECT_EQ(a.json, platform::json_quote(c.message)) << c.command << " " << c.args;
    }
  }
  // None of the refused calls reached the opener.
  EXPECT_TRUE(app.fake_opener().opened().empty());
}

TEST_F(CommandsTest, ArgumentsThatAreNotAnObject) {
  // An array, a bare string, null, a cut-off object, text after the object and an empty body all
  // fail as bad args for url; only the prefix is fixed, not the parse detail after it.
  for (const char* body : {"[]", "\"url\"", "null", "{", "{\"url\":\"a\"} x", ""}) {
    auto a = only(call("open_external", body));
    EXPECT_FALSE(a.ok) << body;
    EXPECT_TRUE(a.json.starts_with("\"invalid args `url` for command `open_external`: ")) << a.json;
  }
  // A command without arguments does not look at them.
  EXPECT_EQ(only(call("page_ok", "[]")).json, "null");
}

TEST_F(CommandsTest, OpenExternal) {
  // Extra keys are ignored and the URL goes to the opener as given, space included.
  EXPECT_EQ(only(call("open_external", "{\"url\":\"https://example.org/a b\",\"extra\":1}")).json, "null");
  EXPECT_EQ(only(call("open_external", "{\"url\":\"mailto:x@example.org\"}")).json, "null");
  // A key given twice counts as the page's JSON.parse reads it: the last one.
  EXPECT_EQ(only(call("open_external", "{\"url\":\"file:///x\",\"url\":\"https://e.test/\"}")).json, "null");
  EXPECT_EQ(app.fake_opener().opened(),
            (std::vector<std::string>{"https://example.org/a b", "mailto:x@example.org", "https://e.test/"}));

  // A file URL is refused with its own message, not the guard's.
  auto bad = only(call("open_external", "{\"url\":\"file:///etc/passwd\"}"));
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.json, "\"このリンクは外で開けません\"");

  // Making the opener fail must both answer with the failure and write it to stderr behind the
  // [tvk] prefix.
  app.fake_opener().failures.fail("open_url");
  testing::StderrCapture err;
  auto failed = only(call("open_external", "{\"url\":\"https://example.org/\"}"));
  EXPECT_EQ(failed.json, "\"既定のブラウザで開けませんでした\"");
  EXPECT_EQ(err.text(), "[tvk] 既定のブラウザで開けませんでした\n");

  auto preview = app.add_window("preview-1", site("/"));
  // Valid arguments from a preview window still meet the guard.
  EXPECT_EQ(only(call("open_external", "{\"url\":\"https://example.org/\"}", preview)).json, kGuardJson);
}

// focus_ai_tab leaves the main thread at once and answers from its task.
TEST_F(CommandsTest, FocusAiTabRunsOnTheTaskRuntime) {
  auto c = make_call("focus_ai_tab", "{\"url\":\"https://chatgpt.com/\"}", main);
  EXPECT_TRUE(invoke_handler(app, c.call));
  // The handler only queued a task, so nothing is answered yet and one task is pending.
  EXPECT_FALSE(c.responder->answered());
  EXPECT_EQ(app.fake_tasks().pending(), 1u);
  // The queue runs on another thread, showing the answer does not depend on the calling thread.
  std::thread runtime([&] { app.fake_tasks().run_all(); });
  runtime.join();
  auto answers = c.responder->answers();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].json, "\"external\"");
  EXPECT_EQ(app.fake_opener().opened(), std::vector<std::string>{"https://chatgpt.com/"});

  auto refused = make_call("focus_ai_tab", "{\"url\":\"https://chatgpt.com/\"}", app.add_window("preview-2", site("/")));
  EXPECT_TRUE(invoke_handler(app, refused.call));
  app.fake_tasks().run_all();
  EXPECT_EQ(refused.responder->answers().size(), 1u);
  EXPECT_EQ(refused.responder->answers()[0].json, kGuardJson);
}

TEST_F(CommandsTest, PlatformArgumentsAreTakenFirst) {
  // With no window the call is still handled and answered with a failure.
  auto no_window = make_call("page_ok", "{}", nullptr);
  EXPECT_TRUE(invoke_handler(app, no_window.call));
  ASSERT_EQ(no_window.responder->answers().size(), 1u);
  EXPECT_FALSE(no_window.responder->answers()[0].ok);

  FakeApp bare;  // no state managed
  auto w = bare.add_window("main", site("/"));
  auto t = make_call("page_ok", "{}", w);
  EXPECT_TRUE(invoke_handler(bare, t.call));
  ASSERT_EQ(t.responder->answers().size(), 1u);
  // A command that reads AppState answers with the not-managed message when the app has none.
  EXPECT_EQ(t.responder->answers()[0].json, platform::json_quote(state_not_managed_message()));
  // open_external needs no state.
  auto o = make_call("open_external", "{\"url\":\"https://example.org/\"}", w);
  EXPECT_TRUE(invoke_handler(bare, o.call));
  EXPECT_EQ(o.responder->answers()[0].json, "null");
}

TEST(CommandsAppState, LookupAndMissingState) {
  FakeApp app;
  EXPECT_EQ(try_app_state(app), nullptr);
  // app_state ends the process with this message when nothing is managed; try_app_state returns
  // nullptr instead.
  EXPECT_DEATH(app_state(app), "state not managed for type `tvk::AppState`");
  AppState& s = testing::manage_app_state(app);
  EXPECT_EQ(&app_state(app), &s);
  EXPECT_EQ(try_app_state(app), &s);
}

TEST(CommandsArgs, ReaderKinds) {
  platform::CommandArgs args("cmd", R"({"s":"text","n":null,"i":-4,"b":false,"d":1e300,"big":"é\u0000x"})");
  EXPECT_EQ(*args.required_string("s"), "text");
  // null and an absent key both read as no value for optional_string.
  EXPECT_EQ(*args.optional_string("n"), std::nullopt);
  EXPECT_EQ(*args.optional_string("absent"), std::nullopt);
  EXPECT_EQ(args.optional_string("i").message(),
            "invalid args `i` for command `cmd`: invalid type: integer `-4`, expected a string");
  EXPECT_EQ(args.required_string("b").message(),
            "invalid args `b` for command `cmd`: invalid type: boolean `false`, expected a string");
  EXPECT_EQ(args.required_string("d").message(),
            "invalid args `d` for command `cmd`: invalid type: floating point `1e300`, expected a string");
  EXPECT_EQ(*args.required_string("big"), std::string("é\0x", 4));
  EXPECT_EQ(*args.optional_record<Json>("absent"), std::nullopt);
  // A record read takes any JSON, so the integer that string readers reject is accepted here.
  EXPECT_TRUE(args.required_record<Json>("i").ok());
}

}  // namespace
}  // namespace tvk
