/*
 * Writes, lists, names and prunes JSON backup files in one folder. Each file is named tvk-<kind
 * word>-<stamp>.json, where the stamp is the UTC time to the millisecond in fixed-width digits, so
 * comparing stamps as text orders them by time. write_backup creates the folder and picks a free
 * name. It writes through a temporary file that is flushed and renamed into place, deletes
 * same-kind files beyond that kind's retention, and clears leftover temporaries. list_backups and
 * parse_backup_name read the names back, and backup_menu_label shows a stamp in local time with
 * the kind's label and the size.
 */
#include "backup/backup_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>

#include "platform/data_files.h"
#include "platform/utf8.h"

namespace tvk {

namespace {

struct KindInfo {
  BackupKind kind;
  std::string_view word;
  std::size_t retention;
  std::string_view label;
};

// Retention is how many files of each kind rotation keeps: 7 automatic, 3 pre-update, 5
// pre-restore, 5 pre-import and 10 manual.
constexpr std::array<KindInfo, 5> kKinds = {{
    {BackupKind::Auto, "auto", 7, "自動"},
    {BackupKind::PreUpdate, "pre-update", 3, "更新後の初回"},
    {BackupKind::PreRestore, "pre-restore", 5, "戻す前の控え"},
    {BackupKind::PreImport, "pre-import", 5, "移行前の控え"},
    {BackupKind::Manual, "manual", 10, "手動"},
}};

// The enum's numeric value is the index, so the table must list the kinds in the enum's order; a
// value of 5 or more wraps round.
const KindInfo& info(BackupKind kind) { return kKinds[static_cast<std::size_t>(kind) % kKinds.size()]; }

Error os_error(int err) { return make_error(std::strerror(err)); }

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

bool is_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Removes ".tvk-*.tmp" leftovers of interrupted writes; everything else stays.
void remove_leftover_temporaries(const std::filesystem::path& folder) {
  DirHandle dir(::opendir(folder.c_str()));
  if (!dir) return;
  const int fd = ::dirfd(dir.get());
  while (dirent* e = ::readdir(dir.get())) {
    const std::string_view name = e->d_name;
    // Matches write_backup's temporaries ("." followed by a tvk- name and ".tmp") and the export's
    // .tvk-export-XXXXXX.tmp.
    if (name.starts_with(".tvk-") && name.ends_with(".tmp")) ::unlinkat(fd, e->d_name, 0);
  }
}

// Full flush of an open file; interrupted calls are retried.
Result<void> flush(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return os_error(errno);
  }
  return {};
}

// Newest first, except that a stamp after `now_stamp` sorts below every
// other: files written while the clock was ahead are stale, and counting
// them as the newest would delete the real history after the clock was set
// back. Among themselves they keep their order.
void rotation_order(std::vector<BackupEntry>& entries, const std::string& now_stamp) {
  // stable_partition keeps the newest-first order that list_backups provides on each side. Stamps
  // compare as text, which follows time because they have a fixed width.
  std::stable_partition(entries.begin(), entries.end(),
                        [&](const BackupEntry& e) { return e.stamp <= now_stamp; });
}

struct FileId {
  dev_t dev;
  ino_t ino;
};

// Deletes the kind's files beyond its retention. The file just written
// (stamped `now_stamp`) sorts first, so it stays; so does the one a running
// restore or import reads from, which may well be the oldest of its kind.
void rotate(const std::filesystem::path& folder, BackupKind kind, const std::string& now_stamp,
            const std::optional<std::filesystem::path>& source) {
  std::optional<FileId> spared;
  struct stat st {};
  // The source is identified by device and inode, so it is spared however its path is spelled;
  // lstat compares each candidate itself, not a symlink's target.
  if (source && ::stat(source->c_str(), &st) == 0) spared = FileId{st.st_dev, st.st_ino};
  auto same_kind = backups_of_kind(list_backups(folder), kind);
  rotation_order(same_kind, now_stamp);
  // With a retention of 7, entries 0 to 6 stay and every later one is unlinked; unlink failures
  // are not reported.
  for (std::size_t i = backup_retention(kind); i < same_kind.size(); ++i) {
    const std::filesystem::path path = folder / same_kind[i].name;
    if (spared && ::lstat(path.c_str(), &st) == 0 && st.st_dev == spared->dev && st.st_ino == spared->ino) continue;
    ::unlink(path.c_str());
  }
}

}  // namespace

std::string_view backup_kind_word(BackupKind kind) { return info(kind).word; }
std::size_t backup_retention(BackupKind kind) { return info(kind).retention; }
std::string_view backup_kind_label(BackupKind kind) { return info(kind).label; }

