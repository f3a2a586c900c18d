/*
 * Tests for the login trace. sanitize_trace_value reduces a value to a short lowercase token,
 * rfc3339_local formats a time in the local zone, and auth_trace_line builds one JSON line with
 * sorted keys. append_auth_trace_line keeps a file of the newest 200 lines through a temporary
 * file, and record_auth_trace joins these to the app's trace path, printing once on failure.
 * LocalZone sets the process's TZ for one scope so that formatting can be checked in fixed zones.
 * TraceFile gives each test its own temporary folder.
 */
#include "auth_trace/auth_trace.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "login_fixture.h"

namespace tvk {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

TEST(SanitizeTraceValue, RedactsDropsAndCuts) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"session_started", "session_started"},
      {"CannotStart", "cannotstart"},
      {"-1", "-1"},
      {"a b", "redacted"},
      {"https://x", "redacted"},
      {"code=abc", "redacted"},
      {"x?y", "redacted"},
      {"user@host", "redacted"},
      {"100%", "redacted"},
      {"a#b", "redacted"},
      {"a&b", "redacted"},
      {"a+b", "redacted"},
      {"a/b", "redacted"},
      {"tab\there", "redacted"},
      {"nul" + std::string(1, '\0'), "redacted"},
      {"del\x7f", "redacted"},
      {"c1\xc2\x85", "redacted"},           // U+0085, Cc and White_Space
      {"nbsp\xc2\xa0x", "redacted"},        // U+00A0
      {"ls\xe2\x80\xa8x", "redacted"},      // U+2028 LINE SEPARATOR
      {"ideo\xe3\x80\x80x", "redacted"},    // U+3000
      {"zw\xe2\x80\x8bsp", "zwsp"},         // U+200B is neither: dropped
      {"\xe3\x83\xad\xe3\x82\xb0", "none"},  // only Japanese
      {"!!!$$$", "none"},
      {"", "none"},
      {"a!b.c-d_e", "ab.c-d_e"},
      {std::string(60, 'A'), std::string(48, 'a')},
      {std::string(30, '!') + std::string(50, 'x'), std::string(48, 'x')},  // dropped ones do not count
      {"\xff\xfe" "abc", "abc"},                                          // stray bytes are dropped
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_trace_value(c.in), c.out) << ::testing::PrintToString(c.in);
}

