// The browser work behind ask-AI: when the default browser is Safari or
// Google Chrome, bring forward a tab of the same AI service (pointing it at
// the new URL) or open one, through the system's script runner. Every other
// case, and every failure, is `Fallback`: the caller opens the URL itself.
//
// It waits for a child process, so it runs on the task pool's blocking
// threads, never on the main thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/app.h"

namespace tvk {

enum class AiTabOutcome : uint8_t { Focused = 0, Opened = 1, Fallback = 2 };

// The hosts ask-AI accepts, compared byte for byte.
inline constexpr std::array<std::string_view, 4> AI_HOSTS = {
    "chatgpt.com",        // ChatGPT
    "www.perplexity.ai",  // Perplexity
    "www.google.com",     // Google search (SEARCH_HOST)
    "gemini.google.com",  // Gemini
};
// Search links are never matched against open tabs.
inline constexpr std::string_view SEARCH_HOST = AI_HOSTS[2];

bool is_ai_host(std::string_view host);

// Default-browser identifiers (after ASCII lower-casing) that have a script.
inline constexpr std::string_view SAFARI_BUNDLE_ID = "com.apple.safari";
inline constexpr std::string_view CHROME_BUNDLE_ID = "com.google.chrome";

// The two AppleScript texts (their own files, embedded at build time). Each
// takes the URL and the host as its two arguments and answers "focused",
// "opened" or "notrunning".
extern const std::string_view CHROME_TAB_SCRIPT;
extern const std::string_view SAFARI_TAB_SCRIPT;

struct ScriptRunner {
  std::string program = "/usr/bin/osascript";
  // The runner is killed after this long (a hung browser must not keep the
  // page's call waiting for ever).
  std::chrono::milliseconds limit{30000};
};

// `url`: the normalised text of an https URL whose host is in AI_HOSTS;
// `host`: that host. Prints a line on standard error when the script runner
// cannot start or fails.
AiTabOutcome focus_ai_tab_in_browser(platform::App& app, const std::string& url, const std::string& host,
                                     const ScriptRunner& runner = {});

// A failed run's standard error, decoded as UTF-8: the text after the last
// "(", without trailing white space and without the ")" at its end (the
// runner ends its message with the error number in brackets).
std::string script_error_number(std::string_view stderr_bytes);

// A successful run's standard output: "focused" and "opened" (white space
// around them trimmed) are theirs; anything else is Fallback.
AiTabOutcome script_answer_outcome(std::string_view stdout_bytes);

}  // namespace tvk
