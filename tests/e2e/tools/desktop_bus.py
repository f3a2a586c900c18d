#!/usr/bin/python3
"""The end-to-end tests' side of the session bus.

One process per test: it can be the StatusNotifierWatcher (the tray host),
a FileManager1 that records what it is asked to show and the desktop
portal's GlobalShortcuts (it records the calls and sends Activated on the
test's request); it reports the
launcher-entry and tray-item signals it sees; and it answers requests from
the test, one JSON object per line on stdin (id, op, arguments), with one
JSON line on stdout ({"reply": id, "result": ...} or {"reply": id, "error":
...}). Everything it notices on its own is a line {"event": ...}.
"""
import argparse
import json
import sys

from gi.repository import Gio, GLib

WATCHER_XML = """<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
</interface></node>"""

FILE_MANAGER_XML = """<node><interface name="org.freedesktop.FileManager1">
  <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
  <method name="ShowFolders"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
  <method name="ShowItemProperties"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
</interface></node>"""

PORTAL_XML = """<node><interface name="org.freedesktop.portal.GlobalShortcuts">
  <method name="CreateSession"><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
  <method name="BindShortcuts"><arg type="o" direction="in"/><arg type="a(sa{sv})" direction="in"/>
    <arg type="s" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
  <method name="ListShortcuts"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/>
    <arg type="o" direction="out"/></method>
  <signal name="Activated"><arg type="o"/><arg type="s"/><arg type="t"/><arg type="a{sv}"/></signal>
  <signal name="Deactivated"><arg type="o"/><arg type="s"/><arg type="t"/><arg type="a{sv}"/></signal>
  <property name="version" type="u" access="read"/>
</interface></node>"""
PORTAL_PATH = "/org/freedesktop/portal/desktop"

bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
items = []  # registered tray items: {"service", "path"}


def out(obj):
    sys.stdout.write(json.dumps(obj, ensure_ascii=False) + "\n")
    sys.stdout.flush()


def plain(value):
    """A GVariant's unpacked value as JSON-friendly data."""
    if isinstance(value, GLib.Variant):
        value = value.unpack()
    if isinstance(value, (bytes, bytearray)):
        return list(value)
    if isinstance(value, dict):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    return value


# --- The watcher ---------------------------------------------------------------

def watcher_call(conn, sender, path, iface, method, params, invocation):
    if method == "RegisterStatusNotifierItem":
        (arg,) = params.unpack()
        service, item_path = (sender, arg) if arg.startswith("/") else (arg, "/StatusNotifierItem")
        entry = {"service": service, "path": item_path, "sender": sender}
        items.append(entry)
        conn.emit_signal(None, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                         "StatusNotifierItemRegistered", GLib.Variant("(s)", (service,)))
        out({"event": "registered", **entry})
    invocation.return_value(None)


def watcher_get(conn, sender, path, iface, name):
    if name == "RegisteredStatusNotifierItems":
        return GLib.Variant("as", [i["service"] + i["path"] for i in items])
    if name == "IsStatusNotifierHostRegistered":
        return GLib.Variant("b", True)
    if name == "ProtocolVersion":
        return GLib.Variant("i", 0)
    return None


def own(name, xml, path, call, get=None):
    node = Gio.DBusNodeInfo.new_for_xml(xml)
    bus.register_object(path, node.interfaces[0], call, get, None)
    reply = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                          GLib.Variant("(su)", (name, 4)), GLib.VariantType("(u)"), Gio.DBusCallFlags.NONE, 5000, None)
    if reply.unpack()[0] != 1:
        raise SystemExit(f"could not own {name}")


def file_manager_call(conn, sender, path, iface, method, params, invocation):
    uris, startup = params.unpack()
    out({"event": "file-manager", "method": method, "uris": uris, "startup": startup})
    invocation.return_value(None)


# --- The desktop portal's global shortcuts -------------------------------------------

sessions = []  # session object paths handed out


def portal_path(kind, sender, token):
    return f"{PORTAL_PATH}/{kind}/{sender[1:].replace('.', '_')}/{token}"


def portal_call(conn, sender, path, iface, method, params, invocation):
    args = params.unpack()
    out({"event": "portal", "method": method, "args": plain(params)})
    options = args[0] if method == "CreateSession" else args[-1]
    request = portal_path("request", sender, options.get("handle_token", "t"))
    results = {}
    if method == "CreateSession":
        session = portal_path("session", sender, options.get("session_handle_token", "s"))
        sessions.append(session)
        results["session_handle"] = GLib.Variant("s", session)
    elif method == "BindShortcuts":
        results["shortcuts"] = GLib.Variant("a(sa{sv})", [(i, {}) for (i, _p) in args[1]])
    invocation.return_value(GLib.Variant("(o)", (request,)))
    # The answer comes as the request's signal, after the call returned.
    GLib.idle_add(lambda: conn.emit_signal(sender, request, "org.freedesktop.portal.Request", "Response",
                                           GLib.Variant("(ua{sv})", (0, results))) and False)


