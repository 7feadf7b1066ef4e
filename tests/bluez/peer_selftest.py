'''Checks of the BlueZ test peer itself, run under with-bus.

A BlueZ client written here (dbus-python on a GLib loop) drives the peer over
the private bus as the plug-in would, and the control interface scripts it.
Each test builds its world on an adapter of its own, so that they share one
peer without seeing each other.
'''

import itertools
import os
import socket
import sys
import time
import unittest

import dbus
import dbus.lowlevel
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

ADDRESS = os.environ['DBUS_SYSTEM_BUS_ADDRESS']
PEER = os.environ['CORVEL_TEST_PEER']
WAIT_S = 10.0
PROPERTIES = 'org.freedesktop.DBus.Properties'
DEVICE = 'org.bluez.Device1'
ADAPTER = 'org.bluez.Adapter1'
CHARACTERISTIC = 'org.bluez.GattCharacteristic1'
SERIAL_PORT = '00001101-0000-1000-8000-00805f9b34fb'

DBusGMainLoop(set_as_default=True)
adapter_numbers = itertools.count()


def spin_until(condition, timeout=WAIT_S):
    '''Runs the loop until condition() holds; False when the time is up.'''
    context = GLib.MainContext.default()
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return False
        context.iteration(False) or time.sleep(0.001)
    return True


class Client:
    '''One bus connection of a BlueZ client, recording every signal from the
    peer's connection.'''

    def __init__(self):
        self.bus = dbus.bus.BusConnection(ADDRESS)
        self.signals = []
        self.bus.add_signal_receiver(self._signal, sender_keyword='sender', path_keyword='path',
                                     member_keyword='member', interface_keyword='interface',
                                     byte_arrays=True)

    def _signal(self, *args, sender=None, path=None, member=None, interface=None):
        if sender == PEER:
            self.signals.append((str(path), str(member), args))

    def name(self):
        return self.bus.get_unique_name()

    def call(self, path, interface, method, signature='', args=(), timeout=WAIT_S):
        return self.bus.call_blocking('org.bluez', path, interface, method, signature, args,
                                      timeout=timeout, byte_arrays=True)

    def call_async(self, path, interface, method, signature='', args=(), timeout=WAIT_S):
        '''Starts a call; returns a dict that gets 'reply' or 'error'.'''
        outcome = {}
        self.bus.call_async('org.bluez', path, interface, method, signature, args,
                            lambda *r: outcome.setdefault('reply', r),
                            lambda e: outcome.setdefault('error', e),
                            timeout=timeout, byte_arrays=True)
        return outcome

    def changes(self, path, interface):
        '''The PropertiesChanged bodies seen so far on path for interface.'''
        return [(dict(a[1]), list(a[2])) for p, m, a in self.signals
                if p == path and m == 'PropertiesChanged' and len(a) == 3 and a[0] == interface]

    def values(self, path):
        return [bytes(c['Value']) for c, _ in self.changes(path, CHARACTERISTIC) if 'Value' in c]

    def close(self):
        self.bus.close()


class PeerTest(unittest.TestCase):
    def setUp(self):
        self.control_bus = dbus.bus.BusConnection(ADDRESS)
        self.control = dbus.Interface(self.control_bus.get_object(PEER, '/org/corvel/TestPeer'),
                                      'org.corvel.TestPeer1')
        self.client = Client()
        self.adapter_name = f'hci{next(adapter_numbers)}'
        self.adapter = str(self.control.AddAdapter(self.adapter_name, '00:11:22:33:44:55', True))

    def tearDown(self):
        self.client.close()
        self.control_bus.close()

    def le_device(self, address, **props):
        props.setdefault('AddressType', 'random')
        return str(self.control.AddDevice(self.adapter_name, address, props))

    def start_discovery(self, client, transport='le', duplicates=True):
        client.call(self.adapter, ADAPTER, 'SetDiscoveryFilter', 'a{sv}',
                    ({'Transport': transport, 'DuplicateData': duplicates},))
        client.call(self.adapter, ADAPTER, 'StartDiscovery')

    def connected_characteristic(self, address, flags, **options):
        device = self.le_device(address)
        service = str(self.control.AddService(device, '6e400001-b5a3-f393-e0a9-e50e24dcca9e', True))
        characteristic = str(self.control.AddCharacteristic(service, '6e400003-b5a3-f393-e0a9-e50e24dcca9e',
                                                            dbus.Array(flags, signature='s')))
        if options:
            self.control.SetCharacteristic(characteristic, options)
        self.client.call(device, DEVICE, 'Connect')
        self.assertTrue(spin_until(lambda: ({'ServicesResolved': True}, [])
                                   in self.client.changes(device, DEVICE)))
        return device, characteristic

    def error_name(self, outcome):
        self.assertIn('error', outcome, outcome)
        return outcome['error'].get_dbus_name()


