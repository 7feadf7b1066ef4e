#!/usr/bin/python3
"""What the cases do on hci0 that the plug-in itself must not: pairing (an
agent without input or output, Device1.Pair, Trusted), and standing in for
another process that holds a profile UUID.

  central.py pair ADDRESS      inquiry until ADDRESS is seen, pair, trust
  central.py hold UUID         register UUID as a client profile, print "held", wait
  central.py connect-device ADDRESS TYPE   what Adapter1.ConnectDevice answers
"""

import sys
import time

import dbus
import dbus.service
import dbus.mainloop.glib
from gi.repository import GLib

BLUEZ = "org.bluez"


class Agent(dbus.service.Object):
    @dbus.service.method("org.bluez.Agent1")
    def Release(self):
        pass

    @dbus.service.method("org.bluez.Agent1", in_signature="os")
    def AuthorizeService(self, device, uuid):
        pass

    @dbus.service.method("org.bluez.Agent1", in_signature="ou")
    def RequestConfirmation(self, device, passkey):
        pass

    @dbus.service.method("org.bluez.Agent1", in_signature="o")
    def RequestAuthorization(self, device):
        pass

    @dbus.service.method("org.bluez.Agent1")
    def Cancel(self):
        pass


class Profile(dbus.service.Object):
    @dbus.service.method("org.bluez.Profile1")
    def Release(self):
        pass

    @dbus.service.method("org.bluez.Profile1", in_signature="oha{sv}")
    def NewConnection(self, device, fd, properties):
        print("NewConnection", device, flush=True)

    @dbus.service.method("org.bluez.Profile1", in_signature="o")
    def RequestDisconnection(self, device):
        pass


def pair(bus, address):
    path = "/org/bluez/hci0/dev_" + address.replace(":", "_")
    adapter = dbus.Interface(bus.get_object(BLUEZ, "/org/bluez/hci0"), "org.bluez.Adapter1")
    agent = Agent(bus, "/org/corvel/realcentral/agent")
    manager = dbus.Interface(bus.get_object(BLUEZ, "/org/bluez"), "org.bluez.AgentManager1")
    manager.RegisterAgent(agent._object_path, "NoInputNoOutput")
    adapter.SetDiscoveryFilter({"Transport": "bredr"})
    om = dbus.Interface(bus.get_object(BLUEZ, "/"), "org.freedesktop.DBus.ObjectManager")
    if not found_by_inquiry(adapter, om, path):
        print("pair: %s not found by inquiry" % address, flush=True)
        return 1
    device = bus.get_object(BLUEZ, path)
    props = dbus.Interface(device, "org.freedesktop.DBus.Properties")
    # Under load bluetoothd may leave Pair unanswered (or fail it) although
    # the link came: bounded attempts, each cancelled before the next, and
    # a device that ends up paired anyway counts. A failed attempt can make
    # bluetoothd drop the device it found by inquiry: it is found again.
    for attempt in range(1, 4):
        if attempt > 1 and dbus.ObjectPath(path) not in om.GetManagedObjects():
            if not found_by_inquiry(adapter, om, path):
                print("pair: attempt %d: %s no longer found by inquiry" % (attempt, address), flush=True)
                continue
        outcome = pair_once(device, 30)
        try:
            paired = bool(props.Get("org.bluez.Device1", "Paired"))
        except dbus.DBusException:
            paired = False
        if outcome is None or paired:
            break
        print("pair: attempt %d failed: %s" % (attempt, outcome), flush=True)
        try:
            dbus.Interface(device, "org.bluez.Device1").CancelPairing(timeout=5)
        except dbus.DBusException:
            pass
        time.sleep(1)
    else:
        print("pair: failed after 3 attempts", flush=True)
        return 1
    props.Set("org.bluez.Device1", "Trusted", dbus.Boolean(True))
    print("pair: paired and trusted", address, "(attempt %d)" % attempt, flush=True)
    return 0


def found_by_inquiry(adapter, om, path):
    """An inquiry until the device at `path` is known (at most 25 s)."""
    adapter.StartDiscovery()
    deadline = time.monotonic() + 25
    found = False
    while time.monotonic() < deadline:
        if dbus.ObjectPath(path) in om.GetManagedObjects():
            found = True
            break
        time.sleep(0.3)
    try:
        adapter.StopDiscovery()
    except dbus.DBusException:
        pass
    return found


def pair_once(device, seconds):
    """Device1.Pair with a bounded wait: None when it succeeded, else why not."""
    loop = GLib.MainLoop()
    outcome = []

    def done(error):
        outcome.append(error)
        loop.quit()
    dbus.Interface(device, "org.bluez.Device1").Pair(reply_handler=lambda: done(None),
                                                     error_handler=done, timeout=seconds)
    timer = GLib.timeout_add_seconds(seconds + 2, loop.quit)
    loop.run()
    if not outcome:
        return "no answer within %d s" % seconds
    GLib.source_remove(timer)
    return outcome[0]


def hold(bus, uuid):
    profile = Profile(bus, "/org/corvel/realcentral/holder")
    manager = dbus.Interface(bus.get_object(BLUEZ, "/org/bluez"), "org.bluez.ProfileManager1")
    manager.RegisterProfile(profile._object_path, uuid, {"Role": "client", "AutoConnect": dbus.Boolean(False)})
    print("held", uuid, flush=True)
    GLib.timeout_add_seconds(120, lambda: sys.exit(0))
    GLib.MainLoop().run()
    return 0


def connect_device(bus, address, address_type):
    """What Adapter1.ConnectDevice (bluetoothd -E) answers for this address."""
    adapter = dbus.Interface(bus.get_object(BLUEZ, "/org/bluez/hci0"), "org.bluez.Adapter1")
    try:
        path = adapter.ConnectDevice({"Address": address, "AddressType": address_type}, timeout=20)
        print("ConnectDevice: connected", path, flush=True)
    except dbus.DBusException as error:
        print("ConnectDevice:", error.get_dbus_name(), error.get_dbus_message(), flush=True)
    return 0


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SystemBus()
    if sys.argv[1] == "pair":
        return pair(bus, sys.argv[2])
    if sys.argv[1] == "connect-device":
        return connect_device(bus, sys.argv[2], sys.argv[3])
    if sys.argv[1] == "hold":
        return hold(bus, sys.argv[2])
    return 2


if __name__ == "__main__":
    sys.exit(main())
