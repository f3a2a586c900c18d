// Mini mode of the main window.
#pragma once

#include <optional>

namespace tvk {

// The main window's inner size in logical pixels before mini mode (its
// normal size when it was maximized or full screen, which it gets back).
struct SavedWindowSize {
  double saved_width = 0;
  double saved_height = 0;
  bool maximized = false;
  bool fullscreen = false;

  bool operator==(const SavedWindowSize&) const = default;
};

// Holds a size exactly while mini mode is on.
struct MiniMode {
  std::optional<SavedWindowSize> saved;

  bool operator==(const MiniMode&) const = default;
};

}  // namespace tvk
