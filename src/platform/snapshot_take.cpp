/*
 * Maps a take request from the web process to the Origin the command channel checks, and rebuilds
 * the take's JSON arguments from the nonce; a subframe, an oversized nonce or URI, or an
 * unparsable URI gives no origin.
 */
#include "platform/snapshot_take.h"

#include "platform/command_args.h"
#include "platform/url.h"

namespace tvk::platform {

std::optional<std::string> snapshot_take_caller_origin(const SnapshotTakeRequest& request) {
  if (!request.main_frame) return std::nullopt;
  if (request.nonce.size() > kMaxTakeNonce || request.frame_uri.size() > kMaxTakeFrameUri) return std::nullopt;
  auto url = parse_url(request.frame_uri);
  if (!url) return std::nullopt;
  // "null" for an opaque origin, which no permission matches.
  return url->origin();
}

std::string snapshot_take_args(std::string_view nonce) {
  std::string args = "{\"nonce\":";
  append_json_string(args, nonce);
  args += '}';
  return args;
}

}  // namespace tvk::platform
