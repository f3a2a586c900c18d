/*
 * Tests the login flow in three parts: a table for the authorize URL check, a table for turning a
 * session completion into a LoginOutcome, and fixture tests that drive open_auth,
 * start_login_session and cancel_login_session against fake auth sessions. The fake records each
 * started request and holds the latest completion callback in done, and calling that callback
 * stands in for the sheet finishing. Each fixture test then compares the JSONL trace lines and the
 * events sent to the main window. Failures are switched on with failures.fail(name) and off with
 * fail(name, false). Table cases delete the trace file first so trace() shows only that case's
 * lines.
 */
#include "web_auth/login_session.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "lib/auth_queue.h"
#include "lib/open_auth.h"
#include "lib/time_and_tokens.h"
#include "login_fixture.h"

namespace tvk {
namespace {

using platform::AUTH_SESSION_ERROR_DOMAIN;
using platform::AuthSessionCompletion;
using platform::AuthSessionError;
using testing::TraceLine;
using Kind = LoginOutcome::Kind;

// An authorize path the check accepts: the provider, a percent-encoded redirect_to pointing at the
// desktop callback scheme, and the code challenge pair.
const std::string kGoodPath = "/auth/v1/authorize?provider=google&redirect_to=com.talvenkoquiz.desktop%3A%2F%2Fauth-callback&code_challenge=x&code_challenge_method=S256";
// open_auth checks against the build's login origin.
const std::string kAuth = TVK_AUTH_ORIGIN;
const std::string kGood = kAuth + kGoodPath;

// Accepted rows show that scheme and host match without regard to case and that redirect_to
// matches after decoding, raw or percent-encoded, in any position. Empty "&&" segments are
// tolerated. Rejected rows show that scheme and port must match exactly and that user info, a
// trailing slash or longer path, and any fragment (even a bare "#") are refused. A missing,
// differently cased or unlisted provider is refused. Any repeated key is refused, even when
// spelled code%5Fchallenge, which decodes to code_challenge. redirect_to must be exactly the
// callback.
TEST(AuthorizeUrlChecks, Table) {
  // The origin is passed to the check explicitly, so this table does not depend on the build's
  // TVK_AUTH_ORIGIN.
  const std::string auth = "https://localhost:8444";  // the origin the check is given
  const std::string cb = "redirect_to=com.talvenkoquiz.desktop://auth-callback";
  struct Case {
    std::string url;
    bool allowed;
  } cases[] = {
      {auth + kGoodPath, true},
      {auth + "/auth/v1/authorize?provider=azure&" + cb, true},
      {auth + "/auth/v1/authorize?provider=custom%3Aline&" + cb, true},
      {auth + "/auth/v1/authorize?" + cb + "&provider=google&&", true},
      {"HTTPS://LOCALHOST:8444/auth/v1/authorize?provider=google&" + cb, true},
      {"https://localhost:8444/auth/v1/authorize?provider=google&" + cb, true},
      {"http://localhost:8444/auth/v1/authorize?provider=google&" + cb, false},
      {"https://localhost:8445/auth/v1/authorize?provider=google&" + cb, false},
      {"https://localhost/auth/v1/authorize?provider=google&" + cb, false},
      {"https://evil.test/auth/v1/authorize?provider=google&" + cb, false},
      {"https://u@localhost:8444/auth/v1/authorize?provider=google&" + cb, false},
      {"https://:p@localhost:8444/auth/v1/authorize?provider=google&" + cb, false},
      {auth + "/auth/v1/authorize/?provider=google&" + cb, false},
      {auth + "/auth/v1/authorize/x?provider=google&" + cb, false},
      {auth + "/auth/v1/authorizex?provider=google&" + cb, false},
      {auth + "/auth/v1/authorize?provider=google&" + cb + "#", false},
      {auth + "/auth/v1/authorize?provider=google&" + cb + "#x", false},
      {auth + "/auth/v1/authorize", false},
      {auth + "/auth/v1/authorize?" + cb, false},
      {auth + "/auth/v1/authorize?provider=Google&" + cb, false},
      {auth + "/auth/v1/authorize?provider=github&" + cb, false},
      {auth + "/auth/v1/authorize?provider=google&provider=google&" + cb, false},
      {auth + "/auth/v1/authorize?provider=google&" + cb + "&x=1&x=2", false},
      {auth + "/auth/v1/authorize?provider=google&" + cb + "&code_challenge=a&code%5Fchallenge=b", false},
      {auth + "/auth/v1/authorize?provider=google", false},
      {auth + "/auth/v1/authorize?provider=google&" + cb + "/", false},
      {auth + "/auth/v1/authorize?provider=google&" + cb + "&" + cb, false},
      {auth + "/auth/v1/authorize?provider=google&redirect_to=https://evil.test/", false},
  };
  for (const auto& c : cases) {
    auto url = parse_url(c.url);
    // ASSERT stops the test on a row that does not parse, so *url is never read from an empty
    // result.
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(is_allowed_authorize_url(*url, auth), c.allowed) << c.url;
  }
}

// Expected mapping, with fields kind, code, url: a URL with text wins even beside an error. A URL
// flag without text gives Failed -1. Code 1 in the session's own domain is Cancelled. Other
// own-domain codes pass through unchanged, so 0 stays 0. A foreign domain gives minus the absolute
// value, so 5 and -5 both give -5 while 0 and 1 both give -1. No URL and no error gives Failed -2.
TEST(LoginOutcomeOf, CompletionTable) {
  auto err = [](std::string domain, int64_t code) {
    AuthSessionCompletion c;
    c.error = AuthSessionError{std::move(domain), code};
    return c;
  };
  AuthSessionCompletion with_url;
  with_url.has_url = true;
  with_url.url = "x:y";
  AuthSessionCompletion url_without_text;
  url_without_text.has_url = true;
  AuthSessionCompletion url_and_error = err(AUTH_SESSION_ERROR_DOMAIN, 1);
  url_and_error.has_url = true;
  url_and_error.url = "x:z";
  // Negating int64 min would overflow, so the foreign-domain min row expects -max.
  const int64_t max = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* name;
    AuthSessionCompletion in;
    LoginOutcome out;
  } cases[] = {
      {"url", with_url, {Kind::Url, 0, "x:y"}},
      {"url, error ignored", url_and_error, {Kind::Url, 0, "x:z"}},
      {"url without text", url_without_text, {Kind::Failed, -1, ""}},
      {"cancelled", err(AUTH_SESSION_ERROR_DOMAIN, 1), {Kind::Cancelled, 0, ""}},
      {"own domain 2", err(AUTH_SESSION_ERROR_DOMAIN, 2), {Kind::Failed, 2, ""}},
      {"own domain 0", err(AUTH_SESSION_ERROR_DOMAIN, 0), {Kind::Failed, 0, ""}},
      {"other domain 5", err("other", 5), {Kind::Failed, -5, ""}},
      {"other domain -5", err("other", -5), {Kind::Failed, -5, ""}},
      {"other domain 0", err("other", 0), {Kind::Failed, -1, ""}},
      {"other domain code 1", err("other", 1), {Kind::Failed, -1, ""}},
      {"other domain min", err("other", std::numeric_limits<int64_t>::min()), {Kind::Failed, -max, ""}},
      {"nothing", AuthSessionCompletion{}, {Kind::Failed, -2, ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(login_outcome_of(c.in), c.out) << c.name;
}

// Adds helpers that build completions and feed them to the callback the fake sessions kept from
// the last start.
class LoginSession : public testing::LoginTest {
 protected:
  testing::FakeAuthSessions& sessions() { return app.fake_auth_sessions(); }
  void complete(AuthSessionCompletion c) {
    // The ASSERT fails the test when no session was started, since there is then no callback to
    // run.
    auto done = sessions().done;
    ASSERT_TRUE(done);
    done(std::move(c));
  }
  static AuthSessionCompletion callback(std::string url) {
    AuthSessionCompletion c;
    c.has_url = true;
    c.url = std::move(url);
    return c;
  }
  static AuthSessionCompletion error(std::string domain, int64_t code) {
    AuthSessionCompletion c;
    c.error = AuthSessionError{std::move(domain), code};
    return c;
  }
};

// The unreadable URL is refused before any trace line is written. The refused one leaves
// "open_refused", and the accepted one leaves "open_requested" and "session_started". On success
// the command result is the JSON text null. The callback scheme is the part of redirect_to before
// "://", and the sheet is anchored to the window labelled main.
TEST_F(LoginSession, OpenAuthChecksTracesAndStartsInsideTheCommand) {
  auto unreadable = open_auth(app, main, "no scheme");
  EXPECT_EQ(unreadable.message(), "ログインの URL を読めませんでした");
  EXPECT_TRUE(trace().empty());
  auto refused = open_auth(app, main, kAuth + "/auth/v1/authorize/?provider=google");
  EXPECT_EQ(refused.message(), "ログインの URL ではありません");

  auto ok = open_auth(app, main, kGood);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "null");
  ASSERT_EQ(sessions().started.size(), 1u);
  EXPECT_EQ(sessions().started[0].url, kGood);  // as received, not re-serialised
  EXPECT_EQ(sessions().started[0].callback_scheme, "com.talvenkoquiz.desktop");
  EXPECT_EQ(sessions().started[0].anchor_label, "main");
  EXPECT_EQ(trace(), (std::vector<TraceLine>{{"open_refused", "none", "invalid_authorize_url"},
                                             {"open_requested", "none", "authorize_url_ok"},
                                             {"session_started", "aswebauth", "ok"}}));
  EXPECT_TRUE(login_session_running(app));
}

// With the app's dispatch failing, open_auth still reports success. The failed hand-over shows
// only as a "main_thread" trace line and a failed ended event.
TEST_F(LoginSession, AFailedHandOverEndsTheLogin) {
  app.failures.fail("dispatch");
  auto ok = open_auth(app, main, kGood);
  EXPECT_TRUE(ok);
  EXPECT_EQ(trace(), (std::vector<TraceLine>{{"open_requested", "none", "authorize_url_ok"},
                                             {"session_start_failed", "aswebauth", "main_thread"}}));
  EXPECT_EQ(events(), (std::vector<std::string>{"tvk-auth-ended {\"reason\":\"failed\"}"}));
}

// A second start while a sheet is running starts nothing new and does not fall back to the
// browser. It only traces busy and emits a busy ended event.
TEST_F(LoginSession, BusyWhileASheetIsShown) {
  start_login_session(app, *main, kGood);
  start_login_session(app, *main, kGood);
  EXPECT_EQ(sessions().started.size(), 1u);
  EXPECT_EQ(trace().back(), (TraceLine{"session_busy", "aswebauth", "busy"}));
  EXPECT_EQ(events(), (std::vector<std::string>{"tvk-auth-ended {\"reason\":\"busy\"}"}));
  EXPECT_TRUE(app.fake_opener().opened().empty());
}

// Each start failure traces its own detail and then opens the same URL, unchanged, in the external
// opener, even the string that is not a URL. A successful fallback emits no event. Only when the
// opener fails too is a failed ended event sent.
TEST_F(LoginSession, StartFailuresFallBackToTheBrowser) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string url;
    const char* detail;
  } cases[] = {
      {"cannot start", [&] { sessions().failures.fail("start"); }, kGood, "cannotstart"},
      {"no window", [&] { main->failures.fail("is_visible"); }, kGood, "nowindow"},
      {"invalid url", [] {}, "not a url", "invalidurl"},
  };
  for (const auto& c : cases) {
    // trace() reads an absent file as empty, so deleting the file resets the comparison for this
    // case.
    std::filesystem::remove(trace_file());
    c.arrange();
    start_login_session(app, *main, c.url);
    EXPECT_EQ(trace(), (std::vector<TraceLine>{{"session_start_failed", "aswebauth", c.detail},
                                               {"browser_opened", "external", "ok"}}))
        << c.name;
    EXPECT_EQ(app.fake_opener().opened().back(), c.url) << c.name;
    EXPECT_FALSE(login_session_running(app)) << c.name;
    // Both failure switches are cleared after every case so the next row starts from a working
    // fake.
    sessions().failures.fail("start", false);
    main->failures.fail("is_visible", false);
  }
  EXPECT_TRUE(events().empty());

