#!/usr/bin/python3
"""A user's session for a test of logind on a private system bus: makes the
units that logind starts on a suspend known to the systemd stand-in
(python3-dbusmock's systemd template), opens a session with CreateSession
and holds it open (it ends with this helper). Prints "ready SESSION_ID";
then each line it reads is done, and answered "done" (or "failed: why"):
  lock | unlock     LockSession / UnlockSession, as a screen locker is told
  hint true|false   the session's SetLockedHint, as a screen locker does
  suspend           Manager.Suspend: PrepareForSleep(true), then (false)
  fake lock | fake sleep | fake owner
                    as another program could: the session's Lock, the
                    manager's PrepareForSleep(true), or the bus's
                    NameOwnerChanged saying that this helper owns logind now,
                    each sent from this helper's connection straight to
                    every connection of the process that started it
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

    def driver(method, args=None):
        return call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                    method, args)[0].unpack()

    def fake(path, interface, member, args=None):
        for name in driver("ListNames")[0]:
            if not name.startswith(":") or name == bus.get_unique_name():
                continue
            try:
                pid = driver("GetConnectionUnixProcessID", GLib.Variant("(s)", (name,)))[0]
            except GLib.Error:
                continue
            if pid == os.getppid():
                bus.emit_signal(name, path, interface, member, args)
        # Once the bus has answered, it has passed the signals on.
        driver("GetId")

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
        "fake lock": lambda: fake(session_path, LOGIND + ".Session", "Lock"),
        "fake sleep": lambda: fake(MANAGER_PATH, MANAGER, "PrepareForSleep",
                                   GLib.Variant("(b)", (True,))),
        "fake owner": lambda: fake("/org/freedesktop/DBus", "org.freedesktop.DBus",
                                   "NameOwnerChanged", GLib.Variant("(sss)", (
                                       LOGIND, driver("GetNameOwner",
                                                      GLib.Variant("(s)", (LOGIND,)))[0],
                                       bus.get_unique_name()))),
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
