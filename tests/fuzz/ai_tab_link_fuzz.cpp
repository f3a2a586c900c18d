// The link a page hands to focus_ai_tab.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ai_tab/browser_tab.h"
#include "lib/focus_ai_tab.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto link = tvk::ai_tab_link(text);
  if (!link) return 0;
  // What is accepted is an https link to one of the hosts, and stays so
  // when its own text is checked again.
  if (link->scheme != "https" || !link->host || !tvk::is_ai_host(*link->host) || link->port) std::abort();
  const auto again = tvk::ai_tab_link(link->href());
  if (!again || again->href() != link->href()) std::abort();
  return 0;
}
