/*
 * Keeps the login callback queue on disk and in memory: its JSON records, pruning by age, loading
 * with a consistency filter, writing, and the page's list and acknowledge handlers. The handlers
 * prune and write while holding the state's auth_queue lock, so the file and the in-memory queue
 * move together. Acknowledged ids stay for the age window so that intake can refuse a code already
 * used.
 */
#include "lib/auth_queue.h"

#include <algorithm>
#include <cstdio>

#include "auth_trace/auth_trace.h"
#include "lib/app_state_access.h"
#include "lib/auth_intake.h"
#include "lib/time_and_tokens.h"
#include "platform/data_files.h"

namespace tvk {

// Unknown keys are ignored; all three fields are required.
const JsonRecord<AuthCallback>& json_record_of(const AuthCallback*) {
  static const JsonRecord<AuthCallback> record{
      "struct AuthCallback",
      "struct AuthCallback with 3 elements",
      UnknownKeys::Ignore,
      {
          json_field<&AuthCallback::id>("id", FieldRule::Required),
          json_field<&AuthCallback::url>("url", FieldRule::Required),
          json_field<&AuthCallback::created_at>("created_at", FieldRule::Required),
      },
  };
  return record;
}

const JsonRecord<AuthQueue>& json_record_of(const AuthQueue*) {
  static const JsonRecord<AuthQueue> record{
      "struct AuthQueue",
      "struct AuthQueue with 2 elements",
      UnknownKeys::Ignore,
      {
          json_field<&AuthQueue::pending>("pending", FieldRule::Required),
          json_field<&AuthQueue::acknowledged>("acknowledged", FieldRule::Required),
      },
  };
  return record;
}

// The t <= now test comes first, so the unsigned subtraction cannot wrap; a time later than now
// counts as not current and is pruned.
bool is_current_at(uint64_t t, uint64_t now) { return t <= now && now - t <= CALLBACK_MAX_AGE_MS; }

void prune_pending_callbacks(std::vector<AuthCallback>& pending, uint64_t now) {
  std::erase_if(pending, [now](const AuthCallback& c) { return !is_current_at(c.created_at, now); });
}

void prune_acknowledged_ids(std::vector<AcknowledgedId>& acknowledged, uint64_t now) {
  std::erase_if(acknowledged, [now](const AcknowledgedId& a) { return !is_current_at(a.second, now); });
}

void prune_auth_queue(AuthQueue& queue, uint64_t now) {
  prune_pending_callbacks(queue.pending, now);
  prune_acknowledged_ids(queue.acknowledged, now);
}

std::string auth_queue_json_text(const AuthQueue& queue) { return to_json_text_of(queue); }

std::optional<AuthQueue> parse_auth_queue(std::string_view bytes) {
  auto queue = parse_json_as<AuthQueue>(bytes);
  if (!queue) return std::nullopt;
  return std::move(queue).value();
}

// Re-derives the shape from the stored URL: a code entry's id must be its code's SHA-256; an error
// entry needs the normalized error URL and a 64-character hex id, either case; an invalid shape
// fails.
bool is_consistent_stored_callback(const AuthCallback& entry) {
  auto url = parse_url(entry.url);
  if (!url) return false;
  const CallbackShape shape = classify_auth_callback(*url);
  if (shape.kind == CallbackShape::Kind::Code) return entry.id == sha256_lower_hex(shape.value);
  if (shape.kind == CallbackShape::Kind::Error) {
    if (entry.url != error_callback_url(shape.value) || entry.id.size() != 64) return false;
    return std::all_of(entry.id.begin(), entry.id.end(), [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
  }
  return false;
}

// A missing path, unreadable file or unparsable text gives an empty queue; only pending entries
// are filtered, and nothing is pruned here.
AuthQueue load_auth_queue(const std::optional<std::filesystem::path>& path) {
  if (!path) return {};
  auto bytes = read_whole_file(*path);
  if (!bytes) return {};
  auto queue = parse_auth_queue(*bytes);
  if (!queue) return {};
  std::erase_if(queue->pending, [](const AuthCallback& c) { return !is_consistent_stored_callback(c); });
  return std::move(*queue);
}

// A missing path and a failed write give the same error text.
Result<void> write_auth_queue(const std::optional<std::filesystem::path>& path, const AuthQueue& queue) {
  const Error failed{std::string(AUTH_QUEUE_WRITE_FAILED)};
  if (!path) return failed;
  if (!write_file_atomic(*path, auth_queue_json_text(queue), AtomicWriteOptions{.force_mode = true})) return failed;
  return {};
}

void print_auth_queue_write_failed() {
  const std::string line = "[tvk] " + std::string(AUTH_QUEUE_WRITE_FAILED) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// Writes even when pruning changed nothing, so the file always holds the current queue after
// start-up.
void startup_auth_queue_upkeep(const std::optional<std::filesystem::path>& path, AuthQueue& queue, uint64_t now) {
  prune_auth_queue(queue, now);
  if (!write_auth_queue(path, queue)) print_auth_queue_write_failed();
}

void auth_queue_upkeep(platform::App& app) {
  AppState& state = app_state(app);
  auto queue = state.auth_queue.lock();
  prune_auth_queue(*queue, now_ms());
  // Most minutes nothing has changed: a file that already holds the pruned
  // queue is left alone (no rewrite and flush every minute). A failed write
  // leaves the old text, so the next pass tries again.
  if (state.auth_callbacks_path) {
    auto held = read_whole_file(*state.auth_callbacks_path);
    // An unreadable file or a differing text leads to a write; with no path the write fails and
    // prints.
    if (held && *held == auth_queue_json_text(*queue)) return;
  }
  if (!write_auth_queue(state.auth_callbacks_path, *queue)) print_auth_queue_write_failed();
}

Result<std::string> get_auth_callbacks(platform::App&, AppState& state) {
  std::vector<AuthCallback> pending;
  {
    auto queue = state.auth_queue.lock();
    prune_auth_queue(*queue, now_ms());
    // On a failed write the page gets the error and no list, though the pruned queue stays in
    // memory.
    if (auto written = write_auth_queue(state.auth_callbacks_path, *queue); !written) return written.error();
    pending = queue->pending;
  }
  return to_json_text_of(pending);
}

// Changes a copy and commits it only after the write succeeds, so a failed write leaves the queue
// as it was; an unknown id changes nothing but is still written and traced.
Result<std::string> ack_auth_callback(platform::App& app, AppState& state, const std::string& id,
                                      const std::optional<std::string>& outcome) {
  {
    auto queue = state.auth_queue.lock();
    AuthQueue next = *queue;
    const uint64_t now = now_ms();
    prune_auth_queue(next, now);
    auto it = std::find_if(next.pending.begin(), next.pending.end(), [&](const AuthCallback& c) { return c.id == id; });
    if (it != next.pending.end()) {
      next.pending.erase(it);
      next.acknowledged.emplace_back(id, now);
    }
    if (auto written = write_auth_queue(state.auth_callbacks_path, next); !written) return written.error();
    *queue = std::move(next);
  }
  // An absent outcome or any word but "ok" and "failed" is traced as "unknown".
  const std::string detail = outcome == "ok" ? "ok" : outcome == "failed" ? "failed" : "unknown";
  record_auth_trace(app, "page_exchange", "page", detail);
  // The page receives the JSON text null.
  return std::string("null");
}

}  // namespace tvk
