/*
 * Tests the study status end to end: whether a status counts as valid against a given millisecond
 * clock and day, the remaining-questions figure and the line of text built from it, and how
 * show_status pushes that line to the tray item, tooltip, tray title and main window badge.
 * Validity and text tests pass the clock and day explicitly, while the display tests use statuses
 * stamped with the real clocks. show_status is shown skipping parts that already show the same
 * figure, retrying parts whose last update failed, and going on when the tray or the window is
 * absent. read_status_arg is checked on its object and array forms and on the exact wording of
 * each refusal. The set_status command and main-window navigation are shown storing, refusing or
 * clearing the status in state.
 */
#include <gtest/gtest.h>

#include <limits>

#include "double/core_fixture.h"
#include "lib/commands.h"
#include "lib/navigation.h"
#include "lib/study_status.h"
#include "lib/tray_menus.h"

namespace tvk {
namespace {

using testing::FakeApp;

// A fixed millisecond instant paired with kToday. The validity and text tests hand both to the
// code under test, so the real clock never decides those cases.
constexpr uint64_t kNow = 1'700'000'000'000;
constexpr const char* kToday = "2024-05-01";

// A status stamped exactly at kNow on kToday, with 12 answers and 30 minutes by default. It is
// valid unless a case changes one of its fields, so each case differs from a known-good status in
// one way only.
Status fresh(std::vector<Goal> goals = {}, uint32_t answers = 12, uint32_t minutes = 30) {
  Status s;
  s.day = kToday;
  s.updatedAt = kNow;
  s.answers = answers;
  s.minutes = minutes;
  s.goals = std::move(goals);
  return s;
}

// Joins n copies of unit. The plan cases pass a multibyte character to show that the 200 limit
// counts characters: 200 of them (600 bytes in UTF-8) pass, while 201 fail.
std::string repeat(const std::string& unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

// The cases mark each edge. A status may be up to 120000 ms old or 10000 ms ahead, and its day
// must match. It may hold at most two goals, of distinct lowercase kinds "solve" and "understand".
// The sum of what each goal still needs must fit in u32: targets kMax with done 0 plus 5 with done
// 5 gives kMax + 0 and passes, while kMax + kMax fails.
TEST(StudyStatus, ValidityAgainstTheClocks) {
  constexpr uint32_t kMax = std::numeric_limits<uint32_t>::max();
  auto with = [](auto change) {
    Status s = fresh();
    change(s);
    return s;
  };
  struct Case {
    const char* name;
    Status status;
    bool valid;
  } cases[] = {
      {"fresh", fresh(), true},
      {"empty status", Status{}, false},
      {"updatedAt 0", with([](Status& s) { s.updatedAt = 0; }), false},
      {"120000 ms old", with([](Status& s) { s.updatedAt = kNow - 120000; }), true},
      {"120001 ms old", with([](Status& s) { s.updatedAt = kNow - 120001; }), false},
      {"10000 ms ahead", with([](Status& s) { s.updatedAt = kNow + 10000; }), true},
      {"10001 ms ahead", with([](Status& s) { s.updatedAt = kNow + 10001; }), false},
      {"yesterday", with([](Status& s) { s.day = "2024-04-30"; }), false},
      {"two kinds", fresh({{"solve", 1, 2}, {"understand", 1, 2}}), true},
      {"three goals", fresh({{"solve", 1, 2}, {"understand", 1, 2}, {"solve", 0, 1}}), false},
      {"same kind twice", fresh({{"solve", 1, 2}, {"solve", 1, 2}}), false},
      {"capital kind", fresh({{"Solve", 1, 2}}), false},
      {"other kind", fresh({{"read", 1, 2}}), false},
      {"sum overflows", fresh({{"solve", 0, kMax}, {"understand", 0, kMax}}), false},
      {"sum at the limit", fresh({{"solve", 0, kMax}, {"understand", 5, 5}}), true},
      {"plan of 200 characters", with([](Status& s) { s.plan = repeat("あ", 200); }), true},
      {"plan of 201 characters", with([](Status& s) { s.plan = repeat("あ", 201); }), false},
      {"plan of 201 ASCII", with([](Status& s) { s.plan = repeat("a", 201); }), false},
      {"empty plan", with([](Status& s) { s.plan = ""; }), true},
  };
  // Every case gets the same kNow and kToday, so only the status decides validity.
  for (const auto& c : cases) EXPECT_EQ(status_is_valid(c.status, kNow, kToday), c.valid) << c.name;

  // now + 10000 saturates instead of wrapping.
  Status late = fresh();
  late.updatedAt = std::numeric_limits<uint64_t>::max();
  // updatedAt is 5 ms ahead of this now, inside the window. The check passes only if now + 10000
  // clamps at the u64 maximum instead of wrapping to a small value.
  EXPECT_TRUE(status_is_valid(late, std::numeric_limits<uint64_t>::max() - 5, kToday));
}

// Remaining is nullopt for an invalid status or one with no goals. Otherwise each goal adds target
// − done clamped at zero: {3,10} and {5,5} give 7 + 0 = 7, and {12,10} and {2,5} give 0 + 3 = 3.
// The text always shows answers and minutes. It adds the remaining count after a full-width bar
// only when goals exist, and an invalid status such as two "solve" goals gets the waiting text.
TEST(StudyStatus, RemainingAndText) {
  struct Case {
    Status status;
    std::optional<uint32_t> remaining;
    std::string text;
  } cases[] = {
      {Status{}, std::nullopt, "進捗を取得できません（更新待ち）"},
      {fresh(), std::nullopt, "今日 12問・30分"},
      {fresh({{"solve", 10, 10}, {"understand", 7, 5}}), 0, "今日 12問・30分｜目安まであと0問"},
      {fresh({{"solve", 3, 10}, {"understand", 5, 5}}), 7, "今日 12問・30分｜目安まであと7問"},
      {fresh({{"solve", 12, 10}, {"understand", 2, 5}}, 0, 0), 3, "今日 0問・0分｜目安まであと3問"},
      {fresh({{"solve", 3, 10}, {"solve", 5, 5}}), std::nullopt, "進捗を取得できません（更新待ち）"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(questions_remaining(c.status, kNow, kToday), c.remaining) << c.text;
    EXPECT_EQ(status_text(c.status, kNow, kToday), c.text);
  }
}

// A status the real clocks accept.
Status current(std::vector<Goal> goals = {}) {
  // Stamped with the real local date and the current millisecond time, because show_status does
  // not take a clock here and the status must pass validity when it is checked.
  Status s = fresh(std::move(goals));
  s.day = local_date_text();
  s.updatedAt = now_ms();
  return s;
}

// Each test gets managed state, a main window on the site and a tray with menus built from a 1×1
// icon. The log is cleared last, so the setup's own lines never reach the badge checks.
class ShowStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state = &testing::manage_app_state(app);
    main = app.add_window("main", testing::site("/"));
    platform::IconImage icon;
    icon.width = icon.height = 1;
    icon.rgba = {1, 2, 3, 4};
    install_tray_and_menus(app, icon);
    app.log.clear();
  }
  // Reads the text of the tray menu item with id "status", which carries the same line the tooltip
  // repeats.
  std::string item_text() { return app.fake_menus().items.at("status")->spec.text; }
  // Only the main window's badge lines from the log, so other logged window calls do not disturb
  // the comparisons.
  std::vector<std::string> badges() {
    std::vector<std::string> out;
    for (const auto& l : app.log.lines())
      if (l.starts_with("main.badge")) out.push_back(l);
    return out;
  }
  FakeApp app;
  AppState* state = nullptr;
  std::shared_ptr<testing::FakeWindow> main;
};

// The tray title and a numbered badge appear only when questions remain, as with 7 here. Zero
// remaining, no goals or an invalid status clear the title and set the badge to none. The tooltip
// is always the item text after a fixed prefix.
TEST_F(ShowStatusTest, ItemTooltipTitleAndBadge) {
  struct Case {
    Status status;
    std::string text;
    std::optional<std::string> title;
    std::string badge;
  } cases[] = {
      {Status{}, "進捗を取得できません（更新待ち）", std::nullopt, "main.badge none"},
      {current(), "今日 12問・30分", std::nullopt, "main.badge none"},
      {current({{"solve", 10, 10}}), "今日 12問・30分｜目安まであと0問", std::nullopt, "main.badge none"},
      {current({{"solve", 3, 10}, {"understand", 5, 5}}), "今日 12問・30分｜目安まであと7問", "あと7", "main.badge 7"},
  };
  for (const auto& c : cases) {
    app.log.clear();
    // The title is set to a stale value first, so an expected nullopt proves show_status cleared
    // it rather than leaving it alone.
    app.fake_tray().title = "stale";
    show_status(app, c.status);
    EXPECT_EQ(item_text(), c.text);
    EXPECT_EQ(app.fake_tray().tooltip, "タルベンコ問題集 — " + c.text);
    EXPECT_EQ(app.fake_tray().title, c.title) << c.text;
    EXPECT_EQ(badges(), (std::vector<std::string>{c.badge})) << c.text;
  }
}

TEST_F(ShowStatusTest, UpdatesWhatExistsAndGoesOnPastFailures) {
  // A failing tooltip update does not stop the title or the badge from being set.
  app.fake_tray().failures.fail("set_tooltip");
  show_status(app, current({{"solve", 3, 10}}));
  EXPECT_EQ(app.fake_tray().title, "あと7");
  EXPECT_EQ(badges(), (std::vector<std::string>{"main.badge 7"}));

  // Without a tray only the badge changes; without the window only the tray.
  FakeApp bare;
  testing::manage_app_state(bare);
  auto w = bare.add_window("main");
  show_status(bare, current({{"solve", 1, 10}}));
  EXPECT_EQ(bare.log.lines(), (std::vector<std::string>{"main.badge 9"}));
  EXPECT_FALSE(bare.fake_tray().title.has_value());

  FakeApp no_window;
  AppState& s = testing::manage_app_state(no_window);
  (void)no_window.tray().create({}, 0, 0, "", {}, {});
  s.menus.lock()->tray = &no_window.tray();
  show_status(no_window, current({{"solve", 1, 10}}));
  EXPECT_EQ(no_window.fake_tray().title, "あと9");
  EXPECT_TRUE(no_window.log.lines().empty());
}

TEST_F(ShowStatusTest, RepeatsNothingTheDisplayAlreadyShows) {
  const Status s = current({{"solve", 3, 10}});
  // Pairs the count of tray updates with the count of badge lines. The first show costs two tray
  // updates and one badge.
  auto updates = [&] { return std::pair(app.fake_tray().updates, badges().size()); };
  show_status(app, s);
  EXPECT_EQ(updates(), std::pair(2, std::size_t(1)));
  // The item's text is left as it is when nothing changed.
  app.fake_menus().items.at("status")->spec.text = "untouched";
  show_status(app, s);
  // A copy of the same status counts as unchanged too, so the comparison is by value and not by
  // identity.
  show_status(app, Status(s));
  EXPECT_EQ(updates(), std::pair(2, std::size_t(1)));
  EXPECT_EQ(item_text(), "untouched");

  // A changed figure updates every part; a failed update is tried again.
  show_status(app, current({{"solve", 4, 10}}));
  // A new figure (6 left) costs two more tray updates and one more badge.
  EXPECT_EQ(updates(), std::pair(4, std::size_t(2)));
  EXPECT_EQ(app.fake_tray().title, "あと6");
  // With set_title failing, the show does its work and is not recorded as shown. The next show of
  // the same status then applies everything again, which takes the totals from 4 to 8 updates and
  // from 2 to 4 badges.
  app.fake_tray().failures.fail("set_title");
  show_status(app, s);
  app.fake_tray().failures.fail("set_title", false);
  show_status(app, s);
  EXPECT_EQ(updates(), std::pair(8, std::size_t(4)));
  EXPECT_EQ(app.fake_tray().title, "あと7");
}

// Runs the real argument reader on the given JSON as if it came with a set_status call.
Result<std::optional<Status>> read(const std::string& args) {
  platform::CommandArgs a("set_status", args);
  return read_status_arg(a);
}

TEST(ReadStatusArg, FormsAndRefusals) {
  // A missing status and an explicit null both read as "no status" rather than as an error.
  EXPECT_FALSE(read("{}").value().has_value());
  EXPECT_FALSE(read(R"({"status":null})").value().has_value());

  Status expected = fresh({{"solve", 1, 2}});
  expected.day = "d";
  expected.plan = "基礎";
  // Fields may come in any order, and a null goalDone is accepted. The array form takes the order
  // day, updatedAt, answers, minutes, goals, goalDone, goalTarget, plan, with each goal as [kind,
  // done, target]. Both forms give the same Status.
  auto object = read(R"({"status":{"plan":"基礎","goals":[{"target":2,"kind":"solve","done":1}],"minutes":30,)"
                     R"("answers":12,"updatedAt":1700000000000,"day":"d","goalDone":null}})");
  ASSERT_TRUE(object.ok()) << object.message();
  EXPECT_EQ(*object, expected);
  auto array = read(R"({"status":["d",1700000000000,12,30,[["solve",1,2]],null,null,"基礎"]})");
  ASSERT_TRUE(array.ok()) << array.message();
  EXPECT_EQ(*array, expected);

  // Every refusal has this prefix followed by the reader's reason.
  const std::string prefix = "invalid args `status` for command `set_status`: ";
  // A valid body up to the goals key. Each case adds a goals value and sometimes a faulty field
  // after it.
  const std::string base = R"("day":"d","updatedAt":1,"answers":0,"minutes":0,"goals":)";
  struct Case {
    std::string args;
    std::string reason;
  } cases[] = {
      {R"({"status":{)" + base + R"([],"x":1}})",
       "unknown field `x`, expected one of `day`, `updatedAt`, `answers`, `minutes`, `goals`, `goalDone`, "
       "`goalTarget`, `plan`"},
      {R"({"status":{)" + base + R"([{"kind":"solve","done":1,"target":2,"x":0}]}})",
       "unknown field `x`, expected one of `kind`, `done`, `target`"},
      {R"({"status":{"day":"d","goals":[]}})", "missing field `updatedAt`"},
      {R"({"status":{"minutes":1}})", "missing field `day`"},
      {R"({"status":{)" + base + R"([{"kind":"solve","done":1}]}})", "missing field `target`"},
      {R"({"status":{"day":"d","updatedAt":-1,"answers":0,"minutes":0,"goals":[]}})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"status":{"day":"d","updatedAt":1,"answers":4294967296,"minutes":0,"goals":[]}})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"status":{"day":"d","updatedAt":1,"answers":0,"minutes":1.5,"goals":[]}})",
       "invalid type: floating point `1.5`, expected u32"},
      {R"({"status":{"day":"d","updatedAt":1,"answers":0,"minutes":1e2,"goals":[]}})",
       "invalid type: floating point `100.0`, expected u32"},
      {R"({"status":"x"})", "invalid type: string \"x\", expected struct Status"},
      {R"({"status":true})", "invalid type: boolean `true`, expected struct Status"},
      {R"({"status":{)" + base + R"([5]}})", "invalid type: integer `5`, expected struct Goal"},
      {R"({"status":{)" + base + R"({}}})", "invalid type: map, expected a sequence"},
      {R"({"status":{"day":7,"updatedAt":1,"answers":0,"minutes":0,"goals":[]}})",
       "invalid type: integer `7`, expected a string"},
      {R"({"status":["d",1,0,0,[],null,null]})", "invalid length 7, expected struct Status with 8 elements"},
      {R"({"status":["d",1,0,0,[],null,null,null,null]})", "invalid length 9, expected fewer elements in array"},
      {R"({"status":{)" + base + R"([["solve",1]]}})", "invalid length 2, expected struct Goal with 3 elements"},
  };
  // Unknown fields list the allowed names. Numbers must be non-negative integers within u64 or
  // u32, and 1e2 is refused as a float even though its value is whole. Arrays need exactly 8
  // elements for a Status and 3 for a Goal.
  for (const auto& c : cases) {
    auto r = read(c.args);
    ASSERT_FALSE(r.ok()) << c.args;
    EXPECT_EQ(r.message(), prefix + c.reason) << c.args;
  }
}

TEST_F(ShowStatusTest, SetStatusStoresAndShowsOnlyWhatItCouldRead) {
  // Sends set_status from the given window and expects exactly one answer. When no answer came it
  // returns an empty answer, so the following checks fail instead of indexing an empty vector.
  auto call = [&](const std::string& args, std::shared_ptr<platform::Window> from) {
    auto t = testing::make_call("set_status", args, std::move(from));
    EXPECT_TRUE(invoke_handler(app, t.call));
    auto answers = t.responder->answers();
    EXPECT_EQ(answers.size(), 1u);
    return answers.empty() ? testing::FakeResponder::Answer{} : answers[0];
  };
  const Status s = current({{"solve", 3, 10}});
  // The JSON produced from the status is fed back through the command, so the stored value must
  // equal s field for field.
  const std::string json = "{\"status\":" + to_json_text_of(s) + "}";
  auto ok = call(json, main);
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.json, "null");
  EXPECT_EQ(state->status.copy(), s);
  EXPECT_EQ(item_text(), "今日 12問・30分｜目安まであと7問");

