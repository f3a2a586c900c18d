#!/usr/bin/python3
"""Asks the window manager to add or remove EWMH states of a window, as a
pager or a title-bar button does (a _NET_WM_STATE client message to the root
window). Usage: wm_state.py add|remove <window id> <state>... where a state
is a _NET_WM_STATE_ suffix such as FULLSCREEN, MAXIMIZED_VERT."""
import ctypes
import sys


class ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("l", ctypes.c_long * 5)]


class Event(ctypes.Union):
    _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]


def main():
    if len(sys.argv) < 4 or sys.argv[1] not in ("add", "remove") or len(sys.argv) > 5:
        sys.exit("usage: wm_state.py add|remove <window id> <state> [<state>]")
    x = ctypes.CDLL("libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XInternAtom.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x.XDefaultRootWindow.restype = ctypes.c_ulong
    x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.POINTER(Event)]
    x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    d = x.XOpenDisplay(None)
    if not d:
        sys.exit("wm_state.py: cannot open display")
    ev = Event()
    ev.xclient.type = 33  # ClientMessage
    ev.xclient.window = int(sys.argv[2], 0)
    ev.xclient.message_type = x.XInternAtom(d, b"_NET_WM_STATE", 0)
    ev.xclient.format = 32
    ev.xclient.l[0] = 1 if sys.argv[1] == "add" else 0
    for i, name in enumerate(sys.argv[3:]):
        ev.xclient.l[1 + i] = x.XInternAtom(d, b"_NET_WM_STATE_" + name.encode(), 0)
    ev.xclient.l[3] = 1  # from an application
    mask = (1 << 19) | (1 << 20)  # SubstructureNotify | SubstructureRedirect
    ok = x.XSendEvent(d, x.XDefaultRootWindow(d), 0, mask, ctypes.byref(ev))
    x.XSync(d, 0)
    x.XCloseDisplay(d)
    sys.exit(0 if ok else 1)


main()
