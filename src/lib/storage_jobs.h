// Storage jobs: the one job the shell runs in the page at a time, and the
// three page commands through which the page's storage snapshot script
// hands snapshots over, takes the text to apply and reports the outcome.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/app_state.h"
#include "lib/snapshot_header.h"
#include "lib/storage_job.h"
#include "platform/app.h"
#include "platform/json.h"
#include "platform/result.h"

namespace tvk {

inline constexpr uint64_t STORAGE_JOB_MAX_AGE_SECS = 600;
inline constexpr std::string_view JOB_NOT_ACCEPTED = "この作業は受け付けていません";

// Titles of the dialogs of backups and their flows.
inline constexpr const char* BACKUP_TITLE = "バックアップ";
inline constexpr const char* EXPORT_TITLE = "バックアップを書き出す";
inline constexpr const char* RESTORE_TITLE = "バックアップから戻す";
inline constexpr const char* TRANSFER_TITLE = "移行";

// The page's report at the end of a job (`snapshot_done`'s `result`).
struct SnapshotResult {
  bool ok = false;
  bool rolledBack = false;
  std::optional<std::string> error;
  std::vector<std::string> mismatch;  // accepted, not used
};
const JsonRecord<SnapshotResult>& json_record_of(const SnapshotResult*);

// The message shown for a storage error code (exact match; anything else
// gives the general one).
std::string_view storage_error_message(std::string_view code);

// Whole seconds on the uptime clock since the job started (0 for a start
// that lies ahead); live while under STORAGE_JOB_MAX_AGE_SECS.
uint64_t storage_job_age_secs(const StorageJob& job, MonotonicInstant now);
bool storage_job_is_live(const StorageJob& job, MonotonicInstant now);

// "backup", "restore" or "transfer".
std::string_view storage_job_mode(const StorageJobRequest& request);
// The script that hands the job to the page's driver.
std::string storage_job_script(std::string_view mode, std::string_view token);

// Whether a live job holds the slot.
bool storage_job_running(AppState& state, MonotonicInstant now = MonotonicClock::now());
// Main thread: while a job runs, a busy pointer on the main window and the
// data menus' items that start jobs insensitive, in both menus; all back
// once it has ended or aged out.
void show_storage_busy(platform::App& app, MonotonicInstant now = MonotonicClock::now());

// Registers the job and asks the page to run it. The error is the text the
// flows show under their own titles.
Result<void> start_storage_job(platform::App& app, StorageJobRequest request,
                               MonotonicInstant now = MonotonicClock::now());

using StorageJobSlot = Locked<std::optional<StorageJob>>::Guard;
// The slot, still locked, when `nonce` is the live job's token; else
// JOB_NOT_ACCEPTED. The slot is never changed here.
Result<StorageJobSlot> check_storage_job(AppState& state, std::string_view nonce,
                                         MonotonicInstant now = MonotonicClock::now());

// Saves the running version as the last one whose pre-update backup was
// made; a failed save changes nothing.
void record_shell_version(platform::App& app);
// The running version, "0.2.1".
const std::string& shell_version();

// Command bodies (after the argument reading and the page guard). The
// answer is the reply's JSON value text or the failure text.
Result<std::string> snapshot_put(platform::App& app, AppState& state, const std::string& nonce,
                                 const std::string& role, std::string_view body);
// Held by a put while it runs off the main thread; refused once the run has
// ended.
Result<std::shared_ptr<void>> hold_snapshot_put(platform::App& app);
// The run's end: no put starts from here, and one still running is waited for.
void wait_for_snapshot_puts(platform::App& app);
// The job's own text, shared: the caller hands it to the page as it is.
Result<SharedText> snapshot_take(platform::App& app, AppState& state, const std::string& nonce);
Result<std::string> snapshot_done(platform::App& app, AppState& state, const std::string& nonce,
                                  const SnapshotResult& result);

}  // namespace tvk
