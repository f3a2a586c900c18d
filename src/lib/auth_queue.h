// The login-callback queue: accepted callbacks waiting for the page, and the
// ids the page has already confirmed.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tvk {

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

}  // namespace tvk