  // Unreadable: refused, nothing changes. From another page: the guard's text.
  auto bad = call(R"({"status":["d",1,0,0,[],null,null]})", main);
  EXPECT_FALSE(bad.ok);
  auto preview = app.add_window("preview-1", testing::site("/"));
  EXPECT_EQ(call(json, preview).json, "\"この画面では殻の機能を使えません\"");
  EXPECT_EQ(state->status.copy(), s);

  // null empties the store and the display waits again.
  EXPECT_TRUE(call(R"({"status":null})", main).ok);
  EXPECT_EQ(state->status.copy(), Status{});
  EXPECT_EQ(item_text(), "進捗を取得できません（更新待ち）");
  EXPECT_FALSE(app.fake_tray().title.has_value());
}

// Navigating the main window to any site page, "/log" here, empties the stored status. The item
// and tray title are reset in the same step, so no stale figure stays on show.
TEST_F(ShowStatusTest, EveryNavigationToTheSiteResetsTheStatus) {
  state->status.replace(current({{"solve", 3, 10}}));
  show_status(app, state->status.copy());
  EXPECT_EQ(app.fake_tray().title, "あと7");
  EXPECT_TRUE(on_main_navigation(app, testing::must_parse(testing::site("/log"))));
  EXPECT_EQ(state->status.copy(), Status{});
  EXPECT_EQ(item_text(), "進捗を取得できません（更新待ち）");
  EXPECT_FALSE(app.fake_tray().title.has_value());
}

}  // namespace
}  // namespace tvk
