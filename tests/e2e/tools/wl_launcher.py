#!/usr/bin/python3
"""A GTK program of the tests that a user starts things from, on Wayland.

Its window covers the screen (maximized). Each click on it starts the desktop
entry given as its argument through GDK's launch context, which asks the
compositor for an activation token for the click, as a desktop's launcher
does. With --token-only the click only asks for the token and reports it.
Reports on stdout, one JSON object a line: {"event": "focused"} whenever
its window gets the focus, {"event": "entered"} whenever the pointer comes
over it, {"event": "launched", "ok": ...} and
{"event": "exited", "code": ...} for each launch, or {"event": "token", ...}.
"""
import json
import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, Gio, GLib, Gtk  # noqa: E402


def out(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


entry = sys.argv[1]
token_only = "--token-only" in sys.argv[2:]


def on_click(widget, event):
    if event.type != Gdk.EventType.BUTTON_PRESS or event.button != 1:
        return False
    context = Gdk.Display.get_default().get_app_launch_context()
    context.set_timestamp(event.time)
    info = Gio.DesktopAppInfo.new_from_filename(entry)
    if token_only:
        out({"event": "token", "token": context.get_startup_notify_id(info, []) or ""})
        return True
    pids = []
    ok = info.launch_uris_as_manager([], context, GLib.SpawnFlags.SEARCH_PATH | GLib.SpawnFlags.DO_NOT_REAP_CHILD,
                                     None, None, lambda _info, pid, _data: pids.append(pid), None)
    for pid in pids:
        GLib.child_watch_add(GLib.PRIORITY_DEFAULT, pid, lambda p, status: out(
            {"event": "exited", "code": status >> 8 if status & 0x7f == 0 else -1}))
    out({"event": "launched", "ok": ok})
    return True


window = Gtk.Window(title="launcher")
window.connect("destroy", Gtk.main_quit)
window.connect("button-press-event", on_click)
window.connect("notify::is-active", lambda w, _p: w.is_active() and out({"event": "focused"}))
window.connect("enter-notify-event", lambda _w, _e: out({"event": "entered"}))
window.add_events(Gdk.EventMask.BUTTON_PRESS_MASK | Gdk.EventMask.ENTER_NOTIFY_MASK)
window.maximize()
window.show_all()
out({"event": "ready", "wayland": type(Gdk.Display.get_default()).__name__ == "GdkWaylandDisplay"})
Gtk.main()
