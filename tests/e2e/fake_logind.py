#!/usr/bin/python3
"""A stand-in for systemd-logind on a private bus that the test names as the system bus.

It speaks the part of org.freedesktop.login1.Manager that applications use to hold back a
shutdown: Inhibit hands out a file descriptor that holds the inhibitor until every copy of it is
closed, ListInhibitors lists the ones held, and the test can announce a shutdown. The test drives
it through standard input ("shutdown" emits PrepareForShutdown(true)) and reads what happened as
JSON lines on standard output: {"ready": true}, {"inhibit": [what, who, why, mode]},
{"released": [what, who, why, mode]}.
Usage: fake_logind.py BUS_ADDRESS
"""
import json
import os
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

XML = """
<node>
  <interface name="org.freedesktop.login1.Manager">
    <method name="Inhibit">
      <arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="h" direction="out"/>
    </method>
    <method name="ListInhibitors"><arg type="a(ssssuu)" direction="out"/></method>
    <signal name="PrepareForShutdown"><arg type="b"/></signal>
    <signal name="PrepareForSleep"><arg type="b"/></signal>
  </interface>
</node>"""
PATH = "/org/freedesktop/login1"
MANAGER = "org.freedesktop.login1.Manager"

connection = None
held = {}  # read end of the inhibitor's pipe -> (what, who, why, mode)


def report(**event):
    print(json.dumps(event), flush=True)


def on_released(fd, condition):
    entry = held.pop(fd, None)
    os.close(fd)
    if entry is not None:
        report(released=list(entry))
    return False


def on_call(conn, sender, path, interface, method, params, invocation):
    if method == "Inhibit":
        entry = tuple(params.unpack())
        read_end, write_end = os.pipe()
        held[read_end] = entry
        # The write end goes to the caller; once its every copy is closed the read end sees the
        # end of the pipe, which is how the inhibitor is released.
        GLib.unix_fd_add_full(GLib.PRIORITY_DEFAULT, read_end, GLib.IOCondition.IN | GLib.IOCondition.HUP,
                              on_released)
        fds = Gio.UnixFDList.new()
        fds.append(write_end)
        os.close(write_end)
        report(inhibit=list(entry))
        invocation.return_value_with_unix_fd_list(GLib.Variant("(h)", (0,)), fds)
    elif method == "ListInhibitors":
        rows = [(w, who, why, mode, 0, os.getpid()) for (w, who, why, mode) in held.values()]
        invocation.return_value(GLib.Variant("(a(ssssuu))", (rows,)))


def on_stdin(channel, condition):
    line = channel.readline()
    if not line:
        loop.quit()
        return False
    if line.strip() == "shutdown":
        connection.emit_signal(None, PATH, MANAGER, "PrepareForShutdown", GLib.Variant("(b)", (True,)))
    return True


connection = Gio.DBusConnection.new_for_address_sync(
    sys.argv[1],
    Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
    None, None)
node = Gio.DBusNodeInfo.new_for_xml(XML)
connection.register_object(PATH, node.interfaces[0], on_call, None, None)
reply = connection.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "RequestName", GLib.Variant("(su)", ("org.freedesktop.login1", 4)),
                             None, Gio.DBusCallFlags.NONE, -1, None)
loop = GLib.MainLoop()
GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT,
                  GLib.IOCondition.IN | GLib.IOCondition.HUP, on_stdin)
report(ready=True)
loop.run()
