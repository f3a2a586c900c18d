// What every tray and menu-bar item does. All of it runs on the main thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/app.h"
#include "platform/result.h"
#include "platform/services.h"

namespace tvk {

// The main window's size in mini mode, in logical pixels.
inline constexpr platform::LogicalSize MINI_WINDOW_SIZE{440.0, 780.0};

inline constexpr const char* TEST_NOTIFICATION_BODY = "通知のテストです。このまま閉じてかまいません。";

// The menu-event callback registered at start-up.
void on_menu_event(platform::App& app, const std::string& item_id);
// Dispatches one clicked item by its id (exact bytes); unknown ids do nothing.
void handle_menu_event(platform::App& app, std::string_view id);

// Loads a site path ("/..." but not "//...") in the main window and shows it.
void navigate_main(platform::App& app, std::string_view path);
// Runs a script in the main window's page and shows the window.
void eval_in_main(platform::App& app, const std::string& script);
// Saves the reminder interval (0 turns reminders off) and re-marks every
// reminder item from what is stored, also when the save failed.
void set_reminder_hours(platform::App& app, uint32_t hours);
void show_test_notification(platform::App& app);
void toggle_autostart(platform::App& app);
void toggle_mini_mode(platform::App& app);
// At the end of a run in mini mode: the main window takes back its size from
// before mini mode, so that the last save records that size and not the mini
// one (mini mode itself is not kept across runs).
void size_before_mini_mode_for_exit(platform::App& app);
// Opens the main window's https page in the default browser.
void open_main_in_browser(platform::App& app);
// Shows auth-trace.jsonl in the file manager, or says there is none yet.
void reveal_auth_trace(platform::App& app);

// Whether the path's metadata can be read (symbolic links followed).
bool path_exists(const std::filesystem::path& path);
// Shows the item (its canonical path; it must exist) selected in its folder.
// When that fails, at once or once no file manager has answered, a warning
// under `title` says so and names the place.
void reveal_in_finder(platform::App& app, const std::filesystem::path& path, const std::string& title);

// --- Attachment points of features built elsewhere -------------------------

// The Data menu's backup flows: `id` is "data-backup", "data-export",
// "data-import" or "data-reveal" (the menu bar's "-menu" already removed).
void data_menu_action_hook(platform::App& app, std::string_view id);
// A restore item: `name` is the backup file's name.
void restore_menu_action_hook(platform::App& app, const std::string& name);
// A one-button message dialog; posts and never waits.
void show_message_hook(platform::App& app, platform::MessageKind kind, const std::string& title,
                       const std::string& text);

}  // namespace tvk
