#!/usr/bin/python3
"""The real-stack machine's peripheral, on the second controller, through
bluetoothd like any other BlueZ application: a GATT application with the three
serial services the plug-in binds by default (in their real forms, echoing
what they are sent) and a test service, an advertisement registered again
every half second while no central is connected (the emulated controller
reports an advertisement only when advertising is enabled), a Serial Port
server that echoes, a pairing agent without input or output, and a control
method (org.corvel.RealPeer.Command) for the cases."""

import argparse
import os
import socket
import sys
import time

import dbus
import dbus.service
import dbus.mainloop.glib
from gi.repository import GLib

BLUEZ = "org.bluez"
OM = "org.freedesktop.DBus.ObjectManager"
PROPS = "org.freedesktop.DBus.Properties"
GATT_SERVICE = "org.bluez.GattService1"
GATT_CHRC = "org.bluez.GattCharacteristic1"
NAME = "Corvel Peer"
NUS = "6e400001-b5a3-f393-e0a9-e50e24dcca9e"
NUS_RX = "6e400002-b5a3-f393-e0a9-e50e24dcca9e"   # the central writes here
NUS_TX = "6e400003-b5a3-f393-e0a9-e50e24dcca9e"   # and hears here
TEST = "c0de0000-7e57-4c0d-a11e-000000000000"
READABLE = "c0de0001-7e57-4c0d-a11e-000000000000"
NOTIFY_ONLY = "c0de0002-7e57-4c0d-a11e-000000000000"
INDICATE_ONLY = "c0de0003-7e57-4c0d-a11e-000000000000"
BOTH_WRITES = "c0de0004-7e57-4c0d-a11e-000000000000"
COMMAND_ONLY = "c0de0005-7e57-4c0d-a11e-000000000000"
# The serial server's own profile UUID; its record announces the Serial Port class.
SERIAL_OWN = "c0de1101-7e57-4c0d-a11e-000000000000"
SERIAL_CHANNEL = 5
READABLE_VALUE = b"Corvel real peer"


def log(*parts):
    print("[%.3f]" % time.monotonic(), *parts, flush=True)


class Characteristic(dbus.service.Object):
    def __init__(self, app, service, index, uuid, flags, on_write=None, value=b""):
        self.path = "%s/char%04x" % (service.path, index)
        super().__init__(app.bus, self.path)
        self.app, self.service, self.uuid, self.flags = app, service, uuid, flags
        self.on_write = on_write
        self.value = bytes(value)
        self.notifying = False
        self.writes = []  # (type, bytes)

    def properties(self):
        return {GATT_CHRC: {"Service": dbus.ObjectPath(self.service.path), "UUID": self.uuid,
                            "Flags": dbus.Array(self.flags, signature="s")}}

    @dbus.service.method(GATT_CHRC, in_signature="a{sv}", out_signature="ay")
    def ReadValue(self, options):
        return dbus.Array(self.value, signature="y")

    @dbus.service.method(GATT_CHRC, in_signature="aya{sv}")
    def WriteValue(self, value, options):
        data = bytes(value)
        kind = str(options.get("type", "request"))
        if "mtu" in options:
            self.app.mtu = int(options["mtu"])
        self.writes.append((kind, data))
        if self.on_write:
            self.on_write(data)

    @dbus.service.method(GATT_CHRC)
    def StartNotify(self):
        self.notifying = True
        log("StartNotify", self.uuid)

    @dbus.service.method(GATT_CHRC)
    def StopNotify(self):
        self.notifying = False
        log("StopNotify", self.uuid)

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self.properties()[GATT_CHRC]

    @dbus.service.signal(PROPS, signature="sa{sv}as")
    def PropertiesChanged(self, interface, changed, invalidated):
        pass

    def send(self, data):
        """One notification (or indication) of at most MTU-5 bytes: bluetoothd
        cuts longer ones silently."""
        self.value = bytes(data)
        self.PropertiesChanged(GATT_CHRC, {"Value": dbus.Array(self.value, signature="y")}, [])

    def send_chunked(self, data):
        piece = max(1, self.app.mtu - 5)
        for i in range(0, len(data), piece):
            self.send(data[i:i + piece])


