// The login sheet: at most one at a time, started by open_auth on the main
// thread, modal to the window that asked. Its ending goes to callback intake
// or to the page as "tvk-auth-ended". When the sheet cannot start, the
// authorize URL goes to the default browser instead, and the callback comes
// back later as a desktop link.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/app.h"
#include "platform/services.h"

namespace tvk {

enum class LoginStartError { NotMainThread, NoWindow, InvalidUrl, Busy, CannotStart };
// "NotMainThread", ... (the trace lower-cases them).
std::string_view login_start_error_name(LoginStartError error);

struct LoginOutcome {
  enum class Kind { Cancelled, Failed, Url };
  Kind kind = Kind::Cancelled;
  int64_t code = 0;  // Failed
  std::string url;   // Url: the callback URL's absolute text
  bool operator==(const LoginOutcome&) const = default;
};

// What the sheet's ending means for the login.
LoginOutcome login_outcome_of(const platform::AuthSessionCompletion& completion);

// Main thread (a call elsewhere fails as NotMainThread and falls back to
// the browser). Every result is traced; an ended login is announced.
void start_login_session(platform::App& app, platform::Window& window, const std::string& url);

// Main thread.
void handle_login_outcome(platform::App& app, const LoginOutcome& outcome);

// "tvk-auth-ended" with {"reason": reason} to the main window; failures ignored.
void emit_auth_ended(platform::App& app, std::string_view reason);

// Main thread: asks a shown sheet to cancel; it then ends as "cancelled"
// like any other ending. Nothing when no sheet is shown. The quit item calls
// this before it ends the program.
void cancel_login_session(platform::App& app);

// true while a sheet is shown (the slot holds it).
bool login_session_running(platform::App& app);

}  // namespace tvk
