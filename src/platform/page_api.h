// The global page API: the platform's own script first, then those of its
// seven add-ons (start at login, deep links, dialogs, global shortcut,
// notifications, opener, window state). Injected into every frame of every
// web view at document start.
#pragma once

#include <string_view>
#include <vector>

namespace tvk::platform {

std::vector<std::string_view> page_api_scripts();

// The channel's relay, which carries the page API's calls to the shell: for
// every frame of the same web views, in a script world of its own.
std::string_view page_channel_script();

}  // namespace tvk::platform