class Discovery(PeerTest):
    def test_the_transport_decides_which_devices_advertise(self):
        for number, (transport, le_heard, classic_heard) in enumerate(
                [('le', True, False), ('bredr', False, True), ('auto', True, True)]):
            with self.subTest(transport=transport):
                client = Client()
                le = self.le_device(f'AA:00:00:00:10:{number:02X}')
                classic = str(self.control.AddDevice(self.adapter_name, f'AA:00:00:00:11:{number:02X}', {}))
                self.start_discovery(client, transport)
                self.assertEqual((bool(self.control.Advertise(le, -50)), bool(self.control.Advertise(classic, -50))),
                                 (le_heard, classic_heard))
                client.call(self.adapter, ADAPTER, 'StopDiscovery')
                client.close()

    def test_advertisements_signal_rssi_as_int16_then_data_when_it_repeats(self):
        le = self.le_device('AA:00:00:00:00:01', Name='Meter')
        self.assertFalse(self.control.Advertise(le, -50))

        self.start_discovery(self.client, 'le')
        self.assertTrue(self.control.Advertise(le, -50))
        self.assertTrue(self.control.Advertise(le, -50))
        self.assertTrue(self.control.Advertise(le, -52))
        self.assertTrue(spin_until(lambda: len(self.client.changes(le, DEVICE)) == 3))

        changes = [c for c, _ in self.client.changes(le, DEVICE)]
        self.assertEqual(changes[0], {'RSSI': -50})
        self.assertIsInstance(changes[0]['RSSI'], dbus.Int16)
        self.assertEqual(changes[1], {'ManufacturerData': {0xffff: bytes([(-50) & 0xff])}})
        self.assertEqual(changes[2], {'RSSI': -52})

    def test_equal_rssi_without_duplicate_data_emits_nothing(self):
        device = self.le_device('AA:00:00:00:00:03')
        self.start_discovery(self.client, 'le', duplicates=False)
        self.assertTrue(self.control.Advertise(device, -40))
        self.assertTrue(self.control.Advertise(device, -40))
        self.assertTrue(spin_until(lambda: self.client.changes(device, DEVICE)))
        spin_until(lambda: False, timeout=0.2)
        self.assertEqual([c for c, _ in self.client.changes(device, DEVICE)], [{'RSSI': -40}])

    def test_stop_discovery_clears_rssi_and_a_second_start_is_in_progress(self):
        device = self.le_device('AA:00:00:00:00:04', RSSI=dbus.Int16(-70))
        self.start_discovery(self.client)
        with self.assertRaises(dbus.exceptions.DBusException) as caught:
            self.client.call(self.adapter, ADAPTER, 'StartDiscovery')
        self.assertEqual(caught.exception.get_dbus_name(), 'org.bluez.Error.InProgress')

        self.client.call(self.adapter, ADAPTER, 'StopDiscovery')
        self.assertTrue(spin_until(lambda: ({}, ['RSSI']) in self.client.changes(device, DEVICE)))
        adapter_changes = [c for c, _ in self.client.changes(self.adapter, ADAPTER)]
        self.assertEqual(adapter_changes, [{'Discovering': True}, {'Discovering': False}])
        calls = [(str(m), str(p), str(s)) for m, p, s in self.control.GetCalls()
                 if str(s) == self.client.name()]
        self.assertEqual([m for m, _, _ in calls],
                         ['SetDiscoveryFilter', 'StartDiscovery', 'StartDiscovery', 'StopDiscovery'])

    def test_a_client_leaving_the_bus_ends_its_discovery(self):
        other = Client()
        self.start_discovery(other)
        self.assertTrue(spin_until(lambda: {'Discovering': True} in
                                   [c for c, _ in self.client.changes(self.adapter, ADAPTER)]))
        other.close()
        self.assertTrue(spin_until(lambda: {'Discovering': False} in
                                   [c for c, _ in self.client.changes(self.adapter, ADAPTER)]))


