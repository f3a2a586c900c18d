#include "platform/snapshot_handover.h"

#include <fcntl.h>

#include <initializer_list>
#include <utility>

#include "platform/command_args.h"
#include "platform/url.h"

namespace tvk::platform {

std::optional<std::string> snapshot_caller_origin(const SnapshotCaller& caller) {
  if (!caller.main_frame) return std::nullopt;
  if (caller.nonce.size() > kMaxSnapshotNonce || caller.frame_uri.size() > kMaxSnapshotFrameUri) return std::nullopt;
  auto url = parse_url(caller.frame_uri);
  if (!url) return std::nullopt;
  // "null" for an opaque origin, which no permission matches.
  return url->origin();
}

namespace {

// {"key":"value",...} of string members, in order.
std::string string_members(std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
  std::string out = "{";
  for (const auto& [key, value] : members) {
    if (out.size() > 1) out += ',';
    append_json_string(out, key);
    out += ':';
    append_json_string(out, value);
  }
  out += '}';
  return out;
}

}  // namespace

std::string snapshot_take_args(std::string_view nonce) { return string_members({{"nonce", nonce}}); }

std::string snapshot_put_args(std::string_view nonce, std::string_view role) {
  return string_members({{"nonce", nonce}, {"role", role}});
}

std::optional<std::string> snapshot_put_refusal(const SnapshotPutRequest& request, int seals,
                                                       int64_t file_size) {
  if (request.role.size() > kMaxSnapshotRole) return "command snapshot_put: the role is too long";
  // Sealed, or the sender could change the text between the check and the write.
  constexpr int kNeeded = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;
  if (seals < 0 || (seals & kNeeded) != kNeeded) return "command snapshot_put: the text's memory is not sealed";
  if (file_size < 0 || static_cast<uint64_t>(file_size) != request.size)
    return "command snapshot_put: the text's memory is not what was announced";
  if (request.size > kMaxCommandBodyHint) return "command snapshot_put: the text is larger than the channel takes";
  return std::nullopt;
}

}  // namespace tvk::platform
