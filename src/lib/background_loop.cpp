/*
 * Runs a periodic pass on a thread of its own. Each pass shows the stored status again, gives the
 * auto-backup throttle a trigger, keeps the login-callback queue and may post a study reminder.
 * Between passes the loop waits on a condition variable, so a stop wakes the pause at once, and a
 * pass that is already running is waited for. Reminder timing keeps its last instant and a
 * rotating counter in the shared state.
 */
#include "lib/background_loop.h"

#include <pthread.h>

#include <chrono>
#include <ctime>
#include <thread>

#include "lib/app_state_access.h"
#include "lib/auth_queue.h"
#include "lib/auto_backup.h"
#include "lib/commands.h"
#include "lib/main_window.h"
#include "lib/startup.h"
#include "lib/study_status.h"
#include "lib/test_settings.h"
#include "platform/services.h"

namespace tvk {

namespace {

void replace_all(std::string& text, std::string_view what, std::string_view with) {
  // The search resumes after the inserted text, so a replacement that contains the pattern is not
  // expanded again.
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

bool user_at_window(platform::App& app) {
  auto window = app.get_window(MAIN_WINDOW_LABEL);
  if (!window) return false;
  auto visible = window->is_visible();
  if (!visible.ok() || !*visible) return false;
  auto focused = window->is_focused();
  return focused.ok() && *focused;
}

}  // namespace

bool in_quiet_hours(uint32_t from, uint32_t to, uint32_t hour) {
  if (from < to) return from <= hour && hour < to;
  // Across midnight, for example 22 to 7: hours 23 and 6 are quiet, and hour 7 is not.
  if (from > to) return hour >= from || hour < to;
  return false;
}

bool reminder_interval_elapsed(const std::optional<MonotonicInstant>& last, MonotonicInstant now, uint32_t hours,
                               uint64_t unit_secs) {
  if (!last) return true;
  // A reading that is not after the last reminder counts as zero elapsed. With a 3600 s unit, 2
  // hours needs 7200 whole seconds.
  const auto elapsed = now > *last ? std::chrono::duration_cast<std::chrono::seconds>(now - *last).count() : 0;
  return static_cast<uint64_t>(elapsed) >= static_cast<uint64_t>(hours) * unit_secs;
}

std::optional<std::string> reminder_text(const Status& status, uint64_t k) {
  return reminder_text(status, k, now_ms(), local_date_text());
}

std::optional<std::string> reminder_text(const Status& status, uint64_t k, uint64_t now, std::string_view today) {
  if (auto n = questions_remaining(status, now, today)) {
    if (*n == 0) return std::nullopt;
    // k picks the text in turn, so k = 4 with three texts gives the second one.
    std::string text(GOAL_REMINDER_TEXTS[k % GOAL_REMINDER_TEXTS.size()]);
    replace_all(text, "{n}", std::to_string(*n));
    replace_all(text, "{plan}", status.plan ? std::string_view(*status.plan) : PLAN_FALLBACK);
    return text;
  }
  // Without a remaining count, only a status with no answers gets the idle text.
  if (status.answers != 0) return std::nullopt;
  return std::string(IDLE_REMINDER_TEXTS[k % IDLE_REMINDER_TEXTS.size()]);
}

ReminderClock reminder_clock_now() {
  const auto wall = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(wall);
  std::tm local{};
  localtime_r(&t, &local);
  // The local hour and the wall milliseconds come from the same system_clock reading, so both
  // describe one instant.
  return {MonotonicClock::now(), static_cast<uint32_t>(local.tm_hour), now_ms(wall), local_date_text(local)};
}

void decide_reminder(platform::App& app, uint32_t h, uint32_t f, uint32_t t, uint64_t unit_secs,
                     const ReminderClock& clock) {
  if (h == 0) return;
  if (f != t && in_quiet_hours(f, t, clock.local_hour)) return;
  AppState& state = app_state(app);
  if (!reminder_interval_elapsed(state.last_reminder_at.copy(), clock.now, h, unit_secs)) return;
  // A user already at the window restarts the interval without advancing the counter, which pushes
  // the next reminder a whole interval back.
  if (user_at_window(app)) {
    state.last_reminder_at.replace(clock.now);
    return;
  }
  const Status status = state.status.copy();
  const uint64_t k = state.reminder_counter.fetch_add(1);
  // The counter and the instant are spent before the validity check, so an invalid status also
  // waits out the full interval.
  state.last_reminder_at.replace(clock.now);
  if (!status_is_valid(status, clock.wall_ms, clock.today)) return;
  auto text = reminder_text(status, k, clock.wall_ms, clock.today);
  if (!text) return;
  (void)app.notifications().show(PRODUCT_NAME, *text, [&app] { show_main_window(app); });
}

void background_pass(platform::App& app, uint64_t unit_secs) { background_pass(app, unit_secs, reminder_clock_now()); }

void background_pass(platform::App& app, uint64_t unit_secs, const ReminderClock& clock) {
  AppState& state = app_state(app);
  show_status(app, state.status.copy(), clock.wall_ms, clock.today);
  schedule_auto_backup(app);
  auth_queue_upkeep(app);
  const Settings settings = state.settings.copy();
  decide_reminder(app, settings.reminder_hours, settings.quiet_from, settings.quiet_to, unit_secs, clock);
}

void background_loop(platform::App& app, BackgroundLoop& loop, uint64_t tick_secs, uint64_t unit_secs) {
  for (;;) {
    {
      std::unique_lock lock(loop.mutex);
      // The pause comes before the first pass. The lock is released before the pass runs, so a
      // stop can set the flag in the meantime.
      if (loop.wake.wait_for(lock, std::chrono::seconds(tick_secs), [&loop] { return loop.stopping; })) return;
    }
    background_pass(app, unit_secs);
  }
}

void start_background_loop(platform::App& app) {
  uint64_t tick = LOOP_TICK_SECS;
  uint64_t unit = REMINDER_UNIT_SECS;
#ifdef TVK_TEST_BUILD
  // The end-to-end tests shorten the tick and the unit.
  tick = test_setting("TVK_TEST_LOOP_TICK_SECS", 1, UINT64_MAX).value_or(tick);
  unit = test_setting("TVK_TEST_REMINDER_UNIT_SECS", 1, UINT64_MAX).value_or(unit);
#endif
  BackgroundLoop& loop = app_state(app).background_loop;
  loop.thread = std::thread([&app, &loop, tick, unit] { background_loop(app, loop, tick, unit); });
  pthread_setname_np(loop.thread.native_handle(), "tvk-loop");
}

void stop_background_loop(BackgroundLoop& loop) {
  {
    std::lock_guard lock(loop.mutex);
    loop.stopping = true;
  }
  loop.wake.notify_all();
  // When the stop is called from the loop's own thread, the join is skipped, because a thread
  // cannot join itself.
  if (loop.thread.joinable() && loop.thread.get_id() != std::this_thread::get_id()) loop.thread.join();
}

void stop_background_loop(platform::App& app) {
  if (AppState* state = try_app_state(app)) stop_background_loop(state->background_loop);
}

// After stopping, a thread that is still joinable is detached, because destroying a joinable
// std::thread calls std::terminate.
BackgroundLoop::~BackgroundLoop() {
  stop_background_loop(*this);
  // Only the loop itself can get here with its thread still joinable.
  if (thread.joinable()) thread.detach();
}

}  // namespace tvk