class Links(PeerTest):
    def test_connect_modes(self):
        device = self.le_device('AA:00:00:00:01:01')
        self.client.call(device, DEVICE, 'Connect')
        self.assertTrue(spin_until(lambda: len(self.client.changes(device, DEVICE)) == 2))
        self.assertEqual([c for c, _ in self.client.changes(device, DEVICE)],
                         [{'Connected': True}, {'ServicesResolved': True}])

        self.control.DropLink(device)
        self.assertTrue(spin_until(lambda: len(self.client.changes(device, DEVICE)) == 4))
        self.assertEqual([c for c, _ in self.client.changes(device, DEVICE)][2:],
                         [{'ServicesResolved': False}, {'Connected': False}])

        self.control.SetConnectMode(device, 'error')
        refused = self.client.call_async(device, DEVICE, 'Connect')
        self.assertTrue(spin_until(lambda: refused))
        self.assertEqual(self.error_name(refused), 'org.bluez.Error.Failed')
        self.assertEqual(str(refused['error'].get_dbus_message()), 'Connection refused')

        self.control.SetConnectMode(device, 'never')
        unanswered = self.client.call_async(device, DEVICE, 'Connect', timeout=0.3)
        self.assertTrue(spin_until(lambda: unanswered))
        self.assertEqual(self.error_name(unanswered), 'org.freedesktop.DBus.Error.NoReply')

    def test_disconnect_cancels_an_unanswered_connect(self):
        device = self.le_device('AA:00:00:00:01:02')
        self.control.SetConnectMode(device, 'never')
        pending = self.client.call_async(device, DEVICE, 'Connect')
        self.client.call(device, DEVICE, 'Disconnect')
        self.assertTrue(spin_until(lambda: pending))
        self.assertEqual(self.error_name(pending), 'org.bluez.Error.Failed')

    def test_method_faults(self):
        device = self.le_device('AA:00:00:00:01:03')
        self.control.SetMethodFault('Connect', 'error:org.bluez.Error.NotReady')
        failed = self.client.call_async(device, DEVICE, 'Connect')
        self.control.SetMethodFault('StartDiscovery', 'never')
        unanswered = self.client.call_async(self.adapter, ADAPTER, 'StartDiscovery', timeout=0.3)
        self.assertTrue(spin_until(lambda: failed and unanswered))
        self.control.SetMethodFault('Connect', '')
        self.control.SetMethodFault('StartDiscovery', '')
        self.assertEqual(self.error_name(failed), 'org.bluez.Error.NotReady')
        self.assertEqual(self.error_name(unanswered), 'org.freedesktop.DBus.Error.NoReply')
        self.client.call(device, DEVICE, 'Connect')

    def test_a_malformed_reply_is_one_string(self):
        self.control.SetMethodFault('GetManagedObjects', 'malformed')
        self.assertEqual(self.client.call('/', 'org.freedesktop.DBus.ObjectManager', 'GetManagedObjects'),
                         'malformed')
        self.control.SetMethodFault('GetManagedObjects', '')
        self.assertIn(self.adapter, self.client.call('/', 'org.freedesktop.DBus.ObjectManager', 'GetManagedObjects'))

    def test_power_off_disconnects_and_stops_discovery(self):
        device = self.le_device('AA:00:00:00:01:04')
        self.client.call(device, DEVICE, 'Connect')
        self.start_discovery(self.client)
        self.control.SetAdapterPowered(self.adapter_name, False)
        self.assertTrue(spin_until(lambda: {'Powered': False} in
                                   [c for c, _ in self.client.changes(self.adapter, ADAPTER)]))
        props = self.client.call(device, PROPERTIES, 'GetAll', 's', (DEVICE,))
        self.assertFalse(props['Connected'])
        adapter = self.client.call(self.adapter, PROPERTIES, 'GetAll', 's', (ADAPTER,))
        self.assertFalse(adapter['Discovering'])

    def test_remove_device_removes_its_tree_children_first(self):
        device, characteristic = self.connected_characteristic('AA:00:00:00:01:05', ['read'])
        self.control.RemoveDevice(device)
        self.assertTrue(spin_until(lambda: [a for p, m, a in self.client.signals
                                            if m == 'InterfacesRemoved' and str(a[0]) == device]))
        removed = [str(a[0]) for p, m, a in self.client.signals if m == 'InterfacesRemoved']
        self.assertEqual(removed, [characteristic, characteristic.rsplit('/', 1)[0], device])
        self.assertNotIn(device, self.client.call('/', 'org.freedesktop.DBus.ObjectManager', 'GetManagedObjects'))


