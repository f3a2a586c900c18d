// auth-callbacks.json as start-up reads it: whatever it accepts writes back
// to the same queue.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lib/auth_queue.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto queue = tvk::parse_auth_queue(bytes);
  if (!queue) return 0;
  for (const auto& entry : queue->pending) (void)tvk::is_consistent_stored_callback(entry);
  if (tvk::parse_auth_queue(tvk::auth_queue_json_text(*queue)) != queue) std::abort();
  return 0;
}
