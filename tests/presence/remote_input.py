#!/usr/bin/python3
"""Input for GNOME's compositor in a test: one RemoteDesktop session of mutter
on the session bus, held by this helper's one connection (the session ends
with the connection that made it). Prints "ready" once the session runs;
then each line it reads is done, and answered "done":
  move            one pointer motion
  moves N GAP_MS  N motions, GAP_MS apart
"""
import sys
import time

from gi.repository import Gio, GLib

SERVICE = "org.gnome.Mutter.RemoteDesktop"


def main():
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)

    def call(path, interface, method, args=None):
        return bus.call_sync(SERVICE, path, interface, method, args, None,
                             Gio.DBusCallFlags.NONE, 5000, None)

    path = call("/org/gnome/Mutter/RemoteDesktop", SERVICE, "CreateSession").unpack()[0]
    session = SERVICE + ".Session"
    call(path, session, "Start")

    def move():
        call(path, session, "NotifyPointerMotionRelative", GLib.Variant("(dd)", (1.0, 1.0)))

    print("ready", flush=True)
    for line in sys.stdin:
        words = line.split()
        if words == ["move"]:
            move()
        elif len(words) == 3 and words[0] == "moves":
            for i in range(int(words[1])):
                if i:
                    time.sleep(int(words[2]) / 1000)
                move()
        print("done", flush=True)


if __name__ == "__main__":
    main()
