// What the fuzz targets share: a property failure stops the run with the
// input saved, as a crash does.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/data_files.h"

namespace tvk::fuzz {

[[noreturn]] inline void property_failed(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "property failed: %s\n%.*s\n", what, int(detail.size()), detail.data());
  std::abort();
}

#define TVK_FUZZ_CHECK(cond, detail) \
  do {                               \
    if (!(cond)) ::tvk::fuzz::property_failed(#cond, (detail)); \
  } while (0)

// A file of this process for readers that take a path (in memory when /dev/shm
// is there).
inline const std::filesystem::path& scratch_file(const char* name) {
  static const std::filesystem::path path = [&] {
    std::filesystem::path dir = std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
    return dir / ("tvk-fuzz-" + std::to_string(::getpid()) + "-" + name);
  }();
  static const bool removed_at_exit = [] {
    return std::atexit([] { ::unlink(path.c_str()); }) == 0;
  }();
  (void)removed_at_exit;
  return path;
}

inline void put_file(const std::filesystem::path& path, std::string_view bytes) {
  if (!write_file_atomic(path, bytes)) property_failed("the scratch file could not be written", path.string());
}

}  // namespace tvk::fuzz
