/*
 * Dispatches the page's ten commands. invoke_handler claims only the names in kCommands, sends the
 * two slow ones to a task thread and runs the rest at once through run_command. run_command
 * refuses a call that has no window, and a call that needs the app state when that state is not
 * managed. It then reads the command's arguments and applies the site-page guard before running
 * the body. Each call ends in exactly one resolve or reject on its responder, and a rejection
 * carries a JSON-quoted message.
 */
#include "lib/commands.h"

#include <array>
#include <functional>
#include <optional>

#include "lib/app_state_access.h"
#include "lib/auto_backup.h"
#include "lib/focus_ai_tab.h"
#include "lib/auth_queue.h"
#include "lib/main_window.h"
#include "lib/navigation.h"
#include "lib/open_auth.h"
#include "lib/storage_jobs.h"
#include "lib/study_status.h"
#include "lib/time_and_tokens.h"
#include "platform/services.h"
#include "platform/command_args.h"
#include "platform/json.h"

namespace tvk {

namespace {

using platform::CommandArgs;
using platform::CommandCall;

// Names outside this table are left to other handlers, because invoke_handler returns false for
// them.
constexpr std::array<std::string_view, 10> kCommands = {
    "page_ok",    "set_status",         "open_external",     "focus_ai_tab", "open_auth",
    "get_auth_callbacks", "ack_auth_callback", "snapshot_put", "snapshot_take", "snapshot_done"};


// --- Attachment points: each later feature replaces its hook's body. -------


// ---------------------------------------------------------------------------

void answer(platform::Responder& responder, const CommandAnswer& result) {
  // A success value is sent as JSON text that is already encoded, such as the text null; an error
  // message is quoted into a JSON string.
  if (result)
    responder.resolve(result.value());
  else
    responder.reject(platform::json_quote(result.message()));
}

void refuse(platform::Responder& responder, const Error& error) { responder.reject(platform::json_quote(error.message)); }

// Runs one call: platform arguments, JSON arguments in table order, the
// guard, the body; exactly one answer on every path.
void run_command(platform::App& app, CommandCall& call) {
  platform::Responder& responder = *call.responder;
  const std::string& name = call.command;

  if (!call.window) {
    refuse(responder, Error{"command " + name + " was not called from a window"});
    return;
  }
  platform::Window& window = *call.window;
  AppState* state = nullptr;
  // These two bodies do not read the app state, so they run even when that state is not managed.
  if (name != "open_external" && name != "focus_ai_tab") {
    state = try_app_state(app);
    if (state == nullptr) {
      refuse(responder, Error{state_not_managed_message()});
      return;
    }
  }

  // The argument JSON is moved out of the call, and the call is not read for arguments again.
  CommandArgs args(name, std::move(call.args_json));
  // Reads happen before the guard, in this order, inside each branch.
  auto guarded = [&](const std::function<CommandAnswer()>& body) {
    if (auto ok = require_site_page(window, call.webview_label); !ok) {
      refuse(responder, ok.error());
      return;
    }
    answer(responder, body());
  };

  if (name == "page_ok") {
    guarded([&] { return page_ok(app, *state); });
  } else if (name == "set_status") {
    auto status = read_status_arg(args);
    // Each branch returns right after a refusal, so a failed read never reaches the guard or the
    // body.
    if (!status) return refuse(responder, status.error());
    guarded([&] { return set_status(app, *state, std::move(status).value()); });
  } else if (name == "open_external") {
    auto url = args.required_string("url");
    if (!url) return refuse(responder, url.error());
    guarded([&] { return open_external(app, *url); });
  } else if (name == "focus_ai_tab") {
    auto url = args.required_string("url");
    if (!url) return refuse(responder, url.error());
    // The guard is applied here directly, because the answer is not returned from this branch; the
    // callback sends it later.
    if (auto ok = require_site_page(window, call.webview_label); !ok) return refuse(responder, ok.error());
    // Answers later, from the blocking thread that waited for the browser.
    focus_ai_tab(app, *url, [keep = call.responder](const CommandAnswer& result) { answer(*keep, result); });
  } else if (name == "open_auth") {
    auto url = args.required_string("url");
    if (!url) return refuse(responder, url.error());
    guarded([&] { return open_auth(app, call.window, *url); });
  } else if (name == "get_auth_callbacks") {
    guarded([&] { return get_auth_callbacks(app, *state); });
  } else if (name == "ack_auth_callback") {
    auto id = args.required_string("id");
    if (!id) return refuse(responder, id.error());
    auto outcome = args.optional_string("outcome");
    if (!outcome) return refuse(responder, outcome.error());
    guarded([&] { return ack_auth_callback(app, *state, *id, *outcome); });
  } else if (name == "snapshot_put") {
    auto nonce = args.required_string("nonce");
    if (!nonce) return refuse(responder, nonce.error());
    auto role = args.required_string("role");
    if (!role) return refuse(responder, role.error());
    // Through the web process the text comes beside the arguments, held
    // where it lies.
    std::string in_args;
    // Without a separate body, the text is copied out of the arguments into in_args, which
    // outlives the guarded call below.
    if (!call.body) {
      auto body = args.required_string("body");
      if (!body) return refuse(responder, body.error());
      in_args = std::move(body).value();
    }
    const std::string_view body = call.body ? call.body->text : std::string_view(in_args);
    guarded([&] { return snapshot_put(app, *state, *nonce, *role, body); });
  } else if (name == "snapshot_take") {
    auto nonce = args.required_string("nonce");
    if (!nonce) return refuse(responder, nonce.error());
    if (auto ok = require_site_page(window, call.webview_label); !ok) return refuse(responder, ok.error());
    auto text = snapshot_take(app, *state, *nonce);
    if (!text) return refuse(responder, text.error());
    // The taken text is resolved as it is, with resolve_text, rather than through answer.
    responder.resolve_text(std::move(text).value());
  } else if (name == "snapshot_done") {
    auto nonce = args.required_string("nonce");
    if (!nonce) return refuse(responder, nonce.error());
    auto result = args.required_record<SnapshotResult>("result");
    if (!result) return refuse(responder, result.error());
    guarded([&] { return snapshot_done(app, *state, *nonce, *result); });
  }
}

}  // namespace

Result<void> require_site_page(platform::Window& window, std::string_view webview_label) {
  const Error refusal{std::string(GUARD_REFUSAL)};
  // Every refusal gives the same GUARD_REFUSAL text, whether the label, an unreadable URL or a
  // non-site URL caused it.
  if (webview_label != MAIN_WINDOW_LABEL) return refusal;
  auto current = window.url();
  if (!current) return refusal;
  auto parsed = parse_url(*current);
  if (!parsed || !is_site_url(*parsed)) return refusal;
  return {};
}

CommandAnswer page_ok(platform::App& app, AppState& state) {
  // Stores the call's time in last_page_ok_ms and gives the auto-backup throttle a trigger.
  state.last_page_ok_ms.store(now_ms());
  schedule_auto_backup(app);
  return std::string("null");
}

CommandAnswer open_external(platform::App& app, const std::string& url) {
  if (auto opened = open_in_default_browser(app, url); !opened) return opened.error();
  return std::string("null");
}

bool invoke_handler(platform::App& app, platform::CommandCall& call) {
  bool known = false;
  for (auto name : kCommands) known = known || call.command == name;
  if (!known) return false;
  if (call.command == "focus_ai_tab") {
    // Its body waits on a script run: it must not hold the main thread.
    app.tasks().spawn([&app, taken = std::move(call)]() mutable { run_command(app, taken); });
    return true;
  }
  if (call.command == "snapshot_put") {
    // A text at the cap and its durable write must not hold the main thread.
    auto hold = hold_snapshot_put(app);
    // A refused hold is answered at once on the calling thread, and no task is spawned.
    if (!hold) {
      refuse(*call.responder, hold.error());
      return true;
    }
    app.tasks().spawn([&app, hold = std::move(hold).value(), taken = std::move(call)]() mutable {
      run_command(app, taken);
      // The call's window and text go before the hold that the run's end waits for.
      taken = CommandCall{};
    });
    return true;
  }
  // Every other command runs to its answer on the calling thread.
  run_command(app, call);
  return true;
}

}  // namespace tvk
