// Global shortcut texts: modifier names and one key joined by "+", as in
// "CmdOrCtrl+Shift+Y". CmdOrCtrl (and CommandOrControl) mean Ctrl here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace tvk::platform {

enum Modifier : uint32_t {
  kModShift = 1u << 0,
  kModControl = 1u << 1,
  kModAlt = 1u << 2,
  kModSuper = 1u << 3,
};

struct Shortcut {
  uint32_t modifiers = 0;  // Modifier bits
  std::string key;         // canonical key name, e.g. "Y", "F5", "Space"
  bool operator==(const Shortcut&) const = default;
};

// Errors carry a readable text naming the bad part.
Result<Shortcut> parse_shortcut(std::string_view text);
// The canonical text, e.g. "Control+Shift+Y".
std::string shortcut_text(const Shortcut& shortcut);

}  // namespace tvk::platform

namespace tvk::platform {
// The chord as a GTK accelerator text ("<Control><Shift>y") for key grabbing.
std::string shortcut_accelerator(const Shortcut& shortcut);
}  // namespace tvk::platform
