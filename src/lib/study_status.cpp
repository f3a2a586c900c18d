/*
 * Decides whether a study status reported by the page can be shown and puts it on the tray and the
 * launcher badge. set_status stores the record in AppState and hands it to show_status.
 * show_status derives its text through status_text and questions_remaining. Both of those are
 * gated by status_is_valid, which uses the wall clock and local date or, for tests, given ones.
 * The JSON records describe how Goal and Status are read from a command's arguments, and unknown
 * keys are refused. show_status keeps the last shown values in the shared menu handles, so a
 * repeated identical report makes no platform calls.
 */
#include "lib/study_status.h"

#include <ctime>
#include <limits>

#include "lib/app_state_access.h"
#include "lib/main_window.h"
#include "lib/startup.h"
#include "lib/tray_menus.h"

namespace tvk {

const JsonRecord<Goal>& json_record_of(const Goal*) {
  static const JsonRecord<Goal> record{
      "struct Goal",
      "struct Goal with 3 elements",
      UnknownKeys::Deny,
      {
          json_field<&Goal::kind>("kind", FieldRule::Required),
          json_field<&Goal::done>("done", FieldRule::Required),
          json_field<&Goal::target>("target", FieldRule::Required),
      },
  };
  return record;
}

const JsonRecord<Status>& json_record_of(const Status*) {
  // Five fields are required, while goalDone, goalTarget and plan may be left out.
  static const JsonRecord<Status> record{
      "struct Status",
      "struct Status with 8 elements",
      UnknownKeys::Deny,
      {
          json_field<&Status::day>("day", FieldRule::Required),
          json_field<&Status::updatedAt>("updatedAt", FieldRule::Required),
          json_field<&Status::answers>("answers", FieldRule::Required),
          json_field<&Status::minutes>("minutes", FieldRule::Required),
          json_field<&Status::goals>("goals", FieldRule::Required),
          json_field<&Status::goalDone>("goalDone", FieldRule::Optional),
          json_field<&Status::goalTarget>("goalTarget", FieldRule::Optional),
          json_field<&Status::plan>("plan", FieldRule::Optional),
      },
  };
  return record;
}

Result<std::optional<Status>> read_status_arg(platform::CommandArgs& args) {
  return args.optional_record<Status>("status");
}

std::string local_date_text(const std::tm& local) {
  char text[16];
  // YYYY-MM-DD is ten characters plus the terminator, so the 16-byte buffer has room.
  std::strftime(text, sizeof text, "%Y-%m-%d", &local);
  return text;
}

std::string local_date_text() {
  const std::time_t t = std::time(nullptr);
  std::tm local{};
  // localtime_r fills the caller's tm instead of a shared static one, so concurrent callers do not
  // overwrite each other's result.
  localtime_r(&t, &local);
  return local_date_text(local);
}

bool goal_kinds_known(const std::vector<Goal>& goals) {
  for (const auto& g : goals)
    if (g.kind != "solve" && g.kind != "understand") return false;
  return true;
}

bool plan_within_limit(const std::optional<std::string>& plan) {
  if (!plan) return true;
  // Characters, not bytes: every byte but UTF-8 continuation bytes starts one.
  std::size_t chars = 0;
  // A byte whose top two bits are 10 is a continuation byte, so あ (E3 81 82) counts once. A
  // 200-character plan may therefore take far more than 200 bytes.
  for (unsigned char c : *plan) chars += (c & 0xC0) != 0x80;
  return chars <= PLAN_MAX_CHARS;
}

std::vector<Goal> clone_goals(const std::vector<Goal>& goals) { return goals; }

namespace {

// The sum of max(0, target - done), or nothing when it overflows 32 bits.
std::optional<uint32_t> remaining_sum(const std::vector<Goal>& goals) {
  uint32_t sum = 0;
  for (const auto& g : goals) {
    // A met or passed goal adds 0, so {done 3, target 10} and {done 12, target 5} sum to 7.
    const uint32_t left = g.target > g.done ? g.target - g.done : 0;
    // The check comes before the addition so the sum never wraps: with sum at max - 2, a left of 3
    // gives nothing.
    if (left > std::numeric_limits<uint32_t>::max() - sum) return std::nullopt;
    sum += left;
  }
  return sum;
}

}  // namespace

bool status_is_valid(const Status& s, uint64_t now, std::string_view today) {
  // A status from another local day, or one never stamped (updatedAt 0), is never shown.
  if (s.day != today || s.updatedAt == 0) return false;
  // Clocks may differ by up to STATUS_MAX_AHEAD_MS. The limit saturates instead of wrapping when
  // now is near the top of uint64.
  const uint64_t latest = now > std::numeric_limits<uint64_t>::max() - STATUS_MAX_AHEAD_MS
                              ? std::numeric_limits<uint64_t>::max()
                              : now + STATUS_MAX_AHEAD_MS;
  if (s.updatedAt > latest) return false;
  // With now at 1,000,000, updatedAt 1,009,000 is 9 s ahead and counts as age 0, while 1,011,000
  // already failed above. 880,000 has age 120,000 and passes, and 879,999 fails.
  const uint64_t age = s.updatedAt > now ? 0 : now - s.updatedAt;
  if (age > STATUS_MAX_AGE_MS) return false;
  if (s.goals.size() > MAX_GOALS) return false;
  // Rejecting an overflowing sum here means every valid status has a remainder that fits in 32
  // bits.
  if (!remaining_sum(s.goals)) return false;
  if (!goal_kinds_known(s.goals)) return false;
  // Two goals must be one of each kind, solve and understand.
  if (s.goals.size() == 2 && s.goals[0].kind == s.goals[1].kind) return false;
  return plan_within_limit(s.plan);
}

bool status_is_valid(const Status& s) { return status_is_valid(s, now_ms(), local_date_text()); }

std::optional<uint32_t> questions_remaining(const Status& s, uint64_t now, std::string_view today) {
  // A valid status with no goals gives nothing, while goals that are all met give 0.
  if (!status_is_valid(s, now, today) || s.goals.empty()) return std::nullopt;
  return remaining_sum(s.goals);
}

std::optional<uint32_t> questions_remaining(const Status& s) {
  return questions_remaining(s, now_ms(), local_date_text());
}

std::string status_text(const Status& s, uint64_t now, std::string_view today) {
  if (!status_is_valid(s, now, today)) return STATUS_WAITING_TEXT;
  std::string text = "今日 " + std::to_string(s.answers) + "問・" + std::to_string(s.minutes) + "分";
  // The remainder is appended even at 0, as in 今日 12問・30分｜目安まであと0問.
  if (auto n = questions_remaining(s, now, today)) text += "｜目安まであと" + std::to_string(*n) + "問";
  return text;
}

std::string status_text(const Status& s) { return status_text(s, now_ms(), local_date_text()); }

void show_status(platform::App& app, const Status& status) { show_status(app, status, now_ms(), local_date_text()); }

void show_status(platform::App& app, const Status& status, uint64_t now, std::string_view today) {
  AppState& state = app_state(app);
  const auto remaining = questions_remaining(status, now, today);
  // Only a positive remainder sets the tray title and the badge; 0 or nothing leaves both as
  // nullopt.
  const bool count = remaining && *remaining > 0;
  auto window = app.get_window(MAIN_WINDOW_LABEL);
  std::shared_ptr<platform::MenuItem> item;
  platform::Tray* tray = nullptr;
  ShownStatus shown{status_text(status, now, today),
                    count ? std::optional<std::string>("あと" + std::to_string(*remaining)) : std::nullopt,
                    count ? std::optional<int64_t>(*remaining) : std::nullopt};
  {
    auto menus = state.menus.lock();
    item = menus->status_item;
    tray = menus->tray;
    // The handles take part in the comparison, so a recreated item, tray or window is given the
    // text again even when the text is unchanged.
    shown.item = item.get();
    shown.tray = tray;
    shown.window = window.get();
    // The same text on the same targets as last time needs no platform call.
    if (menus->shown_status == shown) return;
    // The values are recorded under the lock before the updates run, so a concurrent call with the
    // same values returns early instead of repeating them.
    menus->shown_status = shown;
  }

  bool ok = true;
  // Each call sits before `&& ok`, so one failure does not skip the later updates.
  if (item) ok = item->set_text(shown.text).ok() && ok;
  if (tray) {
    ok = tray->set_tooltip(std::string(PRODUCT_NAME) + " — " + shown.text).ok() && ok;
    ok = tray->set_title(shown.title).ok() && ok;
  }
  if (window) ok = window->set_badge_count(shown.badge).ok() && ok;
  // Forgetting what was shown makes the next show_status with the same status try every update
  // again.
  if (!ok) state.menus.lock()->shown_status.reset();
}

Result<std::string> set_status(platform::App& app, AppState& state, std::optional<Status> status) {
  // state.status holds a Status after this call, the default one when no argument came.
  Status stored = status ? std::move(*status) : Status{};
  state.status.replace(stored);
  show_status(app, stored);
  // This is the command's answer as JSON text.
  return std::string("null");
}

}  // namespace tvk
