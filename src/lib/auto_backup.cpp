/*
 * Throttles backup triggers to one check per interval, runs that check after a delay on a detached
 * thread, and then decides on the main thread which backup kind is due and starts it as a storage
 * job. The throttle's stored instant is the only state shared between triggers. It is set before
 * the thread starts, so a trigger inside the interval is dropped even when the earlier check finds
 * nothing due.
 */
#include "lib/auto_backup.h"

#include <thread>

#include "lib/app_state_access.h"
#include "lib/storage_jobs.h"

namespace tvk {

void schedule_auto_backup(platform::App& app, const MonotonicSource& clock, std::chrono::milliseconds delay) {
  AppState& state = app_state(app);
  {
    auto last = state.last_auto_backup_check.lock();
    const MonotonicInstant now = clock();
    if (*last) {
      // duration_cast truncates, so 599.9 s since the stored instant counts as 599 and is still
      // throttled.
      const int64_t passed = now <= **last ? 0 : std::chrono::duration_cast<std::chrono::seconds>(now - **last).count();
      if (passed < static_cast<int64_t>(AUTO_BACKUP_CHECK_INTERVAL_SECS)) return;
    }
    *last = now;
  }
  // A thread that cannot start is a broken invariant: std::thread throws
  // and the process stops.
  std::thread([&app, delay] { auto_backup_thread(app, delay); }).detach();
}

void auto_backup_thread(platform::App& app, std::chrono::milliseconds delay) {
  std::this_thread::sleep_for(delay);
  (void)app.dispatch([&app] { run_auto_backup_check(app); });
}

std::optional<BackupKind> auto_backup_due(std::string_view last_version, const std::vector<BackupEntry>& backups,
                                          UtcTime now) {
  if (last_version != shell_version()) return BackupKind::PreUpdate;
  for (const auto& e : backups) {
    // Only the first Auto entry in the listing decides; later entries are never looked at.
    if (e.kind != BackupKind::Auto) continue;
    const auto stamp = parse_backup_stamp(e.stamp);
    if (!stamp) return BackupKind::Auto;
    const int64_t age = std::chrono::floor<std::chrono::seconds>(now - *stamp).count();
    // A stamp 86400 s old, or one in the future, makes an auto backup due; one 86399 s old does
    // not.
    if (age < 0 || age >= AUTO_BACKUP_MAX_AGE_SECS) return BackupKind::Auto;
    return std::nullopt;
  }
  return BackupKind::Auto;
}

void run_auto_backup_check(platform::App& app, UtcTime now) {
  AppState& state = app_state(app);
  if (!state.backups_dir) return;
  std::string last_version = state.settings.lock()->last_shell_version;
  // One pre-update backup per run, whether or not its version was recorded.
  if (state.pre_update_written) last_version = shell_version();
  // The listing only matters once the version is recorded.
  const auto backups = last_version == shell_version() ? list_backups(*state.backups_dir) : std::vector<BackupEntry>{};
  const auto kind = auto_backup_due(last_version, backups, now);
  if (!kind) return;
  (void)start_storage_job(app, StorageJobRequest{StorageJobRequest::Backup{std::nullopt, *kind}});
}

}  // namespace tvk
