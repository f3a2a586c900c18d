// The shell's end of the page command channel: the dispatcher of the ten
// commands, the page guard every one of them runs, and the two commands the
// shell core answers itself.
//
// Every command reads all its arguments first (a bad one is refused with the
// reader's message), then runs the guard, then its body, and answers once.
#pragma once

#include <string>
#include <string_view>

#include "lib/app_state.h"
#include "platform/app.h"
#include "platform/result.h"

namespace tvk {

inline constexpr std::string_view GUARD_REFUSAL = "この画面では殻の機能を使えません";

// A body's answer: the JSON value text, or the failure text.
using CommandAnswer = Result<std::string>;

// true for the ten command names (exact bytes); the call is then answered
// exactly once. false leaves the call unanswered for the platform to refuse.
bool invoke_handler(platform::App& app, platform::CommandCall& call);

// The calling web view must be "main" and show a site URL now.
Result<void> require_site_page(platform::Window& window, std::string_view webview_label);

// Bodies of the shell core's own commands (run after the guard).
CommandAnswer page_ok(platform::App& app, AppState& state);
CommandAnswer open_external(platform::App& app, const std::string& url);

}  // namespace tvk
