// Whole-file reads and the atomic replacement of data files.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace tvk {

// Creates `dir` and its missing ancestors with mode 0777 (before the umask);
// existing folders are fine.
Result<void> create_folders(const std::filesystem::path& dir);

// Writes all of `bytes` to `fd`, retrying interrupted writes; a write that
// accepts nothing is an error too.
Result<void> write_all(int fd, std::string_view bytes);

inline constexpr std::string_view FILE_TOO_LARGE = "the file is larger than allowed";

// The whole file; the error is the operating system's text, or
// FILE_TOO_LARGE when the file holds more than `max_bytes` (checked before
// reading and while reading, so a huge or growing file is never read whole).
Result<std::string> read_whole_file(const std::filesystem::path& path,
                                    std::size_t max_bytes = static_cast<std::size_t>(-1));

// The target's path with its extension replaced by "tmp" (settings.json ->
// settings.tmp; a name without an extension gets ".tmp" appended).
std::filesystem::path temporary_path_for(const std::filesystem::path& target);

struct AtomicWriteOptions {
  // Also set the open temporary file's mode to 0600, for a leftover
  // temporary file that was created with other bits.
  bool force_mode = false;
};

// Creates the parent folders (0777 before the umask), writes `bytes` to the
// temporary file (created or truncated, mode 0600), flushes it to disk,
// renames it over `target` and closes it. On any failure the temporary file
// is removed, `target` is left as it was, and the error is the operating
// system's text for the step that failed. Concurrent writers of one target
// must serialise themselves.
Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                               AtomicWriteOptions options = {});

}  // namespace tvk
