#!/usr/bin/python3
# A stand-in desktop notification service (org.freedesktop.Notifications) on the session bus named
# by DBUS_SESSION_BUS_ADDRESS. It records every call as one JSON line on standard output and takes
# commands on standard input, so that a test can press a notification's buttons as a person would.
#
#   notification-service.py [--no-actions]
#     --no-actions   the capabilities leave out "actions": a desktop that draws no buttons
#
# Output lines: {"ready": true} once the name is owned, then one per call:
#   {"call": "Notify", "id", "replaces", "app", "summary", "body", "actions": [[id, label]...], "hints"}
#   {"call": "CloseNotification", "id", "open"}   (open: whether it was still shown)
#   {"call": "GetCapabilities", "caps"}
# Input lines:
#   invoke ID ACTION   emits ActionInvoked(ID, ACTION); if ID is still shown, then also
#                      NotificationClosed(ID, 2) as desktops do after a press. A notification that
#                      is gone gets the ActionInvoked alone: a stale press.
# Ends when its standard input closes, and by itself after ten minutes.
import json
import os
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

PATH = "/org/freedesktop/Notifications"
IFACE = "org.freedesktop.Notifications"
XML = """<node><interface name="org.freedesktop.Notifications">
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="Notify">
    <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
  </method>
  <method name="CloseNotification"><arg type="u" direction="in"/></method>
  <method name="GetServerInformation">
    <arg type="s" direction="out"/><arg type="s" direction="out"/>
    <arg type="s" direction="out"/><arg type="s" direction="out"/>
  </method>
  <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
</interface></node>"""

caps = ["body"] if "--no-actions" in sys.argv[1:] else ["actions", "body"]
shown = set()
next_id = [0]
loop = GLib.MainLoop()
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)


def out(record):
    print(json.dumps(record, default=str), flush=True)


def emit(name, fmt, *values):
    bus.emit_signal(None, PATH, IFACE, name, GLib.Variant(fmt, values))


def close(nid, reason):
    if nid in shown:
        shown.discard(nid)
        emit("NotificationClosed", "(uu)", nid, reason)
        return True
    return False


def on_call(conn, sender, path, iface, method, params, invocation):
    if method == "GetCapabilities":
        out({"call": method, "caps": caps})
        invocation.return_value(GLib.Variant("(as)", (caps,)))
    elif method == "Notify":
        app, replaces, _icon, summary, body, actions, hints, _timeout = params.unpack()
        if replaces and replaces in shown:
            nid = replaces
        else:
            next_id[0] += 1
            nid = next_id[0]
        shown.add(nid)
        pairs = [actions[i:i + 2] for i in range(0, len(actions) - 1, 2)]
        out({"call": method, "id": nid, "replaces": replaces, "app": app, "summary": summary,
             "body": body, "actions": pairs, "hints": hints})
        invocation.return_value(GLib.Variant("(u)", (nid,)))
    elif method == "CloseNotification":
        (nid,) = params.unpack()
        out({"call": method, "id": nid, "open": nid in shown})
        close(nid, 3)
        invocation.return_value(None)
    elif method == "GetServerInformation":
        invocation.return_value(GLib.Variant("(ssss)", ("stand-in", "quorvane tests", "1", "1.2")))
    else:
        invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)


pending = [b""]


def on_input(fd, condition):
    data = os.read(fd, 4096) if condition & GLib.IO_IN else b""
    if not data:
        loop.quit()
        return False
    pending[0] += data
    while b"\n" in pending[0]:
        line, pending[0] = pending[0].split(b"\n", 1)
        words = line.decode().split()
        if len(words) == 3 and words[0] == "invoke":
            nid = int(words[1])
            emit("ActionInvoked", "(us)", nid, words[2])
            close(nid, 2)
    return True


node = Gio.DBusNodeInfo.new_for_xml(XML)
bus.register_object(PATH, node.interfaces[0], on_call, None, None)
Gio.bus_own_name_on_connection(
    bus, IFACE, Gio.BusNameOwnerFlags.NONE,
    lambda *_: out({"ready": True}), lambda *_: (out({"lost": True}), loop.quit()))
GLib.unix_fd_add_full(GLib.PRIORITY_DEFAULT, 0, GLib.IO_IN | GLib.IO_HUP, on_input)
GLib.timeout_add_seconds(600, loop.quit)
loop.run()
sys.exit(0)
