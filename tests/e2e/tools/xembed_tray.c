/* The smallest XEmbed system tray: owns the tray selection of screen 0,
 * docks every icon that asks at (8, 8) of its window, which sits at the
 * screen's top left corner out of the window manager's reach, and prints
 * "docked <window id>" for each, "undocked <window id>" when one is unmapped
 * or destroyed. Like a real tray it outlives icons that go before it has
 * docked them, and gives its icons back to the root window when it ends.
 * Usage: xembed_tray (runs until killed) */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <stdio.h>

#define SYSTEM_TRAY_REQUEST_DOCK 0
#define XEMBED_EMBEDDED_NOTIFY 0

static void send_message(Display *d, Window to, long mask, Window about, Atom type, long l0, long l1, long l2,
                         long l3) {
  XEvent ev = {0};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = about;
  ev.xclient.message_type = type;
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = l0;
  ev.xclient.data.l[1] = l1;
  ev.xclient.data.l[2] = l2;
  ev.xclient.data.l[3] = l3;
  XSendEvent(d, to, False, mask, &ev);
  XFlush(d);
}

/* An icon may be gone by the time its dock request is handled (a program
 * that drops its icon at once): the requests about it fail, and Xlib's
 * default handler would end the tray, and with its window every icon
 * docked in it. */
static int failed;

static int on_error(Display *d, XErrorEvent *e) {
  (void)d;
  (void)e;
  failed = 1;
  return 0;
}

int main(void) {
  Display *d = XOpenDisplay(NULL);
  if (!d) {
    fprintf(stderr, "xembed_tray: cannot open display\n");
    return 1;
  }
  XSetErrorHandler(on_error);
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
  send_message(d, root, StructureNotifyMask, root, manager, CurrentTime, (long)selection, (long)tray, 0);
  XSelectInput(d, tray, SubstructureNotifyMask);
  printf("ready 0x%lx\n", tray);
  fflush(stdout);

  XEvent ev;
  for (;;) {
    XNextEvent(d, &ev);
    if ((ev.type == UnmapNotify && ev.xunmap.event == tray) ||
        (ev.type == DestroyNotify && ev.xdestroywindow.event == tray)) {
      printf("undocked 0x%lx\n", ev.type == UnmapNotify ? ev.xunmap.window : ev.xdestroywindow.window);
      fflush(stdout);
      continue;
    }
    if (ev.type != ClientMessage || ev.xclient.message_type != opcode) continue;
    if (ev.xclient.data.l[1] != SYSTEM_TRAY_REQUEST_DOCK) continue;
    Window icon = (Window)ev.xclient.data.l[2];
    failed = 0;
    /* In the save set, an icon outlives the tray's window: it goes back to
     * the root window when the tray ends. */
    XAddToSaveSet(d, icon);
    XReparentWindow(d, icon, tray, 8, 8);
    XResizeWindow(d, icon, 32, 32);
    XMapRaised(d, icon);
    send_message(d, icon, NoEventMask, icon, xembed, CurrentTime, XEMBED_EMBEDDED_NOTIFY, 0, (long)tray);
    XSync(d, False);
    if (failed) {
      fprintf(stderr, "xembed_tray: 0x%lx went before it was docked\n", icon);
      continue;
    }
    printf("docked 0x%lx\n", icon);
    fflush(stdout);
  }
}
