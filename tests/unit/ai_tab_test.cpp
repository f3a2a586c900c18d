/*
 * Tests the AI-tab path end to end. ai_tab_link normalises a link and refuses others.
 * script_error_number and script_answer_outcome read the runner's stderr and stdout.
 * focus_ai_tab_in_browser picks a tab script by the default browser's handler id and runs it
 * through a ScriptRunner. focus_ai_tab turns the outcome into a reply once the queued blocking
 * work runs. FakeRunner records exactly what the runner received, and StderrCapture checks the one
 * diagnostic line each failure prints.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "ai_tab/browser_tab.h"
#include "double/core_fixture.h"
#include "double/temp_dir.h"
#include "lib/focus_ai_tab.h"
#include "platform/child_process.h"

namespace tvk {
namespace {

using namespace std::chrono_literals;
using testing::FakeApp;
using testing::ScratchDir;
using testing::StderrCapture;

// Refusals cover a non-default port (even 80 on https), any user or password, a userinfo that puts
// an allowed name before '@', other schemes, a trailing dot and near or parent names of allowed
// hosts. So acceptance must depend on the parsed scheme, host, port and credentials, not on how
// the text begins.
TEST(AiTabLink, OnlyHttpsLinksToTheFourHostsWithoutCredentialsOrPort) {
  struct Case {
    const char* text;
    const char* normalised;  // null: refused
  } cases[] = {
      {"https://chatgpt.com/?q=%E6%BC%A2%E5%AD%97&x=1#frag", "https://chatgpt.com/?q=%E6%BC%A2%E5%AD%97&x=1#frag"},
      {"https://www.perplexity.ai/search?q=a b", "https://www.perplexity.ai/search?q=a%20b"},
      {"https://www.google.com/search?q=x", "https://www.google.com/search?q=x"},
      {"https://gemini.google.com/app", "https://gemini.google.com/app"},
      // The parser's form travels: case, the default port and dot segments go.
      {"HTTPS://ChatGPT.COM:443/a/../c", "https://chatgpt.com/c"},
      {"  https://chatgpt.com\t/", "https://chatgpt.com/"},
      {"https://chatgpt.com:8443/", nullptr},
      {"https://chatgpt.com:80/", nullptr},
      {"http://chatgpt.com/", nullptr},
      {"https://user@chatgpt.com/", nullptr},
      {"https://:pw@chatgpt.com/", nullptr},
      {"https://chatgpt.com@evil.example/", nullptr},
      {"https://chat.openai.com/", nullptr},
      {"https://www.chatgpt.com/", nullptr},
      {"https://chatgpt.com./", nullptr},
      {"https://google.com/search?q=x", nullptr},
      {"https://perplexity.ai/", nullptr},
      {"https://xn--chatgpt-.com/", nullptr},
      {"wss://chatgpt.com/", nullptr},
      {"chatgpt.com", nullptr},
      {"", nullptr},
      {"https://", nullptr},
  };
  for (const auto& c : cases) {
    auto link = ai_tab_link(c.text);
    if (!c.normalised) {
      EXPECT_FALSE(link) << c.text;
      continue;
    }
    // ASSERT stops the case here, because link->href() below would otherwise read an empty result.
    ASSERT_TRUE(link) << c.text;
    EXPECT_EQ(link->href(), c.normalised) << c.text;
  }
  for (auto host : AI_HOSTS) EXPECT_TRUE(is_ai_host(host));
  // is_ai_host compares exactly: upper case, a trailing space or dot, a near name and a parent
  // domain all fail, so only an already normalised host passes.
  for (const char* host : {"", "CHATGPT.COM", "chatgpt.co", "chatgpt.com ", "gemini.google.com.", "google.com"})
    EXPECT_FALSE(is_ai_host(host)) << host;
}

TEST(AiTabScriptAnswers, StandardErrorAndOutput) {
  struct ErrCase {
    std::string err;
    std::string number;
  } errors[] = {
      {"0:87: execution error: Not authorized to send Apple events to Safari. (-1743)\n", "-1743"},
      {"execution error: a (b) c (-1728) \n\t", "-1728"},
      {"x (1)))  ", "1"},
      {"no bracket at all\n", ""},
      {"", ""},
      {"ends with an open (", ""},
      {"(\xff\xfe)", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"(-1743)\xe3\x80\x80", "-1743"},  // an ideographic space is white space too
  };
  // Worked cases: a line ending in '(-1743)\n' gives '-1743'; an earlier '(b)' is passed over for
  // the final '(-1728)'; extra closing brackets after '(1' still give '1'; no bracket or an
  // unclosed '(' gives empty; invalid bytes come back as U+FFFD, one per byte; trailing white
  // space, ideographic included, is trimmed first.
  for (const auto& c : errors) EXPECT_EQ(script_error_number(c.err), c.number) << c.err;

  struct OutCase {
    std::string out;
    AiTabOutcome outcome;
  } outputs[] = {
      {"focused\n", AiTabOutcome::Focused}, {"  opened \r\n", AiTabOutcome::Opened},
      {"notrunning\n", AiTabOutcome::Fallback}, {"Focused\n", AiTabOutcome::Fallback},
      {"focused opened\n", AiTabOutcome::Fallback}, {"", AiTabOutcome::Fallback},
      {"\xff" "focused", AiTabOutcome::Fallback},
  };
  // Only the exact lower-case words 'focused' or 'opened', with white space at most around them,
  // map to an outcome. 'notrunning', a capitalised word, two words, empty output or a leading
  // invalid byte all give Fallback.
  for (const auto& c : outputs) EXPECT_EQ(script_answer_outcome(c.out), c.outcome) << c.out;
}

// A stand-in for the script runner: records its arguments (NUL-separated)
// and answers as the case says.
struct FakeRunner {
  // Each FakeRunner has its own scratch directory, so ran() and args() reflect only the case that
  // built it.
  ScratchDir dir{"tvk-osascript"};
  std::filesystem::path args_file = dir.path() / "args";
  ScriptRunner make(const std::string& answer, std::chrono::milliseconds limit = 10s) {
    ScriptRunner r;
    // The script records every argument, each followed by a NUL, before running the case's answer
    // body. So the arguments are on file even when the answer hangs, writes to stderr or exits
    // non-zero.
    r.program = dir.script("osascript", "printf '%s\\0' \"$@\" > '" + args_file.string() + "'\n" + answer).string();
    r.limit = limit;
    return r;
  }
  // args_file appears only once the script has started, so its presence shows the runner was
  // invoked.
  bool ran() const { return std::filesystem::exists(args_file); }
  std::vector<std::string> args() const {
    std::ifstream in(args_file, std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> out;
    // printf ends every argument with a NUL, so splitting on NULs keeps the last argument and
    // shows an empty argument as an empty string.
    for (size_t start = 0, end; (end = all.find('\0', start)) != std::string::npos; start = end + 1)
      out.push_back(all.substr(start, end - start));
    return out;
  }
};

TEST(AiTabBrowser, TheScriptRunnerAndItsAnswers) {
  // The query carries percent-encoded text, so the checks below show the link travels only as an
  // argv entry and never inside the script text.
  const std::string url = "https://chatgpt.com/?q=%22%3B%20do%20shell%20script%20%22x";
  const std::string host = "chatgpt.com";
  struct Case {
    const char* name;
    std::optional<std::string> browser;
    std::string answer;  // the fake runner's body after recording
    AiTabOutcome outcome;
    std::string stderr_text;
    std::string_view script;  // empty: the runner must not run
    // Only the last case changes this, to a search host, which must skip the runner even with a
    // supported browser.
    std::string url_host = "chatgpt.com";
    // Only the hanging case lowers this, to 300ms, so its 'exec sleep 30' is cut off and reported
    // as a timeout without slowing the suite.
    std::chrono::milliseconds limit = 10s;
  } cases[] = {
      {"safari focused", "com.apple.Safari", "echo focused\n", AiTabOutcome::Focused, "", SAFARI_TAB_SCRIPT},
      {"chrome opened", "COM.Google.Chrome", "printf '  opened \\n'\n", AiTabOutcome::Opened, "", CHROME_TAB_SCRIPT},
      {"not running", "com.google.chrome", "echo notrunning\n", AiTabOutcome::Fallback, "", CHROME_TAB_SCRIPT},
      {"junk", "com.apple.safari", "echo '{\"weird\":1}'\n", AiTabOutcome::Fallback, "", SAFARI_TAB_SCRIPT},
      {"failed with a number", "com.apple.safari",
       "echo focused; echo '143:170: execution error: Not authorised to send Apple events to Safari. (-1743)' >&2; exit 1\n",
       AiTabOutcome::Fallback, "[tvk] AIのタブを前に出せませんでした（osascript -1743）\n", SAFARI_TAB_SCRIPT},
      {"failed without a bracket", "com.google.chrome", "echo broken >&2; exit 2\n", AiTabOutcome::Fallback,
       "[tvk] AIのタブを前に出せませんでした（osascript ）\n", CHROME_TAB_SCRIPT},
      {"hangs", "com.apple.safari", "exec sleep 30\n", AiTabOutcome::Fallback,
       "[tvk] AIのタブを前に出せませんでした（osascript 時間切れ）\n", SAFARI_TAB_SCRIPT, "chatgpt.com", 300ms},
      {"another browser", "firefox-esr.desktop", "echo focused\n", AiTabOutcome::Fallback, "", {}},
      {"a desktop id that looks like Chrome", "com.google.Chrome.desktop", "echo focused\n", AiTabOutcome::Fallback,
       "", {}},
      {"a Chrome beta", "com.google.chrome.beta", "echo focused\n", AiTabOutcome::Fallback, "", {}},
      {"no default browser", std::nullopt, "echo focused\n", AiTabOutcome::Fallback, "", {}},
      {"search links never look for tabs", "com.apple.safari", "echo focused\n", AiTabOutcome::Fallback, "", {},
       "www.google.com"},
  };
  for (const auto& c : cases) {
    FakeApp app;
    // The bundle id matches regardless of case: 'COM.Google.Chrome' picks CHROME_TAB_SCRIPT. A
    // '.desktop' or '.beta' suffix, another browser or no browser falls back without running
    // anything.
    app.fake_default_browser().handler_id = c.browser;
    FakeRunner runner;
    StderrCapture err;
    EXPECT_EQ(focus_ai_tab_in_browser(app, url, c.url_host, runner.make(c.answer, c.limit)), c.outcome) << c.name;
    // Answers and the not-running reply print nothing. A non-zero exit prints the
    // script_error_number result, empty when there is none, and a timeout prints its own fixed
    // text in its place.
    EXPECT_EQ(err.text(), c.stderr_text) << c.name;
    ASSERT_EQ(runner.ran(), !c.script.empty()) << c.name;
    if (c.script.empty()) continue;
    // Exactly four arguments; the link only as an argument, never in the script.
    EXPECT_EQ(runner.args(), (std::vector<std::string>{"-e", std::string(c.script), url, host})) << c.name;
    EXPECT_EQ(c.script.find("chatgpt"), std::string_view::npos);
    // Each script must open with a '-- ' line and declare 'on run argv', the handler that receives
    // the url and host passed after '-e'.
    EXPECT_TRUE(c.script.starts_with("-- ")) << c.name;
    EXPECT_NE(c.script.find("on run argv"), std::string_view::npos) << c.name;
  }

  FakeApp app;
  app.fake_default_browser().handler_id = "com.apple.Safari";
  StderrCapture err;
  ScriptRunner missing{"/nonexistent/osascript", 10s};
  // A program that cannot be started gives Fallback with a launch error line, not an error number
  // from script output.
  EXPECT_EQ(focus_ai_tab_in_browser(app, url, host, missing), AiTabOutcome::Fallback);
  EXPECT_EQ(err.text(), "[tvk] osascript を起動できませんでした\n");
}

// An application whose child processes cannot even be asked: the blocking
// work ends without an outcome.
class BrokenRunnerApp : public FakeApp {
 public:
  // Throwing here makes the queued blocking task fail before any runner starts, and focus_ai_tab
  // must still answer 'external' and open the link.
  platform::ChildProcesses& child_processes() override { throw std::runtime_error("no runner"); }
};

// 'focused' and 'opened' pass through as JSON strings. Every other outcome for an accepted link, a
// throwing task included, opens the normalised link and replies 'external'. Only a refused link or
// a failing opener gives an error reply.
TEST(AiTabCommand, OutcomesBecomeRepliesAndEveryOtherCaseOpensTheLink) {
  struct Case {
    const char* name;
    std::string link;
    std::optional<std::string> browser;
    std::string answer;
    bool opener_fails;
    bool broken_runner;
    std::string reply;  // resolved JSON, or the error text
    bool ok;
    std::vector<std::string> opened;
  } cases[] = {
      {"focused", "https://chatgpt.com/c?q=1", "com.apple.safari", "echo focused\n", false, false, "\"focused\"", true, {}},
      {"opened", "https://gemini.google.com/app", "com.google.chrome", "echo opened\n", false, false, "\"opened\"", true,
       {}},
      {"not running opens it the ordinary way", "HTTPS://www.Perplexity.ai:443/search?q=x", "com.google.chrome",
       "echo notrunning\n", false, false, "\"external\"", true, {"https://www.perplexity.ai/search?q=x"}},
      {"script failed", "https://chatgpt.com/", "com.apple.safari", "exit 1\n", false, false, "\"external\"", true,
       {"https://chatgpt.com/"}},
      {"another browser", "https://chatgpt.com/x", "firefox.desktop", "", false, false, "\"external\"", true,
       {"https://chatgpt.com/x"}},
      {"search", "https://www.google.com/search?q=a", "com.apple.safari", "echo focused\n", false, false,
       "\"external\"", true, {"https://www.google.com/search?q=a"}},
      {"no outcome at all", "https://chatgpt.com/", "com.apple.safari", "", false, true, "\"external\"", true,
       {"https://chatgpt.com/"}},
      {"the default browser fails", "https://chatgpt.com/", "firefox.desktop", "", true, false,
       "既定のブラウザで開けませんでした", false, {}},
      {"refused link", "http://chatgpt.com/", "com.apple.safari", "echo focused\n", false, false,
       "このリンクは開けません", false, {}},
  };
  for (const auto& c : cases) {
    std::unique_ptr<FakeApp> app = c.broken_runner ? std::make_unique<BrokenRunnerApp>() : std::make_unique<FakeApp>();
    app->fake_default_browser().handler_id = c.browser;
    if (c.opener_fails) app->fake_opener().failures.fail("open_url");
    FakeRunner runner;
    StderrCapture err;
    std::vector<Result<std::string>> replies;
    focus_ai_tab(*app, c.link, [&](Result<std::string> a) { replies.push_back(std::move(a)); }, runner.make(c.answer));
    // An accepted link must not be answered before fake_tasks().run_all() runs the blocking work.
    // A refused link may be answered at once, so this check is skipped for it.
    if (ai_tab_link(c.link)) {
      EXPECT_TRUE(replies.empty()) << c.name << ": replied before the blocking work";
    }
    app->fake_tasks().run_all();
    // Exactly one reply per call, whether it came straight away or from the queued task.
    ASSERT_EQ(replies.size(), 1u) << c.name;
    EXPECT_EQ(replies[0].ok(), c.ok) << c.name;
    EXPECT_EQ(c.ok ? replies[0].value() : replies[0].message(), c.reply) << c.name;
    // opened lists what the opener received: the normalised href (lower case, no ':443'), and
    // nothing when the opener fails or the script handled the tab.
    EXPECT_EQ(app->fake_opener().opened(), c.opened) << c.name;
  }
}

}  // namespace
}  // namespace tvk
