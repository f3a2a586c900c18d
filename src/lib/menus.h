// Handles of the tray and menu items that change after start-up.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "platform/services.h"

namespace tvk {

// Empty until the tray and the menu bar are built; each list holds the
// items of both menus that were actually built.
struct MenuHandles {
  platform::Tray* tray = nullptr;                         // the tray icon, when built
  std::shared_ptr<platform::MenuItem> status_item;        // the tray's status line
  std::vector<std::pair<uint32_t, std::shared_ptr<platform::MenuItem>>> reminder_items;  // (hours, check item)
  std::vector<std::shared_ptr<platform::MenuItem>> autostart_items;
  std::vector<std::shared_ptr<platform::MenuItem>> mini_items;
  std::vector<std::shared_ptr<platform::Submenu>> restore_submenus;
};

}  // namespace tvk
