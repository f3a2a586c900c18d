// The one periodic worker: once a tick it shows the stored study status
// again, gives the automatic-backup throttle its chance, keeps the login
// callback queue, and decides whether to remind the user to study.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "lib/status.h"
#include "lib/time_and_tokens.h"
#include "platform/app.h"

namespace tvk {

inline constexpr uint64_t LOOP_TICK_SECS = 60;
inline constexpr uint64_t REMINDER_UNIT_SECS = 3600;

inline constexpr std::array<std::string_view, 3> GOAL_REMINDER_TEXTS = {
    "今日の目安まで、あと{n}問。1問だけでも開いてみよう。",
    "{plan}、今日はあと{n}問で目安に届きます。",
    "あと{n}問。いまの5分で進めておこう。",
};
inline constexpr std::array<std::string_view, 2> IDLE_REMINDER_TEXTS = {
    "今日はまだ解いていません。1問だけ、どう？",
    "今、勉強してる？ 1問だけでも開いてみよう。",
};
inline constexpr std::string_view PLAN_FALLBACK = "勉強計画";

// Hours from `from` up to `to` are quiet (across midnight when from > to);
// equal values: never quiet.
bool in_quiet_hours(uint32_t from, uint32_t to, uint32_t hour);
// Whether `hours` units have passed since `last` (whole seconds; none yet: true).
bool reminder_interval_elapsed(const std::optional<MonotonicInstant>& last, MonotonicInstant now, uint32_t hours,
                               uint64_t unit_secs);
// The notification body for a valid status and the counter value `k`, or
// nothing when this status asks for no reminder (goals met, or answers
// without goals).
std::optional<std::string> reminder_text(const Status& status, uint64_t k);
std::optional<std::string> reminder_text(const Status& status, uint64_t k, uint64_t now_ms, std::string_view today);

// The moment a pass looks at: one reading of the clocks, so that every
// judgement of the status in that pass agrees.
struct ReminderClock {
  MonotonicInstant now;
  uint32_t local_hour = 0;  // 0 to 23
  uint64_t wall_ms = 0;     // the wall clock, ms since the epoch
  std::string today;        // the local date, "YYYY-MM-DD"
};
ReminderClock reminder_clock_now();

// The reminder decision of one pass, with the copied settings.
void decide_reminder(platform::App& app, uint32_t reminder_hours, uint32_t quiet_from, uint32_t quiet_to,
                     uint64_t unit_secs, const ReminderClock& clock);
// One pass after its pause: status, backup throttle, queue upkeep, reminder.
void background_pass(platform::App& app, uint64_t unit_secs);
void background_pass(platform::App& app, uint64_t unit_secs, const ReminderClock& clock);
// The loop's thread and what stops it. Nothing of the loop may still run
// when the process ends, since its passes use objects that end with it;
// the state's end stops it too.
struct BackgroundLoop {
  BackgroundLoop() = default;
  BackgroundLoop(const BackgroundLoop&) = delete;
  BackgroundLoop& operator=(const BackgroundLoop&) = delete;
  ~BackgroundLoop();

  std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
  std::thread thread;
};

// The thread's body: a pass after every pause, until it is stopped.
void background_loop(platform::App& app, BackgroundLoop& loop, uint64_t tick_secs, uint64_t unit_secs);
// Starts the loop on a thread of its own (the setup hook's last step).
void start_background_loop(platform::App& app);
// Wakes the loop from its pause and waits for a pass in progress to end.
// For the end of the run, after the main loop has stopped: a pass waiting
// on the main thread then gets its error at once.
void stop_background_loop(BackgroundLoop& loop);
void stop_background_loop(platform::App& app);

}  // namespace tvk
