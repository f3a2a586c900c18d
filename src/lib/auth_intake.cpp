/*
 * Sorts login callback URLs into code, error or invalid shapes, and lets only valid ones into the
 * shared auth queue. accept_auth_callback classifies, then under the queue lock prunes, refuses a
 * full queue or a repeat, builds the entry's id and stored URL, appends it and writes the queue
 * file. After the lock is released it traces, emits the entry to the main window and brings that
 * window forward. Deep-link payloads are parsed whole before any URL reaches intake.
 */
#include "lib/auth_intake.h"

#include <algorithm>

#include "auth_trace/auth_trace.h"
#include "lib/app_state_access.h"
#include "lib/auth_queue.h"
#include "lib/main_window.h"
#include "lib/time_and_tokens.h"
#include "platform/json.h"

namespace tvk {

namespace {

// Lowercases ASCII letters and keeps only a-z, 0-9 and underscore, stopping once
// MAX_ERROR_CODE_CHARS are kept; dropped characters do not count, so "Access-Denied!" becomes
// "accessdenied", and a result with nothing left becomes "unknown".
std::string sanitize_error_code(std::string_view raw) {
  std::string out;
  for (char c : raw) {
    if (out.size() == MAX_ERROR_CODE_CHARS) break;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') out += c;
  }
  return out.empty() ? "unknown" : out;
}

// Any kind other than Code, Invalid included, gives "error".
std::string_view kind_of(const CallbackShape& shape) {
  return shape.kind == CallbackShape::Kind::Code ? "code" : "error";
}

}  // namespace

std::string error_callback_url(std::string_view error_code) {
  return std::string(LOGIN_CALLBACK_URL) + "?error=" + std::string(error_code);
}

CallbackShape classify_auth_callback(const Url& url) {
  const CallbackShape invalid{};
  // The host is compared as an optional, so a URL with no host at all is invalid.
  if (url.scheme != LOGIN_CALLBACK_SCHEME || url.host != std::optional<std::string>(LOGIN_CALLBACK_HOST)) return invalid;
  if (url.port || !url.password.empty() || !url.username.empty()) return invalid;
  // The path must be empty or a single "/".
  if (const std::string path = url.pathname(); !path.empty() && path != "/") return invalid;

  // The query pairs are kept apart from the combined list because a code is taken from the query
  // alone.
  const FormPairs query = url.query ? form_urlencoded_parse(*url.query) : FormPairs{};
  FormPairs pairs = query;
  if (url.fragment) {
    FormPairs in_fragment = form_urlencoded_parse(*url.fragment);
    pairs.insert(pairs.end(), in_fragment.begin(), in_fragment.end());
  }

  // Error keys are counted over query and fragment together: exactly one gives its sanitized
  // value, more than one gives "invalid_request", whatever else the URL holds.
  std::vector<const std::string*> errors;
  for (const auto& [key, value] : pairs)
    if (key == "error") errors.push_back(&value);
  if (errors.size() == 1) return {CallbackShape::Kind::Error, sanitize_error_code(*errors.front())};
  if (errors.size() > 1) return {CallbackShape::Kind::Error, "invalid_request"};

  // A code needs no fragment and exactly one query pair, named code; "?code=abc&state=x" is
  // invalid.
  if (url.fragment || query.size() != 1 || query.front().first != "code") return invalid;
  const std::string& code = query.front().second;
  if (code.empty() || code.size() > MAX_CODE_BYTES || has_white_space_or_control(code)) return invalid;
  return {CallbackShape::Kind::Code, code};
}

bool accept_auth_callback(platform::App& app, const Url& url, std::string_view via) {
  if (classify_auth_callback(url).kind == CallbackShape::Kind::Invalid) {
    record_auth_trace(app, "callback_invalid", via, "shape");
    return false;
  }
  AppState& state = app_state(app);
  AuthCallback entry;
  CallbackShape shape;
  {
    auto queue = state.auth_queue.lock();
    const uint64_t now = now_ms();
    // Classified again under the lock; the shape from the first call only served the early
    // refusal.
    shape = classify_auth_callback(url);
    prune_auth_queue(*queue, now);

    // Pruning first frees room taken by expired entries; a full queue then refuses either kind.
    bool refused = queue->pending.size() >= MAX_PENDING_CALLBACKS;
    if (!refused && shape.kind == CallbackShape::Kind::Error) {
      // An error is stored under its normalized URL and refused as a repeat only against pending
      // URLs; its id is salted with the time and random bytes, since the code alone would not tell
      // two errors apart.
      entry.url = error_callback_url(shape.value);
      refused = std::any_of(queue->pending.begin(), queue->pending.end(),
                            [&](const AuthCallback& c) { return c.url == entry.url; });
      if (!refused) {
        const TokenBytes salt = random_token_bytes();
        entry.id = sha256_lower_hex("error:" + shape.value + ":" + std::to_string(now) + ":" + to_lower_hex(salt));
      }
    } else if (!refused) {
      // A code's id is its SHA-256, refused while the same id is pending or acknowledged within
      // the age window.
      entry.id = sha256_lower_hex(shape.value);
      entry.url = url.href();
      refused = std::any_of(queue->pending.begin(), queue->pending.end(),
                            [&](const AuthCallback& c) { return c.id == entry.id; }) ||
                std::any_of(queue->acknowledged.begin(), queue->acknowledged.end(),
                            [&](const AcknowledgedId& a) { return a.first == entry.id; });
    }
    if (refused) {
      // Traced under the lock, so the line and the queue state agree.
      record_auth_trace(app, "callback_duplicate", via, kind_of(shape));
      return false;
    }
    entry.created_at = now;
    queue->pending.push_back(entry);
    // A failed write only prints a message: the entry stays queued in memory and intake still
    // reports success.
    if (!write_auth_queue(state.auth_callbacks_path, *queue)) print_auth_queue_write_failed();
  }
  // For a code the trace gets only the word "code", never the code itself; an error traces its
  // sanitized code.
  record_auth_trace(app, "callback_received", via,
                    shape.kind == CallbackShape::Kind::Code ? std::string("code") : shape.value);
  // Without a main window nothing is emitted; the emit result is ignored and the window is shown
  // either way.
  if (auto window = app.get_window(MAIN_WINDOW_LABEL)) (void)window->emit("tvk-auth-callback", to_json_text_of(entry));
  show_main_window(app);
  return true;
}

// A non-array, a non-string item or an unparsable URL rejects the whole payload; an empty array
// gives an empty list.
std::optional<std::vector<Url>> read_deep_link_payload(std::string_view payload) {
  auto parsed = parse_json(payload);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  std::vector<Url> urls;
  for (const Json& item : parsed->as_array()) {
    if (!item.is_string()) return std::nullopt;
    auto url = parse_url(item.as_string());
    if (!url) return std::nullopt;
    urls.push_back(std::move(*url));
  }
  return urls;
}

void on_deep_link_urls(platform::App& app, const std::string& payload) {
  auto urls = read_deep_link_payload(payload);
  if (!urls) return;
  // Each URL is accepted on its own, so one refusal does not stop the rest.
  for (const Url& url : *urls) (void)accept_auth_callback(app, url, "deeplink");
}

}  // namespace tvk
