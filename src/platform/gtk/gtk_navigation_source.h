// Which frame of a view a link click or a form submission came from and
// where it loads, and where the user last pressed or typed. The engine's navigation policy does not say; a
// script in a world of its own, in every frame, reports it just before the
// engine asks about the navigation (both go over the same connection, in
// order). The page's own scripts cannot see or call that world.
#pragma once

#include <webkit2/webkit2.h>

#include <optional>
#include <string>

namespace tvk::platform::gtk {

struct NavigationSource {
  bool form = false;       // a form submission, else a link click
  std::string url;         // the link's href or the form's action
  bool in_frame = false;   // loads in a frame, not in the main frame
  bool from_main = false;  // the main frame's document started it
};

// The user's presses and keys in a view's frames since its main document
// came. A frame may send the top page elsewhere once the user has touched it,
// at any time after; with the user's gesture, only where the press landed.
struct FrameTouches {
  bool frame = false;      // a frame other than the main one had one
  bool main_last = false;  // the latest landed in the main frame
};
void record_touch(FrameTouches& touches, JSCValue* report);
// Whether a scripted navigation may be the main document's own.
bool page_may_have_scripted(const FrameTouches& touches, bool gesture);

// Puts the reporting scripts into every frame of the views of `content`:
// link and form reports go to `on_source`, presses and keys to `on_touch`
// (both script-message-received handlers), with `data`.
void add_navigation_reports(WebKitUserContentManager* content, GCallback on_source, GCallback on_touch,
                            gpointer data);

// The record a report holds; nothing when it is not one.
std::optional<NavigationSource> read_navigation_source(JSCValue* report);

// Whether `source` started the navigation to `request_uri` (a GET form's
// request carries a query of its own, so forms compare without it).
bool starts_navigation(const NavigationSource& source, const std::string& request_uri, bool form);

}  // namespace tvk::platform::gtk