class Service(dbus.service.Object):
    def __init__(self, app, index, uuid):
        self.path = "%s/service%d" % (app.path, index)
        super().__init__(app.bus, self.path)
        self.uuid = uuid
        self.chrcs = []

    def properties(self):
        return {GATT_SERVICE: {"UUID": self.uuid, "Primary": True}}

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self.properties()[GATT_SERVICE]


class Application(dbus.service.Object):
    def __init__(self, bus, serve, generation):
        self.path = "/org/corvel/realpeer/app%d" % generation
        self.bus = bus
        super().__init__(bus, self.path)
        self.mtu = 23
        self.services = []
        self.by_uuid = {}
        if serve in ("nus", "all"):
            s = self.add_service(NUS)
            tx = self.add_chrc(s, NUS_TX, ["notify"])
            self.add_chrc(s, NUS_RX, ["write", "write-without-response"], on_write=tx.send_chunked)
        if serve in ("ffe0", "all"):
            s = self.add_service("0000ffe0-0000-1000-8000-00805f9b34fb")
            c = self.add_chrc(s, "0000ffe1-0000-1000-8000-00805f9b34fb", ["read", "write-without-response", "notify"])
            c.on_write = c.send_chunked
        if serve in ("dfb0", "all"):
            s = self.add_service("0000dfb0-0000-1000-8000-00805f9b34fb")
            c = self.add_chrc(s, "0000dfb1-0000-1000-8000-00805f9b34fb",
                              ["read", "write", "write-without-response", "notify"])
            c.on_write = c.send_chunked
            self.add_chrc(s, "0000dfb2-0000-1000-8000-00805f9b34fb",
                          ["read", "write", "write-without-response", "notify"])
        s = self.add_service(TEST)
        self.add_chrc(s, READABLE, ["read"], value=READABLE_VALUE)
        self.add_chrc(s, NOTIFY_ONLY, ["notify"])
        self.add_chrc(s, INDICATE_ONLY, ["indicate"])
        self.add_chrc(s, BOTH_WRITES, ["write", "write-without-response"])
        self.add_chrc(s, COMMAND_ONLY, ["write-without-response"])

    def add_service(self, uuid):
        s = Service(self, len(self.services), uuid)
        self.services.append(s)
        return s

    def add_chrc(self, service, uuid, flags, on_write=None, value=b""):
        c = Characteristic(self, service, len(service.chrcs), uuid, flags, on_write, value)
        service.chrcs.append(c)
        self.by_uuid[uuid] = c
        return c

    def remove(self):
        for s in self.services:
            for c in s.chrcs:
                c.remove_from_connection()
            s.remove_from_connection()
        self.remove_from_connection()

    @dbus.service.method(OM, out_signature="a{oa{sa{sv}}}")
    def GetManagedObjects(self):
        objects = {}
        for s in self.services:
            objects[dbus.ObjectPath(s.path)] = s.properties()
            for c in s.chrcs:
                objects[dbus.ObjectPath(c.path)] = c.properties()
        return objects


class Advertisement(dbus.service.Object):
    PATH = "/org/corvel/realpeer/advertisement"

    def __init__(self, bus):
        super().__init__(bus, self.PATH)

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {"Type": "peripheral", "LocalName": NAME,
                "ServiceUUIDs": dbus.Array([TEST], signature="s")}

    @dbus.service.method("org.bluez.LEAdvertisement1")
    def Release(self):
        pass


