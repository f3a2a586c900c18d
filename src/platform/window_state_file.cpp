#include "platform/window_state_file.h"

#include "platform/data_files.h"
#include "platform/json.h"

#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include <cmath>

namespace tvk::platform {
namespace {

// An absent key keeps the default; a present one must have the right type.
bool read_number(const Json& obj, const char* key, double& out) {
  const Json* v = obj.find(key);
  if (!v) return true;
  if (!v->is_number() || !std::isfinite(v->to_double())) return false;
  out = v->to_double();
  return true;
}

bool read_bool(const Json& obj, const char* key, bool& out) {
  const Json* v = obj.find(key);
  if (!v) return true;
  if (!v->is_bool()) return false;
  out = v->as_bool();
  return true;
}

}  // namespace

// Through the project's JSON reader: exact numbers, so what was written
// reads back the same.
WindowStates read_window_states(const std::filesystem::path& file) {
  auto read = read_whole_file(file);
  if (!read) return {};
  auto doc = parse_json_in_place(std::move(read).value());
  if (!doc || !doc->is_object()) return {};
  WindowStates out;
  for (const auto& m : doc->as_object()) {
    if (!m.value.is_object()) continue;
    WindowGeometry g;
    bool ok = read_number(m.value, "width", g.width) && read_number(m.value, "height", g.height) &&
              read_number(m.value, "x", g.x) && read_number(m.value, "y", g.y) &&
              read_bool(m.value, "maximized", g.maximized) && read_bool(m.value, "visible", g.visible) &&
              read_bool(m.value, "decorated", g.decorated) && read_bool(m.value, "fullscreen", g.fullscreen);
    if (ok) out[m.key] = g;
  }
  return out;
}

std::string encode_window_states(const WindowStates& states) {
  rapidjson::StringBuffer buf;
  rapidjson::PrettyWriter<rapidjson::StringBuffer> w(buf);
  w.SetIndent(' ', 2);
  w.StartObject();
  for (const auto& [label, g] : states) {
    w.Key(label.data(), static_cast<rapidjson::SizeType>(label.size()));
    w.StartObject();
    w.Key("width"); w.Double(g.width);
    w.Key("height"); w.Double(g.height);
    w.Key("x"); w.Double(g.x);
    w.Key("y"); w.Double(g.y);
    w.Key("maximized"); w.Bool(g.maximized);
    w.Key("visible"); w.Bool(g.visible);
    w.Key("decorated"); w.Bool(g.decorated);
    w.Key("fullscreen"); w.Bool(g.fullscreen);
    w.EndObject();
  }
  w.EndObject();
  return std::string(buf.GetString(), buf.GetSize());
}

Result<void> write_window_states(const std::filesystem::path& file, const WindowStates& states) {
  return write_file_atomic(file, encode_window_states(states));
}

}  // namespace tvk::platform
