// The single-instance socket's hand-over (any process of the user may send
// one) and the deep-link URLs taken from it. Properties: a decoded launch
// encodes and decodes to itself; the deep links are arguments of the launch
// with the scheme, and their payload is a JSON array of exactly them.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "platform/deep_links.h"
#include "platform/json.h"
#include "platform/single_instance.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tvk;
  using namespace tvk::platform;
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto launch = decode_second_launch(text);
  if (!launch) return 0;
  const std::string encoded = encode_second_launch(*launch);
  auto again = decode_second_launch(encoded);
  TVK_FUZZ_CHECK(again && again->args == launch->args && again->cwd == launch->cwd &&
                     again->activation_token == launch->activation_token, encoded);

  const auto urls = deep_link_urls(launch->args, "com.talvenkoquiz.desktop");
  auto payload = parse_json(deep_link_payload(urls));
  TVK_FUZZ_CHECK(payload && payload->is_array() && payload->as_array().size() == urls.size(), encoded);
  for (std::size_t i = 0; i < urls.size(); ++i) {
    const Json& item = payload->as_array()[i];
    TVK_FUZZ_CHECK(item.is_string() && item.as_string() == urls[i], urls[i]);
    TVK_FUZZ_CHECK(urls[i].size() > 24 && urls[i][24] == ':', urls[i]);
  }
  return 0;
}