class Gatt(PeerTest):
    def test_start_notify_sends_the_early_value_before_its_reply(self):
        _, characteristic = self.connected_characteristic('AA:00:00:00:02:01', ['notify'],
                                                          EarlyValue=dbus.ByteArray(b'early'))
        self.client.call(characteristic, CHARACTERISTIC, 'StartNotify')
        # A blocking call dispatches nothing: whatever is queued came before the reply.
        GLib.MainContext.default().iteration(False)
        self.assertTrue(spin_until(lambda: self.client.values(characteristic)))
        self.assertEqual(self.client.values(characteristic), [b'early'])
        self.control.Notify(characteristic, [dbus.ByteArray(b'one'), dbus.ByteArray(b'two')])
        self.assertTrue(spin_until(lambda: len(self.client.values(characteristic)) == 3))
        self.assertEqual(self.client.values(characteristic), [b'early', b'one', b'two'])

    def test_start_notify_error_option_and_stop_notify(self):
        _, characteristic = self.connected_characteristic(
            'AA:00:00:00:02:02', ['indicate'], StartNotifyError='org.bluez.Error.NotPermitted')
        failed = self.client.call_async(characteristic, CHARACTERISTIC, 'StartNotify')
        self.assertTrue(spin_until(lambda: failed))
        self.assertEqual(self.error_name(failed), 'org.bluez.Error.NotPermitted')
        self.control.SetCharacteristic(characteristic, {'StartNotifyError': ''})
        self.client.call(characteristic, CHARACTERISTIC, 'StartNotify')
        self.client.call(characteristic, CHARACTERISTIC, 'StopNotify')
        self.assertTrue(spin_until(lambda: len(self.client.changes(characteristic, CHARACTERISTIC)) == 2))
        self.assertEqual([c for c, _ in self.client.changes(characteristic, CHARACTERISTIC)],
                         [{'Notifying': True}, {'Notifying': False}])

    def test_read_signals_the_value_then_answers_and_read_error(self):
        _, characteristic = self.connected_characteristic('AA:00:00:00:02:03', ['read'],
                                                          ReadValue=dbus.ByteArray(b'\x01\x02'))
        self.assertEqual(bytes(self.client.call(characteristic, CHARACTERISTIC, 'ReadValue', 'a{sv}', ({},))),
                         b'\x01\x02')
        self.assertTrue(spin_until(lambda: self.client.values(characteristic)))
        self.assertEqual(self.client.values(characteristic), [b'\x01\x02'])
        self.control.SetCharacteristic(characteristic, {'ReadError': 'org.bluez.Error.Failed'})
        failed = self.client.call_async(characteristic, CHARACTERISTIC, 'ReadValue', 'a{sv}', ({},))
        self.assertTrue(spin_until(lambda: failed))
        self.assertEqual(self.error_name(failed), 'org.bluez.Error.Failed')

    def test_writes_are_recorded_with_their_type_and_loop_back(self):
        device = self.le_device('AA:00:00:00:02:04')
        service = str(self.control.AddService(device, '180f', True))
        tx = str(self.control.AddCharacteristic(service, '2a19', ['notify']))
        rx = str(self.control.AddCharacteristic(service, '2a1a', ['write', 'write-without-response']))
        self.control.SetCharacteristic(rx, {'LoopbackTo': dbus.ObjectPath(tx)})
        self.client.call(device, DEVICE, 'Connect')
        for data, kind in [(b'a', 'request'), (b'bc', 'command'), (b'', None)]:
            options = {'type': kind} if kind else {}
            self.client.call(rx, CHARACTERISTIC, 'WriteValue', 'aya{sv}', (dbus.ByteArray(data), options))
        too_long = self.client.call_async(rx, CHARACTERISTIC, 'WriteValue', 'aya{sv}',
                                          (dbus.ByteArray(bytes(513)), {}))
        self.assertTrue(spin_until(lambda: too_long))
        self.assertEqual(self.error_name(too_long), 'org.bluez.Error.InvalidValueLength')
        writes = [(bytes(v), str(t)) for v, t in self.control.GetWrites(rx, byte_arrays=True)]
        self.assertEqual(writes, [(b'a', 'request'), (b'bc', 'command'), (b'', '')])
        self.assertTrue(spin_until(lambda: len(self.client.values(tx)) == 3))
        self.assertEqual(self.client.values(tx), [b'a', b'bc', b''])
        self.assertEqual(str(self.client.call(service, PROPERTIES, 'Get', 'ss',
                                              ('org.bluez.GattService1', 'UUID'))),
                         '0000180f-0000-1000-8000-00805f9b34fb')

    def test_a_paced_burst_and_a_short_value_arrive_whole_and_in_order(self):
        _, characteristic = self.connected_characteristic('AA:00:00:00:02:06', ['notify'])
        self.control.NotifyBurst(characteristic, dbus.ByteArray(b'\x00\x00\x00\x00tail'), dbus.UInt32(300), 3000.0)
        self.control.NotifyBurst(characteristic, dbus.ByteArray(b'ab'), dbus.UInt32(3), 0.0)
        self.assertTrue(spin_until(lambda: len(self.client.values(characteristic)) == 303))
        values = self.client.values(characteristic)
        self.assertEqual([v for v in values if len(v) == 2], [b'ab'] * 3)
        paced = [v for v in values if len(v) == 8]
        self.assertEqual(paced, [i.to_bytes(4, 'big') + b'tail' for i in range(300)])

    def test_a_paced_burst_stamps_each_value_with_its_emission_time(self):
        _, characteristic = self.connected_characteristic('AA:00:00:00:02:08', ['notify'])
        before = time.monotonic_ns()
        self.control.NotifyBurst(characteristic, dbus.ByteArray(b'\x00' * 12 + b'tail'), dbus.UInt32(50), 1000.0)
        self.assertTrue(spin_until(lambda: len(self.client.values(characteristic)) == 50))
        after = time.monotonic_ns()
        values = self.client.values(characteristic)
        self.assertEqual([int.from_bytes(v[:4], 'big') for v in values], list(range(50)))
        self.assertTrue(all(v[12:] == b'tail' for v in values))
        stamps = [int.from_bytes(v[4:12], 'big') for v in values]
        self.assertTrue(before <= stamps[0] and stamps[-1] <= after, (before, stamps[0], stamps[-1], after))
        # Paced at 1 ms: 49 intervals between the first and the last emission.
        self.assertGreaterEqual(stamps[-1] - stamps[0], 45_000_000)
        self.assertEqual(stamps, sorted(stamps))

    def test_the_bus_refuses_a_client_more_than_128_pending_replies(self):
        # As the system bus does: a writer that does not window its calls meets it.
        self.control.SetMethodFault('WriteValue', 'never')
        _, rx = self.connected_characteristic('AA:00:00:00:02:07', ['write'])
        outcomes = [self.client.call_async(rx, CHARACTERISTIC, 'WriteValue', 'aya{sv}',
                                           (dbus.ByteArray(b'x'), {}), timeout=2.0) for _ in range(130)]
        self.assertTrue(spin_until(lambda: all(outcomes)))
        self.control.SetMethodFault('WriteValue', '')
        names = [self.error_name(o) for o in outcomes]
        self.assertEqual(names.count('org.freedesktop.DBus.Error.LimitsExceeded'), 2, names)

    def test_notify_burst_numbers_every_value_and_keeps_order(self):
        _, characteristic = self.connected_characteristic('AA:00:00:00:02:05', ['notify'])
        count = 20000
        before = len(self.client.signals)
        started = time.monotonic()
        self.control.NotifyBurst(characteristic, dbus.ByteArray(bytes(20)), dbus.UInt32(count), 0.0)
        self.assertTrue(spin_until(lambda: len(self.client.signals) >= before + count, timeout=60))
        elapsed = time.monotonic() - started
        values = self.client.values(characteristic)
        self.assertEqual([int.from_bytes(v[:4], 'big') for v in values], list(range(count)))
        self.assertTrue(all(len(v) == 20 and v[4:] == bytes(16) for v in values))
        # Not a test target: the figure for the record.
        print(f'\nNotifyBurst: {count} values in {elapsed:.2f} s ({count / elapsed:.0f}/s) '
              'received by a Python client', file=sys.stderr)


