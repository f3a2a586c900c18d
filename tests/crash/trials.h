// Crash trials: a writer is killed with SIGKILL at random points while it
// replaces a data file through the project's own writer; afterwards the file
// must hold one whole version (never a torn one, never none), and the next
// write must leave nothing else behind in the folder.
//
// A file kind is one entry of file_kinds() (file_kinds.cpp). Most kinds are
// one file with a fixed name: build them with single_file().
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/data_files.h"
#include "platform/result.h"

namespace tvk::crash {

namespace fs = std::filesystem;

// Versions a trial writes: 0 before the kill, then 1, 2, ... cycling below this.
inline constexpr int kVersions = 8;

// What a kind's folder holds.
struct Observed {
  std::optional<int> version;         // the whole version found; nothing: missing
  bool torn = false;                  // present, but no version's bytes
  std::vector<std::string> strays;    // other files in the folder
};

struct FileKind {
  std::string name;
  // Writes version n into `folder` through the project's writer.
  std::function<Result<void>(const fs::path& folder, int n)> write;
  std::function<Observed(const fs::path& folder)> look;
  // Waits, after the kill, for what must pass before a restarted program's
  // next write (optional).
  std::function<void(const fs::path& folder)> restart_delay;
};

// Everything in `folder` but `keep`, by name.
std::vector<std::string> other_files(const fs::path& folder, const std::string& keep);

// One file `file` in the folder, written by `writer` from make(n); a version
// is recognised by its bytes, encode(make(n)).
template <class Content>
FileKind single_file(std::string name, std::string file,
                     std::function<Result<void>(const fs::path& target, const Content&)> writer,
                     std::function<Content(int n)> make, std::function<std::string(const Content&)> encode) {
  FileKind kind;
  kind.name = std::move(name);
  kind.write = [file, writer, make](const fs::path& folder, int n) { return writer(folder / file, make(n)); };
  kind.look = [file, make, encode](const fs::path& folder) {
    Observed o;
    o.strays = other_files(folder, file);
    auto bytes = read_whole_file(folder / file);
    if (!bytes) return o;
    for (int n = 0; n < kVersions && !o.version; ++n)
      if (*bytes == encode(make(n))) o.version = n;
    o.torn = !o.version;
    return o;
  };
  return kind;
}

std::vector<FileKind> file_kinds();

}  // namespace tvk::crash
