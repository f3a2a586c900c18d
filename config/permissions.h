// The permission data: only the production site, shown in the main window,
// may call the shell's page commands and use event subscription.
#pragma once

#include <array>
#include <string_view>

#include "platform/permissions.h"

namespace tvk::config {

// The ten page commands, in the order the permission set lists them.
inline constexpr std::array<std::string_view, 10> kPageCommands = {
    "ack_auth_callback", "focus_ai_tab", "get_auth_callbacks", "open_auth", "open_external",
    "page_ok",           "set_status",   "snapshot_done",      "snapshot_put", "snapshot_take"};

// The platform's event commands; only subscription and unsubscription are
// granted.
inline constexpr std::string_view kEventListenCommand = "platform.event.listen";
inline constexpr std::string_view kEventUnlistenCommand = "platform.event.unlisten";
inline constexpr std::string_view kEventEmitCommand = "platform.event.emit";

// "https://" + the site's host (with ":port" when not the default) + "/*".
std::string remote_site_pattern_text(std::string_view site_origin);
// Compiles the remote site pattern; a failure stops the process.
tvk::UrlPattern parse_remote_site_pattern(std::string_view site_origin);

// The application's own permission set: allow- and deny- for each page
// command.
platform::PermissionSet build_app_permission_set();

// The resolved capabilities "remote-talvenko" (twelve grants) and "local"
// (none). Parse failures of the pattern or the window glob stop the
// process: with a well-formed site origin they cannot happen.
platform::PermissionAuthority build_permission_authority(std::string_view site_origin);

}  // namespace tvk::config
