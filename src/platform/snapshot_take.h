// The snapshot take that the web process asks for on a page's behalf: the
// web process names the calling frame; the command channel's own check then
// decides it as it would a command from that document.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tvk::platform {

inline constexpr char kSnapshotTakeCommand[] = "snapshot_take";
// Web process -> view: (nonce, the calling frame's URI, whether it is the main frame).
inline constexpr char kSnapshotTakeMessage[] = "tvk-snapshot-take";
// View -> web process, one of: the text in a sealed memfd, size (t);
// a JSON answer (s); a refusal as JSON (s).
inline constexpr char kSnapshotTextReply[] = "tvk-snapshot-text";
inline constexpr char kSnapshotJsonReply[] = "tvk-snapshot-json";
inline constexpr char kSnapshotErrorReply[] = "tvk-snapshot-error";

// Longest nonce and frame URI the view reads; anything longer is refused
// unread (a job's nonce is 32 characters).
inline constexpr std::size_t kMaxTakeNonce = 256;
inline constexpr std::size_t kMaxTakeFrameUri = 8192;

struct SnapshotTakeRequest {
  std::string nonce;
  std::string frame_uri;
  bool main_frame = false;
};

// The Origin the command channel would have seen from that document, for
// its permission check; nothing when the caller cannot take a snapshot at
// all: a subframe (only the top document runs a storage job), or a request
// too long to be one.
std::optional<std::string> snapshot_take_caller_origin(const SnapshotTakeRequest& request);

// The command's arguments as the page would have sent them.
std::string snapshot_take_args(std::string_view nonce);

}  // namespace tvk::platform
