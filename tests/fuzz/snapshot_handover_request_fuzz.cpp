// What the view reads from a web process's snapshot take or put: the nonce,
// the calling frame's URI and whether it is the main frame; for a put also
// the role, the announced size and what the memfd's seals and size are.
// Properties: a subframe or an oversized request never gets an origin; an
// origin given is "null" or one that serialises to itself; the arguments
// built from the nonce (and role) read back as those same texts; a put is
// let through only when its memory is sealed, of the announced size and
// within the channel's cap.
#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "platform/command_args.h"
#include "platform/snapshot_handover.h"
#include "platform/url.h"
#include "platform/utf8.h"

namespace {

// Input: flags byte, 8 bytes announced size, 4 bytes seals, 8 bytes file
// size, then nonce \n role \n frame URI.
struct Reader {
  std::string_view rest;
  template <class T>
  T take() {
    T v{};
    if (rest.size() >= sizeof(T)) {
      std::memcpy(&v, rest.data(), sizeof(T));
      rest.remove_prefix(sizeof(T));
    }
    return v;
  }
  std::string line() {
    const auto cut = rest.find('\n');
    std::string out(rest.substr(0, cut));
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    return out;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Reader in{std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1)};
  tvk::platform::SnapshotPutRequest put;
  put.caller.main_frame = (data[0] & 1) != 0;
  // Small sizes most of the time, so both sides of the size checks are met.
  put.size = in.take<uint64_t>();
  if (data[0] & 2) put.size &= 0xffff;
  const int seals = in.take<int32_t>();
  int64_t file_size = in.take<int64_t>();
  if (data[0] & 4) file_size = static_cast<int64_t>(put.size);
  put.caller.nonce = in.line();
  put.role = in.line();
  put.caller.frame_uri = std::string(in.rest);
  const auto& caller = put.caller;

  const auto origin = tvk::platform::snapshot_caller_origin(caller);
  if (!caller.main_frame) TVK_FUZZ_CHECK(!origin, caller.frame_uri);
  if (caller.nonce.size() > tvk::platform::kMaxSnapshotNonce ||
      caller.frame_uri.size() > tvk::platform::kMaxSnapshotFrameUri)
    TVK_FUZZ_CHECK(!origin, caller.frame_uri);
  if (origin && *origin != "null") {
    auto parsed = tvk::parse_url(*origin);
    TVK_FUZZ_CHECK(parsed.has_value(), *origin);
    TVK_FUZZ_CHECK(parsed->origin() == *origin, *origin + "\n" + parsed->origin());
  }

  const auto refusal = tvk::platform::snapshot_put_refusal(put, seals, file_size);
  const int needed = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;
  const bool sound = seals >= 0 && (seals & needed) == needed && file_size >= 0 &&
                     static_cast<uint64_t>(file_size) == put.size && put.size <= tvk::platform::kMaxCommandBodyHint &&
                     put.role.size() <= tvk::platform::kMaxSnapshotRole;
  TVK_FUZZ_CHECK(refusal.has_value() != sound, refusal.value_or("let through"));

  // GVariant strings are UTF-8; anything else never reaches the view.
  if (!tvk::is_valid_utf8(caller.nonce) || !tvk::is_valid_utf8(put.role)) return 0;
  tvk::platform::CommandArgs take(tvk::platform::kSnapshotTakeCommand,
                                  tvk::platform::snapshot_take_args(caller.nonce));
  auto nonce = take.required_string("nonce");
  TVK_FUZZ_CHECK(nonce && *nonce == caller.nonce, caller.nonce);
  tvk::platform::CommandArgs args(tvk::platform::kSnapshotPutCommand,
                                  tvk::platform::snapshot_put_args(caller.nonce, put.role));
  auto put_nonce = args.required_string("nonce");
  auto role = args.required_string("role");
  TVK_FUZZ_CHECK(put_nonce && *put_nonce == caller.nonce, caller.nonce);
  TVK_FUZZ_CHECK(role && *role == put.role, put.role);
  return 0;
}
