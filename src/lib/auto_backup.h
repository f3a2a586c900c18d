// Automatic backups: a pre-update backup the first time a version runs, and
// an auto backup when the newest one is a day old. Triggers (each page_ok
// and each background-loop pass) let at most one check through per 600 s;
// the check runs 20 s later on the main thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "backup/backup_files.h"
#include "lib/time_and_tokens.h"
#include "platform/app.h"

namespace tvk {

inline constexpr uint64_t AUTO_BACKUP_CHECK_INTERVAL_SECS = 600;
inline constexpr uint64_t AUTO_BACKUP_DELAY_SECS = 20;
inline constexpr int64_t AUTO_BACKUP_MAX_AGE_SECS = 86400;

using MonotonicSource = std::function<MonotonicInstant()>;

// Returns at once. `clock` is read under the throttle's lock, so that of two
// triggers at once the later one sees the instant the earlier one stored; a
// stored instant ahead of the clock counts as no time passed. `delay` is the
// wait before the check (test builds may pass less; the shell passes
// AUTO_BACKUP_DELAY_SECS).
void schedule_auto_backup(platform::App& app, const MonotonicSource& clock = MonotonicClock::now,
                          std::chrono::milliseconds delay = std::chrono::seconds(AUTO_BACKUP_DELAY_SECS));

// The delay thread's body: sleep, then post the check to the main thread.
void auto_backup_thread(platform::App& app, std::chrono::milliseconds delay);

// Which backup is due: pre-update while `last_version` is not the running
// one, else auto when the newest auto backup is missing, unreadable, in the
// future or a day old; nothing otherwise.
std::optional<BackupKind> auto_backup_due(std::string_view last_version, const std::vector<BackupEntry>& backups,
                                          UtcTime now);

// Main thread: starts the due backup job; a refusal is dropped. Once this
// run has written a pre-update backup, the version counts as recorded.
void run_auto_backup_check(platform::App& app, UtcTime now = std::chrono::system_clock::now());

}  // namespace tvk
