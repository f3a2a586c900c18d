#include "lib/settings.h"

#include <algorithm>

#include "lib/json_skim.h"
#include "platform/data_files.h"
#include "platform/utf8.h"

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

namespace {

// The settings object's text with its unknown members left out. Those are
// only checked to be JSON by the skimmer, which takes numbers of any size,
// so that a value the strict parser cannot hold (1e400) under a key of a
// later version does not cost the user their settings. Other texts are
// returned as they are; nothing when the object is not well-formed.
std::optional<std::string> without_unknown_members(std::string_view text) {
  json_skim::Skimmer s(text);
  s.ws();
  if (!s.at('{')) return std::string(text);
  s.eat('{');
  std::string out = "{";
  s.ws();
  if (!s.eat('}')) {
    const auto& fields = json_record_of(static_cast<const Settings*>(nullptr)).fields;
    for (;;) {
      s.ws();
      const std::size_t member = s.offset(text);
      std::string key;
      bool overlong = false;
      if (!s.string(&key, &overlong)) return std::nullopt;
      s.ws();
      if (!s.eat(':') || !s.skip_value()) return std::nullopt;
      const bool known = !overlong && std::any_of(fields.begin(), fields.end(),
                                                  [&](const auto& f) { return f.name == key; });
      if (known) {
        if (out.size() > 1) out += ',';
        out.append(text.substr(member, s.offset(text) - member));
      }
      s.ws();
      if (s.eat(',')) continue;
      if (s.eat('}')) break;
      return std::nullopt;
    }
  }
  s.ws();
  if (!s.at_end()) return std::nullopt;
  out += '}';
  return out;
}

}  // namespace

Settings load_settings(const std::optional<std::filesystem::path>& path) {
  if (!path) return default_settings();
  auto text = read_whole_file(*path);
  if (!text) return default_settings();
  // The whole text must be UTF-8 even where it is skipped.
  if (!is_valid_utf8(text.value())) return default_settings();
  auto known = without_unknown_members(text.value());
  if (!known) return default_settings();
  auto parsed = parse_json_in_place(std::move(*known));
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