class Acquired(PeerTest):
    '''The acquired sockets, and what BlueZ 5.66 refuses around them.'''

    def acquire(self, characteristic, method, client=None):
        fd, mtu = (client or self.client).call(characteristic, CHARACTERISTIC, method, 'a{sv}', ({},))
        sock = socket.socket(fileno=fd.take())
        self.addCleanup(sock.close)
        return sock, int(mtu)

    def refused(self, characteristic, method, signature='', args=(), client=None):
        outcome = (client or self.client).call_async(characteristic, CHARACTERISTIC, method, signature, args)
        self.assertTrue(spin_until(lambda: outcome))
        return self.error_name(outcome)

    def test_the_properties_show_where_the_flags_allow_them(self):
        _, both = self.connected_characteristic('AA:00:00:00:05:01', ['write-without-response', 'notify'],
                                                Acquired=True)
        _, indicate = self.connected_characteristic('AA:00:00:00:05:02', ['indicate', 'write'], Acquired=True)
        get = lambda path, name: self.client.call(path, PROPERTIES, 'GetAll', 's', (CHARACTERISTIC,)).get(name)
        self.assertEqual((get(both, 'WriteAcquired'), get(both, 'NotifyAcquired')), (False, False))
        self.assertEqual((get(indicate, 'WriteAcquired'), get(indicate, 'NotifyAcquired')), (None, None))
        self.assertEqual(self.refused(indicate, 'AcquireNotify', 'a{sv}', ({},)), 'org.bluez.Error.NotSupported')
        self.assertEqual(self.refused(indicate, 'AcquireWrite', 'a{sv}', ({},)), 'org.bluez.Error.NotSupported')

    def test_acquired_write_takes_datagrams_and_refuses_write_value(self):
        _, characteristic = self.connected_characteristic('AA:00:00:00:05:03', ['write-without-response'],
                                                          Acquired=True, MTU=dbus.UInt16(247))
        sock, mtu = self.acquire(characteristic, 'AcquireWrite')
        self.assertEqual(mtu, 247)
        self.assertEqual(sock.type, socket.SOCK_SEQPACKET)
        self.assertEqual(self.refused(characteristic, 'AcquireWrite', 'a{sv}', ({},)), 'org.bluez.Error.NotPermitted')
        self.assertEqual(self.refused(characteristic, 'WriteValue', 'aya{sv}',
                                      (dbus.ByteArray(b'x'), {'type': 'command'})), 'org.bluez.Error.NotPermitted')
        sock.send(b'one')
        sock.send(b'two')
        writes = lambda: [(bytes(v), str(t)) for v, t in self.control.GetWrites(characteristic, byte_arrays=True)]
        self.assertTrue(spin_until(lambda: len(writes()) == 2))
        self.assertEqual(writes(), [(b'one', 'acquired'), (b'two', 'acquired')])
        # Closing it lets go: WriteValue is taken again.
        sock.close()
        self.assertTrue(spin_until(lambda: ({'WriteAcquired': False}, [])
                                   in self.client.changes(characteristic, CHARACTERISTIC)))
        self.client.call(characteristic, CHARACTERISTIC, 'WriteValue', 'aya{sv}',
                         (dbus.ByteArray(b'three'), {'type': 'command'}))

    def test_a_paused_write_socket_fills_and_resumes(self):
        _, characteristic = self.connected_characteristic('AA:00:00:00:05:04', ['write-without-response'],
                                                          Acquired=True, AcquiredWritePaused=True)
        sock, _ = self.acquire(characteristic, 'AcquireWrite')
        sock.setblocking(False)
        sent = 0
        with self.assertRaises(BlockingIOError):
            for _ in range(100000):
                sock.send(bytes([sent % 256]) * 200)
                sent += 1
        self.control.SetCharacteristic(characteristic, {'AcquiredWritePaused': False})
        self.assertTrue(spin_until(lambda: len(self.control.GetWrites(characteristic)) == sent))

    def test_acquired_notify_sends_values_as_datagrams_and_refuses_start_notify(self):
        _, characteristic = self.connected_characteristic('AA:00:00:00:05:05', ['notify', 'read'],
                                                          Acquired=True, ReadValue=dbus.ByteArray(b'read'))
        other = Client()
        self.addCleanup(other.close)
        sock, _ = self.acquire(characteristic, 'AcquireNotify')
        self.assertEqual(sock.type, socket.SOCK_SEQPACKET)
        self.assertEqual(self.refused(characteristic, 'StartNotify', client=other), 'org.bluez.Error.NotPermitted')
        self.assertEqual(self.refused(characteristic, 'AcquireNotify', 'a{sv}', ({},), client=other),
                         'org.bluez.Error.NotPermitted')
        self.control.Notify(characteristic, [dbus.ByteArray(b'one'), dbus.ByteArray(b'')])
        self.control.NotifyBurst(characteristic, dbus.ByteArray(b'\x00\x00\x00\x00burst'), dbus.UInt32(3), 0.0)
        sock.settimeout(WAIT_S)
        received = [sock.recv(1024) for _ in range(5)]
        self.assertEqual(received, [b'one', b'', b'\x00\x00\x00\x00burst', b'\x00\x00\x00\x01burst',
                                    b'\x00\x00\x00\x02burst'])
        # The read's value comes in its reply only: Value stands still.
        self.assertEqual(bytes(self.client.call(characteristic, CHARACTERISTIC, 'ReadValue', 'a{sv}', ({},))),
                         b'read')
        self.assertEqual(self.client.values(characteristic), [])

    def test_acquire_notify_while_another_client_notifies_is_in_progress(self):
        # BlueZ 5.66 (src/gatt-client.c, characteristic_acquire_notify).
        _, characteristic = self.connected_characteristic('AA:00:00:00:05:06', ['notify'], Acquired=True)
        other = Client()
        self.addCleanup(other.close)
        other.call(characteristic, CHARACTERISTIC, 'StartNotify')
        self.assertEqual(self.refused(characteristic, 'AcquireNotify', 'a{sv}', ({},)), 'org.bluez.Error.InProgress')

    def test_a_lost_link_hangs_up_the_sockets(self):
        device, characteristic = self.connected_characteristic('AA:00:00:00:05:07',
                                                               ['notify', 'write-without-response'], Acquired=True)
        notify, _ = self.acquire(characteristic, 'AcquireNotify')
        write, _ = self.acquire(characteristic, 'AcquireWrite')
        self.control.DropLink(device)
        notify.settimeout(WAIT_S)
        self.assertEqual(notify.recv(16), b'')
        self.assertTrue(spin_until(lambda: ({'NotifyAcquired': False}, [])
                                   in self.client.changes(characteristic, CHARACTERISTIC)))
        with self.assertRaises(OSError):
            write.send(b'x')

    def test_an_acquire_error_option_answers_with_that_name(self):
        _, characteristic = self.connected_characteristic(
            'AA:00:00:00:05:08', ['notify', 'write-without-response'], Acquired=True,
            AcquireWriteError='org.bluez.Error.Failed', AcquireNotifyError='org.bluez.Error.NotPermitted')
        self.assertEqual(self.refused(characteristic, 'AcquireWrite', 'a{sv}', ({},)), 'org.bluez.Error.Failed')
        self.assertEqual(self.refused(characteristic, 'AcquireNotify', 'a{sv}', ({},)), 'org.bluez.Error.NotPermitted')


