// The deep-link service's payload: a JSON array of URL texts, taken whole
// or not at all.
#include <cstdint>
#include <string_view>

#include "lib/auth_intake.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto urls = tvk::read_deep_link_payload(std::string_view(reinterpret_cast<const char*>(data), size));
  if (urls)
    for (const auto& url : *urls) (void)tvk::classify_auth_callback(url);
  return 0;
}
