/*
 * Decides whether the default browser can be asked to focus or open a tab for an ask-AI URL, and
 * runs the matching embedded AppleScript in a child process when it can. focus_ai_tab_in_browser
 * looks up the https handler and picks the Safari or Chrome script by its lower-cased id. It runs
 * the script runner with the script, URL and host as arguments under a time limit, then maps the
 * runner's output to an outcome. Every refusal, start failure, timeout or error exit ends in
 * Fallback; the last three print a diagnostic.
 */
#include "ai_tab/browser_tab.h"

#include <cstddef>

#include "lib/diagnostics.h"
#include "platform/child_process.h"
#include "platform/services.h"
#include "platform/url.h"

extern const unsigned char tvk_chrome_tab_script_data[];
extern const std::size_t tvk_chrome_tab_script_data_size;
extern const unsigned char tvk_safari_tab_script_data[];
extern const std::size_t tvk_safari_tab_script_data_size;

namespace tvk {

// Views over the embedded script bytes, sized by their linked-in lengths rather than by a
// terminating zero.
const std::string_view CHROME_TAB_SCRIPT(reinterpret_cast<const char*>(tvk_chrome_tab_script_data),
                                         tvk_chrome_tab_script_data_size);
const std::string_view SAFARI_TAB_SCRIPT(reinterpret_cast<const char*>(tvk_safari_tab_script_data),
                                         tvk_safari_tab_script_data_size);

namespace {

constexpr std::string_view kCannotStart = "osascript を起動できませんでした";

// The code points of the Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the code point at `i` of valid UTF-8 and its length.
char32_t code_point_at(std::string_view s, std::size_t i, std::size_t& length) {
  const auto b = static_cast<unsigned char>(s[i]);
  // The length comes from the lead byte alone, and the mask keeps the lead's payload bits: 0x1F
  // for two bytes, 0x0F for three, 0x07 for four. For example, E3 80 80 decodes to 0x3000.
  length = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  char32_t c = length == 1 ? b : b & (0x3F >> (length - 1));
  for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return c;
}

std::string_view trim_end(std::string_view s) {
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t length = 0;
    if (!is_white_space(code_point_at(s, start, length))) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

std::string_view trim(std::string_view s) {
  s = trim_end(s);
  while (!s.empty()) {
    std::size_t length = 0;
    if (!is_white_space(code_point_at(s, 0, length))) break;
    s.remove_prefix(length);
  }
  return s;
}

std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

}  // namespace

bool is_ai_host(std::string_view host) {
  for (auto h : AI_HOSTS)
    if (host == h) return true;
  return false;
}

std::string script_error_number(std::string_view stderr_bytes) {
  const std::string text = to_valid_utf8(stderr_bytes);
  // Uses the last "(" so that brackets earlier in the message are ignored. A message ending in
  // "(-42)" and a newline gives "-42"; a message with no "(" gives an empty string.
  const std::size_t open = text.rfind('(');
  std::string_view tail = open == std::string::npos ? std::string_view() : std::string_view(text).substr(open + 1);
  tail = trim_end(tail);
  while (!tail.empty() && tail.back() == ')') tail.remove_suffix(1);
  return std::string(tail);
}

AiTabOutcome script_answer_outcome(std::string_view stdout_bytes) {
  const std::string text = to_valid_utf8(stdout_bytes);
  // Trimming uses the Unicode white space set, so the runner's trailing newline does not spoil the
  // match; any other answer, notrunning included, is Fallback.
  const std::string_view answer = trim(text);
  if (answer == "focused") return AiTabOutcome::Focused;
  if (answer == "opened") return AiTabOutcome::Opened;
  return AiTabOutcome::Fallback;
}

AiTabOutcome focus_ai_tab_in_browser(platform::App& app, const std::string& url, const std::string& host,
                                     const ScriptRunner& runner) {
  // Search links never match a tab, so they fall back at once, without looking up the browser.
  if (host == SEARCH_HOST) return AiTabOutcome::Fallback;

  // On Linux the lookup answers the desktop-entry id of the https handler,
  // which never names either of the two browsers the scripts speak to.
  auto handler = app.default_browser().https_handler_id();
  if (!handler || handler->empty()) return AiTabOutcome::Fallback;
  // Lower-cased in ASCII only, so the ids match in whatever case the system reports them.
  const std::string id = ascii_lower(*handler);
  std::string_view script;
  if (id == SAFARI_BUNDLE_ID)
    script = SAFARI_TAB_SCRIPT;
  else if (id == CHROME_BUNDLE_ID)
    script = CHROME_TAB_SCRIPT;
  else
    return AiTabOutcome::Fallback;

  // The URL and the host travel only as arguments, never inside the script.
  platform::ProgramRequest request;
  request.program = runner.program;
  // osascript runs the -e text and passes the later arguments to the script's run handler.
  request.args = {"-e", std::string(script), url, host};
  request.limit = runner.limit;
  auto run = app.child_processes().run(request);
  if (!run) {
    print_diagnostic(kCannotStart);
    return AiTabOutcome::Fallback;
  }
  // A run killed at runner.limit counts as timed out and gets its own message, before the exit
  // status is judged.
  if (run->end == platform::ProgramRun::End::TimedOut) {
    print_diagnostic("AIのタブを前に出せませんでした（osascript 時間切れ）");
    return AiTabOutcome::Fallback;
  }
  if (!run->ok()) {
    print_diagnostic("AIのタブを前に出せませんでした（osascript " + script_error_number(run->err) + "）");
    return AiTabOutcome::Fallback;
  }
  return script_answer_outcome(run->out);
}

}  // namespace tvk
