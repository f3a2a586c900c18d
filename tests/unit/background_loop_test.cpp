/*
 * Tests for the background loop's reminders and its per-pass work. in_quiet_hours,
 * reminder_interval_elapsed and reminder_text are pure helpers. decide_reminder combines them with
 * app state (last_reminder_at, reminder_counter, the stored status and the main window) at one
 * ReminderClock reading. background_pass also refreshes the tray status and prunes the login
 * queue. DecideTest keeps main hidden and stores a status with one unmet goal (3 of 10), so a
 * reminder is due unless a case changes that.
 */
#include <gtest/gtest.h>

#include "double/core_fixture.h"
#include "lib/auth_queue.h"
#include "lib/background_loop.h"
#include "lib/study_status.h"
#include "lib/tray_menus.h"

namespace tvk {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::FakeApp;

// A status the real clocks accept.
Status current(std::vector<Goal> goals, uint32_t answers = 12, std::optional<std::string> plan = std::nullopt) {
  // Today's local date and the current wall time make the status current for the real clocks.
  Status s;
  s.day = local_date_text();
  s.updatedAt = now_ms();
  s.answers = answers;
  s.minutes = 30;
  s.goals = std::move(goals);
  s.plan = std::move(plan);
  return s;
}

TEST(Reminders, QuietHours) {
  struct Case {
    uint32_t from, to;
    std::vector<uint32_t> quiet, loud;
  } cases[] = {
      {22, 8, {22, 23, 0, 7}, {8, 12, 21}},
      {8, 22, {8, 12, 21}, {22, 23, 0, 7}},
      {5, 5, {}, {0, 4, 5, 6, 23}},
      {30, 2, {0, 1}, {2, 23}},  // stored as it is: 30 never comes
  };
  for (const auto& c : cases) {
    for (uint32_t h : c.quiet) EXPECT_TRUE(in_quiet_hours(c.from, c.to, h)) << c.from << "-" << c.to << " at " << h;
    for (uint32_t h : c.loud) EXPECT_FALSE(in_quiet_hours(c.from, c.to, h)) << c.from << "-" << c.to << " at " << h;
  }
}

TEST(Reminders, IntervalCountsWholeSecondsOfTheMonotonicClock) {
  const MonotonicInstant t = MonotonicClock::now();
  // The last argument is seconds per hour, so the span is hours × 3600 s. With no previous
  // reminder, the interval counts as elapsed.
  EXPECT_TRUE(reminder_interval_elapsed(std::nullopt, t, 1, 3600));
  EXPECT_FALSE(reminder_interval_elapsed(t, t + seconds(3600) - milliseconds(1), 1, 3600));
  EXPECT_TRUE(reminder_interval_elapsed(t, t + seconds(3600), 1, 3600));
  EXPECT_FALSE(reminder_interval_elapsed(t, t + seconds(10799), 3, 3600));
  EXPECT_FALSE(reminder_interval_elapsed(t + seconds(5), t, 1, 1));  // a clock that reads earlier counts 0
}

TEST(Reminders, TextsRotateWithTheCounter) {
  const auto two_goals = current({{"solve", 3, 10}, {"understand", 5, 5}});
  const auto twelve = current({{"solve", 0, 12}}, 0, "基礎");
  struct Case {
    Status status;
    uint64_t k;
    std::optional<std::string> text;
  } cases[] = {
      {two_goals, 1, "勉強計画、今日はあと7問で目安に届きます。"},
      {twelve, 3, "今日の目安まで、あと12問。1問だけでも開いてみよう。"},
      {twelve, 4, "基礎、今日はあと12問で目安に届きます。"},
      {twelve, 5, "あと12問。いまの5分で進めておこう。"},
      {current({{"solve", 0, 2}}, 0, ""), 1, "、今日はあと2問で目安に届きます。"},
      {current({{"solve", 10, 10}}), 0, std::nullopt},
      {current({}, 0), 0, "今日はまだ解いていません。1問だけ、どう？"},
      {current({}, 0), 7, "今、勉強してる？ 1問だけでも開いてみよう。"},
      {current({}, 3), 0, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(reminder_text(c.status, c.k), c.text) << c.k;
}

// A state that ends (a test's application) takes its loop with it: no
// later pass finds it gone.
TEST(BackgroundLoop, EndsWithItsState) {
  // Threads are counted by name. The loop adds one, and it is gone once the FakeApp leaves scope.
  const int before = testing::threads_named("tvk-loop");
  {
    FakeApp app;
    testing::manage_app_state(app);
    app.add_window("main", testing::site("/"));
    start_background_loop(app);
    EXPECT_EQ(testing::threads_named("tvk-loop"), before + 1);
  }
  EXPECT_EQ(testing::threads_named("tvk-loop"), before);
}

class DecideTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state = &testing::manage_app_state(app);
    main = app.add_window("main", testing::site("/"));
    main->set_shown(false, false);
    state->status.replace(current({{"solve", 3, 10}}));
  }
  // Defaults: hour 12, quiet hours 22 to 8, and 3600 seconds per hour.
  void decide(uint32_t hours, MonotonicInstant now, uint32_t hour = 12, uint32_t from = 22, uint32_t to = 8) {
    decide_reminder(app, hours, from, to, 3600, ReminderClock{now, hour, now_ms(), local_date_text()});
  }
  size_t shown() { return app.fake_notifications().shown.size(); }
  FakeApp app;
  AppState* state = nullptr;
  std::shared_ptr<testing::FakeWindow> main;
  const MonotonicInstant t0 = MonotonicClock::now();
};

TEST_F(DecideTest, OffOrQuietEndsThePassWithoutCountingIt) {
  // Zero hours turns reminders off. Hours 23 and 7 fall inside the quiet span. None of these
  // passes notifies, stamps or counts.
  decide(0, t0);
  decide(1, t0, 23);
  decide(1, t0, 7);
  EXPECT_EQ(shown(), 0u);
  EXPECT_FALSE(state->last_reminder_at.copy().has_value());
  EXPECT_EQ(state->reminder_counter.load(), 0u);
}

TEST_F(DecideTest, NotifiesOncePerIntervalWithTheProductNameAsTitle) {
  // The first pass has no previous stamp, so it notifies with counter 0. The pass at exactly 3600
  // s notifies with counter 1, which picks the next text.
  decide(1, t0);
  ASSERT_EQ(shown(), 1u);
  EXPECT_EQ(app.fake_notifications().shown[0],
            (std::pair<std::string, std::string>{"タルベンコ問題集", "今日の目安まで、あと7問。1問だけでも開いてみよう。"}));
  EXPECT_EQ(state->last_reminder_at.copy(), t0);
  decide(1, t0 + seconds(3599));
  EXPECT_EQ(shown(), 1u);
  decide(1, t0 + seconds(3600));
  ASSERT_EQ(shown(), 2u);
  EXPECT_EQ(app.fake_notifications().shown[1].second, "勉強計画、今日はあと7問で目安に届きます。");
  EXPECT_EQ(state->reminder_counter.load(), 2u);
}

TEST_F(DecideTest, TheUserAtTheWindowPostponesWithoutCounting) {
  main->set_shown(true, true);
  // A visible, focused window stamps last_reminder_at, so the next reminder waits a full interval.
  // It does not advance the counter.
  decide(1, t0);
  EXPECT_EQ(shown(), 0u);
  EXPECT_EQ(state->last_reminder_at.copy(), t0);
  EXPECT_EQ(state->reminder_counter.load(), 0u);
  // Visible but not focused, or a failing query: not at the window.
  main->set_shown(true, false);
  decide(1, t0 + seconds(3600));
  EXPECT_EQ(shown(), 1u);
  main->set_shown(true, true);
  // A failing focus query counts as not at the window, so the reminder is shown.
  main->failures.fail("is_focused");
  decide(1, t0 + seconds(7200));
  EXPECT_EQ(shown(), 2u);
}

TEST_F(DecideTest, PassesWithoutANotificationStillCountAndRotate) {
  struct Step {
    Status status;
    size_t shown_after;
  } steps[] = {
      {Status{}, 0},                          // k 0: not valid
      {current({{"solve", 10, 10}}), 0},      // k 1: goals met
      {current({{"solve", 0, 4}}), 1},        // k 2: text 2
      {current({}, 3), 1},                    // k 3: answers, no goals
      {current({}, 0), 2},                    // k 4: idle text 0
  };
  MonotonicInstant t = t0;
  for (const auto& s : steps) {
    state->status.replace(s.status);
    decide(1, t);
    EXPECT_EQ(shown(), s.shown_after);
    EXPECT_EQ(state->last_reminder_at.copy(), t);
    t += seconds(3600);
  }
  EXPECT_EQ(state->reminder_counter.load(), 5u);
  EXPECT_EQ(app.fake_notifications().shown[0].second, "あと4問。いまの5分で進めておこう。");
  EXPECT_EQ(app.fake_notifications().shown[1].second, "今日はまだ解いていません。1問だけ、どう？");
}

TEST_F(DecideTest, APassShowsTheStoredStatusEvenWithRemindersOff) {
  platform::IconImage icon;
  icon.width = icon.height = 1;
  icon.rgba = {1, 2, 3, 4};
  install_tray_and_menus(app, icon);
  // Stored without being shown: the pass shows it.
  background_pass(app, 3600);
  EXPECT_EQ(app.fake_menus().items.at("status")->spec.text, "今日 12問・30分｜目安まであと7問");
  EXPECT_EQ(app.fake_tray().title, "あと7");
  EXPECT_EQ(shown(), 0u);
  // An aged status falls back to the waiting text at the next pass.
  Status old = state->status.copy();
  // 120001 ms back makes the status too old, so the waiting text shows and the tray title is
  // cleared.
  old.updatedAt -= 120001;
  state->status.replace(old);
  background_pass(app, 3600);
  EXPECT_EQ(app.fake_menus().items.at("status")->spec.text, "進捗を取得できません（更新待ち）");
  EXPECT_FALSE(app.fake_tray().title.has_value());
}

// The clocks move on while a pass runs; the pass judges the status at its
// own reading only, so the status line and the reminder agree even when the
// status expires (or the day ends) a moment after that reading.
TEST_F(DecideTest, APassJudgesTheStatusAtItsOneReading) {
  platform::IconImage icon;
  icon.width = icon.height = 1;
  icon.rgba = {1, 2, 3, 4};
  install_tray_and_menus(app, icon);
  auto settings = state->settings.copy();
  settings.reminder_hours = 1;
  state->settings.replace(settings);
  const uint64_t read = now_ms() - 1000;  // the reading is already behind the real clock
  struct Case {
    const char* name;
    uint64_t wall_ms;
    std::string today;
    uint64_t updated_at;
    std::string reminder;  // the counter moves on by one per pass
  } cases[] = {
      {"at the end of its lifetime", read, local_date_text(), read - STATUS_MAX_AGE_MS,
       "今日の目安まで、あと7問。1問だけでも開いてみよう。"},
      {"on a day that is over", 1700000000000, "2023-11-14", 1700000000000, "勉強計画、今日はあと7問で目安に届きます。"},
  };
  MonotonicInstant t = t0;
  for (const auto& c : cases) {
    Status s = current({{"solve", 3, 10}}, 0);  // goals, no answers yet: never the idle text
    s.day = c.today;
    s.updatedAt = c.updated_at;
    state->status.replace(s);
    const size_t before = shown();
    background_pass(app, 3600, ReminderClock{t, 12, c.wall_ms, c.today});
    t += seconds(3600);
    // The status line uses the test status's 0 answers and 30 minutes.
    EXPECT_EQ(app.fake_menus().items.at("status")->spec.text, "今日 0問・30分｜目安まであと7問") << c.name;
    ASSERT_EQ(shown(), before + 1) << c.name;
    EXPECT_EQ(app.fake_notifications().shown.back().second, c.reminder) << c.name;
  }
}

TEST_F(DecideTest, APassPrunesTheLoginQueueAndLetsABackupCheckThrough) {
  const uint64_t now = now_ms();
  // Entry "b" has created_at 1, which is far older than the age limit, so the pass prunes it and
  // keeps the fresh one.
  const AuthCallback fresh{std::string(64, 'a'), "com.talvenkoquiz.desktop://auth?code=1", now};
  state->auth_queue.lock()->pending = {AuthCallback{std::string(64, 'b'), fresh.url, 1}, fresh};
  // The write fails here and prints a line; the capture keeps that off the output.
  testing::StderrCapture err;  // the queue has no file here
  background_pass(app, 3600);
  EXPECT_EQ(state->auth_queue.lock()->pending, std::vector<AuthCallback>{fresh});
  // The same pass also records a backup check.
  EXPECT_TRUE(state->last_auto_backup_check.copy().has_value());
}

}  // namespace
}  // namespace tvk
