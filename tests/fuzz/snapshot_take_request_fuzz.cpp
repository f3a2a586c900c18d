// What the view reads from a web process's snapshot take: the nonce, the
// calling frame's URI and whether it is the main frame. Properties: a
// subframe or an oversized request never gets an origin; an origin given
// is "null" or one that serialises to itself; the arguments built from the
// nonce read back as that same nonce.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "platform/command_args.h"
#include "platform/snapshot_take.h"
#include "platform/url.h"
#include "platform/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto cut = rest.find('\n');
  tvk::platform::SnapshotTakeRequest request;
  request.main_frame = (data[0] & 1) != 0;
  request.nonce = std::string(rest.substr(0, cut));
  request.frame_uri = cut == std::string_view::npos ? std::string() : std::string(rest.substr(cut + 1));

  const auto origin = tvk::platform::snapshot_take_caller_origin(request);
  if (!request.main_frame) TVK_FUZZ_CHECK(!origin, request.frame_uri);
  if (request.nonce.size() > tvk::platform::kMaxTakeNonce || request.frame_uri.size() > tvk::platform::kMaxTakeFrameUri)
    TVK_FUZZ_CHECK(!origin, request.frame_uri);
  if (origin && *origin != "null") {
    auto parsed = tvk::parse_url(*origin);
    TVK_FUZZ_CHECK(parsed.has_value(), *origin);
    TVK_FUZZ_CHECK(parsed->origin() == *origin, *origin + "\n" + parsed->origin());
  }

  // GVariant strings are UTF-8; anything else never reaches the view.
  if (!tvk::is_valid_utf8(request.nonce)) return 0;
  tvk::platform::CommandArgs args(tvk::platform::kSnapshotTakeCommand,
                                  tvk::platform::snapshot_take_args(request.nonce));
  auto nonce = args.required_string("nonce");
  TVK_FUZZ_CHECK(static_cast<bool>(nonce), request.nonce);
  TVK_FUZZ_CHECK(*nonce == request.nonce, request.nonce);
  return 0;
}