class ProfileClient(dbus.service.Object):
    '''A Profile1 implementation as the plug-in registers one.'''

    def __init__(self, bus, path, fail=False):
        super().__init__(bus, path)
        self.fail = fail
        self.connections = []
        self.disconnections = []

    @dbus.service.method('org.bluez.Profile1', in_signature='oha{sv}', out_signature='')
    def NewConnection(self, device, fd, properties):
        if self.fail:
            raise dbus.exceptions.DBusException('refused', name='org.corvel.Test.Error.Refused')
        self.connections.append((str(device), socket.socket(fileno=fd.take()), dict(properties)))

    @dbus.service.method('org.bluez.Profile1', in_signature='o', out_signature='')
    def RequestDisconnection(self, device):
        self.disconnections.append(str(device))

    @dbus.service.method('org.bluez.Profile1', in_signature='', out_signature='')
    def Release(self):
        pass


class Classic(PeerTest):
    def classic_device(self, address):
        return str(self.control.AddDevice(self.adapter_name, address,
                                          {'Name': 'Phone', 'Paired': True, 'UUIDs': [SERIAL_PORT]}))

    def register(self, path='/corvel/profile', fail=False):
        profile = ProfileClient(self.client.bus, path, fail)
        self.client.call('/org/bluez', 'org.bluez.ProfileManager1', 'RegisterProfile', 'osa{sv}',
                         (dbus.ObjectPath(path), SERIAL_PORT, {'Role': 'client', 'AutoConnect': False}))
        return profile

    def receive(self, sock, size):
        data = b''
        sock.settimeout(WAIT_S)
        while len(data) < size:
            piece = sock.recv(65536)
            if not piece:
                break
            data += piece
        return data

    def test_connect_profile_hands_over_a_socket_before_it_answers(self):
        device = self.classic_device('AA:00:00:00:03:01')
        profile = self.register()
        outcome = self.client.call_async(device, DEVICE, 'ConnectProfile', 's', (SERIAL_PORT,))
        self.assertTrue(spin_until(lambda: outcome))
        self.assertIn('reply', outcome)
        self.assertEqual(len(profile.connections), 1)
        path, sock, properties = profile.connections[0]
        self.assertEqual((path, properties), (device, {}))

        sock.sendall(b'hello')
        self.assertEqual(self.receive(sock, 5), b'hello')
        self.control.SetProfileMode(device, 'sink')
        sock.sendall(b'kept')
        self.assertTrue(spin_until(lambda: bytes(self.control.SocketReceived(device, byte_arrays=True))
                                   == b'hellokept'))
        payload = bytes(i % 251 for i in range(100000))
        self.control.SocketSendPieces(device, dbus.ByteArray(payload), dbus.UInt32(7))
        self.assertEqual(self.receive(sock, len(payload)), payload)
        self.control.SocketSend(device, dbus.ByteArray(b'end'))
        self.control.SocketClose(device)
        self.assertEqual(self.receive(sock, 4), b'end')
        sock.close()
        self.client.call(device, DEVICE, 'DisconnectProfile', 's', (SERIAL_PORT,))

    def test_new_connection_error_fails_connect_profile(self):
        device = self.classic_device('AA:00:00:00:03:02')
        self.register(fail=True)
        outcome = self.client.call_async(device, DEVICE, 'ConnectProfile', 's', (SERIAL_PORT,))
        self.assertTrue(spin_until(lambda: outcome))
        self.assertEqual(self.error_name(outcome), 'org.bluez.Error.Failed')

    def test_request_disconnection_reaches_the_client_and_profiles_are_per_sender(self):
        device = self.classic_device('AA:00:00:00:03:03')
        profile = self.register()
        with self.assertRaises(dbus.exceptions.DBusException) as caught:
            self.client.call('/org/bluez', 'org.bluez.ProfileManager1', 'RegisterProfile', 'osa{sv}',
                             (dbus.ObjectPath('/corvel/profile'), SERIAL_PORT, {}))
        self.assertEqual(caught.exception.get_dbus_name(), 'org.bluez.Error.AlreadyExists')
        outcome = self.client.call_async(device, DEVICE, 'ConnectProfile', 's', (SERIAL_PORT,))
        self.assertTrue(spin_until(lambda: outcome))
        self.control.RequestDisconnection(device)
        self.assertTrue(spin_until(lambda: profile.disconnections == [device]))
        _, sock, _ = profile.connections[0]
        self.assertEqual(self.receive(sock, 1), b'')
        self.client.call('/org/bluez', 'org.bluez.ProfileManager1', 'UnregisterProfile', 'o',
                         (dbus.ObjectPath('/corvel/profile'),))
        unregistered = self.client.call_async(device, DEVICE, 'ConnectProfile', 's', (SERIAL_PORT,))
        self.assertTrue(spin_until(lambda: unregistered))
        self.assertEqual(self.error_name(unregistered), 'org.bluez.Error.NotAvailable')


