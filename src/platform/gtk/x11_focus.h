// X11 look-ups kept apart: Xlib's macros (None, Status, Bool) would clash
// with the platform's own names.
#pragma once

#include <gtk/gtk.h>

#include <optional>

namespace tvk::platform::gtk {

// Whether X's input focus is on `toplevel` or inside it; nothing when the
// window is not on X11. GTK's own notion drops while a global key grab is
// active (the grab sends a FocusOut), which is exactly when the shortcut
// asks; the X focus itself does not move.
std::optional<bool> x11_has_focus(GtkWindow* toplevel);

}  // namespace tvk::platform::gtk