def portal_get(conn, sender, path, iface, name):
    return GLib.Variant("u", 1) if name == "version" else None


# --- Signals the shell sends ------------------------------------------------------

def on_signal(conn, sender, path, iface, member, params):
    if iface == "com.canonical.Unity.LauncherEntry" and member == "Update":
        uri, props = params.unpack()
        out({"event": "launcher", "uri": uri, "path": path, "props": plain(props), "sender": sender})
    elif iface == "org.kde.StatusNotifierItem":
        out({"event": "item-signal", "member": member, "sender": sender, "args": plain(params)})


bus.signal_subscribe(None, "com.canonical.Unity.LauncherEntry", "Update", None, None, Gio.DBusSignalFlags.NONE,
                     on_signal)
bus.signal_subscribe(None, "org.kde.StatusNotifierItem", None, None, None, Gio.DBusSignalFlags.NONE, on_signal)


# --- Requests from the test ---------------------------------------------------------

def call(service, path, iface, method, params=None, reply_type=None):
    return bus.call_sync(service, path, iface, method, params, GLib.VariantType(reply_type) if reply_type else None,
                         Gio.DBusCallFlags.NONE, 5000, None)


def layout_node(node):
    item_id, props, children = node
    return {"id": item_id, "props": plain(props), "children": [layout_node(c) for c in children]}


def handle(req):
    op = req["op"]
    if op == "items":
        return items
    if op == "props":
        reply = call(req["service"], req["path"], "org.freedesktop.DBus.Properties", "GetAll",
                     GLib.Variant("(s)", ("org.kde.StatusNotifierItem",)), "(a{sv})")
        return plain(reply.unpack()[0])
    if op == "layout":
        reply = call(req["service"], req["path"], "com.canonical.dbusmenu", "GetLayout",
                     GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
        revision, root = reply.unpack()
        return {"revision": revision, "root": layout_node(root)}
    if op == "event":
        call(req["service"], req["path"], "com.canonical.dbusmenu", "Event",
             GLib.Variant("(isvu)", (req["item"], req.get("name", "clicked"), GLib.Variant("s", ""), 0)))
        return None
    if op == "activate":
        call(req["service"], req["path"], "org.kde.StatusNotifierItem", req.get("method", "Activate"),
             GLib.Variant("(ii)", (0, 0)))
        return None
    if op == "mock-calls":
        reply = call(req["service"], req["path"], "org.freedesktop.DBus.Mock", "GetCalls", None, "(a(tsav))")
        return [{"method": m, "args": plain(a)} for (_t, m, a) in reply.unpack()[0]]
    if op == "mock-signal":
        # A signal sent as the mocked service: args are [type, value] pairs.
        values = [GLib.Variant(t, v) for t, v in req["args"]]
        call(req["service"], req["path"], "org.freedesktop.DBus.Mock", "EmitSignal",
             GLib.Variant("(sssav)", (req["interface"], req["name"], "".join(t for t, _ in req["args"]), values)))
        return None
    if op == "has-owner":
        reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                     GLib.Variant("(s)", (req["name"],)), "(b)")
        return reply.unpack()[0]
    if op == "provide-token":
        call(req["service"], req["path"], "org.kde.StatusNotifierItem", "ProvideXdgActivationToken",
             GLib.Variant("(s)", (req["token"],)))
        return None
    if op == "portal-activate":
        bus.emit_signal(None, PORTAL_PATH, "org.freedesktop.portal.GlobalShortcuts", "Activated",
                        GLib.Variant("(osta{sv})", (sessions[-1], req["shortcut"], 0, {})))
        return None
    raise ValueError("unknown op " + op)


def on_stdin(source, condition):
    line = sys.stdin.readline()
    if not line:
        loop.quit()
        return False
    req = json.loads(line)
    try:
        out({"reply": req["id"], "result": handle(req)})
    except Exception as e:  # the test sees the failure as its reply
        out({"reply": req["id"], "error": str(e)})
    return True


parser = argparse.ArgumentParser()
parser.add_argument("--watcher", action="store_true")
parser.add_argument("--file-manager", action="store_true")
parser.add_argument("--portal", action="store_true")
args = parser.parse_args()
if args.watcher:
    own("org.kde.StatusNotifierWatcher", WATCHER_XML, "/StatusNotifierWatcher", watcher_call, watcher_get)
if args.file_manager:
    own("org.freedesktop.FileManager1", FILE_MANAGER_XML, "/org/freedesktop/FileManager1", file_manager_call)
if args.portal:
    own("org.freedesktop.portal.Desktop", PORTAL_XML, PORTAL_PATH, portal_call, portal_get)

loop = GLib.MainLoop()
GLib.io_add_watch(sys.stdin.fileno(), GLib.PRIORITY_DEFAULT, GLib.IO_IN | GLib.IO_HUP, on_stdin)
out({"event": "ready"})
loop.run()
