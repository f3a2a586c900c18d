// The URL parser behind the page guard and the navigation policy. Property:
// a parsed URL's href parses to itself, alone and against a base; the
// accessors and the origin never fail.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "lib/navigation.h"
#include "platform/url.h"

namespace {

void check_round_trip(const tvk::Url& url) {
  const std::string href = url.href();
  auto again = tvk::parse_url(href);
  TVK_FUZZ_CHECK(again.has_value(), href);
  TVK_FUZZ_CHECK(again->href() == href, href + "\n" + again->href());
  (void)url.origin();
  (void)url.host_port();
  (void)url.pathname();
  (void)url.search();
  (void)url.hash();
  (void)tvk::is_site_url(url, "https://localhost:8443");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto url = tvk::parse_url(input)) check_round_trip(*url);
  static const auto base = tvk::parse_url("https://localhost:8443/a/b?c=d#e");
  if (auto url = tvk::parse_url(input, &*base)) check_round_trip(*url);
  return 0;
}
