/*
 * Reports whether GDK's default display is X11, and whether that X display runs as Xwayland inside
 * a Wayland session.
 */
#include "platform/gtk/display_kind.h"

#include <gdk/gdkx.h>

#include <cstdlib>

namespace tvk::platform::gtk {

bool on_x11_display() {
  GdkDisplay* display = gdk_display_get_default();
  return display && GDK_IS_X11_DISPLAY(display);
}

bool on_xwayland() {
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return on_x11_display() && wayland && *wayland;
}

}  // namespace tvk::platform::gtk
