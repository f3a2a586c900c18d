/*
 * Answers whether X's input focus is on a GTK toplevel or inside it. It asks the X server for the
 * focus window, then climbs its parents until it meets the toplevel, reaches a direct child of the
 * root, or has climbed 32 levels.
 */
#include "platform/gtk/x11_focus.h"

#include <gdk/gdkx.h>
#include <X11/Xlib.h>

namespace tvk::platform::gtk {

std::optional<bool> x11_has_focus(GtkWindow* toplevel) {
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(toplevel));
  if (!gdk_window || !GDK_IS_X11_WINDOW(gdk_window)) return std::nullopt;
  Display* display = GDK_WINDOW_XDISPLAY(gdk_window);
  const ::Window target = GDK_WINDOW_XID(gdk_window);
  ::Window focus = 0;
  int revert = 0;
  XGetInputFocus(display, &focus, &revert);
  for (int depth = 0; focus != 0 && focus != PointerRoot && depth < 32; ++depth) {
    if (focus == target) return true;
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, focus, &root, &parent, &children, &count)) break;
    if (children) XFree(children);
    // The climb reached a window whose parent is the root without meeting the target, so the focus
    // lies in some other toplevel.
    if (parent == root) break;
    focus = parent;
  }
  return false;
}

}  // namespace tvk::platform::gtk
