// The shell's one look into a snapshot text: its size, that it is one
// well-formed JSON value, and its `format` and `origin` members.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tvk {

// The largest snapshot text accepted, in bytes of UTF-8.
inline constexpr std::size_t MAX_SNAPSHOT_BYTES = 157286400;
inline constexpr std::string_view SNAPSHOT_FORMAT = "talvenko-storage-snapshot/1";

struct SnapshotHeader {
  std::string format;
  std::string origin;
};

// One pass over `text`, keeping a bit per level of nesting: an object whose `format`
// and `origin` are strings present once each (everything else skipped), or
// the array [format, origin]; JSON white space around it and nothing else.
// Nothing when the text is not of that shape; any depth of nesting is fine.
std::optional<SnapshotHeader> read_snapshot_header(std::string_view text);

// Nothing when the text may be handed on; else "TOO_LARGE", "FORMAT" or
// "ORIGIN".
std::optional<std::string_view> check_snapshot_header(std::string_view text, std::string_view expected_origin);

}  // namespace tvk
