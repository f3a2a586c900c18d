// The process's one application state, shared by every handler and thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>

#include "lib/auth_queue.h"
#include "lib/background_loop.h"
#include "lib/menus.h"
#include "lib/mini_mode.h"
#include "lib/settings.h"
#include "lib/status.h"
#include "lib/storage_job.h"
#include "lib/time_and_tokens.h"
#include "platform/running_work.h"
#include "platform/url.h"

namespace tvk {

// A value with its own lock. Hold the guard only for a copy or an update
// (or for a file write where the caller's design says so).
template <class T>
class Locked {
 public:
  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  class Guard {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class Locked;
    Guard(std::mutex& m, T& v) : lock_(m), value_(&v) {}
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  Guard lock() { return Guard(mutex_, value_); }
  // A copy taken under the lock.
  T copy() {
    std::lock_guard<std::mutex> hold(mutex_);
    return value_;
  }
  // Replaces the value under the lock and returns the old one.
  T replace(T value) {
    std::lock_guard<std::mutex> hold(mutex_);
    std::swap(value_, value);
    return value;
  }

 private:
  std::mutex mutex_;
  T value_{};
};

// What start-up has ready when it makes the state.
struct AppStateInit {
  Url site_url;
  AuthQueue auth_queue;
  std::optional<std::filesystem::path> auth_callbacks_path;
  Settings settings;
  std::optional<std::filesystem::path> settings_path;
  std::optional<std::filesystem::path> auth_trace_path;
  std::optional<std::filesystem::path> backups_dir;
};

// Made once by the setup hook and never replaced. The paths and site_url do
// not change afterwards. Where two locks are held together, `settings` is
// taken before `menus`.
struct AppState {
  explicit AppState(AppStateInit init)
      : site_url(std::move(init.site_url)),
        auth_queue(std::move(init.auth_queue)),
        auth_callbacks_path(std::move(init.auth_callbacks_path)),
        settings(std::move(init.settings)),
        settings_path(std::move(init.settings_path)),
        auth_trace_path(std::move(init.auth_trace_path)),
        backups_dir(std::move(init.backups_dir)) {}
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  const Url site_url;
  Locked<AuthQueue> auth_queue;
  const std::optional<std::filesystem::path> auth_callbacks_path;
  Locked<Settings> settings;
  const std::optional<std::filesystem::path> settings_path;
  Locked<Status> status;
  std::atomic<uint64_t> last_page_ok_ms{0};  // ms since the Unix epoch
  std::atomic<uint64_t> nav_generation{0};
  Locked<std::optional<Url>> probe_url;  // the URL the newest probe was started for
  Locked<std::optional<MonotonicInstant>> last_reminder_at;
  std::atomic<uint64_t> reminder_counter{0};
  Locked<MiniMode> mini_mode;
  Locked<MenuHandles> menus;
  const std::optional<std::filesystem::path> auth_trace_path;
  const std::optional<std::filesystem::path> backups_dir;
  Locked<std::optional<StorageJob>> storage_job;
  Locked<std::optional<MonotonicInstant>> last_auto_backup_check;
  // Set once this run's pre-update backup is on disk, so that a settings
  // file that cannot be saved does not make one per check and rotate the
  // copies of earlier updates away.
  std::atomic<bool> pre_update_written{false};
  // The snapshot puts running off the main thread. The run's end waits for
  // them, so that a quit during a backup does not end the process in the
  // middle of its write, and lets none start after it.
  platform::RunningWork snapshot_puts;
  // Last, so that it stops before anything it reads goes.
  BackgroundLoop background_loop;
};

}  // namespace tvk
