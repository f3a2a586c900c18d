#include "lib/settings.h"

#include "platform/data_files.h"

namespace tvk {

const JsonRecord<Settings>& json_record_of(const Settings*) {
  static const JsonRecord<Settings> record{
      "struct Settings",
      "struct Settings with 6 elements",
      UnknownKeys::Ignore,
      {
          json_field<&Settings::reminder_hours>("reminder_hours", FieldRule::Defaulted),
          json_field<&Settings::quiet_from>("quiet_from", FieldRule::Defaulted),
          json_field<&Settings::quiet_to>("quiet_to", FieldRule::Defaulted),
          json_field<&Settings::hotkey>("hotkey", FieldRule::Defaulted),
          json_field<&Settings::start_path>("start_path", FieldRule::Defaulted),
          json_field<&Settings::last_shell_version>("last_shell_version", FieldRule::Defaulted),
      },
  };
  return record;
}

Settings default_settings() { return Settings{}; }

Settings load_settings(const std::optional<std::filesystem::path>& path) {
  if (!path) return default_settings();
  auto text = read_whole_file(*path);
  if (!text) return default_settings();
  auto parsed = parse_json_in_place(std::move(text).value());
  if (!parsed) return default_settings();
  auto settings = read_json_as<Settings>(parsed.value());
  if (!settings) return default_settings();
  return std::move(settings).value();
}

std::string settings_json_text(const Settings& settings) {
  return to_json_text_of(settings, JsonStyle::Pretty);
}

Result<void> save_settings(const std::optional<std::filesystem::path>& path, const Settings& settings) {
  if (!path) return make_error("設定の保存先がありません");
  return write_file_atomic(*path, settings_json_text(settings));
}

}  // namespace tvk
