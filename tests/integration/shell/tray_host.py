"""A StatusNotifier watcher that is also the one tray host, on the session
bus given by DBUS_SESSION_BUS_ADDRESS: what a desktop's panel provides, as far
as programs with a tray icon can tell. Prints "ready" once both are there and
runs until SIGTERM. Registered items are kept by name, nothing is drawn.

    tray_host.py              watcher and host at once
    tray_host.py --late       nothing until SIGUSR1, then watcher and host
                              (a panel that starts after the program)
    tray_host.py --no-host    the watcher at once, its host only on SIGUSR1;
                              prints "asked" whenever a program is told that
                              no host is registered

"ready" is printed once the starting state holds (for --late: once SIGUSR1
is awaited); "host registered" once a host that came on SIGUSR1 is there."""

import os
import signal
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

WATCHER = "org.kde.StatusNotifierWatcher"
PATH = "/StatusNotifierWatcher"
INTERFACE = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
  </interface>
</node>
"""

items = []
host = {"registered": False}


def on_call(connection, sender, path, interface, method, args, invocation):
    if method == "RegisterStatusNotifierItem":
        service = args.unpack()[0]
        # An item may give its object path only; the sender is its bus name.
        name = sender + service if service.startswith("/") else service
        items.append(name)
        connection.emit_signal(None, PATH, WATCHER, "StatusNotifierItemRegistered", GLib.Variant("(s)", (name,)))
    invocation.return_value(None)


def on_property(connection, sender, path, interface, name):
    if name == "IsStatusNotifierHostRegistered" and not host["registered"]:
        print("asked", flush=True)
    return {"RegisteredStatusNotifierItems": GLib.Variant("as", items),
            "IsStatusNotifierHostRegistered": GLib.Variant("b", host["registered"]),
            "ProtocolVersion": GLib.Variant("i", 0)}[name]


def main():
    mode = sys.argv[1] if len(sys.argv) > 1 else ""
    loop = GLib.MainLoop()
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    node = Gio.DBusNodeInfo.new_for_xml(INTERFACE)
    bus.register_object(PATH, node.interfaces[0], on_call, on_property, None)

    def register_host():
        Gio.bus_own_name_on_connection(bus, "org.kde.StatusNotifierHost-%d" % os.getpid(),
                                       Gio.BusNameOwnerFlags.NONE, None, None)
        host["registered"] = True

    def owned(connection, name):
        if host["registered"]:
            connection.emit_signal(None, PATH, WATCHER, "StatusNotifierHostRegistered", None)
        print("host registered" if mode == "--late" else "ready", flush=True)

    def lost(connection, name):
        print("could not own " + name, file=sys.stderr, flush=True)
        loop.quit()

    def own_watcher():
        Gio.bus_own_name_on_connection(bus, WATCHER, Gio.BusNameOwnerFlags.NONE, owned, lost)

    def on_usr1():
        if host["registered"]:
            return GLib.SOURCE_CONTINUE
        register_host()
        if mode == "--late":
            own_watcher()
        else:
            bus.emit_signal(None, PATH, WATCHER, "StatusNotifierHostRegistered", None)
            print("host registered", flush=True)
        return GLib.SOURCE_CONTINUE

    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR1, on_usr1)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    if mode == "--late":
        print("ready", flush=True)
    else:
        if mode != "--no-host":
            register_host()
        own_watcher()
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
