// The login-callback queue: accepted callbacks waiting for the page, and the
// ids the page has already confirmed; auth-callbacks.json and the two page
// commands that read and confirm it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json.h"
#include "platform/result.h"

namespace tvk {

namespace platform {
class App;
}
struct AppState;

struct AuthCallback {
  std::string id;       // 64 lower-case hex digits
  std::string url;      // the callback URL as intake stored it
  uint64_t created_at = 0;  // arrival, ms since the Unix epoch

  bool operator==(const AuthCallback&) const = default;
};

// (id, acknowledged at in ms since the Unix epoch)
using AcknowledgedId = std::pair<std::string, uint64_t>;

struct AuthQueue {
  std::vector<AuthCallback> pending;          // oldest first
  std::vector<AcknowledgedId> acknowledged;   // in the order of acknowledgement

  bool operator==(const AuthQueue&) const = default;
};

const JsonRecord<AuthCallback>& json_record_of(const AuthCallback*);
const JsonRecord<AuthQueue>& json_record_of(const AuthQueue*);

// Entries (pending and acknowledged) live this long.
inline constexpr uint64_t CALLBACK_MAX_AGE_MS = 600000;
inline constexpr std::string_view AUTH_QUEUE_WRITE_FAILED = "ログインの戻りを保存できませんでした";

// Current at `now`: not later than now, and at most CALLBACK_MAX_AGE_MS old.
bool is_current_at(uint64_t t, uint64_t now);
void prune_pending_callbacks(std::vector<AuthCallback>& pending, uint64_t now);
void prune_acknowledged_ids(std::vector<AcknowledgedId>& acknowledged, uint64_t now);
// Both, in that order.
void prune_auth_queue(AuthQueue& queue, uint64_t now);

// The file's compact JSON text.
std::string auth_queue_json_text(const AuthQueue& queue);
// The file's bytes as a queue (object or two-element array form), before the
// start-up filter; nothing when any part of it deviates.
std::optional<AuthQueue> parse_auth_queue(std::string_view bytes);
// A stored pending entry whose id and url agree with what intake makes.
bool is_consistent_stored_callback(const AuthCallback& entry);

// The start-up reader: read, parse, filter. Any fault gives an empty queue.
AuthQueue load_auth_queue(const std::optional<std::filesystem::path>& path);
// Replaces auth-callbacks.json atomically. The only error text is
// AUTH_QUEUE_WRITE_FAILED; an absent path always fails.
Result<void> write_auth_queue(const std::optional<std::filesystem::path>& path, const AuthQueue& queue);

// Prints "[tvk] ログインの戻りを保存できませんでした" on standard error.
void print_auth_queue_write_failed();

// Start-up upkeep: prune at now and write, always; a failed write is printed.
void startup_auth_queue_upkeep(const std::optional<std::filesystem::path>& path, AuthQueue& queue, uint64_t now);

// The background loop's minute: lock, prune, write when the file does not
// already hold that text (a failure printed), unlock.
void auth_queue_upkeep(platform::App& app);

// The page commands (after the guard): the pending list as a JSON array, or
// the error text; null, or the error text.
Result<std::string> get_auth_callbacks(platform::App& app, AppState& state);
Result<std::string> ack_auth_callback(platform::App& app, AppState& state, const std::string& id,
                                      const std::optional<std::string>& outcome);

}  // namespace tvk