class LocalZone {
 public:
  // Keeps the old TZ, if any, for the destructor, then sets the new zone and calls tzset so that
  // local-time calls see it.
  explicit LocalZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // Restores the old TZ, or removes it if there was none, and calls tzset again, so tests that
  // follow see the original zone.
  ~LocalZone() {
    if (saved_)
      ::setenv("TZ", saved_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST(TraceTime, Rfc3339WithOffsetAndFraction) {
  using namespace std::chrono;
  const system_clock::time_point t{seconds(1700000000)};  // 2023-11-14T22:13:20Z
  {
    LocalZone utc("UTC0");
    EXPECT_EQ(rfc3339_local(t), "2023-11-14T22:13:20+00:00");
    // The fraction is absent when it is zero. Otherwise it has 3, 6 or 9 digits, the shortest that
    // shows the value exactly: 5 ms gives .005, and 5 µs gives .000005.
    EXPECT_EQ(rfc3339_local(t + milliseconds(5)), "2023-11-14T22:13:20.005+00:00");
    EXPECT_EQ(rfc3339_local(t + microseconds(5)), "2023-11-14T22:13:20.000005+00:00");
    EXPECT_EQ(rfc3339_local(t + nanoseconds(5)), "2023-11-14T22:13:20.000000005+00:00");
  }
  {
    LocalZone tokyo("JST-9");
    EXPECT_EQ(rfc3339_local(t), "2023-11-15T07:13:20+09:00");
  }
  {
    // A POSIX offset counts west of UTC as positive. NST3:30 therefore prints as -03:30, and JST-9
    // as +09:00.
    LocalZone newfoundland("NST3:30");
    EXPECT_EQ(rfc3339_local(t), "2023-11-14T18:43:20-03:30");
  }
}

TEST(TraceLine, FourMembersInKeyOrder) {
  // The keys come in alphabetical order. The stage is lower-cased, and "-5" survives as a detail.
  EXPECT_EQ(auth_trace_line("2024-01-02T03:04:05+09:00", "Session_Failed", "aswebauth", "-5"),
            R"({"at":"2024-01-02T03:04:05+09:00","detail":"-5","stage":"session_failed","via":"aswebauth"})");
  // The time keeps only its own characters.
  EXPECT_EQ(auth_trace_line("2024\"x\n", "s", "v", "d"), R"({"at":"2024","detail":"d","stage":"s","via":"v"})");
}

class TraceFile : public ::testing::Test {
 protected:
  fs::path file() const { return dir.path / "sub" / "auth-trace.jsonl"; }
  testing::LoginTempDir dir;
};

TEST_F(TraceFile, KeepsTheNewest200Lines) {
  // After 201 appends, line0 has been dropped and line1 comes first.
  for (int i = 0; i < 201; ++i) ASSERT_TRUE(append_auth_trace_line(file(), "line" + std::to_string(i)));
  const std::string text = read_file(file());
  EXPECT_TRUE(text.starts_with("line1\n"));
  EXPECT_TRUE(text.ends_with("line200\n"));
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 200);
  EXPECT_FALSE(fs::exists(dir.path / "sub" / "auth-trace.tmp"));
}

TEST_F(TraceFile, ExistingTextIsReadLineByLine) {
  struct Case {
    std::string before;
    std::string after;
  } cases[] = {
      {"a\r\nb\r\n", "a\nb\nnew\n"},
      {"a\r\n\r\nb", "a\n\nb\nnew\n"},  // an empty line stays; a last line without LF counts
      {"a\n\xc0\xaf\n", "new\n"},         // not UTF-8: replaced
      {"", "new\n"},
  };
  for (const auto& c : cases) {
    write_file(file(), c.before);
    ASSERT_TRUE(append_auth_trace_line(file(), "new"));
    EXPECT_EQ(read_file(file()), c.after) << ::testing::PrintToString(c.before);
  }
  // Empty lines count toward the 200.
  write_file(file(), std::string(199, '\n') + "x\n");
  ASSERT_TRUE(append_auth_trace_line(file(), "new"));
  EXPECT_EQ(read_file(file()), std::string(198, '\n') + "x\nnew\n");
}

TEST_F(TraceFile, FailedRenameKeepsTheOldFileAndNoTemporary) {
  // A folder in the way of the rename.
  fs::create_directories(file() / "inside");
  EXPECT_FALSE(append_auth_trace_line(file(), "new"));
  EXPECT_TRUE(fs::is_directory(file()));
  EXPECT_FALSE(fs::exists(dir.path / "sub" / "auth-trace.tmp"));
}

class RecordTrace : public testing::LoginTest {};

TEST_F(RecordTrace, WritesTheLocalTimeAndPrintsOnceOnFailure) {
  const auto before = std::chrono::system_clock::now();
  record_auth_trace(app, "session_failed", "aswebauth", std::to_string(-1));
  auto lines = trace();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], (testing::TraceLine{"session_failed", "aswebauth", "-1"}));
  // The trailing newline is cut off before the one line is parsed.
  const auto at = parse_json(read_file(trace_file()).substr(0, read_file(trace_file()).size() - 1))->find("at")->as_string();
  // "YYYY-MM-DDTHH:MM:SS", an optional fraction, "+HH:MM" or "-HH:MM".
  auto shaped = [](const std::string& t) {
    // The fraction, if present, is a dot and 3, 6 or 9 digits, so it is 4, 7 or 10 characters
    // long. The last 6 characters are the offset.
    const std::string form = "dddd-dd-ddTdd:dd:dd";
    if (t.size() < form.size() + 6) return false;
    for (size_t i = 0; i < form.size(); ++i)
      if (form[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(t[i])) : t[i] != form[i]) return false;
    const std::string zone = t.substr(t.size() - 6);
    const std::string frac = t.substr(form.size(), t.size() - 6 - form.size());
    const bool frac_ok = frac.empty() || ((frac.size() == 4 || frac.size() == 7 || frac.size() == 10) && frac[0] == '.');
    return frac_ok && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':';
  };
  EXPECT_TRUE(shaped(at)) << at;
  // The offset must match the local zone at the start of the test.
  EXPECT_EQ(at.substr(at.size() - 6), rfc3339_local(before).substr(rfc3339_local(before).size() - 6));

  fs::remove(trace_file());
  // A folder in the place of the trace file makes the write fail, and one line is printed.
  fs::create_directories(trace_file() / "x");
  testing::StderrCapture err;
  record_auth_trace(app, "open_requested", "none", "authorize_url_ok");
  EXPECT_EQ(err.text(), "[tvk] ログインの区間記録を保存できませんでした\n");
}

// The app state has only a site URL and no trace path. Recording then does nothing and prints
// nothing.
TEST_F(RecordTrace, NoPathWritesNothing) {
  testing::FakeApp bare;
  AppStateInit init;
  init.site_url = testing::must_parse(testing::site("/"));
  bare.state().manage(std::make_shared<AppState>(std::move(init)));
  testing::StderrCapture err;
  record_auth_trace(bare, "open_requested", "none", "authorize_url_ok");
  EXPECT_EQ(err.text(), "");
}

}  // namespace
}  // namespace tvk
