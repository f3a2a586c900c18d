// The day's study status as the page reports it (set_status), when it can
// be shown, and its display: the tray's status line, tooltip and title and
// the launcher badge.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/app_state.h"
#include "lib/status.h"
#include "platform/app.h"
#include "platform/command_args.h"
#include "platform/result.h"

namespace tvk {

inline constexpr uint64_t STATUS_MAX_AHEAD_MS = 10000;
inline constexpr uint64_t STATUS_MAX_AGE_MS = 120000;
inline constexpr std::size_t MAX_GOALS = 2;
inline constexpr std::size_t PLAN_MAX_CHARS = 200;

// The argument `status`: nothing when absent or null, else the record, or
// the reader's refusal (the call's rejection text as it stands).
Result<std::optional<Status>> read_status_arg(platform::CommandArgs& args);

// Today's local date as "YYYY-MM-DD".
std::string local_date_text();
std::string local_date_text(const std::tm& local);

// Judged against the clocks now, or against given ones.
bool status_is_valid(const Status& status);
bool status_is_valid(const Status& status, uint64_t now_ms, std::string_view today);
// The sum of what the goals still need (met goals count 0); nothing when the
// status is not valid or has no goals.
std::optional<uint32_t> questions_remaining(const Status& status);
std::optional<uint32_t> questions_remaining(const Status& status, uint64_t now_ms, std::string_view today);
std::string status_text(const Status& status);
std::string status_text(const Status& status, uint64_t now_ms, std::string_view today);

bool goal_kinds_known(const std::vector<Goal>& goals);
bool plan_within_limit(const std::optional<std::string>& plan);
std::vector<Goal> clone_goals(const std::vector<Goal>& goals);

// Puts the status on screen, unless it is already shown; after a failed
// update the next call shows it again. Holds no lock while the updates run
// (they may wait for the main thread).
void show_status(platform::App& app, const Status& status);
void show_status(platform::App& app, const Status& status, uint64_t now_ms, std::string_view today);

// The set_status command's body, after its argument was read and the page
// guard passed: stores the status (nothing read: the empty status) and
// shows it. Answers null.
Result<std::string> set_status(platform::App& app, AppState& state, std::optional<Status> status);

}  // namespace tvk
