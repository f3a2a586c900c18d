// A storage job's snapshot text between the page and the view, through the
// web process instead of the command channel's custom scheme: a take hands
// the text to the page, a put brings the page's text in. Each goes as one
// sealed memfd. The web process names the calling frame; the command
// channel's own check then decides the call as it would a command from that
// document.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tvk::platform {

inline constexpr char kSnapshotTakeCommand[] = "snapshot_take";
inline constexpr char kSnapshotPutCommand[] = "snapshot_put";
// Web process -> view: (nonce, the calling frame's URI, whether it is the main frame).
inline constexpr char kSnapshotTakeMessage[] = "tvk-snapshot-take";
// Web process -> view: (nonce, role, the calling frame's URI, whether it is
// the main frame, the text's size in bytes), with the text in one sealed memfd.
inline constexpr char kSnapshotPutMessage[] = "tvk-snapshot-put";
// View -> web process, one of: the text in a sealed memfd, size (t) (a
// take's answer only); a JSON answer (s); a refusal as JSON (s).
inline constexpr char kSnapshotTextReply[] = "tvk-snapshot-text";
inline constexpr char kSnapshotJsonReply[] = "tvk-snapshot-json";
inline constexpr char kSnapshotErrorReply[] = "tvk-snapshot-error";

// Longest nonce, role and frame URI the view reads; anything longer is
// refused unread (a job's nonce is 32 characters, a role a word).
inline constexpr std::size_t kMaxSnapshotNonce = 256;
inline constexpr std::size_t kMaxSnapshotRole = 64;
inline constexpr std::size_t kMaxSnapshotFrameUri = 8192;

struct SnapshotCaller {
  std::string nonce;
  std::string frame_uri;
  bool main_frame = false;
};

// The Origin the command channel would have seen from that document, for
// its permission check; nothing when the caller cannot hand a snapshot
// either way: a subframe (only the top document runs a storage job), or a
// request too long to be one.
std::optional<std::string> snapshot_caller_origin(const SnapshotCaller& caller);

// The commands' arguments as the page would have sent them; a put's text
// goes beside them (CommandCall::body).
std::string snapshot_take_args(std::string_view nonce);
std::string snapshot_put_args(std::string_view nonce, std::string_view role);

struct SnapshotPutRequest {
  SnapshotCaller caller;
  std::string role;
  uint64_t size = 0;  // the text's size as announced
};

// What the view decides of a put before it reads the text (after the
// caller's check): a refusal for a role too long to be one, or a memfd not
// sealed against change (`seals`, as F_GET_SEALS gives them; negative when
// they cannot be read), not of the announced size, or larger than the
// channel takes.
std::optional<std::string> snapshot_put_refusal(const SnapshotPutRequest& request, int seals, int64_t file_size);

}  // namespace tvk::platform
