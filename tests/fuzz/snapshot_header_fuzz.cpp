// The snapshot header check on any bytes: it must never crash, and where
// the strict JSON parser reads the text, both must agree on the header.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lib/snapshot_header.h"
#include "platform/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto header = tvk::read_snapshot_header(text);
  (void)tvk::check_snapshot_header(text, "https://localhost:8443");

  auto parsed = tvk::parse_json(text);
  if (!parsed) return 0;
  // What the header is by the DOM: an object with string format and origin
  // once each, or a two-string array.
  std::optional<std::pair<std::string, std::string>> expected;
  if (parsed->is_array() && parsed->as_array().size() == 2 && parsed->as_array()[0].is_string() &&
      parsed->as_array()[1].is_string()) {
    expected.emplace(parsed->as_array()[0].as_string(), parsed->as_array()[1].as_string());
  } else if (parsed->is_object()) {
    int formats = 0, origins = 0;
    bool typed = true;
    std::string format, origin;
    for (const auto& m : parsed->as_object()) {
      if (m.key != "format" && m.key != "origin") continue;
      (m.key == "format" ? formats : origins)++;
      if (!m.value.is_string()) typed = false;
      else (m.key == "format" ? format : origin) = m.value.as_string();
    }
    if (formats == 1 && origins == 1 && typed) expected.emplace(format, origin);
  }
  if (expected.has_value() != header.has_value()) std::abort();
  // Values past the kept length are marked, so compare only short ones.
  if (header && expected->first.size() < 1024 && expected->second.size() < 1024 &&
      (header->format != expected->first || header->origin != expected->second))
    std::abort();
  return 0;
}
