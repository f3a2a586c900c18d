// The tray (its icon and menu) and the application menu bar: what they
// hold, how they are built once at start-up, and which of their items the
// shell keeps in MenuHandles to change later.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/app.h"
#include "platform/context.h"
#include "platform/services.h"

namespace tvk {

// The status line's text until the page reports a status it can show.
inline constexpr const char* STATUS_WAITING_TEXT = "進捗を取得できません（更新待ち）";
// The restore submenu of each Data menu, followed by the menu's suffix.
inline constexpr const char* RESTORE_SUBMENU_ID = "restore-list";
inline constexpr const char* MENU_BAR_SUFFIX = "-menu";

// What the tray icon reports. The platform reports the primary button's
// release; the other kinds exist so the handler can say they do nothing.
struct TrayEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  enum class Button { Left, Right, Middle };
  enum class ButtonState { Up, Down };
  Kind kind = Kind::Click;
  Button button = Button::Left;
  ButtonState state = ButtonState::Up;
};

// The tray menu's rows, checks set from `reminder_hours` and `autostart`.
std::vector<platform::MenuItemSpec> tray_menu_specs(uint32_t reminder_hours, bool autostart);
// The menu bar's seven submenus.
std::vector<platform::MenuItemSpec> menu_bar_specs(uint32_t reminder_hours, bool autostart);
// The Data submenu: every item id is its stem followed by `suffix` (empty
// for the tray, "-menu" for the menu bar), and its restore submenu has the
// id RESTORE_SUBMENU_ID + suffix.
platform::MenuItemSpec build_data_submenu(const std::string& suffix);

// The setup hook's tray and menu-bar step: builds both, reports failures on
// standard error and goes on, and fills MenuHandles with what was built.
void install_tray_and_menus(platform::App& app);
// The same with a given tray icon (an empty one: no tray).
void install_tray_and_menus(platform::App& app, const platform::IconImage& icon);

// Whether start at login is on; a failed query counts as off.
bool autostart_enabled(platform::App& app);

// The left button's release toggles the main window; nothing else does anything.
void on_tray_icon_event(platform::App& app, const TrayEvent& event);

}  // namespace tvk
