/*
 * Checks the login URL that the page asks to open, records each decision in the auth trace, and
 * hands the start of the login session to the main thread. A URL that will not parse or fails the
 * authorize checks gets an error text back. An accepted URL gets "null", even when the session
 * could not be posted; that failure goes to the trace and emit_auth_ended instead.
 */
#include "lib/open_auth.h"

#include <algorithm>
#include <set>

#include "auth_trace/auth_trace.h"
#include "lib/auth_intake.h"
#include "web_auth/login_session.h"

namespace tvk {

const std::string& auth_origin_text() {
  static const std::string origin = TVK_AUTH_ORIGIN;
  return origin;
}

bool is_allowed_authorize_url(const Url& url, std::string_view auth_origin) {
  if (url.scheme != "https" || url.origin() != auth_origin) return false;
  if (!url.username.empty() || !url.password.empty()) return false;
  if (url.pathname() != AUTHORIZE_PATH || url.fragment) return false;
  // A missing query counts as an empty pair list, so both required keys are absent and the URL is
  // refused.
  const FormPairs pairs = url.query ? form_urlencoded_parse(*url.query) : FormPairs{};
  std::set<std::string_view> keys;
  // A repeated key refuses the URL. For example, "provider=google&provider=azure" would otherwise
  // pass on its first value, since value_of returns the first match.
  for (const auto& [key, value] : pairs)
    if (!keys.insert(key).second) return false;
  auto value_of = [&](std::string_view key) -> const std::string* {
    for (const auto& [k, v] : pairs)
      if (k == key) return &v;
    return nullptr;
  };
  const std::string* provider = value_of("provider");
  if (!provider || std::find(ALLOWED_AUTH_PROVIDERS.begin(), ALLOWED_AUTH_PROVIDERS.end(), *provider) ==
                       ALLOWED_AUTH_PROVIDERS.end())
    return false;
  const std::string* redirect = value_of("redirect_to");
  return redirect && *redirect == LOGIN_CALLBACK_URL;
}

Result<void> post_login_start(platform::App& app, std::shared_ptr<platform::Window> window, std::string url) {
  // The window and the URL are moved into the task so they live until it runs; app is captured by
  // reference.
  return app.dispatch([&app, window = std::move(window), url = std::move(url)] {
    start_login_session(app, *window, url);
  });
}

Result<std::string> open_auth(platform::App& app, std::shared_ptr<platform::Window> window, const std::string& url) {
  auto parsed = parse_url(url);
  if (!parsed) return Error{std::string(AUTH_URL_UNREADABLE)};
  if (!is_allowed_authorize_url(*parsed, auth_origin_text())) {
    record_auth_trace(app, "open_refused", "none", "invalid_authorize_url");
    return Error{std::string(AUTH_URL_REFUSED)};
  }
  record_auth_trace(app, "open_requested", "none", "authorize_url_ok");
  // A failed post is not an error of the command: the session is reported ended with "failed".
  if (!post_login_start(app, std::move(window), url)) {
    record_auth_trace(app, "session_start_failed", "aswebauth", "main_thread");
    emit_auth_ended(app, "failed");
  }
  return std::string("null");
}

}  // namespace tvk
