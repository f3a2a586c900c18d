/*
 * Decides the view's side of a snapshot hand-over before any text is read. snapshot_caller_origin
 * turns the web process's account of the calling frame into the Origin the command channel checks.
 * The two args builders rebuild the JSON arguments the page would have sent. snapshot_put_refusal
 * screens a put's memfd by its seals and size, and runs after the caller check.
 */
#include "platform/snapshot_handover.h"

#include <fcntl.h>

#include "platform/command_args.h"
#include "platform/url.h"

namespace tvk::platform {

std::optional<std::string> snapshot_caller_origin(const SnapshotCaller& caller) {
  if (!caller.main_frame) return std::nullopt;
  // The length limits are checked before parse_url, so an oversized URI is never parsed; a
  // 9000-character frame URI gives nothing even if it is well formed.
  if (caller.nonce.size() > kMaxSnapshotNonce || caller.frame_uri.size() > kMaxSnapshotFrameUri) return std::nullopt;
  auto url = parse_url(caller.frame_uri);
  if (!url) return std::nullopt;
  // "null" for an opaque origin, which no permission matches.
  return url->origin();
}

std::string snapshot_take_args(std::string_view nonce) { return "{\"nonce\":" + json_quote(nonce) + "}"; }

std::string snapshot_put_args(std::string_view nonce, std::string_view role) {
  return "{\"nonce\":" + json_quote(nonce) + ",\"role\":" + json_quote(role) + "}";
}

std::optional<std::string> snapshot_put_refusal(const SnapshotPutRequest& request, int seals, int64_t file_size) {
  if (request.role.size() > kMaxSnapshotRole) return "command snapshot_put: the role is too long";
  // Sealed, or the sender could change the text between the check and the write.
  constexpr int kNeeded = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;
  // A negative value (the seals could not be read) is refused, and all three seals must be
  // present: a memfd sealed against writing but not against shrinking still fails.
  if (seals < 0 || (seals & kNeeded) != kNeeded) return "command snapshot_put: the text's memory is not sealed";
  // The file's size must equal the announced size exactly; a negative size counts as unreadable.
  if (file_size < 0 || static_cast<uint64_t>(file_size) != request.size)
    return "command snapshot_put: the text's memory is not what was announced";
  if (request.size > kMaxCommandBodyHint) return "command snapshot_put: the text is larger than the channel takes";
  return std::nullopt;
}

}  // namespace tvk::platform