class Agent(dbus.service.Object):
    PATH = "/org/corvel/realpeer/agent"

    @dbus.service.method("org.bluez.Agent1")
    def Release(self):
        pass

    @dbus.service.method("org.bluez.Agent1", in_signature="os")
    def AuthorizeService(self, device, uuid):
        log("AuthorizeService", device, uuid)

    @dbus.service.method("org.bluez.Agent1", in_signature="o", out_signature="s")
    def RequestPinCode(self, device):
        return "0000"

    @dbus.service.method("org.bluez.Agent1", in_signature="o", out_signature="u")
    def RequestPasskey(self, device):
        return dbus.UInt32(0)

    @dbus.service.method("org.bluez.Agent1", in_signature="ouq")
    def DisplayPasskey(self, device, passkey, entered):
        pass

    @dbus.service.method("org.bluez.Agent1", in_signature="os")
    def DisplayPinCode(self, device, pincode):
        pass

    @dbus.service.method("org.bluez.Agent1", in_signature="ou")
    def RequestConfirmation(self, device, passkey):
        log("RequestConfirmation", device)

    @dbus.service.method("org.bluez.Agent1", in_signature="o")
    def RequestAuthorization(self, device):
        log("RequestAuthorization", device)

    @dbus.service.method("org.bluez.Agent1")
    def Cancel(self):
        pass


class SerialServer(dbus.service.Object):
    """The Serial Port server: echoes what it reads, unless told to stop reading."""
    PATH = "/org/corvel/realpeer/serial"

    def __init__(self, bus):
        super().__init__(bus, self.PATH)
        self.connections = []  # [socket, pending bytes, watch ids]
        self.reading = True
        self.received = 0

    def record(self):
        return """<?xml version="1.0" encoding="UTF-8" ?>
<record>
  <attribute id="0x0001"><sequence><uuid value="0x1101" /></sequence></attribute>
  <attribute id="0x0004"><sequence>
    <sequence><uuid value="0x0100" /></sequence>
    <sequence><uuid value="0x0003" /><uint8 value="0x%02x" /></sequence>
  </sequence></attribute>
  <attribute id="0x0005"><sequence><uuid value="0x1002" /></sequence></attribute>
  <attribute id="0x0009"><sequence><sequence><uuid value="0x1101" /><uint16 value="0x0102" /></sequence></sequence></attribute>
  <attribute id="0x0100"><text value="Corvel Serial" /></attribute>
</record>""" % SERIAL_CHANNEL

    @dbus.service.method("org.bluez.Profile1")
    def Release(self):
        pass

    @dbus.service.method("org.bluez.Profile1", in_signature="oha{sv}")
    def NewConnection(self, device, fd, properties):
        sock = socket.socket(fileno=fd.take())
        sock.setblocking(False)
        entry = {"sock": sock, "pending": bytearray(), "in": None, "out": None}
        entry["in"] = GLib.io_add_watch(sock.fileno(), GLib.IO_IN | GLib.IO_HUP | GLib.IO_ERR, self.readable, entry)
        self.connections.append(entry)
        log("serial NewConnection", device)

    @dbus.service.method("org.bluez.Profile1", in_signature="o")
    def RequestDisconnection(self, device):
        log("serial RequestDisconnection", device)
        for entry in list(self.connections):
            self.close(entry)

    def close(self, entry):
        for key in ("in", "out"):
            if entry[key]:
                GLib.source_remove(entry[key])
                entry[key] = None
        # bluetoothd keeps its own copy of the connection's socket: closing
        # ours alone would leave the channel up; shutting it down ends it.
        try:
            entry["sock"].shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        try:
            entry["sock"].close()
        except OSError:
            pass
        if entry in self.connections:
            self.connections.remove(entry)

    def readable(self, fd, condition, entry):
        if not self.reading:
            entry["in"] = None
            return False
        try:
            data = entry["sock"].recv(65536)
        except BlockingIOError:
            return True
        except OSError as error:
            log("serial read error", error)
            data = b""
        if not data:
            log("serial closed by the central")
            entry["in"] = None
            self.close(entry)
            return False
        self.received += len(data)
        entry["pending"] += data
        self.flush(entry)
        return True

    def flush(self, entry, *args):
        while entry["pending"]:
            try:
                sent = entry["sock"].send(entry["pending"])
            except BlockingIOError:
                break
            except OSError as error:
                log("serial write error", error)
                entry["pending"].clear()
                break
            del entry["pending"][:sent]
        if entry["pending"] and not entry["out"]:
            entry["out"] = GLib.io_add_watch(entry["sock"].fileno(), GLib.IO_OUT, self.writable, entry)
        return False

    def writable(self, fd, condition, entry):
        entry["out"] = None
        self.flush(entry)
        return False

    def set_reading(self, on):
        self.reading = on
        if on:
            for entry in self.connections:
                if not entry["in"]:
                    entry["in"] = GLib.io_add_watch(entry["sock"].fileno(), GLib.IO_IN | GLib.IO_HUP | GLib.IO_ERR,
                                                    self.readable, entry)


