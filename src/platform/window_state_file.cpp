#include "platform/window_state_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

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
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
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
  std::error_code ec;
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return make_error(ec.message());
  std::filesystem::path tmp = file;
  tmp += ".tmp";
  std::string data = encode_window_states(states);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return make_error(std::strerror(errno));
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return make_error(std::strerror(err));
    }
    off += static_cast<size_t>(n);
  }
  int rc;
  do rc = ::fsync(fd); while (rc != 0 && errno == EINTR);
  int err = errno;
  ::close(fd);
  if (rc != 0 || ::rename(tmp.c_str(), file.c_str()) != 0) {
    if (rc == 0) err = errno;
    ::unlink(tmp.c_str());
    return make_error(std::strerror(err));
  }
  return {};
}

}  // namespace tvk::platform
