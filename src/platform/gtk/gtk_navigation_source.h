// Which frame of the main window a link click or a form submission came
// from and where it loads. The engine's navigation policy does not say; a
// script in a world of its own, in every frame, reports it just before the
// engine asks about the navigation (both go over the same connection, in
// order). The page's own scripts cannot see or call that world.
#pragma once

#include <jsc/jsc.h>

#include <optional>
#include <string>

namespace tvk::platform::gtk {

struct NavigationSource {
  bool form = false;       // a form submission, else a link click
  std::string url;         // the link's href or the form's action
  bool in_frame = false;   // loads in a frame, not in the main frame
  bool from_main = false;  // the main frame's document started it
};

extern const char* const kNavigationSourceWorld;
extern const char* const kNavigationSourceHandler;
const char* navigation_source_script();

// The record a report holds; nothing when it is not one.
std::optional<NavigationSource> read_navigation_source(JSCValue* report);

// Whether `source` started the navigation to `request_uri` (a GET form's
// request carries a query of its own, so forms compare without it).
bool starts_navigation(const NavigationSource& source, const std::string& request_uri, bool form);

}  // namespace tvk::platform::gtk