class Faults(PeerTest):
    def owner(self):
        try:
            return str(self.client.bus.get_name_owner('org.bluez'))
        except dbus.exceptions.DBusException:
            return ''

    def test_stopping_the_service_answers_what_it_owed(self):
        device = self.le_device('AA:00:00:00:04:03')
        self.control.SetConnectMode(device, 'never')
        connect = self.client.call_async(device, DEVICE, 'Connect')
        self.control.SetMethodFault('StartDiscovery', 'never')
        discovery = self.client.call_async(self.adapter, ADAPTER, 'StartDiscovery')
        spin_until(lambda: False, timeout=0.1)
        self.control.StopService()
        self.control.SetMethodFault('StartDiscovery', '')
        self.control.StartService()
        self.assertTrue(spin_until(lambda: connect and discovery))
        self.assertEqual(self.error_name(connect), 'org.freedesktop.DBus.Error.NoReply')
        self.assertEqual(self.error_name(discovery), 'org.freedesktop.DBus.Error.NoReply')

    def test_stop_and_start_service(self):
        device = self.le_device('AA:00:00:00:04:01')
        self.client.call(device, DEVICE, 'Connect')
        self.assertTrue(spin_until(lambda: len(self.client.changes(device, DEVICE)) == 2))
        self.assertEqual(self.owner(), PEER)
        self.control.StopService()
        self.assertEqual(self.owner(), '')
        self.control.DropLink(device)
        self.control.StartService()
        self.assertEqual(self.owner(), PEER)
        props = self.client.call(device, PROPERTIES, 'GetAll', 's', (DEVICE,))
        self.assertFalse(props['Connected'])
        # Nothing was signalled while the service was down.
        self.assertEqual([c for c, _ in self.client.changes(device, DEVICE)][-1], {'ServicesResolved': True})

    def test_malformed_signals_have_the_shapes_asked_for(self):
        device, characteristic = self.connected_characteristic('AA:00:00:00:04:02', ['notify'])
        raw = []
        self.client.bus.add_message_filter(lambda bus, message: raw.append(message)
                                           if message.get_type() == dbus.lowlevel.MESSAGE_TYPE_SIGNAL
                                           else None)
        cases = [(characteristic, 'value-not-bytes', 'sa{sv}as'), (device, 'connected-not-bool', 'sa{sv}as'),
                 (device, 'rssi-not-int16', 'sa{sv}as'), (device, 'bad-signature', 's'),
                 (device, 'unknown-property', 'sa{sv}as'), (characteristic, 'huge-value', 'sa{sv}as')]
        for path, kind, _ in cases:
            self.control.EmitMalformed(path, kind)
        self.assertTrue(spin_until(lambda: len([m for m in raw if m.get_member() == 'PropertiesChanged'])
                                   >= len(cases)))
        seen = [m for m in raw if m.get_member() == 'PropertiesChanged']
        self.assertEqual([(m.get_path(), m.get_signature()) for m in seen],
                         [(path, signature) for path, _, signature in cases])
        value = seen[0].get_args_list()[1]['Value']
        self.assertIsInstance(value, dbus.String)
        self.assertIsInstance(seen[2].get_args_list()[1]['RSSI'], dbus.Int32)
        self.assertEqual(len(seen[5].get_args_list(byte_arrays=True)[1]['Value']), 1024 * 1024)


if __name__ == '__main__':
    unittest.main(verbosity=2)
