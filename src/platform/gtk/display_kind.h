// Which windowing system the program's display is: what the desktop allows
// differs (tray icons, key grabs, window positions).
#pragma once

namespace tvk::platform::gtk {

// GDK's default display is an X server (Xwayland included).
bool on_x11_display();
// An X display that is Xwayland inside a Wayland session: X clients there
// see only their own windows' keys, so a global key grab does not work.
bool on_xwayland();

}  // namespace tvk::platform::gtk
