/*
 * File helpers on POSIX calls: folder creation, a full write, a size-limited whole-file read and
 * an atomic replace. write_file_atomic chains them: make the parent folders, write to a temporary
 * name beside the target, flush, then rename over the target, removing the temporary file on any
 * failure.
 */
#include "platform/data_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tvk {

namespace {

Error os_error(int err) { return make_error(std::strerror(err)); }

bool is_folder(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// Tries the deepest folder first, so the usual case (it exists) costs one
// call, and the error is the one of the folder that could not be made.
Result<void> create_folders(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  if (::mkdir(dir.c_str(), 0777) == 0) return {};
  int err = errno;
  // Any error but a missing parent, EEXIST included, counts as success only when a folder stands
  // there; a plain file of that name fails.
  if (err != ENOENT) {
    if (is_folder(dir)) return {};
    return os_error(err);
  }
  const std::filesystem::path parent = dir.parent_path();
  if (parent.empty() || parent == dir) return os_error(err);
  // For "/a/b/c" with only "/a" present: mkdir of c fails with ENOENT, the call for "/a/b" makes
  // b, then c is made below.
  if (auto made = create_folders(parent); !made) return made;
  if (::mkdir(dir.c_str(), 0777) == 0) return {};
  err = errno;
  // Another process may have made the folder in between, which counts as success.
  if (is_folder(dir)) return {};
  return os_error(err);
}

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    // A write that takes nothing is an error, so the loop cannot spin forever.
    if (n == 0) return make_error("the file accepted no more bytes");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::string> read_whole_file(const std::filesystem::path& path, std::size_t max_bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  std::string out;
  struct stat st {};
  // The stat size only reserves memory and rejects an oversized file early; the loop checks the
  // limit again as the file may grow or not be regular.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    if (static_cast<uint64_t>(st.st_size) > max_bytes) {
      ::close(fd);
      return make_error(std::string(FILE_TOO_LARGE));
    }
    out.reserve(static_cast<std::size_t>(st.st_size));
  }
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return os_error(err);
    }
    if (n == 0) break;
    // out.size() never exceeds max_bytes, so this subtraction cannot wrap.
    if (static_cast<std::size_t>(n) > max_bytes - out.size()) {
      ::close(fd);
      return make_error(std::string(FILE_TOO_LARGE));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::filesystem::path temporary_path_for(const std::filesystem::path& target) {
  std::filesystem::path tmp = target;
  // "state.json" becomes "state.tmp".
  tmp.replace_extension("tmp");
  // A target that already ends in ".tmp" must not be its own temporary file:
  // the clean-up after a failure would delete it.
  if (tmp == target) tmp += ".tmp";
  return tmp;
}

Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                               AtomicWriteOptions options) {
  const std::filesystem::path tmp = temporary_path_for(target);
  auto fail = [&](int fd, Error error) -> Result<void> {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return error;
  };

  const std::filesystem::path parent = target.parent_path();
  if (!parent.empty()) {
    if (auto made = create_folders(parent); !made) return fail(-1, made.error());
  }
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(-1, os_error(errno));
  if (options.force_mode) {
    // An existing temporary file keeps its old mode under O_CREAT, and umask may narrow a new one;
    // fchmod sets 0600 exactly.
    while (::fchmod(fd, 0600) != 0) {
      if (errno != EINTR) return fail(fd, os_error(errno));
    }
  }
  if (auto written = write_all(fd, bytes); !written) return fail(fd, written.error());
  // The data reaches the disk before the rename, so the target never names a file whose bytes are
  // missing.
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return fail(fd, os_error(errno));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(fd, os_error(errno));
  ::close(fd);
  return {};
}

}  // namespace tvk
