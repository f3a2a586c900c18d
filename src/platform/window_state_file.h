// The window-state store's file: per window label its size, position and
// flags, as a JSON object. Reading never fails (a bad file reads as empty).
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <vector>
#include <string>

#include "platform/app.h"
#include "platform/result.h"

namespace tvk::platform {

struct WindowGeometry {
  // Logical pixels; position of the window's frame on the screen.
  double width = 0;
  double height = 0;
  double x = 0;
  double y = 0;
  bool maximized = false;
  bool visible = true;
  bool decorated = true;
  bool fullscreen = false;
  bool operator==(const WindowGeometry&) const = default;
};

using WindowStates = std::map<std::string, WindowGeometry>;

// A window as a save finds it.
struct LiveWindowState {
  std::string label;
  WindowGeometry now;  // the normal geometry and the flags of this moment
  // Set while the window has never been shown: what its restore read.
  std::optional<WindowGeometry> restored;
};

// The file's new content: the fields named by `flags` of each live window
// over what the file held. A window that never showed keeps what was read;
// transient windows (WindowStateConfig) are dropped.
WindowStates merge_window_states(WindowStates on_disk, const std::vector<LiveWindowState>& live, uint32_t flags,
                                 const WindowStateConfig& config);

WindowStates read_window_states(const std::filesystem::path& file);
std::string encode_window_states(const WindowStates& states);
// Atomic: a temporary file beside it (mode 0600), flushed, renamed over it.
// The temporary file is the path with its extension replaced by "tmp".
Result<void> write_window_states(const std::filesystem::path& file, const WindowStates& states);

}  // namespace tvk::platform
