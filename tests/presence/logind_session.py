#!/usr/bin/python3
"""A user's session for a test of logind on a private system bus: makes the
units that logind starts on a suspend known to the systemd stand-in
(python3-dbusmock's systemd template), opens a session with CreateSession
and holds it open (it ends with this helper). Prints "ready SESSION_ID";
then each line it reads is done, and answered "done" (or "failed: why"):
  lock | unlock     LockSession / UnlockSession, as a screen locker is told
  hint true|false   the session's SetLockedHint, as a screen locker does
  suspend           Manager.Suspend: PrepareForSleep(true), then (false)
"""
import os
import sys

from gi.repository import Gio, GLib

LOGIND = "org.freedesktop.login1"
MANAGER_PATH = "/org/freedesktop/login1"
MANAGER = "org.freedesktop.login1.Manager"


def main():
    bus = Gio.bus_get_sync(Gio.BusType.SYSTEM, None)

    def call(dest, path, interface, method, args=None, fds=None):
        return bus.call_with_unix_fd_list_sync(dest, path, interface, method, args, None,
                                               Gio.DBusCallFlags.NONE, 5000, fds, None)

    mock = ("org.freedesktop.systemd1", "/org/freedesktop/systemd1", "org.freedesktop.DBus.Mock")
    call(*mock, "AddMockUnit", GLib.Variant("(s)", ("suspend.target",)))
    # logind reads the unit at the path systemd would give it.
    call(*mock, "AddObject", GLib.Variant("(ssa{sv}a(ssss))", (
        "/org/freedesktop/systemd1/unit/suspend_2etarget", "org.freedesktop.systemd1.Unit",
        {"Id": GLib.Variant("s", "suspend.target"),
         "LoadState": GLib.Variant("s", "loaded"),
         "ActiveState": GLib.Variant("s", "inactive")}, [])))

    reply, fds = call(LOGIND, MANAGER_PATH, MANAGER, "CreateSession", GLib.Variant(
        "(uusssssussbssa(sv))",
        (os.getuid(), os.getpid(), "ovela-test", "tty", "user", "", "", 0, "", "", False, "",
         "", [])))
    session_id, session_path = reply.unpack()[0:2]
    held = fds.steal_fds()  # the session lasts while this end is open

    commands = {
        "lock": lambda: call(LOGIND, MANAGER_PATH, MANAGER, "LockSession",
                             GLib.Variant("(s)", (session_id,))),
        "unlock": lambda: call(LOGIND, MANAGER_PATH, MANAGER, "UnlockSession",
                               GLib.Variant("(s)", (session_id,))),
        "hint true": lambda: call(LOGIND, session_path, LOGIND + ".Session", "SetLockedHint",
                                  GLib.Variant("(b)", (True,))),
        "hint false": lambda: call(LOGIND, session_path, LOGIND + ".Session", "SetLockedHint",
                                   GLib.Variant("(b)", (False,))),
        "suspend": lambda: call(LOGIND, MANAGER_PATH, MANAGER, "Suspend",
                                GLib.Variant("(b)", (False,))),
    }
    print("ready", session_id, flush=True)
    for line in sys.stdin:
        try:
            commands[line.strip()]()
            print("done", flush=True)
        except (KeyError, GLib.Error) as error:
            print("failed:", error, flush=True)
    for fd in held:
        os.close(fd)


if __name__ == "__main__":
    main()
