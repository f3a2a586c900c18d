// Authorize URLs the page may hand to open_auth: an accepted one always
// points at the provider's authorize path over https.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lib/open_auth.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto url = tvk::parse_url(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!url) return 0;
  constexpr std::string_view kOrigin = "https://localhost:8444";
  if (!tvk::is_allowed_authorize_url(*url, kOrigin)) return 0;
  if (url->scheme != "https" || url->origin() != kOrigin || url->pathname() != tvk::AUTHORIZE_PATH || url->fragment ||
      !url->username.empty() || !url->password.empty())
    std::abort();
  return 0;
}
