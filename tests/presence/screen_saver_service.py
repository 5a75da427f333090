#!/usr/bin/python3
"""A desktop's screen saver service on the session bus, for a test: GNOME's
org.gnome.ScreenSaver or KDE's org.freedesktop.ScreenSaver (the first
argument, "gnome" or "kde"), with the state given as the second ("on" or
"off"). It answers GetActive and sends ActiveChanged when told. Prints
"ready" once it owns the name; then each line it reads is done, and
answered "done":
  on / off      the state changes, told with ActiveChanged
  impostor on   another connection, which owns no name, sends
                ActiveChanged(true) to everyone and to each connection
  quit          the service leaves the bus (the process ends)
"""
import sys

from gi.repository import Gio, GLib

FLAVOURS = {
    "gnome": ("org.gnome.ScreenSaver", ["/org/gnome/ScreenSaver"]),
    "kde": ("org.freedesktop.ScreenSaver", ["/ScreenSaver", "/org/freedesktop/ScreenSaver"]),
}


def main():
    name, paths = FLAVOURS[sys.argv[1]]
    active = sys.argv[2] == "on"
    xml = ("<node><interface name='%s'><method name='GetActive'><arg type='b' direction='out'/>"
           "</method><signal name='ActiveChanged'><arg type='b'/></signal></interface></node>" % name)
    interface = Gio.DBusNodeInfo.new_for_xml(xml).interfaces[0]
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)

    def on_call(connection, sender, path, iface, method, args, invocation):
        invocation.return_value(GLib.Variant("(b)", (active,)))

    for path in paths:
        bus.register_object(path, interface, on_call, None, None)

    def emit(connection, value, destination=None):
        for path in paths:
            connection.emit_signal(destination, path, name, "ActiveChanged",
                                   GLib.Variant("(b)", (value,)))
        connection.flush_sync(None)

    def impostor():
        other = Gio.DBusConnection.new_for_address_sync(
            Gio.dbus_address_get_for_bus_sync(Gio.BusType.SESSION, None),
            Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
            | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
        emit(other, True)
        names = other.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                "org.freedesktop.DBus", "ListNames", None, None,
                                Gio.DBusCallFlags.NONE, 5000, None).unpack()[0]
        for unique in names:
            if unique.startswith(":") and unique != other.get_unique_name():
                emit(other, True, unique)
        other.close_sync(None)

    loop = GLib.MainLoop()

    def on_line(channel, condition):
        nonlocal active
        line = sys.stdin.readline()
        words = line.split()
        if not line or words == ["quit"]:
            loop.quit()
            return False
        if words in (["on"], ["off"]):
            active = words == ["on"]
            emit(bus, active)
        elif words == ["impostor", "on"]:
            impostor()
        print("done", flush=True)
        return True

    def on_name(connection, owned):
        print("ready", flush=True)

    Gio.bus_own_name_on_connection(bus, name, Gio.BusNameOwnerFlags.NONE, on_name, None)
    GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT,
                      GLib.IOCondition.IN | GLib.IOCondition.HUP, on_line)
    loop.run()


if __name__ == "__main__":
    main()
