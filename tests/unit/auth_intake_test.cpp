/*
 * Tests for login-callback intake. classify_auth_callback sorts a parsed URL into a code, an error
 * or an invalid shape, and accept_auth_callback turns an accepted shape into a pending queue
 * entry. The Intake fixture runs every URL through parse_url first, so each case is a URL that
 * parses. For an accepted callback the tests check the in-memory queue, the queue file, the trace
 * file, the emitted event and the main window's state. A refused callback (bad shape, a repeat or
 * a full queue) leaves only a trace line. on_deep_link_urls takes a JSON array and uses all of it
 * or none of it.
 */
#include "lib/auth_intake.h"

#include <gtest/gtest.h>

#include "lib/auth_queue.h"
#include "lib/time_and_tokens.h"
#include "login_fixture.h"

namespace tvk {
namespace {

namespace fs = std::filesystem;
using Kind = CallbackShape::Kind;
using testing::TraceLine;

// The only accepted prefix. Scheme, host and at most one trailing slash must match it; a port,
// user info or extra path is refused. Scheme case does not matter, because the parser lower-cases
// schemes.
const std::string kBase = "com.talvenkoquiz.desktop://auth-callback";

TEST(ClassifyAuthCallback, Table) {
  // 4096 characters is the longest code that is still accepted; the row with one more character is
  // Invalid.
  const std::string code4096(4096, 'c');
  // Each row gives a URL and the kind and value expected. A code must be the only query member and
  // must not carry a fragment. Error wins over code. An error value is lower-cased and cut down to
  // its allowed characters: "a-b.c%20d" loses the hyphen, dot and space and becomes "abcd". It is
  // cut to 64 characters, and "unknown" is used when nothing is left. An error given twice, in the
  // query or the fragment, becomes invalid_request.
  struct Case {
    std::string url;
    Kind kind;
    std::string value;
  } cases[] = {
      {kBase + "?code=abc", Kind::Code, "abc"},
      {kBase + "/?code=abc", Kind::Code, "abc"},
      {"COM.TalvenkoQuiz.Desktop://auth-callback?code=abc", Kind::Code, "abc"},  // the parser lower-cases schemes
      {kBase + "?code=%E3%81%82", Kind::Code, "\xe3\x81\x82"},
      {kBase + "?code=" + code4096, Kind::Code, code4096},
      {kBase + "?code=" + code4096 + "c", Kind::Invalid, ""},
      {kBase + "?code=abc&state=x", Kind::Invalid, ""},
      {kBase + "?code=abc&", Kind::Code, "abc"},  // empty pieces are skipped
      {kBase + "?code=abc#", Kind::Invalid, ""},
      {kBase + "?code=abc#x", Kind::Invalid, ""},
      {"com.talvenkoquiz.desktop://auth-callback:80?code=abc", Kind::Invalid, ""},
      {"com.talvenkoquiz.desktop://user@auth-callback?code=abc", Kind::Invalid, ""},
      {"com.talvenkoquiz.desktop://:pw@auth-callback?code=abc", Kind::Invalid, ""},
      {kBase + "/x?code=abc", Kind::Invalid, ""},
      {kBase + "//?code=abc", Kind::Invalid, ""},
      {kBase + "?Code=abc", Kind::Invalid, ""},
      {kBase + "?code=", Kind::Invalid, ""},
      {kBase + "?code", Kind::Invalid, ""},
      {kBase + "?code=a%20b", Kind::Invalid, ""},
      {kBase + "?code=a+b", Kind::Invalid, ""},
      {kBase + "?code=a%09b", Kind::Invalid, ""},
      {kBase + "?code=a%C2%A0b", Kind::Invalid, ""},   // NO-BREAK SPACE
      {kBase + "?code=a%E2%80%A8b", Kind::Invalid, ""},  // LINE SEPARATOR
      {kBase, Kind::Invalid, ""},
      {"com.talvenkoquiz.desktop://auth-callback\\@evil.test?code=a", Kind::Invalid, ""},
      {"com.talvenkoquiz.desktop://auth-callback@evil.test?code=a", Kind::Invalid, ""},
      {"com.talvenkoquiz.desktop://evil.test/auth-callback?code=a", Kind::Invalid, ""},
      {"com.talvenkoquiz.desktop:auth-callback?code=a", Kind::Invalid, ""},
      {"com.talvenkoquiz.desktopx://auth-callback?code=a", Kind::Invalid, ""},
      {"https://auth-callback/?code=a", Kind::Invalid, ""},
      {kBase + "?error=Access_Denied", Kind::Error, "access_denied"},
      {kBase + "?error=%E3%81%82%E3%81%84", Kind::Error, "unknown"},
      {kBase + "?error=", Kind::Error, "unknown"},
      {kBase + "?error=" + std::string(100, 'x'), Kind::Error, std::string(64, 'x')},
      {kBase + "?error=a-b.c%20d", Kind::Error, "abcd"},
      {kBase + "?error=a&error=b", Kind::Error, "invalid_request"},
      {kBase + "?error=a#error=b", Kind::Error, "invalid_request"},
      {kBase + "#error=server_error", Kind::Error, "server_error"},
      {kBase + "?code=abc&error=denied&state=1#x", Kind::Error, "denied"},
  };
  for (const auto& c : cases) {
    auto url = parse_url(c.url);
    // The classifier only ever sees parse_url output, so rows like the https one must parse and
    // then be refused by shape.
    ASSERT_TRUE(url) << c.url;
    const CallbackShape shape = classify_auth_callback(*url);
    EXPECT_EQ(shape.kind, c.kind) << c.url;
    // The value is empty for every Invalid row, so an Invalid result carries nothing from the URL.
    EXPECT_EQ(shape.value, c.value) << c.url;
  }
}

TEST(DeepLinkPayload, WholeOrNothing) {
  // Every element must be a string with a scheme. Another element type, trailing text or a
  // non-array yields no result at all, not the good part.
  EXPECT_EQ(read_deep_link_payload(R"(["a:b","https://x.test/"])")->size(), 2u);
  EXPECT_EQ(read_deep_link_payload(" [] ")->size(), 0u);
  for (const char* bad : {"", "{}", "\"a:b\"", R"(["a:b",1])", R"(["a:b","no scheme"])", R"(["a:b"] x)", "[", "null"})
    EXPECT_FALSE(read_deep_link_payload(bad)) << bad;
}

class Intake : public testing::LoginTest {
 protected:
  // Returns false both when the URL fails to parse (which is also recorded as a test failure) and
  // when intake refuses it. via is the road that appears in the trace lines.
  bool accept(const std::string& url, std::string_view via = "deeplink") {
    auto parsed = parse_url(url);
    EXPECT_TRUE(parsed) << url;
    return parsed && accept_auth_callback(app, *parsed, via);
  }
};

TEST_F(Intake, QueuesTracesAnnouncesAndShows) {
  // The window starts hidden and unfocused. Acceptance must end with it visible, focused and not
  // minimized.
  main->set_shown(false, false, true);
  const uint64_t before = now_ms();
  ASSERT_TRUE(accept(kBase + "/?code=abc", "aswebauth"));
  AuthQueue q = state->auth_queue.copy();
  ASSERT_EQ(q.pending.size(), 1u);
  const AuthCallback& e = q.pending[0];
  // A code's id is the lowercase SHA-256 hex of the code itself, so the same code always gets the
  // same id. The duplicate checks rely on this.
  EXPECT_EQ(e.id, sha256_lower_hex("abc"));
  // The url is stored as received, trailing slash included. Only error callbacks are rewritten to
  // a normalized form.
  EXPECT_EQ(e.url, kBase + "/?code=abc");
  EXPECT_GE(e.created_at, before);
  // The file already parses back to the in-memory queue when accept returns, so the write happens
  // during intake.
  EXPECT_EQ(parse_auth_queue(testing::read_file(queue_file())), q);
  EXPECT_EQ(trace(), (std::vector<TraceLine>{{"callback_received", "aswebauth", "code"}}));
  // The event carries id, url and created_at in that order, as compact JSON after the event name.
  EXPECT_EQ(events(), (std::vector<std::string>{"tvk-auth-callback {\"id\":\"" + e.id + "\",\"url\":\"" + e.url +
                                                "\",\"created_at\":" + std::to_string(e.created_at) + "}"}));
  auto st = main->state();
  EXPECT_TRUE(st.visible && st.focused && !st.minimized);
}

TEST_F(Intake, InvalidAndDuplicateCallbacksAreOnlyTraced) {
  // A code with a state member has an invalid shape. It is traced with detail "shape" and never
  // queued.
  EXPECT_FALSE(accept(kBase + "?code=abc&state=1"));
  ASSERT_TRUE(accept(kBase + "?code=abc", "aswebauth"));
  main->set_shown(false, false);
  EXPECT_FALSE(accept(kBase + "?code=abc"));  // the same code from the other road
  EXPECT_EQ(trace(), (std::vector<TraceLine>{{"callback_invalid", "deeplink", "shape"},
                                             {"callback_received", "aswebauth", "code"},
                                             {"callback_duplicate", "deeplink", "code"}}));
  // Only the accepted callback emitted an event, and the window stayed hidden for both refusals.
  EXPECT_EQ(events().size(), 1u);
  EXPECT_FALSE(main->state().visible);
  EXPECT_EQ(state->auth_queue.copy().pending.size(), 1u);
}

TEST_F(Intake, ErrorCallbacksGetFreshIdsAndRepeatOnlyWhenNotPending) {
  // The stored url drops error_description and lower-cases the value. The fragment form on the
  // next line therefore maps to the same stored url and counts as a duplicate.
  ASSERT_TRUE(accept(kBase + "?error=Access_Denied&error_description=x"));
  EXPECT_FALSE(accept(kBase + "#error=access_denied"));  // same stored url
  AuthQueue q = state->auth_queue.copy();
  ASSERT_EQ(q.pending.size(), 1u);
  const std::string first = q.pending[0].id;
  EXPECT_EQ(q.pending[0].url, kBase + "?error=access_denied");
  EXPECT_EQ(first.size(), 64u);
  EXPECT_NE(first, sha256_lower_hex("access_denied"));
  EXPECT_TRUE(is_consistent_stored_callback(q.pending[0]));

  *state->auth_queue.lock() = {{}, {{first, now_ms()}}};  // acknowledged
  ASSERT_TRUE(accept(kBase + "?error=access_denied"));
  EXPECT_NE(state->auth_queue.copy().pending[0].id, first);
  EXPECT_EQ(trace(), (std::vector<TraceLine>{{"callback_received", "deeplink", "access_denied"},
                                             {"callback_duplicate", "deeplink", "error"},
                                             {"callback_received", "deeplink", "access_denied"}}));
}

TEST_F(Intake, AcknowledgedCodesStayRefusedForTenMinutes) {
  const std::string id = sha256_lower_hex("abc");
  *state->auth_queue.lock() = {{}, {{id, now_ms() - 5 * 60000}}};
  EXPECT_FALSE(accept(kBase + "?code=abc"));
  *state->auth_queue.lock() = {{}, {{id, now_ms() - 11 * 60000}}};
  EXPECT_TRUE(accept(kBase + "?code=abc"));
}

TEST_F(Intake, SixteenPendingIsTheLimit) {
  // Sixteen distinct codes fill the queue. The seventeenth is traced as callback_duplicate with
  // detail "code", not with a separate reason.
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(accept(kBase + "?code=c" + std::to_string(i)));
  EXPECT_FALSE(accept(kBase + "?code=one-more"));
  EXPECT_EQ(trace().back(), (TraceLine{"callback_duplicate", "deeplink", "code"}));
  {
    auto queue = state->auth_queue.lock();
    // Removing one pending entry frees a place, so the same seventeenth code is accepted
    // afterwards.
    queue->pending.erase(queue->pending.begin());
  }
  EXPECT_TRUE(accept(kBase + "?code=one-more"));
}

TEST_F(Intake, AFailedWriteStillAnnouncesAndShows) {
  // A non-empty folder in the place of the temporary file makes the queue write fail. Intake still
  // keeps the entry in memory, emits the event, shows the window and prints one line.
  fs::create_directories(dir.path / "config" / "auth-callbacks.tmp" / "x");
  main->set_shown(false, false);
  testing::StderrCapture err;
  ASSERT_TRUE(accept(kBase + "?code=abc"));
  EXPECT_EQ(err.text(), "[tvk] ログインの戻りを保存できませんでした\n");
  EXPECT_EQ(state->auth_queue.copy().pending.size(), 1u);
  EXPECT_EQ(events().size(), 1u);
  EXPECT_TRUE(main->state().visible);
}

TEST_F(Intake, DeepLinkPayloadsGoInOrderOrNotAtAll) {
  // The second element is not a URL, so the whole payload is dropped before any callback is
  // handled: no queue entry and no trace file.
  on_deep_link_urls(app, "[\"" + kBase + "?code=a\",\"not a url\"]");
  EXPECT_TRUE(state->auth_queue.copy().pending.empty());
  EXPECT_FALSE(fs::exists(trace_file()));
  // The https URL parses but has an invalid shape. It is traced between the two received codes,
  // and both codes are queued in order.
  on_deep_link_urls(app, "[\"" + kBase + "?code=a\",\"https://x.test/\",\"" + kBase + "?code=b\"]");
  AuthQueue q = state->auth_queue.copy();
  ASSERT_EQ(q.pending.size(), 2u);
  EXPECT_EQ(q.pending[1].id, sha256_lower_hex("b"));
  EXPECT_EQ(trace()[1], (TraceLine{"callback_invalid", "deeplink", "shape"}));
}

}  // namespace
}  // namespace tvk