  std::filesystem::remove(trace_file());
  sessions().failures.fail("start");
  app.fake_opener().failures.fail("open_url");
  start_login_session(app, *main, kGood);
  EXPECT_EQ(trace(), (std::vector<TraceLine>{{"session_start_failed", "aswebauth", "cannotstart"},
                                             {"browser_open_failed", "external", "error"}}));
  EXPECT_EQ(events(), (std::vector<std::string>{"tvk-auth-ended {\"reason\":\"failed\"}"}));
}

TEST_F(LoginSession, OffTheMainThreadItFallsBack) {
  // The thread is joined before the checks, so the start has finished off the main thread by then.
  std::thread([&] { start_login_session(app, *main, kGood); }).join();
  EXPECT_TRUE(sessions().started.empty());
  EXPECT_EQ(trace().front(), (TraceLine{"session_start_failed", "aswebauth", "notmainthread"}));
}

// The rows share one fixture and run in order: "same code again" is traced as a duplicate only
// because "code" already delivered code=abc in an earlier session. Every completion ends the
// session with exactly one event. starts_with is used because the callback event carries a payload
// after its name.
TEST_F(LoginSession, EndingsAndTheirAnnouncements) {
  struct Case {
    const char* name;
    AuthSessionCompletion completion;
    std::vector<TraceLine> trace;
    std::string event;
  } cases[] = {
      {"cancelled", error(AUTH_SESSION_ERROR_DOMAIN, 1), {{"session_cancelled", "aswebauth", "user"}},
       "tvk-auth-ended {\"reason\":\"cancelled\"}"},
      {"own code 2", error(AUTH_SESSION_ERROR_DOMAIN, 2), {{"session_failed", "aswebauth", "2"}},
       "tvk-auth-ended {\"reason\":\"failed\"}"},
      {"other domain", error("other", 0), {{"session_failed", "aswebauth", "-1"}},
       "tvk-auth-ended {\"reason\":\"failed\"}"},
      {"unparsable", callback("no scheme"), {{"callback_invalid", "aswebauth", "unparsable"}},
       "tvk-auth-ended {\"reason\":\"failed\"}"},
      {"not a callback", callback("https://x.test/"), {{"callback_invalid", "aswebauth", "shape"}},
       "tvk-auth-ended {\"reason\":\"failed\"}"},
      {"code", callback("com.talvenkoquiz.desktop://auth-callback?code=abc"),
       {{"callback_received", "aswebauth", "code"}}, "tvk-auth-callback"},
      {"same code again", callback("com.talvenkoquiz.desktop://auth-callback?code=abc"),
       {{"callback_duplicate", "aswebauth", "code"}}, "tvk-auth-ended {\"reason\":\"failed\"}"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(trace_file());
    // Emits pile up across rows, so the count before this row's start is the baseline.
    const size_t before = main->emits().size();
    start_login_session(app, *main, kGood);
    // The start's own trace lines are dropped so that only the completion's lines are compared.
    std::filesystem::remove(trace_file());
    complete(c.completion);
    EXPECT_EQ(trace(), c.trace) << c.name;
    ASSERT_EQ(main->emits().size(), before + 1) << c.name;
    EXPECT_TRUE(events().back().starts_with(c.event)) << c.name << ": " << events().back();
    EXPECT_FALSE(login_session_running(app)) << c.name;
  }
}

TEST_F(LoginSession, OnlyTheFirstCompletionCounts) {
  start_login_session(app, *main, kGood);
  // This callback belongs to the first sheet. After the second start, calling it again must not
  // end the new session or emit a second event.
  auto done = sessions().done;
  done(error(AUTH_SESSION_ERROR_DOMAIN, 1));
  start_login_session(app, *main, kGood);  // a new sheet
  done(error(AUTH_SESSION_ERROR_DOMAIN, 1));  // the old one again: nothing
  EXPECT_TRUE(login_session_running(app));
  EXPECT_EQ(events().size(), 1u);
}

TEST_F(LoginSession, CompletionFromAnotherThreadGoesToTheMainThread) {
  start_login_session(app, *main, kGood);
  auto done = sessions().done;
  // A completion from another thread is queued: the session stays running until drain runs that
  // one queued task.
  std::thread([&] { done(error(AUTH_SESSION_ERROR_DOMAIN, 1)); }).join();
  EXPECT_TRUE(login_session_running(app));
  EXPECT_EQ(app.drain(), 1u);
  EXPECT_FALSE(login_session_running(app));
  EXPECT_EQ(events(), (std::vector<std::string>{"tvk-auth-ended {\"reason\":\"cancelled\"}"}));

  start_login_session(app, *main, kGood);
  done = sessions().done;
  // With dispatch failing, the queued hand-over cannot be made, and a single line is written to
  // stderr.
  app.failures.fail("dispatch");
  testing::StderrCapture err;
  std::thread([&] { done(error(AUTH_SESSION_ERROR_DOMAIN, 1)); }).join();
  EXPECT_EQ(err.text(), "[tvk] ログインの結果をメインスレッドへ渡せませんでした\n");
}

TEST_F(LoginSession, CancelAsksOnlyAShownSheet) {
  // With no sheet shown, cancel does not reach the fake sessions.
  cancel_login_session(app);
  EXPECT_EQ(sessions().cancels, 0);
  start_login_session(app, *main, kGood);
  cancel_login_session(app);
  EXPECT_EQ(sessions().cancels, 1);
  EXPECT_TRUE(login_session_running(app));  // until the sheet answers
  complete(error(AUTH_SESSION_ERROR_DOMAIN, 1));
  EXPECT_FALSE(login_session_running(app));
  EXPECT_EQ(trace().back(), (TraceLine{"session_cancelled", "aswebauth", "user"}));
}

}  // namespace
}  // namespace tvk
