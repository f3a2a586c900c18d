// The data files of the shell, each written through its real writer. Versions
// differ in length, so a cut-off file never passes for another version.
#include <string>

#include "lib/settings.h"
#include "platform/window_state_file.h"
#include "trials.h"

namespace tvk::crash {

namespace {

Settings settings_version(int n) {
  Settings s;
  s.reminder_hours = static_cast<uint32_t>(n);
  s.start_path = "/" + std::string(static_cast<std::size_t>(n * 397 % 1500), static_cast<char>('a' + n));
  s.last_shell_version = "0.2." + std::to_string(n);
  return s;
}

platform::WindowStates window_states_version(int n) {
  platform::WindowStates states;
  for (int k = 0; k <= n % 5; ++k) {
    platform::WindowGeometry g;
    g.width = 1000 + n;
    g.height = 700 + k;
    g.x = n * 10;
    g.maximized = n % 2;
    states[k == 0 ? "main" : "preview-" + std::to_string(k)] = g;
  }
  return states;
}

}  // namespace

std::vector<FileKind> file_kinds() {
  return {
      single_file<Settings>(
          "settings.json", "settings.json",
          [](const fs::path& target, const Settings& s) { return save_settings(target, s); }, settings_version,
          settings_json_text),
      single_file<platform::WindowStates>("window-state", ".window-state.json", platform::write_window_states,
                                          window_states_version, platform::encode_window_states),
  };
}

}  // namespace tvk::crash
