/*
 * Runs the single login sheet per application. The sheet is started on the main thread, and its
 * completion may arrive on any thread. A slot in the application's managed state holds the running
 * sheet's one-shot token. Each completion is turned into a LoginOutcome, passed through the
 * one-shot, brought to the main thread, and then acted on. When a sheet cannot start, the URL goes
 * to the external opener instead.
 */
#include "web_auth/login_session.h"

#include <atomic>
#include <cstdio>
#include <limits>

#include "lib/diagnostics.h"
#include "auth_trace/auth_trace.h"
#include "lib/auth_intake.h"
#include "lib/main_window.h"
#include "platform/json.h"
#include "platform/url.h"

namespace tvk {

namespace {

using platform::App;

// Lets only the first of a sheet's completions through.
struct LoginOneShot {
  // False until the first completion claims it with an atomic exchange.
  std::atomic<bool> taken{false};
};

// The running sheet, if any. One per application, in its managed state, and
// touched only on the main thread, so it needs no lock.
struct LoginSessionSlot {
  // Non-null while a sheet is shown, and compared by pointer identity so that an old sheet's
  // ending cannot clear a newer sheet.
  std::shared_ptr<LoginOneShot> running;
  std::string anchor_label;
};

// Creates the slot on first use, so callers always get a live reference.
LoginSessionSlot& slot_of(App& app) {
  if (auto* slot = app.state().try_get<LoginSessionSlot>()) return *slot;
  app.state().manage(std::make_shared<LoginSessionSlot>());
  return *app.state().try_get<LoginSessionSlot>();
}

// Main thread: the sheet is over; free the slot, then act on the outcome.
void finish_on_main(App& app, const std::shared_ptr<LoginOneShot>& shot, const LoginOutcome& outcome) {
  LoginSessionSlot& slot = slot_of(app);
  // Clears only a slot that still holds this sheet's token, then handles the outcome whether or
  // not it was cleared.
  if (slot.running == shot) slot = {};
  handle_login_outcome(app, outcome);
}

void login_completion_handler(App& app, const std::shared_ptr<LoginOneShot>& shot,
                              const platform::AuthSessionCompletion& completion) {
  // The outcome is built before the claim, so a completion that loses the race has still done no
  // harm beyond this conversion.
  const LoginOutcome outcome = login_outcome_of(completion);
  if (shot->taken.exchange(true)) return;
  if (app.is_main_thread()) {
    finish_on_main(app, shot, outcome);
    return;
  }
  // shot is captured by value to keep the token alive until the dispatched call runs; app is
  // captured by reference.
  if (!app.dispatch([&app, shot, outcome] { finish_on_main(app, shot, outcome); }))
    print_line("[tvk] ログインの結果をメインスレッドへ渡せませんでした");
}

void start_failed(App& app, const std::string& url, LoginStartError error) {
  record_auth_trace(app, "session_start_failed", "aswebauth", login_start_error_name(error));
  // Straight to the opener: the URL is the checked https authorize URL.
  if (app.opener().open_url(url)) {
    record_auth_trace(app, "browser_opened", "external", "ok");
    return;
  }
  record_auth_trace(app, "browser_open_failed", "external", "error");
  emit_auth_ended(app, "failed");
}

}  // namespace

std::string_view login_start_error_name(LoginStartError error) {
  switch (error) {
    case LoginStartError::NotMainThread: return "NotMainThread";
    case LoginStartError::NoWindow: return "NoWindow";
    case LoginStartError::InvalidUrl: return "InvalidUrl";
    case LoginStartError::Busy: return "Busy";
    case LoginStartError::CannotStart: return "CannotStart";
  }
  // Reached only by a value outside the listed enumerators.
  return "CannotStart";
}

LoginOutcome login_outcome_of(const platform::AuthSessionCompletion& c) {
  using Kind = LoginOutcome::Kind;
  if (c.has_url) {
    if (c.url) return {Kind::Url, 0, *c.url};
    // A completion that says it has a URL but carries none counts as a failure with code -1.
    return {Kind::Failed, -1, {}};
  }
  // Neither a URL nor an error gives code -2.
  if (!c.error) return {Kind::Failed, -2, {}};
  const int64_t n = c.error->code;
  if (c.error->domain == platform::AUTH_SESSION_ERROR_DOMAIN) {
    if (n == platform::AUTH_SESSION_CANCELLED) return {Kind::Cancelled, 0, {}};
    return {Kind::Failed, n, {}};
  }
  // Outside the session's own error domain, codes become negative: 5 and -5 both give -5, a zero
  // code gives -1, and INT64_MIN gives -INT64_MAX, because its negation would overflow.
  if (n == 0) return {Kind::Failed, -1, {}};
  // The magnitude, capped so that its negation fits.
  const int64_t magnitude = n == std::numeric_limits<int64_t>::min() ? std::numeric_limits<int64_t>::max()
                            : n < 0                                  ? -n
                                                                     : n;
  return {Kind::Failed, -magnitude, {}};
}

void start_login_session(App& app, platform::Window& window, const std::string& url) {
  if (!app.is_main_thread()) return start_failed(app, url, LoginStartError::NotMainThread);
  LoginSessionSlot& slot = slot_of(app);
  // A second request is refused without the browser fallback, so the running sheet stays the only
  // one.
  if (slot.running) {
    record_auth_trace(app, "session_busy", "aswebauth", "busy");
    emit_auth_ended(app, "busy");
    return;
  }
  // A window whose state cannot be asked has no native window behind it.
  if (!window.is_visible()) return start_failed(app, url, LoginStartError::NoWindow);
  if (!parse_url(url)) return start_failed(app, url, LoginStartError::InvalidUrl);

  auto shot = std::make_shared<LoginOneShot>();
  // The slot is filled before start, so a completion delivered during start already finds the
  // token and can clear it.
  slot = {shot, window.label()};
  auto started = app.auth_sessions().start(url, std::string(LOGIN_CALLBACK_SCHEME), window,
                                           [&app, shot](platform::AuthSessionCompletion completion) {
                                             login_completion_handler(app, shot, completion);
                                           });
  if (!started) {
    LoginSessionSlot& now = slot_of(app);
    // The completion may already have cleared the slot, or a newer sheet may hold it, so only this
    // token is cleared.
    if (now.running == shot) now = {};
    return start_failed(app, url, LoginStartError::CannotStart);
  }
  record_auth_trace(app, "session_started", "aswebauth", "ok");
}

void handle_login_outcome(App& app, const LoginOutcome& outcome) {
  switch (outcome.kind) {
    case LoginOutcome::Kind::Cancelled:
      record_auth_trace(app, "session_cancelled", "aswebauth", "user");
      emit_auth_ended(app, "cancelled");
      return;
    case LoginOutcome::Kind::Failed:
      record_auth_trace(app, "session_failed", "aswebauth", std::to_string(outcome.code));
      emit_auth_ended(app, "failed");
      return;
    case LoginOutcome::Kind::Url: {
      auto url = parse_url(outcome.url);
      if (!url) {
        record_auth_trace(app, "callback_invalid", "aswebauth", "unparsable");
        emit_auth_ended(app, "failed");
        return;
      }
      // Callback intake decides on a parsable URL; only its refusal is announced here as failed.
      if (!accept_auth_callback(app, *url, "aswebauth")) emit_auth_ended(app, "failed");
      return;
    }
  }
}

void emit_auth_ended(App& app, std::string_view reason) {
  auto window = app.get_window(MAIN_WINDOW_LABEL);
  // Without a main window the announcement is silently dropped.
  if (!window) return;
  std::string payload = "{\"reason\":";
  append_json_string(payload, reason);
  payload += "}";
  (void)window->emit("tvk-auth-ended", payload);
}

void cancel_login_session(App& app) {
  if (!app.is_main_thread()) {
    (void)app.dispatch([&app] { cancel_login_session(app); });
    return;
  }
  // Only asks the session to cancel; the ending arrives later through the completion handler,
  // which frees the slot.
  if (slot_of(app).running) app.auth_sessions().cancel();
}

// Always false off the main thread, since the slot is read only there.
bool login_session_running(App& app) { return app.is_main_thread() && slot_of(app).running != nullptr; }

}  // namespace tvk
