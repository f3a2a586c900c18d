/*
 * Builds the permission data from the fixed command list and the site origin. Each page command
 * gets an allow- and a deny- permission. The page commands plus event listen and unlisten each get
 * a grant bound to a URL pattern of the site and the window labelled main. Each grant compiles its
 * own copy of the pattern and glob. Any parse failure prints a message and aborts.
 */
#include "config/permissions.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace tvk::config {
namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "[tvk] permission data: %s\n", what.c_str());
  std::abort();
}

// Turns a command name into its permission suffix, e.g. open_auth becomes open-auth.
std::string hyphenated(std::string_view command) {
  std::string s(command);
  for (char& c : s)
    if (c == '_') c = '-';
  return s;
}

}  // namespace

std::string remote_site_pattern_text(std::string_view site_origin) {
  auto origin = tvk::parse_url(site_origin);
  if (!origin || !origin->host || origin->host->empty()) die("site origin \"" + std::string(site_origin) + "\" has no host");
  // The host goes in as literal text: an IPv6 host's colons would otherwise
  // read as group names.
  std::string text = "https://" + tvk::escape_url_pattern_string(*origin->host);
  // The scheme is always https, whatever the origin's. The port is kept only when it differs from
  // the https default, so port 8443 adds ":8443" and port 443 adds nothing.
  if (origin->port && origin->port != tvk::default_port("https")) text += ":" + std::to_string(*origin->port);
  return text + "/*";
}

tvk::UrlPattern parse_remote_site_pattern(std::string_view site_origin) {
  const std::string text = remote_site_pattern_text(site_origin);
  auto pattern = tvk::compile_url_pattern(text);
  if (!pattern) die("pattern \"" + text + "\": " + pattern.message());
  return std::move(*pattern);
}

platform::PermissionSet build_app_permission_set() {
  platform::PermissionSet set;
  // Ten allow- entries that list the command as allowed come first, then ten deny- entries that
  // list it as denied, twenty in all.
  for (std::string_view command : kPageCommands)
    set.permissions.push_back({"allow-" + hyphenated(command), {std::string(command)}, {}});
  for (std::string_view command : kPageCommands)
    set.permissions.push_back({"deny-" + hyphenated(command), {}, {std::string(command)}});
  return set;
}

platform::PermissionAuthority build_permission_authority(std::string_view site_origin) {
  platform::PermissionAuthority authority;
  authority.manifests.emplace(platform::kAppAclKey, build_app_permission_set());

  std::vector<std::string_view> granted(kPageCommands.begin(), kPageCommands.end());
  // The event emit command is not added, so pages may subscribe and unsubscribe but not emit.
  granted.push_back(kEventListenCommand);
  granted.push_back(kEventUnlistenCommand);
  const std::string text = remote_site_pattern_text(site_origin);
  for (std::string_view command : granted) {
    // Every grant parses its own pattern and glob.
    auto main_glob = platform::compile_label_glob("main");
    if (!main_glob) die("window glob \"main\": " + main_glob.message());
    platform::CommandGrant grant{platform::RemoteContext{text, parse_remote_site_pattern(site_origin)},
                                 {std::move(*main_glob)},
                                 {},
                                 std::nullopt};
    authority.allowed[std::string(command)].push_back(std::move(grant));
  }
  return authority;
}

}  // namespace tvk::config
