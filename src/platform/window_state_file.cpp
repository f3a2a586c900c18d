#include "platform/window_state_file.h"

#include "platform/data_files.h"

#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include <cmath>

namespace tvk::platform {
namespace {

bool read_number(const rapidjson::Value& obj, const char* key, double& out) {
  auto it = obj.FindMember(key);
  if (it == obj.MemberEnd()) return true;
  if (!it->value.IsNumber() || !std::isfinite(it->value.GetDouble())) return false;
  out = it->value.GetDouble();
  return true;
}

bool read_bool(const rapidjson::Value& obj, const char* key, bool& out) {
  auto it = obj.FindMember(key);
  if (it == obj.MemberEnd()) return true;
  if (!it->value.IsBool()) return false;
  out = it->value.GetBool();
  return true;
}

}  // namespace

WindowStates read_window_states(const std::filesystem::path& file) {
  auto read = read_whole_file(file);
  if (!read) return {};
  const std::string& text = *read;
  rapidjson::Document doc;
  doc.Parse(text.data(), text.size());
  if (doc.HasParseError() || !doc.IsObject()) return {};
  WindowStates out;
  for (const auto& m : doc.GetObject()) {
    if (!m.value.IsObject()) continue;
    WindowGeometry g;
    bool ok = read_number(m.value, "width", g.width) && read_number(m.value, "height", g.height) &&
              read_number(m.value, "x", g.x) && read_number(m.value, "y", g.y) &&
              read_bool(m.value, "maximized", g.maximized) && read_bool(m.value, "visible", g.visible) &&
              read_bool(m.value, "decorated", g.decorated) && read_bool(m.value, "fullscreen", g.fullscreen);
    if (ok) out[std::string(m.name.GetString(), m.name.GetStringLength())] = g;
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
