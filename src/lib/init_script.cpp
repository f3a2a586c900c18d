/*
 * Builds the main window's initialization script from two scripts embedded in the program as byte
 * arrays with separate sizes. The bridge gets its scheme and origins placeholders filled. The
 * snapshot script is wrapped in a function that returns early outside the site's top window. The
 * two parts are joined by a line feed.
 */
#include "lib/init_script.h"

#include <cstddef>

#include "platform/command_args.h"

extern const unsigned char tvk_bridge_script_data[];
extern const std::size_t tvk_bridge_script_data_size;
extern const unsigned char tvk_storage_snapshot_script_data[];
extern const std::size_t tvk_storage_snapshot_script_data_size;

namespace tvk {

namespace {

// Scanning resumes after each match in the source text, so inserted text is never searched again;
// for example "xAx" with "A" replaced by "AA" gives "xAAx".
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  for (;;) {
    size_t hit = text.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

// A view over the embedded bytes without copying; the explicit size means no terminating zero is
// needed.
std::string_view embedded(const unsigned char* data, std::size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

}  // namespace

std::string origins_list(std::string_view site_origin) { return "[" + platform::json_quote(site_origin) + "]"; }

std::string fill_bridge_script(std::string_view bridge, std::string_view scheme, std::string_view origins) {
  // Scheme first, then origins: text brought in by the scheme is searched by the second pass,
  // while the origins text is not searched again.
  return replace_all(replace_all(bridge, "__TVK_SCHEME__", scheme), "__TVK_ORIGINS__", origins);
}

std::string site_guard_wrapper(std::string_view origins, std::string_view snapshot_script) {
  std::string out = "(function(){var O=";
  out.append(origins);
  // Returns unless the protocol is http or https, the page's origin is in the list, and the page
  // is the top window; only then does the snapshot script below run.
  out += ";if(!/^(https?:)$/.test(location.protocol)||O.indexOf(location.origin)<0||window.top!==window)return;";
  out += '\n';
  out.append(snapshot_script);
  out += '\n';
  out += "})();";
  return out;
}

std::string compose_init_script(std::string_view bridge, std::string_view snapshot_script,
                                std::string_view site_origin, std::string_view scheme) {
  const std::string origins = origins_list(site_origin);
  std::string out = fill_bridge_script(bridge, scheme, origins);
  out += '\n';
  out += site_guard_wrapper(origins, snapshot_script);
  return out;
}

std::string main_init_script(std::string_view site_origin, std::string_view scheme) {
  return compose_init_script(embedded(tvk_bridge_script_data, tvk_bridge_script_data_size),
                             embedded(tvk_storage_snapshot_script_data, tvk_storage_snapshot_script_data_size),
                             site_origin, scheme);
}

}  // namespace tvk
