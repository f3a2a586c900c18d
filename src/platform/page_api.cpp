/*
 * Hands out the page scripts that are linked into the program as byte arrays, each paired with a
 * separate size symbol. Each array is viewed in place as a string_view rather than copied.
 * page_api_scripts returns the core script first and then the seven add-on scripts in a fixed
 * order. The channel relay is kept out of that list and is returned on its own by
 * page_channel_script, so callers can inject it separately.
 */
#include "platform/page_api.h"

#include <cstddef>

// Each array's length comes from its matching _size symbol, so a view is bounded by that count and
// not by any terminating byte.
extern const unsigned char tvk_page_api_core[];
extern const std::size_t tvk_page_api_core_size;
extern const unsigned char tvk_page_api_channel[];
extern const std::size_t tvk_page_api_channel_size;
extern const unsigned char tvk_page_api_autostart[];
extern const std::size_t tvk_page_api_autostart_size;
extern const unsigned char tvk_page_api_deep_link[];
extern const std::size_t tvk_page_api_deep_link_size;
extern const unsigned char tvk_page_api_dialog[];
extern const std::size_t tvk_page_api_dialog_size;
extern const unsigned char tvk_page_api_global_shortcut[];
extern const std::size_t tvk_page_api_global_shortcut_size;
extern const unsigned char tvk_page_api_notification[];
extern const std::size_t tvk_page_api_notification_size;
extern const unsigned char tvk_page_api_opener[];
extern const std::size_t tvk_page_api_opener_size;
extern const unsigned char tvk_page_api_window_state[];
extern const std::size_t tvk_page_api_window_state_size;

namespace tvk::platform {

namespace {
// The view points straight at the array, which is const with static storage duration, so it stays
// valid for the whole run.
std::string_view text(const unsigned char* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}
}  // namespace

// Core first, then the add-ons; the channel script is deliberately absent here.
std::vector<std::string_view> page_api_scripts() {
  return {
      text(tvk_page_api_core, tvk_page_api_core_size),
      text(tvk_page_api_autostart, tvk_page_api_autostart_size),
      text(tvk_page_api_deep_link, tvk_page_api_deep_link_size),
      text(tvk_page_api_dialog, tvk_page_api_dialog_size),
      text(tvk_page_api_global_shortcut, tvk_page_api_global_shortcut_size),
      text(tvk_page_api_notification, tvk_page_api_notification_size),
      text(tvk_page_api_opener, tvk_page_api_opener_size),
      text(tvk_page_api_window_state, tvk_page_api_window_state_size),
  };
}

std::string_view page_channel_script() { return text(tvk_page_api_channel, tvk_page_api_channel_size); }

}  // namespace tvk::platform
