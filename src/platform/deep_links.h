// Custom-scheme URLs among a launch's arguments.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tvk::platform {

// Arguments (program path excluded) whose scheme is `scheme` (compared
// without letter case) and that are valid UTF-8, in order.
std::vector<std::string> deep_link_urls(const std::vector<std::string>& args, std::string_view scheme);
// The new-URL event's payload: a JSON array of the URL texts.
std::string deep_link_payload(const std::vector<std::string>& urls);

}  // namespace tvk::platform
