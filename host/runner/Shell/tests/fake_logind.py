#!/usr/bin/python3
"""A stand-in for logind's manager on a private bus: Inhibit hands out a pipe's write end,
PrepareForSleep and PrepareForShutdown are sent when the test asks. Ends after `--limit`
seconds at the latest."""
import argparse
import os
import select
import sys

import dbus
import dbus.service
import dbus.mainloop.glib
from gi.repository import GLib

MANAGER = "org.freedesktop.login1.Manager"
CONTROL = "org.zyvra.test.LogindControl"


class Manager(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/org/freedesktop/login1")
        self.inhibitors = []  # read ends; the peer's close shows as a hang-up

    @dbus.service.method(MANAGER, in_signature="ssss", out_signature="h")
    def Inhibit(self, what, who, why, mode):
        read_end, write_end = os.pipe()
        self.inhibitors.append((what, mode, read_end))
        fd = dbus.types.UnixFd(write_end)
        os.close(write_end)
        return fd

    @dbus.service.signal(MANAGER, signature="b")
    def PrepareForSleep(self, start):
        pass

    @dbus.service.signal(MANAGER, signature="b")
    def PrepareForShutdown(self, start):
        pass

    @dbus.service.method(CONTROL, in_signature="sb")
    def Emit(self, name, start):
        getattr(self, name)(start)

    @dbus.service.method(CONTROL, out_signature="s")
    def Inhibitors(self):
        """The inhibitors still held, as "what:mode" joined by commas."""
        held = []
        for what, mode, read_end in self.inhibitors:
            ready, _, _ = select.select([read_end], [], [], 0)
            if not ready:
                held.append(f"{what}:{mode}")
        return ",".join(held)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--address", required=True)
    parser.add_argument("--limit", type=float, default=60.0)
    args = parser.parse_args()
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(args.address)
    manager = Manager(bus)
    name = dbus.service.BusName("org.freedesktop.login1", bus)  # held for the run
    loop = GLib.MainLoop()
    GLib.timeout_add(int(args.limit * 1000), loop.quit)
    print("ready", flush=True)
    loop.run()
    del manager, name
    return 0


if __name__ == "__main__":
    sys.exit(main())
