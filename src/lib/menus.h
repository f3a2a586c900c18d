// Handles of the tray and menu items that change after start-up.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/services.h"

namespace tvk {

// What the status display last showed, and on what: a pass that would show
// the same again sends nothing (each update is a round trip to the main
// thread and a signal on the session bus).
struct ShownStatus {
  std::string text;
  std::optional<std::string> title;
  std::optional<int64_t> badge;
  const void* item = nullptr;
  const void* tray = nullptr;
  const void* window = nullptr;
  bool operator==(const ShownStatus&) const = default;
};

// Empty until the tray and the menu bar are built; each list holds the
// items of both menus that were actually built.
struct MenuHandles {
  platform::Tray* tray = nullptr;                         // the tray icon, when built
  std::shared_ptr<platform::MenuItem> status_item;        // the tray's status line
  std::vector<std::pair<uint32_t, std::shared_ptr<platform::MenuItem>>> reminder_items;  // (hours, check item)
  std::vector<std::shared_ptr<platform::MenuItem>> autostart_items;
  std::vector<std::shared_ptr<platform::MenuItem>> mini_items;
  std::vector<std::shared_ptr<platform::Submenu>> restore_submenus;
  std::optional<ShownStatus> shown_status;  // empty until shown, and after a failed update
};

}  // namespace tvk
