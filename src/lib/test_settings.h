// Development and test builds only (TVK_TEST_BUILD): numbers the end-to-end
// runs set through the environment so they need not wait for real delays.
// Release builds never read them.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <optional>

namespace tvk {

#ifdef TVK_TEST_BUILD
// A whole decimal number in [min, max] named by `name`, else nothing.
inline std::optional<uint64_t> test_setting(const char* name, uint64_t min, uint64_t max) {
  const char* text = std::getenv(name);
  if (!text || *text < '0' || *text > '9') return std::nullopt;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (*end != '\0' || v < min || v > max) return std::nullopt;
  return v;
}
#endif

}  // namespace tvk
