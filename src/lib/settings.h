// The user settings and settings.json.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/json.h"
#include "platform/result.h"

namespace tvk {

// Fields in the order of the file's keys and of its array form.
struct Settings {
  uint32_t reminder_hours = 0;  // 0: reminders off
  uint32_t quiet_from = 22;     // hour at which the quiet hours begin
  uint32_t quiet_to = 8;        // hour at which they end
  std::string hotkey = "CmdOrCtrl+Shift+Y";  // empty: no global shortcut
  std::string start_path = "/";
  std::string last_shell_version;

  bool operator==(const Settings&) const = default;
};

const JsonRecord<Settings>& json_record_of(const Settings*);

Settings default_settings();

// Never fails: an absent path, a missing or unreadable file and any text
// that is not exactly a valid settings record give the whole defaults.
Settings load_settings(const std::optional<std::filesystem::path>& path);

// The file's bytes: two-space indented JSON, no final line feed.
std::string settings_json_text(const Settings& settings);

// Replaces settings.json atomically. Errors: "設定の保存先がありません" when
// the path is absent, else the operating system's text of the failed step;
// the old file then stays whole. Callers serialise saves through the
// settings lock.
Result<void> save_settings(const std::optional<std::filesystem::path>& path, const Settings& settings);

}  // namespace tvk