std::string backup_stamp(UtcTime now) {
  // Flooring to milliseconds and then to seconds keeps the millisecond part non-negative, even
  // before the epoch. The result is 8 date digits, T, 6 time digits, 3 millisecond digits and Z:
  // 19 characters, the width parse_backup_name checks.
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(now);
  const auto secs = std::chrono::floor<std::chrono::seconds>(ms);
  const std::time_t t = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%S", &tm);
  const auto millis = static_cast<int>((ms - secs).count());
  char tail[8];
  std::snprintf(tail, sizeof tail, "%03dZ", millis);
  return std::string(buf, n) + tail;
}

std::string backup_file_name(BackupKind kind, std::string_view stamp) {
  // For the pre-update kind and stamp S this gives tvk-pre-update-S.json; the hyphen inside that
  // word is why parsing splits at the last hyphen.
  std::string name = "tvk-";
  name += backup_kind_word(kind);
  name += '-';
  name += stamp;
  name += ".json";
  return name;
}

Result<BackupEntry> write_backup(const std::filesystem::path& folder, BackupKind kind, std::string_view body,
                                 UtcTime now, const std::optional<std::filesystem::path>& source) {
  // 1
  if (auto made = create_folders(folder); !made) return made.error();
  // The folder is restricted to its owner even when it already existed; EINTR is retried.
  while (::chmod(folder.c_str(), 0700) != 0) {
    if (errno != EINTR) return os_error(errno);
  }

  // 2: a name nobody has taken, 1 ms later per taken one.
  std::string stamp = backup_stamp(now);
  std::string name = backup_file_name(kind, stamp);
  struct stat st {};
  // Each taken name moves the time on by 1 ms and rebuilds the stamp. Two backups in the same
  // millisecond therefore get distinct names, and the entry keeps the stamp actually used.
  while (::stat((folder / name).c_str(), &st) == 0) {
    now += std::chrono::milliseconds(1);
    stamp = backup_stamp(now);
    name = backup_file_name(kind, stamp);
  }

  // 3-8
  const std::filesystem::path final_path = folder / name;
  const std::filesystem::path tmp = folder / ("." + name + ".tmp");
  int fd = -1;
  auto fail = [&](Error error) -> Result<BackupEntry> {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return error;
  };
  // O_EXCL refuses an existing temporary, and mode 0600 makes the file accessible to its owner
  // only.
  fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(os_error(errno));
  if (auto written = write_all(fd, body); !written) return fail(written.error());
  if (auto flushed = flush(fd); !flushed) return fail(flushed.error());
  // The data is flushed before the rename, so the final name never refers to a partly written
  // file. Flushing the folder afterwards makes the rename itself durable.
  if (::rename(tmp.c_str(), final_path.c_str()) != 0) return fail(os_error(errno));
  {
    const int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return fail(os_error(errno));
    auto flushed = flush(dir_fd);
    ::close(dir_fd);
    if (!flushed) return fail(flushed.error());
  }
  ::close(fd);
  fd = -1;
  // Rotation runs only after the new file is durable and uses its stamp as the reference, so the
  // file just written sorts first and is kept.
  BackupEntry entry{name, stamp, body.size(), kind};

  // 9
  rotate(folder, kind, stamp, source);

  // 10
  remove_leftover_temporaries(folder);
  return entry;
}

Result<void> write_export_copy(const std::filesystem::path& target, std::string_view body) {
  const std::filesystem::path parent = target.parent_path();
  if (!parent.empty()) {
    if (auto made = create_folders(parent); !made) return made.error();
  }
  // mkostemps fills the X's with a fresh name and creates it with O_EXCL and
  // mode 0600, retrying names that are taken. The name does not grow with
  // the target's: a target name near the file system's limit must work.
  std::string tmp = (parent / ".tvk-export-XXXXXX.tmp").string();
  // The suffix length 4 covers ".tmp", which stays after the six replaced characters.
  const int fd = ::mkostemps(tmp.data(), 4, O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  auto fail = [&](Error error) -> Result<void> {
    ::close(fd);
    ::unlink(tmp.c_str());
    return error;
  };
  if (auto written = write_all(fd, body); !written) return fail(written.error());
  if (auto flushed = flush(fd); !flushed) return fail(flushed.error());
  // rename replaces an existing target in one step, so readers see either the old file or the
  // complete new one.
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(os_error(errno));
  ::close(fd);
  return {};
}

std::vector<BackupEntry> list_backups(const std::filesystem::path& folder) {
  std::vector<BackupEntry> out;
  DirHandle dir(::opendir(folder.c_str()));
  if (!dir) return out;
  const int fd = ::dirfd(dir.get());
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(dir.get());
    if (e == nullptr) break;
    const std::string_view name = e->d_name;
    // Names that are not valid UTF-8, do not parse as backup names, or are not regular files
    // (symlinks are not followed) are left out.
    if (!is_valid_utf8(name)) continue;
    auto parsed = parse_backup_name(name);
    if (!parsed) continue;
    struct stat st {};
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    out.push_back(BackupEntry{std::string(name), std::move(parsed->second), static_cast<uint64_t>(st.st_size),
                              parsed->first});
  }
  // Newest stamp first. Equal stamps differ only by kind and are ordered by name, descending, so
  // every listing gives the same order.
  std::stable_sort(out.begin(), out.end(), [](const BackupEntry& a, const BackupEntry& b) {
    if (a.stamp != b.stamp) return a.stamp > b.stamp;
    return a.name > b.name;
  });
  return out;
}

