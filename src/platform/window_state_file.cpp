/*
 * Reads, merges and writes the window-state file, a JSON object keyed by window label. Reading
 * keeps only entries whose present fields all have the right type. Merging overlays the chosen
 * fields of live windows on the map that was read, so windows that are not live keep their stored
 * entries. Encoding writes every field of every entry, and writing replaces the file atomically.
 */
#include "platform/window_state_file.h"

#include "platform/data_files.h"
#include "platform/json.h"

#include <cmath>

namespace tvk::platform {
namespace {

// An absent key keeps the default; a present one must have the right type.
bool read_number(const Json& obj, const char* key, double& out) {
  const Json* v = obj.find(key);
  if (!v) return true;
  // Non-finite numbers count as a wrong type, so NaN or infinity never reaches a geometry. The
  // whole entry is then dropped.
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

bool is_transient(const std::string& label, const WindowStateConfig& config) {
  // An empty prefix is skipped because every label starts with it, so it would mark every window
  // transient.
  for (const auto& prefix : config.transient_prefixes)
    if (!prefix.empty() && label.starts_with(prefix)) return true;
  return false;
}

}  // namespace

WindowStates merge_window_states(WindowStates on_disk, const std::vector<LiveWindowState>& live, uint32_t flags,
                                 const WindowStateConfig& config) {
  // Transient entries already stored on disk are erased too, so stale ones leave the file on the
  // next save.
  std::erase_if(on_disk, [&](const auto& entry) { return is_transient(entry.first, config); });
  for (const auto& w : live) {
    if (is_transient(w.label, config)) continue;
    // A window that was never shown writes back its restored geometry whole, ignoring `flags`,
    // because its `now` values have not been laid out.
    if (w.restored) {
      on_disk[w.label] = *w.restored;
      continue;
    }
    // Skipping leaves any stored entry for this label unchanged.
    if (w.now.width <= 0 || w.now.height <= 0) continue;  // never laid out
    // A new label gets a default WindowGeometry, so unselected fields keep defaults: with only
    // kStateSize set, x and y stay 0 and visible stays true.
    auto& g = on_disk[w.label];
    if (flags & kStateSize) {
      g.width = w.now.width;
      g.height = w.now.height;
    }
    if (flags & kStatePosition) {
      g.x = w.now.x;
      g.y = w.now.y;
    }
    if (flags & kStateMaximized) g.maximized = w.now.maximized;
    if (flags & kStateVisible) g.visible = w.now.visible;
    if (flags & kStateDecorations) g.decorated = w.now.decorated;
    if (flags & kStateFullscreen) g.fullscreen = w.now.fullscreen;
  }
  return on_disk;
}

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
    // The && chain stops at the first wrongly typed field. Absent keys leave the defaults in `g`.
    bool ok = read_number(m.value, "width", g.width) && read_number(m.value, "height", g.height) &&
              read_number(m.value, "x", g.x) && read_number(m.value, "y", g.y) &&
              read_bool(m.value, "maximized", g.maximized) && read_bool(m.value, "visible", g.visible) &&
              read_bool(m.value, "decorated", g.decorated) && read_bool(m.value, "fullscreen", g.fullscreen);
    if (ok) out[m.key] = g;
  }
  return out;
}

// Through the project's JSON writer: its numbers read back exactly.
std::string encode_window_states(const WindowStates& states) {
  JsonObject root;
  for (const auto& [label, g] : states) {
    JsonObject o;
    // All eight keys are always written, so reading the file back rebuilds the same geometry.
    o.push_back({"width", Json(g.width)});
    o.push_back({"height", Json(g.height)});
    o.push_back({"x", Json(g.x)});
    o.push_back({"y", Json(g.y)});
    o.push_back({"maximized", Json(g.maximized)});
    o.push_back({"visible", Json(g.visible)});
    o.push_back({"decorated", Json(g.decorated)});
    o.push_back({"fullscreen", Json(g.fullscreen)});
    root.push_back({label, Json(std::move(o))});
  }
  return to_json_text(Json(std::move(root)), JsonStyle::Pretty);
}

Result<void> write_window_states(const std::filesystem::path& file, const WindowStates& states) {
  return write_file_atomic(file, encode_window_states(states));
}

}  // namespace tvk::platform