class Peer(dbus.service.Object):
    PATH = "/org/corvel/RealPeer"

    def __init__(self, bus, adapter, mode):
        self.bus = bus
        self.adapter_path = "/org/bluez/" + adapter
        super().__init__(dbus.service.BusName("org.corvel.RealPeer", bus), self.PATH)
        self.adapter = dbus.Interface(bus.get_object(BLUEZ, self.adapter_path), "org.bluez.Adapter1")
        self.adapter_props = dbus.Interface(bus.get_object(BLUEZ, self.adapter_path), PROPS)
        self.gatt = dbus.Interface(bus.get_object(BLUEZ, self.adapter_path), "org.bluez.GattManager1")
        self.ads = dbus.Interface(bus.get_object(BLUEZ, self.adapter_path), "org.bluez.LEAdvertisingManager1")
        self.generation = 0
        self.app = None
        self.advertisement = Advertisement(bus)
        self.agent = Agent(bus, Agent.PATH)
        self.serial = SerialServer(bus)
        self.sent = 0
        self.pending_notify = None
        self.mode = mode

    def setup(self, serve):
        self.adapter_props.Set("org.bluez.Adapter1", "Powered", dbus.Boolean(True))
        self.adapter_props.Set("org.bluez.Adapter1", "Alias", NAME)
        agents = dbus.Interface(self.bus.get_object(BLUEZ, "/org/bluez"), "org.bluez.AgentManager1")
        agents.RegisterAgent(Agent.PATH, "NoInputNoOutput")
        agents.RequestDefaultAgent(Agent.PATH)
        if self.mode == "dual":
            self.adapter_props.Set("org.bluez.Adapter1", "Pairable", dbus.Boolean(True))
            self.adapter_props.Set("org.bluez.Adapter1", "Discoverable", dbus.Boolean(True))
        profiles = dbus.Interface(self.bus.get_object(BLUEZ, "/org/bluez"), "org.bluez.ProfileManager1")
        profiles.RegisterProfile(SerialServer.PATH, SERIAL_OWN, {
            "Name": "Corvel Serial", "Role": "server", "Channel": dbus.UInt16(SERIAL_CHANNEL),
            "RequireAuthentication": dbus.Boolean(False), "RequireAuthorization": dbus.Boolean(False),
            "ServiceRecord": self.serial.record()})
        self.serve(serve)
        GLib.timeout_add(500, self.readvertise)
        self.readvertise()

    def serve(self, which):
        if self.app:
            try:
                self.gatt.UnregisterApplication(self.app.path)
            except dbus.DBusException as error:
                log("UnregisterApplication:", error.get_dbus_name())
            self.app.remove()
        self.generation += 1
        self.app = Application(self.bus, which, self.generation)
        # Asynchronous: bluetoothd reads the application's objects before it answers.
        self.gatt.RegisterApplication(self.app.path, {}, reply_handler=lambda: log("serving", which),
                                      error_handler=lambda e: log("RegisterApplication:", e.get_dbus_name(),
                                                                  e.get_dbus_message()))

    def connected_devices(self):
        om = dbus.Interface(self.bus.get_object(BLUEZ, "/"), OM)
        found = []
        for path, interfaces in om.GetManagedObjects().items():
            device = interfaces.get("org.bluez.Device1")
            if device and path.startswith(self.adapter_path + "/") and device.get("Connected"):
                found.append(path)
        return found

    def readvertise(self):
        """The emulated controller reports one advertisement per enabling:
        register the advertisement again while nobody is connected (an
        unregistration first, whatever the last registration's fate)."""
        try:
            powered = bool(self.adapter_props.Get("org.bluez.Adapter1", "Powered"))
            if not powered or self.connected_devices():
                return True
            self.ads.UnregisterAdvertisement(Advertisement.PATH, reply_handler=lambda: None,
                                             error_handler=lambda e: None)
            self.ads.RegisterAdvertisement(Advertisement.PATH, {}, reply_handler=lambda: None,
                                           error_handler=self.advertisement_failed)
        except dbus.DBusException as error:
            self.advertisement_failed(error)
        return True

    def advertisement_failed(self, error):
        log("advertisement:", error.get_dbus_name(), error.get_dbus_message())

    def notify_burst(self, uuid, count, rate):
        chrc = self.app.by_uuid[uuid]
        self.sent = 0
        begin = time.monotonic()

        def step():
            if self.sent >= count:
                log("notified", count, "in %.3f s" % (time.monotonic() - begin))
                return False
            if rate > 0:
                due = min(count, int((time.monotonic() - begin) * rate) + 1)
            else:
                due = min(count, self.sent + 50)
            while self.sent < due:
                chrc.send(self.sent.to_bytes(4, "big"))
                self.sent += 1
            return True
        GLib.timeout_add(1 if rate <= 0 else max(1, int(1000 / rate)), step)

    @dbus.service.method("org.corvel.RealPeer", in_signature="s", out_signature="s")
    def Command(self, line):
        words = line.split()
        log("command:", line)
        try:
            what = words[0]
            if what == "serve":
                self.serve(words[1])
            elif what == "drop":
                for path in self.connected_devices():
                    dbus.Interface(self.bus.get_object(BLUEZ, path), "org.bluez.Device1").Disconnect()
            elif what == "poweroff":
                self.adapter_props.Set("org.bluez.Adapter1", "Powered", dbus.Boolean(False))
            elif what == "poweron":
                self.adapter_props.Set("org.bluez.Adapter1", "Powered", dbus.Boolean(True))
            elif what == "notify":
                self.notify_burst(NOTIFY_ONLY, int(words[1]), float(words[2]) if len(words) > 2 else 0)
            elif what == "indicate":
                self.notify_burst(INDICATE_ONLY, int(words[1]), float(words[2]) if len(words) > 2 else 0)
            elif what == "sent":
                return str(self.sent)
            elif what == "written":
                chrc = self.app.by_uuid[words[1]]
                return " ".join("%s:%s" % (kind, data.hex()) for kind, data in chrc.writes)
            elif what == "notifying":
                return "yes" if self.app.by_uuid[words[1]].notifying else "no"
            elif what == "connected":
                return str(len(self.connected_devices()))
            elif what == "serial-close":
                for entry in list(self.serial.connections):
                    self.serial.close(entry)
            elif what == "serial-count":
                return str(len(self.serial.connections))
            elif what == "serial-received":
                return str(self.serial.received)
            elif what == "stop-reading":
                self.serial.set_reading(False)
            elif what == "start-reading":
                self.serial.set_reading(True)
            elif what == "mtu":
                return str(self.app.mtu)
            else:
                return "unknown command"
        except Exception as error:  # the case reads the reason
            log("command failed:", repr(error))
            return "error " + repr(error)
        return "ok"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--adapter", default="hci1")
    parser.add_argument("--mode", default="le")
    parser.add_argument("--serve", default="nus")
    parser.add_argument("--ready")
    args = parser.parse_args()
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SystemBus()
    peer = Peer(bus, args.adapter, args.mode)
    peer.setup(args.serve)
    address = str(peer.adapter_props.Get("org.bluez.Adapter1", "Address"))
    log("up on", args.adapter, address, "mode", args.mode)
    if args.ready:
        with open(os.path.join(os.path.dirname(args.ready), "peripheral-address"), "w") as f:
            f.write(address)
        with open(args.ready, "w") as f:
            f.write("ready\n")
    GLib.MainLoop().run()


if __name__ == "__main__":
    sys.exit(main())
