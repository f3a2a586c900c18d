/* The smallest XEmbed system tray: owns the tray selection of screen 0,
 * docks every icon that asks at (8, 8) of its window, which sits at the
 * screen's top left corner out of the window manager's reach, and prints
 * "docked <window id>" for each. Usage: xembed_tray (runs until killed) */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <stdio.h>

#define SYSTEM_TRAY_REQUEST_DOCK 0
#define XEMBED_EMBEDDED_NOTIFY 0

int main(void) {
  Display *d = XOpenDisplay(NULL);
  if (!d) {
    fprintf(stderr, "xembed_tray: cannot open display\n");
    return 1;
  }
  int screen = DefaultScreen(d);
  Window root = RootWindow(d, screen);
  XSetWindowAttributes attrs = {0};
  attrs.override_redirect = True;
  Window tray = XCreateWindow(d, root, 0, 0, 48, 48, 0, CopyFromParent, InputOutput, CopyFromParent,
                              CWOverrideRedirect, &attrs);
  XStoreName(d, tray, "xembed-tray");
  XMapWindow(d, tray);

  char name[64];
  snprintf(name, sizeof name, "_NET_SYSTEM_TRAY_S%d", screen);
  Atom selection = XInternAtom(d, name, False);
  Atom opcode = XInternAtom(d, "_NET_SYSTEM_TRAY_OPCODE", False);
  Atom manager = XInternAtom(d, "MANAGER", False);
  Atom xembed = XInternAtom(d, "_XEMBED", False);
  Atom orientation = XInternAtom(d, "_NET_SYSTEM_TRAY_ORIENTATION", False);
  long horizontal = 0;
  XChangeProperty(d, tray, orientation, XA_CARDINAL, 32, PropModeReplace, (unsigned char *)&horizontal, 1);
  XSetSelectionOwner(d, selection, tray, CurrentTime);
  if (XGetSelectionOwner(d, selection) != tray) {
    fprintf(stderr, "xembed_tray: another tray owns %s\n", name);
    return 1;
  }
  XEvent ev = {0};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = root;
  ev.xclient.message_type = manager;
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = CurrentTime;
  ev.xclient.data.l[1] = (long)selection;
  ev.xclient.data.l[2] = (long)tray;
  XSendEvent(d, root, False, StructureNotifyMask, &ev);
  XFlush(d);
  printf("ready 0x%lx\n", tray);
  fflush(stdout);

  for (;;) {
    XNextEvent(d, &ev);
    if (ev.type != ClientMessage || ev.xclient.message_type != opcode) continue;
    if (ev.xclient.data.l[1] != SYSTEM_TRAY_REQUEST_DOCK) continue;
    Window icon = (Window)ev.xclient.data.l[2];
    XReparentWindow(d, icon, tray, 8, 8);
    XResizeWindow(d, icon, 32, 32);
    XMapRaised(d, icon);
    XEvent notify = {0};
    notify.xclient.type = ClientMessage;
    notify.xclient.window = icon;
    notify.xclient.message_type = xembed;
    notify.xclient.format = 32;
    notify.xclient.data.l[0] = CurrentTime;
    notify.xclient.data.l[1] = XEMBED_EMBEDDED_NOTIFY;
    notify.xclient.data.l[3] = (long)tray;
    XSendEvent(d, icon, False, NoEventMask, &notify);
    XFlush(d);
    printf("docked 0x%lx\n", icon);
    fflush(stdout);
  }
}
