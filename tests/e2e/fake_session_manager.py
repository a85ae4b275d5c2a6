#!/usr/bin/python3
"""A stand-in for the desktop's session manager on the test's private D-Bus session.

It speaks the part of org.gnome.SessionManager that GTK applications use: clients register,
inhibit and uninhibit the logout, and answer the query whether the session may end. The test
drives it through standard input ("query" asks every client whether the session may end) and
reads what happened as JSON lines on standard output.
"""
import json
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

MANAGER_XML = """
<node>
  <interface name="org.gnome.SessionManager">
    <method name="RegisterClient">
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="o" direction="out"/>
    </method>
    <method name="UnregisterClient"><arg type="o" direction="in"/></method>
    <method name="Inhibit">
      <arg type="s" direction="in"/><arg type="u" direction="in"/>
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="Uninhibit"><arg type="u" direction="in"/></method>
    <method name="IsInhibited"><arg type="u" direction="in"/><arg type="b" direction="out"/></method>
  </interface>
</node>"""
CLIENT_XML = """
<node>
  <interface name="org.gnome.SessionManager.ClientPrivate">
    <method name="EndSessionResponse">
      <arg type="b" direction="in"/><arg type="s" direction="in"/>
    </method>
    <signal name="QueryEndSession"><arg type="u"/></signal>
    <signal name="EndSession"><arg type="u"/></signal>
    <signal name="CancelEndSession"/>
    <signal name="Stop"/>
  </interface>
</node>"""
CLIENT_PATH = "/org/gnome/SessionManager/Client1"

connection = None
inhibitors = {}
next_cookie = [1]


def report(**event):
    print(json.dumps(event), flush=True)


def on_manager_call(conn, sender, path, iface, method, params, invocation):
    args = params.unpack()
    if method == "RegisterClient":
        report(event="registered", app=args[0])
        invocation.return_value(GLib.Variant("(o)", (CLIENT_PATH,)))
    elif method == "UnregisterClient":
        report(event="unregistered")
        invocation.return_value(None)
    elif method == "Inhibit":
        cookie = next_cookie[0]
        next_cookie[0] += 1
        inhibitors[cookie] = args[3]
        report(event="inhibit", app=args[0], reason=args[2], flags=args[3], cookie=cookie)
        invocation.return_value(GLib.Variant("(u)", (cookie,)))
    elif method == "Uninhibit":
        inhibitors.pop(args[0], None)
        report(event="uninhibit", cookie=args[0])
        invocation.return_value(None)
    elif method == "IsInhibited":
        held = any(flags & args[0] for flags in inhibitors.values())
        invocation.return_value(GLib.Variant("(b)", (held,)))


def on_client_call(conn, sender, path, iface, method, params, invocation):
    if method == "EndSessionResponse":
        ok, reason = params.unpack()
        report(event="response", ok=ok, reason=reason)
        invocation.return_value(None)


def on_command(channel, condition):
    line = sys.stdin.readline()
    if not line:
        loop.quit()
        return False
    command = line.strip()
    if command == "query":
        connection.emit_signal(None, CLIENT_PATH, "org.gnome.SessionManager.ClientPrivate",
                               "QueryEndSession", GLib.Variant("(u)", (0,)))
    return True


def on_bus(conn, name):
    global connection
    connection = conn
    manager = Gio.DBusNodeInfo.new_for_xml(MANAGER_XML).interfaces[0]
    client = Gio.DBusNodeInfo.new_for_xml(CLIENT_XML).interfaces[0]
    conn.register_object("/org/gnome/SessionManager", manager, on_manager_call, None, None)
    conn.register_object(CLIENT_PATH, client, on_client_call, None, None)


def on_name(conn, name):
    report(event="ready")


loop = GLib.MainLoop()
Gio.bus_own_name(Gio.BusType.SESSION, "org.gnome.SessionManager", Gio.BusNameOwnerFlags.NONE,
                 on_bus, on_name, lambda *a: loop.quit())
GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT,
                  GLib.IOCondition.IN | GLib.IOCondition.HUP, on_command)
loop.run()
