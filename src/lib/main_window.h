// The main window "main": bringing it forward, hiding it to the tray, and
// the platform events that concern it (dock reopen, second launch, global
// shortcut, resize, scale change, close).
//
// The three operations go only through Window calls, which may be made from
// any thread (a second launch arrives on the single-instance listener).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/app.h"
#include "platform/shortcut.h"

namespace tvk {

inline constexpr const char* MAIN_WINDOW_LABEL = "main";

// What hide_main_window saves and setup restores.
inline constexpr uint32_t WINDOW_STATE_FLAGS =
    platform::kStateSize | platform::kStatePosition | platform::kStateMaximized;

// Unminimize, show, focus; then size the web view to the inner size.
void show_main_window(platform::App& app);
// Save the window state first (even without a main window), then hide.
void hide_main_window(platform::App& app);
// The window's close: hide, as hide_main_window does, while a tray host
// shows the icon; with none, minimize after saving the state, so that the
// program stays reachable from the task bar.
void close_main_window(platform::App& app);
// Hide when visible and focused, else show.
void toggle_main_window(platform::App& app);

void on_run_event(platform::App& app, platform::RunEvent event);
// The second launch's arguments (even "--hidden") are not looked at.
void on_second_instance(platform::App& app, const std::vector<std::string>& args, const std::string& cwd);
void on_global_shortcut(platform::App& app, const platform::Shortcut& shortcut, platform::ShortcutEvent event);
void on_window_event(platform::App& app, platform::Window& window, platform::WindowEvent& event);

}  // namespace tvk
