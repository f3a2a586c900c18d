// The command channel's argument reader, fed the request body a page sends.
// Every read answers a value or an error text that a JSON string can carry.
// The same bytes as a request address: a body size read from its query is
// never more than the cap.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "lib/settings.h"
#include "platform/command_args.h"
#include "platform/json.h"

namespace {

template <class R>
void check(const R& r) {
  if (r) return;
  auto quoted = tvk::parse_json(tvk::platform::json_quote(r.message()));
  TVK_FUZZ_CHECK(quoted && quoted->is_string(), r.message());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tvk::platform;
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (auto hint = command_body_size_hint(text)) TVK_FUZZ_CHECK(*hint <= kMaxCommandBodyHint, text);
  CommandArgs args("open_external", std::string(reinterpret_cast<const char*>(data), size));
  check(args.required_string("url"));
  check(args.optional_string("outcome"));
  check(args.optional_record<tvk::Settings>("status"));
  check(args.required_record<tvk::Settings>("result"));
  check(args.required_string("url"));  // read twice: the value has moved out
  return 0;
}