std::vector<BackupEntry> backups_of_kind(const std::vector<BackupEntry>& entries, BackupKind kind) {
  std::vector<BackupEntry> out;
  for (const auto& e : entries)
    if (e.kind == kind) out.push_back(e);
  return out;
}

std::optional<std::pair<BackupKind, std::string>> parse_backup_name(std::string_view name) {
  constexpr std::string_view kPrefix = "tvk-", kSuffix = ".json";
  // Nine is the combined length of tvk- and .json, so the middle taken below never has a negative
  // size.
  if (name.size() < 9 || !name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return std::nullopt;
  const std::string_view middle = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  // The last hyphen separates word from stamp, because the stamp holds none and kind words such as
  // pre-update do.
  const std::size_t dash = middle.rfind('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view word = middle.substr(0, dash), stamp = middle.substr(dash + 1);
  const KindInfo* found = nullptr;
  for (const auto& k : kKinds)
    if (k.word == word) found = &k;
  if (found == nullptr) return std::nullopt;
  // The stamp must have exactly the 19-character form backup_stamp writes: 8 digits, T, 9 digits
  // of time and milliseconds, then Z.
  if (stamp.size() != 19 || !is_digits(stamp.substr(0, 8)) || stamp[8] != 'T' || !is_digits(stamp.substr(9, 9)) ||
      stamp[18] != 'Z')
    return std::nullopt;
  return std::make_pair(found->kind, std::string(stamp));
}

std::optional<UtcSeconds> parse_backup_stamp(std::string_view stamp) {
  // Only the date and the time to the second are read; the milliseconds and the Z are ignored.
  if (stamp.size() < 15 || stamp[8] != 'T' || !is_digits(stamp.substr(0, 8)) || !is_digits(stamp.substr(9, 6)))
    return std::nullopt;
  auto num = [&](std::size_t at, std::size_t len) {
    int v = 0;
    for (std::size_t i = at; i < at + len; ++i) v = v * 10 + (stamp[i] - '0');
    return v;
  };
  using namespace std::chrono;
  const year_month_day date{year(num(0, 4)), month(static_cast<unsigned>(num(4, 2))),
                            day(static_cast<unsigned>(num(6, 2)))};
  const int h = num(9, 2), m = num(11, 2), s = num(13, 2);
  // year_month_day::ok rejects impossible dates such as the 31st of a 30-day month, and second 60
  // is refused.
  if (!date.ok() || h > 23 || m > 59 || s > 59) return std::nullopt;
  return sys_days(date) + hours(h) + minutes(m) + seconds(s);
}

// Rounds up: 0 bytes gives 0, 1 to 1024 bytes give 1, and 1025 gives 2.
uint64_t backup_kilobytes(uint64_t size) { return size / 1024 + (size % 1024 != 0 ? 1 : 0); }

std::string backup_menu_label(const BackupEntry& entry, bool seconds) {
  // An unparsable stamp or a failed local conversion leaves this fixed unknown-time text; seconds
  // are shown only when the caller asks for them.
  std::string when = "日時不明";
  if (auto t = parse_backup_stamp(entry.stamp)) {
    const std::time_t tt = std::chrono::system_clock::to_time_t(*t);
    std::tm tm{};
    char buf[32];
    if (::localtime_r(&tt, &tm) != nullptr) {
      const std::size_t n = std::strftime(buf, sizeof buf, seconds ? "%m/%d %H:%M:%S" : "%m/%d %H:%M", &tm);
      if (n > 0) when.assign(buf, n);
    }
  }
  // The label is the time followed by the kind's label and the size in kilobytes, inside
  // full-width brackets.
  std::string label = when;
  label += "（";
  label += backup_kind_label(entry.kind);
  label += "・";
  label += std::to_string(backup_kilobytes(entry.size));
  label += "KB）";
  return label;
}

}  // namespace tvk
