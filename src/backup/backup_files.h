// Backup files in the backups folder: names and stamps, the durable write
// with its per-kind rotation, the listing (newest first) and menu labels.
// A backup's text is opaque here: it is stored exactly as the page sent it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backup/backup_kind.h"
#include "platform/result.h"

namespace tvk {

using UtcTime = std::chrono::system_clock::time_point;
using UtcSeconds = std::chrono::sys_seconds;

struct BackupEntry {
  std::string name;   // file name, no folder
  std::string stamp;  // the 19-character UTC stamp of the name
  uint64_t size = 0;  // bytes
  BackupKind kind = BackupKind::Auto;
  bool operator==(const BackupEntry&) const = default;
};

inline constexpr std::size_t RESTORE_MENU_LIMIT = 12;

// "auto", "pre-update", "pre-restore", "pre-import", "manual".
std::string_view backup_kind_word(BackupKind kind);
// 7, 3, 5, 5, 10: files of the kind that survive a write of the kind.
std::size_t backup_retention(BackupKind kind);
// "自動", "更新後の初回", "戻す前の控え", "移行前の控え", "手動".
std::string_view backup_kind_label(BackupKind kind);

// "%Y%m%dT%H%M%S%3fZ" in UTC, milliseconds truncated: 20261214T183051123Z.
std::string backup_stamp(UtcTime now);
// "tvk-{word}-{stamp}.json".
std::string backup_file_name(BackupKind kind, std::string_view stamp);

// Writes `body` as a new backup of `kind` stamped `now` (1 ms later per
// name already taken): folder made and set to 0700, hidden exclusive
// temporary file of mode 0600, full write, flush, rename, folder flush;
// then the kind's rotation and the removal of leftover temporary files.
// The rotation keeps the kind's newest files, where a stamp later than the
// new file's counts as older than every other (a clock that was ahead wrote
// it); it never deletes the new file, nor the file at `source` (the backup
// a restore or import reads from). The error is the operating system's text
// of the first failed step. When only the folder flush fails, the file
// stays under its final name.
Result<BackupEntry> write_backup(const std::filesystem::path& folder, BackupKind kind, std::string_view body,
                                 UtcTime now, const std::optional<std::filesystem::path>& source = std::nullopt);

// The exported copy at a path the user chose: written to a temporary file
// made exclusively under a fresh short name in the target's folder (so no
// file of the user's beside the target is ever truncated or removed, and
// any name the folder takes works), flushed, then renamed over the target.
// On failure only that temporary file goes.
Result<void> write_export_copy(const std::filesystem::path& target, std::string_view body);

// Regular files with a backup name (symbolic links and folders skipped),
// by stamp descending, equal stamps by name descending. An unreadable
// folder gives an empty list.
std::vector<BackupEntry> list_backups(const std::filesystem::path& folder);
std::vector<BackupEntry> backups_of_kind(const std::vector<BackupEntry>& entries, BackupKind kind);

// The kind and the stamp of a backup file name (the stamp's digits are not
// checked as a date here).
std::optional<std::pair<BackupKind, std::string>> parse_backup_name(std::string_view name);
// The stamp's date and time to the second, when they are a real one.
std::optional<UtcSeconds> parse_backup_stamp(std::string_view stamp);

// Size in KB, rounded up.
uint64_t backup_kilobytes(uint64_t size);
// "12/15 03:30（自動・512KB）" in the local time zone, with `seconds`
// "12/15 03:30:51（自動・512KB）"; "日時不明" for a stamp that is not a real time.
std::string backup_menu_label(const BackupEntry& entry, bool seconds = false);

}  // namespace tvk
