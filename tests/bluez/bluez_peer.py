'''BlueZ test peer: an imitation of org.bluez on a private bus.

Loaded by dbusmock (`python3 -m dbusmock --template bluez_peer.py`). It owns
org.bluez and serves BlueZ's own interfaces (ObjectManager on /, Adapter1,
Device1, GattService1, GattCharacteristic1, ProfileManager1) as real
dbus.service.Object classes, and the control interface org.corvel.TestPeer1
at /org/corvel/TestPeer through which the tests build the world and inject
faults. tests/bluez/README.md is the contract.

Threads: everything runs on the GLib main loop of the dbusmock process except
the burst senders and the socket writers, which only send messages or bytes and
touch no shared state beyond single assignments and thread-safe queues.
'''

import queue
import random
import select
import socket
import struct
import threading
import time

import dbus
import dbus.exceptions
import dbus.lowlevel
import dbus.service
import dbus.types
from gi.repository import GLib

BUS_NAME = 'org.bluez'
MAIN_OBJ = '/'
MAIN_IFACE = 'org.freedesktop.DBus.ObjectManager'
SYSTEM_BUS = True
IS_OBJECT_MANAGER = False

OBJECT_MANAGER_IFACE = 'org.freedesktop.DBus.ObjectManager'
PROPERTIES_IFACE = 'org.freedesktop.DBus.Properties'
INTROSPECTABLE_IFACE = 'org.freedesktop.DBus.Introspectable'
ADAPTER_IFACE = 'org.bluez.Adapter1'
DEVICE_IFACE = 'org.bluez.Device1'
SERVICE_IFACE = 'org.bluez.GattService1'
CHARACTERISTIC_IFACE = 'org.bluez.GattCharacteristic1'
PROFILE_MANAGER_IFACE = 'org.bluez.ProfileManager1'
PROFILE_IFACE = 'org.bluez.Profile1'
CONTROL_IFACE = 'org.corvel.TestPeer1'
CONTROL_PATH = '/org/corvel/TestPeer'
CONTROL_ERROR = 'org.corvel.TestPeer1.Error.'

BASE_UUID_TAIL = '-0000-1000-8000-00805f9b34fb'
MAX_ATTRIBUTE_LENGTH = 512
PROFILE_CALL_TIMEOUT_S = 25.0


def bluez_error(name, message):
    return dbus.exceptions.DBusException(message, name='org.bluez.Error.' + name)


def control_error(name, message):
    return dbus.exceptions.DBusException(message, name=CONTROL_ERROR + name)


def full_uuid(text):
    '''BlueZ always shows 128-bit UUIDs in lower case.'''
    text = str(text).strip().lower()
    if len(text) == 4:
        return '0000' + text + BASE_UUID_TAIL
    if len(text) == 8:
        return text + BASE_UUID_TAIL
    return text


def byte_array(data):
    return dbus.Array([dbus.Byte(b) for b in bytes(data)], signature='y')


def as_bytes(value):
    return bytes(int(b) for b in value)


def string_array(items):
    return dbus.Array([dbus.String(s) for s in items], signature='s')


def uuid_array(items):
    return string_array(full_uuid(u) for u in items)


def manufacturer_data(value):
    return dbus.Dictionary({dbus.UInt16(k): byte_array(as_bytes(v)) for k, v in value.items()},
                           signature='qv')


def service_data(value):
    return dbus.Dictionary({dbus.String(full_uuid(k)): byte_array(as_bytes(v)) for k, v in value.items()},
                           signature='sv')


# Each Device1 property with its BlueZ type, so that whatever a test passes
# (a C++ int, a Python int, a variant of another width) goes out as BlueZ
# sends it.
DEVICE_PROPERTY_TYPES = {
    'Address': dbus.String,
    'AddressType': dbus.String,
    'Name': dbus.String,
    'Alias': dbus.String,
    'Icon': dbus.String,
    'Class': dbus.UInt32,
    'Appearance': dbus.UInt16,
    'UUIDs': uuid_array,
    'Paired': dbus.Boolean,
    'Bonded': dbus.Boolean,
    'Connected': dbus.Boolean,
    'Trusted': dbus.Boolean,
    'Blocked': dbus.Boolean,
    'LegacyPairing': dbus.Boolean,
    'ServicesResolved': dbus.Boolean,
    'RSSI': dbus.Int16,
    'TxPower': dbus.Int16,
    'ManufacturerData': manufacturer_data,
    'ServiceData': service_data,
    'Adapter': dbus.ObjectPath,
}


def device_properties(given):
    out = {}
    for key, value in given.items():
        key = str(key)
        convert = DEVICE_PROPERTY_TYPES.get(key)
        try:
            out[key] = convert(value) if convert else value
        except (TypeError, ValueError, OverflowError) as e:
            raise control_error('InvalidArgs', f'bad value for {key}: {e}')
    return out


def check_error_name(name):
    if '.' not in name or name.startswith('.') or name.endswith('.') or ' ' in name:
        raise control_error('InvalidArgs', f'not a D-Bus error name: {name!r}')
    return name


class Peer:
    '''The state of the imitation and what every object shares.'''

    def __init__(self, mock, bus):
        self.mock = mock
        self.bus = bus
        self.service_up = True
        self.adapters = {}          # name -> Adapter
        self.objects = {}           # path -> BluezObject, in creation order
        self.calls = []             # (method, path, sender)
        self.faults = {}            # method name -> '', 'never', 'error:NAME'
        self.unanswered = []        # (reply, error) of calls that never get an answer
        self.current_call = None    # (connection, message) of the BlueZ call being handled
        self.profiles = []          # Profile registrations, in order
        self.bus.add_signal_receiver(self._name_owner_changed, signal_name='NameOwnerChanged',
                                     dbus_interface='org.freedesktop.DBus',
                                     path='/org/freedesktop/DBus', bus_name='org.freedesktop.DBus')

    def log(self, text):
        self.mock.log(text)

    # Signals ---------------------------------------------------------------

    def send_signal(self, path, interface, member, signature, *args, always=False):
        # A stopped daemon sends nothing; EmitMalformed sends regardless.
        if not self.service_up and not always:
            return
        message = dbus.lowlevel.SignalMessage(path, interface, member)
        message.append(*args, signature=signature)
        self.bus.send_message(message)

    def properties_changed(self, path, interface, changed, invalidated=()):
        self.send_signal(path, PROPERTIES_IFACE, 'PropertiesChanged', 'sa{sv}as', interface,
                         dbus.Dictionary(changed, signature='sv'),
                         dbus.Array(invalidated, signature='s'))

    def interfaces_added(self, obj):
        self.send_signal('/', OBJECT_MANAGER_IFACE, 'InterfacesAdded', 'oa{sa{sv}}',
                         dbus.ObjectPath(obj.path), obj.managed_interfaces())

    def interfaces_removed(self, obj):
        self.send_signal('/', OBJECT_MANAGER_IFACE, 'InterfacesRemoved', 'oas',
                         dbus.ObjectPath(obj.path),
                         dbus.Array(list(obj.managed_interfaces().keys()), signature='s'))

    # Calls -----------------------------------------------------------------

    def intercept(self, method, path, sender, reply, error, record=True):
        '''Records a BlueZ call and applies the injected faults. True when
        the call has been dealt with (answered with an error, or left
        unanswered) and the method must do nothing more.'''
        if record:
            self.calls.append((method, path, sender or ''))
        self.log(f'bluez {method} {path} from {sender}')
        if not self.service_up:
            # Reached through the unique name while org.bluez is released.
            error(dbus.exceptions.DBusException('org.bluez is not running',
                                                name='org.freedesktop.DBus.Error.ServiceUnknown'))
            return True
        mode = self.faults.get(method, '')
        if mode == 'malformed' and self.current_call is not None:
            # A success reply of the wrong shape: one string, whatever the
            # method's own reply signature.
            connection, message = self.current_call
            answer = dbus.lowlevel.MethodReturnMessage(message)
            answer.append('malformed', signature='s')
            connection.send_message(answer)
            return True
        if mode == 'never':
            self.unanswered.append((reply, error))
            return True
        if mode.startswith('error:'):
            error(dbus.exceptions.DBusException(f'{method} failed (injected)', name=mode[len('error:'):]))
            return True
        return False

    # Lookups ---------------------------------------------------------------

    def lookup(self, path, kind):
        obj = self.objects.get(str(path))
        if not isinstance(obj, kind):
            raise control_error('NotFound', f'no {kind.__name__.lower()} at {path}')
        return obj

    def adapter(self, name):
        adapter = self.adapters.get(str(name))
        if adapter is None:
            raise control_error('NotFound', f'no adapter {name}')
        return adapter

    def add_object(self, obj):
        self.objects[obj.path] = obj
        self.interfaces_added(obj)

    def remove_object(self, obj):
        if self.objects.pop(obj.path, None) is None:
            return
        obj.removed = True
        self.interfaces_removed(obj)
        obj.remove_from_connection()

    def managed_objects(self):
        result = dbus.Dictionary({}, signature='oa{sa{sv}}')
        result[dbus.ObjectPath('/org/bluez')] = dbus.Dictionary({
            INTROSPECTABLE_IFACE: dbus.Dictionary({}, signature='sv'),
            PROFILE_MANAGER_IFACE: dbus.Dictionary({}, signature='sv'),
        }, signature='sa{sv}')
        for path, obj in self.objects.items():
            result[dbus.ObjectPath(path)] = obj.managed_interfaces()
        return result

    # Clients leaving the bus ----------------------------------------------

    def _name_owner_changed(self, name, old_owner, new_owner):
        # BlueZ drops a client's discovery sessions, notification sessions
        # and profiles when it leaves the bus.
        if not name.startswith(':') or new_owner:
            return
        for adapter in list(self.adapters.values()):
            adapter.client_gone(name)
        for obj in list(self.objects.values()):
            if isinstance(obj, Characteristic):
                obj.client_gone(name)
        self.profiles = [p for p in self.profiles if p.owner != name]

    # Service life ----------------------------------------------------------

    def stop_service(self):
        if not self.service_up:
            return
        self.bus.release_name(BUS_NAME)
        self.service_up = False
        # A daemon that dies answers nothing it still owed; the bus tells
        # each caller so at once.
        owed = self.unanswered
        self.unanswered = []
        for obj in self.objects.values():
            if isinstance(obj, Device):
                owed += obj.pending_connects
                obj.pending_connects = []
        for _, error in owed:
            error(dbus.exceptions.DBusException('Message recipient disconnected from message bus without replying',
                                                name='org.freedesktop.DBus.Error.NoReply'))
        self.log('service stopped')

    def start_service(self):
        if self.service_up:
            return
        # A freshly started daemon: nothing connected, nothing discovering, no
        # profiles, no RSSI (only seen during discovery). The service is still
        # down here, so none of this is signalled; clients read it anew.
        for adapter in self.adapters.values():
            adapter.reset_discovery()
        for obj in self.objects.values():
            if isinstance(obj, Device):
                obj.link_lost()
                obj.props.pop('RSSI', None)
        self.profiles = []
        result = self.bus.request_name(BUS_NAME, dbus.bus.NAME_FLAG_DO_NOT_QUEUE)
        if result not in (dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER, dbus.bus.REQUEST_NAME_REPLY_ALREADY_OWNER):
            raise control_error('Failed', f'could not take {BUS_NAME} again ({result})')
        self.service_up = True
        self.log('service started')


class PeerObject(dbus.service.Object):
    '''One object the peer exports, at `path` on the peer's bus.'''

    # dbusmock replaces dbus-python's method lookup with one that reads these
    # two attributes first; empty, they send it on to dbus-python's own.
    methods = {}
    interface = ''

    def __init__(self, peer, path):
        self.peer = peer
        self.path = path
        dbus.service.Object.__init__(self, peer.bus, path)


class Answering(PeerObject):
    '''Keeps the call being handled at hand, so that a fault can answer it
    with a reply of its own making.'''

    def _message_cb(self, connection, message):
        self.peer.current_call = (connection, message)
        try:
            dbus.service.Object._message_cb(self, connection, message)
        finally:
            self.peer.current_call = None


class BluezObject(Answering):
    '''An object under org.bluez with one BlueZ interface and its properties.'''

    IFACE = ''
    WRITABLE = ()

    def __init__(self, peer, path, props):
        self.props = props
        self.removed = False
        Answering.__init__(self, peer, path)

    def managed_interfaces(self):
        return dbus.Dictionary({
            INTROSPECTABLE_IFACE: dbus.Dictionary({}, signature='sv'),
            self.IFACE: dbus.Dictionary(self.props, signature='sv'),
            PROPERTIES_IFACE: dbus.Dictionary({}, signature='sv'),
        }, signature='sa{sv}')

    def update(self, changed, invalidated=()):
        '''Sets properties and signals exactly those.'''
        for key, value in changed.items():
            self.props[key] = value
        for key in invalidated:
            self.props.pop(key, None)
        if (changed or invalidated) and not self.removed:
            self.peer.properties_changed(self.path, self.IFACE, changed, invalidated)

    def set_if_changed(self, key, value):
        if self.props.get(key) != value:
            self.update({key: value})

    def _check_interface(self, interface):
        if interface != self.IFACE:
            raise dbus.exceptions.DBusException(f'No such interface {interface!r}',
                                                name='org.freedesktop.DBus.Error.InvalidArgs')

    @dbus.service.method(PROPERTIES_IFACE, in_signature='ss', out_signature='v',
                         sender_keyword='sender', async_callbacks=('reply', 'error'))
    def Get(self, interface, name, sender=None, reply=None, error=None):
        if self.peer.intercept('Get', self.path, sender, reply, error, record=False):
            return
        self._check_interface(interface)
        if name not in self.props:
            raise dbus.exceptions.DBusException(f'No such property {name!r}',
                                                name='org.freedesktop.DBus.Error.InvalidArgs')
        reply(self.props[name])

    @dbus.service.method(PROPERTIES_IFACE, in_signature='s', out_signature='a{sv}',
                         sender_keyword='sender', async_callbacks=('reply', 'error'))
    def GetAll(self, interface, sender=None, reply=None, error=None):
        if self.peer.intercept('GetAll', self.path, sender, reply, error, record=False):
            return
        if interface == self.IFACE:
            reply(dbus.Dictionary(self.props, signature='sv'))
        else:
            reply(dbus.Dictionary({}, signature='sv'))

    @dbus.service.method(PROPERTIES_IFACE, in_signature='ssv', out_signature='',
                         sender_keyword='sender', async_callbacks=('reply', 'error'))
    def Set(self, interface, name, value, sender=None, reply=None, error=None):
        # Recorded: the plug-in must never change a setting.
        if self.peer.intercept('Set', self.path, sender, reply, error):
            return
        self._check_interface(interface)
        if name not in self.WRITABLE:
            raise dbus.exceptions.DBusException(f'Property {name!r} is read-only',
                                                name='org.freedesktop.DBus.Error.PropertyReadOnly')
        self.set_property(name, value)
        reply()

    def set_property(self, name, value):
        self.set_if_changed(name, value)

    @dbus.service.signal(PROPERTIES_IFACE, signature='sa{sv}as')
    def PropertiesChanged(self, interface, changed, invalidated):
        '''Declared for introspection; sent as low-level messages.'''


class Root(Answering):
    '''The ObjectManager at /, where every BlueZ client starts.'''

    def __init__(self, peer):
        Answering.__init__(self, peer, '/')

    @dbus.service.method(OBJECT_MANAGER_IFACE, in_signature='', out_signature='a{oa{sa{sv}}}',
                         sender_keyword='sender', async_callbacks=('reply', 'error'))
    def GetManagedObjects(self, sender=None, reply=None, error=None):
        # Not recorded in GetCalls: the wrapper's readiness probe calls it too.
        if self.peer.intercept('GetManagedObjects', '/', sender, reply, error, record=False):
            return
        reply(self.peer.managed_objects())

    @dbus.service.signal(OBJECT_MANAGER_IFACE, signature='oa{sa{sv}}')
    def InterfacesAdded(self, path, interfaces):
        '''Declared for introspection; sent as low-level messages.'''

    @dbus.service.signal(OBJECT_MANAGER_IFACE, signature='oas')
    def InterfacesRemoved(self, path, interfaces):
        '''Declared for introspection; sent as low-level messages.'''


class DiscoveryFilter:
    TRANSPORTS = ('auto', 'bredr', 'le')
    KEYS = ('UUIDs', 'RSSI', 'Pathloss', 'Transport', 'DuplicateData', 'Discoverable', 'Pattern')

    def __init__(self, given=None):
        given = given or {}
        for key in given:
            if key not in self.KEYS:
                raise bluez_error('InvalidArguments', 'Invalid arguments in method call')
        self.transport = str(given.get('Transport', 'auto'))
        if self.transport not in self.TRANSPORTS:
            raise bluez_error('InvalidArguments', 'Invalid arguments in method call')
        if 'RSSI' in given and 'Pathloss' in given:
            raise bluez_error('InvalidArguments', 'Invalid arguments in method call')
        self.duplicate_data = bool(given.get('DuplicateData', True))
        self.rssi = int(given['RSSI']) if 'RSSI' in given else None
        self.uuids = {full_uuid(u) for u in given.get('UUIDs', [])}

    def admits(self, device, rssi):
        if self.transport == 'le' and not device.is_le():
            return False
        if self.transport == 'bredr' and device.is_le():
            return False
        if self.rssi is not None and rssi < self.rssi:
            return False
        if self.uuids and not self.uuids & {str(u) for u in device.props.get('UUIDs', [])}:
            return False
        return True


class Adapter(BluezObject):
    IFACE = ADAPTER_IFACE
    WRITABLE = ('Powered', 'Alias', 'Discoverable', 'Pairable')

    def __init__(self, peer, name, address, powered):
        self.name = name
        self.filters = {}      # sender -> DiscoveryFilter
        self.discovering = []  # senders with a discovery session, in order
        props = {
            'Address': dbus.String(address.upper()),
            'AddressType': dbus.String('public'),
            'Name': dbus.String(name),
            'Alias': dbus.String(name),
            'Class': dbus.UInt32(0),
            'Powered': dbus.Boolean(powered),
            'Discoverable': dbus.Boolean(False),
            'Pairable': dbus.Boolean(False),
            'Discovering': dbus.Boolean(False),
            'UUIDs': string_array([]),
        }
        super().__init__(peer, '/org/bluez/' + name, props)

    def powered(self):
        return bool(self.props['Powered'])

    def devices(self):
        return [o for o in self.peer.objects.values() if isinstance(o, Device) and o.adapter is self]

    def set_property(self, name, value):
        if name == 'Powered':
            self.set_powered(bool(value))
        else:
            super().set_property(name, value)

    def set_powered(self, powered):
        if powered == self.powered():
            return
        if not powered:
            for device in self.devices():
                device.link_lost()
            self.reset_discovery()
        self.update({'Powered': dbus.Boolean(powered)})

    def reset_discovery(self):
        was = bool(self.discovering)
        self.discovering = []
        self.filters = {}
        if was:
            self.discovery_ended()

    def discovery_ended(self):
        self.update({'Discovering': dbus.Boolean(False)})
        # BlueZ forgets RSSI when discovery stops, so that a device's first
        # report in the next discovery carries it again.
        for device in self.devices():
            if 'RSSI' in device.props:
                device.update({}, ['RSSI'])

    def stop_session(self, sender):
        self.discovering.remove(sender)
        self.filters.pop(sender, None)
        if not self.discovering:
            self.discovery_ended()

    def client_gone(self, sender):
        self.filters.pop(sender, None)
        if sender in self.discovering:
            self.stop_session(sender)

    def active_filters(self):
        return [self.filters.get(s) or DiscoveryFilter() for s in self.discovering]

    @dbus.service.method(ADAPTER_IFACE, in_signature='a{sv}', out_signature='',
                         sender_keyword='sender', async_callbacks=('reply', 'error'))
    def SetDiscoveryFilter(self, given, sender=None, reply=None, error=None):
        if self.peer.intercept('SetDiscoveryFilter', self.path, sender, reply, error):
            return
        if not self.powered():
            raise bluez_error('NotReady', 'Resource Not Ready')
        if given:
            self.filters[sender] = DiscoveryFilter(given)
        else:
            self.filters.pop(sender, None)
        reply()

    @dbus.service.method(ADAPTER_IFACE, in_signature='', out_signature='as',
                         sender_keyword='sender', async_callbacks=('reply', 'error'))
    def GetDiscoveryFilters(self, sender=None, reply=None, error=None):
        if self.peer.intercept('GetDiscoveryFilters', self.path, sender, reply, error):
            return
        reply(string_array(DiscoveryFilter.KEYS))

    @dbus.service.method(ADAPTER_IFACE, in_signature='', out_signature='',
                         sender_keyword='sender', async_callbacks=('reply', 'error'))
    def StartDiscovery(self, sender=None, reply=None, error=None):
        if self.peer.intercept('StartDiscovery', self.path, sender, reply, error):
            return
        if not self.powered():
            raise bluez_error('NotReady', 'Resource Not Ready')
        if sender in self.discovering:
            raise bluez_error('InProgress', 'Operation already in progress')
        self.discovering.append(sender)
        if len(self.discovering) == 1:
            self.update({'Discovering': dbus.Boolean(True)})
        reply()

    @dbus.service.method(ADAPTER_IFACE, in_signature='', out_signature='',
                         sender_keyword='sender', async_callbacks=('reply', 'error'))
    def StopDiscovery(self, sender=None, reply=None, error=None):
        if self.peer.intercept('StopDiscovery', self.path, sender, reply, error):
            return
        if not self.powered():
            raise bluez_error('NotReady', 'Resource Not Ready')
        if sender not in self.discovering:
            raise bluez_error('Failed', 'No discovery started')
        self.stop_session(sender)
        reply()

    @dbus.service.method(ADAPTER_IFACE, in_signature='o', out_signature='',
                         sender_keyword='sender', async_callbacks=('reply', 'error'))
    def RemoveDevice(self, path, sender=None, reply=None, error=None):
        if self.peer.intercept('RemoveDevice', self.path, sender, reply, error):
            return
        device = self.peer.objects.get(str(path))
        if not isinstance(device, Device) or device.adapter is not self:
            raise bluez_error('DoesNotExist', 'Does Not Exist')
        device.link_lost()
        device.remove()
        reply()


class Device(BluezObject):
    IFACE = DEVICE_IFACE
    WRITABLE = ('Alias', 'Trusted', 'Blocked')

    def __init__(self, peer, adapter, address, given):
        self.adapter = adapter
        self.connect_mode = 'ok'
        self.profile_mode = 'echo'
        self.next_handle = 1
        self.pending_connects = []   # (reply, error) of Connect calls left unanswered
        self.link = None             # ProfileLink while a profile is connected
        self.received = bytearray()  # what the device end of the last profile socket read
        address = address.upper()
        props = {
            'Address': dbus.String(address),
            'Alias': dbus.String(address.replace(':', '-')),
            'Adapter': dbus.ObjectPath(adapter.path),
            'Paired': dbus.Boolean(False),
            'Bonded': dbus.Boolean(False),
            'Trusted': dbus.Boolean(False),
            'Blocked': dbus.Boolean(False),
            'LegacyPairing': dbus.Boolean(False),
            'Connected': dbus.Boolean(False),
            'ServicesResolved': dbus.Boolean(False),
            'UUIDs': string_array([]),
        }
        extra = device_properties(given)
        if 'Name' in extra and 'Alias' not in extra:
            props['Alias'] = extra['Name']
        props.update(extra)
        super().__init__(peer, self.path_for(adapter, address), props)

    @staticmethod
    def path_for(adapter, address):
        return f'{adapter.path}/dev_{address.upper().replace(":", "_")}'

    def is_le(self):
        return 'AddressType' in self.props

    def connected(self):
        return bool(self.props['Connected'])

    def allocate_handle(self, size):
        handle = self.next_handle
        self.next_handle += size
        return handle

    def children(self, kind):
        prefix = self.path + '/'
        return [o for p, o in self.peer.objects.items() if p.startswith(prefix) and isinstance(o, kind)]

    def link_lost(self):
        '''The link is gone, whoever ended it: services unresolved, then
        disconnected; notification sessions end and the profile socket closes.'''
        if self.link is not None:
            self.link.close(abrupt=True)
            self.link = None
        for characteristic in self.children(Characteristic):
            characteristic.link_lost()
        self.set_if_changed('ServicesResolved', dbus.Boolean(False))
        self.set_if_changed('Connected', dbus.Boolean(False))

    def remove(self):
        if self.link is not None:
            self.link.close(abrupt=True)
            self.link = None
        for characteristic in self.children(Characteristic):
            characteristic.stop_bursts()
        # Characteristics first, then services, then the device: paths sort
        # children after their parent, so removal runs in reverse.
        for path in sorted((p for p in self.peer.objects if p.startswith(self.path + '/')), reverse=True):
            self.peer.remove_object(self.peer.objects[path])
        self.peer.remove_object(self)

    def _resolve_services(self):
        if self.connected() and not self.removed:
            self.set_if_changed('ServicesResolved', dbus.Boolean(True))
        return False

    @dbus.service.method(DEVICE_IFACE, in_signature='', out_signature='',
                         sender_keyword='sender', async_callbacks=('reply', 'error'))
    def Connect(self, sender=None, reply=None, error=None):
        if self.peer.intercept('Connect', self.path, sender, reply, error):
            return
        if not self.adapter.powered():
            raise bluez_error('NotReady', 'Resource Not Ready')
        if self.connect_mode == 'error':
            raise bluez_error('Failed', 'Connection refused')
        if self.connect_mode == 'never':
            self.pending_connects.append((reply, error))
            return
        if self.connect_mode == 'reply-first':
            # bluetoothd may answer before it signals Connected (the ATT
            # socket and the kernel's connection event race).
            reply()
            GLib.timeout_add(100, lambda: (self.set_if_changed('Connected', dbus.Boolean(True)),
                                           GLib.idle_add(self._resolve_services), False)[-1])
            return
        if self.connect_mode == 'unsignalled':
            # bluetoothd 5.66 when the ATT socket connects before the
            # kernel's connection event: Connected reads true, but the
            # change is never signalled (the event finds the link "already
            # connected"); its end is signalled as usual.
            self.props['Connected'] = dbus.Boolean(True)
            reply()
            GLib.idle_add(self._resolve_services)
            return
        self.set_if_changed('Connected', dbus.Boolean(True))
        reply()
        # Services resolve after the reply, in a later turn of the loop, as
        # BlueZ finishes its discovery after the link is up.
        GLib.idle_add(self._resolve_services)

    @dbus.service.method(DEVICE_IFACE, in_signature='', out_signature='',
                         sender_keyword='sender', async_callbacks=('reply', 'error'))
    def Disconnect(self, sender=None, reply=None, error=None):
        if self.peer.intercept('Disconnect', self.path, sender, reply, error):
            return
        # Disconnect also cancels a Connect that has not been answered yet.
        pending, self.pending_connects = self.pending_connects, []
        for _, connect_error in pending:
            connect_error(bluez_error('Failed', 'Operation was cancelled'))
        if not self.connected() and not pending:
            raise bluez_error('NotConnected', 'Not Connected')
        self.link_lost()
        reply()

    @dbus.service.method(DEVICE_IFACE, in_signature='s', out_signature='',
                         sender_keyword='sender', async_callbacks=('reply', 'error'))
    def ConnectProfile(self, uuid, sender=None, reply=None, error=None):
        if self.peer.intercept('ConnectProfile', self.path, sender, reply, error):
            return
        connect_profile(self, full_uuid(uuid), reply, error)

    @dbus.service.method(DEVICE_IFACE, in_signature='s', out_signature='',
                         sender_keyword='sender', async_callbacks=('reply', 'error'))
    def DisconnectProfile(self, uuid, sender=None, reply=None, error=None):
        if self.peer.intercept('DisconnectProfile', self.path, sender, reply, error):
            return
        disconnect_profile(self, full_uuid(uuid), reply)


class Service(BluezObject):
    IFACE = SERVICE_IFACE

    def __init__(self, peer, device, uuid, primary):
        self.device = device
        handle = device.allocate_handle(1)
        props = {
            'UUID': dbus.String(full_uuid(uuid)),
            'Device': dbus.ObjectPath(device.path),
            'Primary': dbus.Boolean(primary),
            'Includes': dbus.Array([], signature='o'),
        }
        super().__init__(peer, f'{device.path}/service{handle:04x}', props)


class Characteristic(BluezObject):
    IFACE = CHARACTERISTIC_IFACE

    def __init__(self, peer, service, uuid, flags):
        self.service = service
        self.device = service.device
        self.options = {}
        self.writes = []             # (bytes, type)
        self.written_bytes = 0       # what the writes hold, in all
        # The write with response not yet answered (WriteReplyDelay): while
        # it is, BlueZ refuses every other WriteValue of the characteristic.
        self.write_in_flight = None
        self.sessions = []           # senders with a notification session
        self.bursts = []             # Burst threads still running
        # The acquired sockets (AcquireWrite, AcquireNotify): the peer's end,
        # its GLib watch and the client that holds it; None when not acquired.
        self.write_end = None
        self.notify_end = None
        # A declaration and a value handle, as on a real server.
        handle = self.device.allocate_handle(2)
        props = {
            'UUID': dbus.String(full_uuid(uuid)),
            'Service': dbus.ObjectPath(service.path),
            'Value': byte_array(b''),
            'Notifying': dbus.Boolean(False),
            'Flags': string_array(flags),
        }
        super().__init__(peer, f'{service.path}/char{handle:04x}', props)

    def flags(self):
        return {str(f) for f in self.props['Flags']}

    def set_value(self, data):
        self.update({'Value': byte_array(data)})

    def notify_value(self, data):
        '''A notification of the device: one datagram on the acquired socket
        while notifications are acquired (Value does not change then), else
        a Value change.'''
        end = self.notify_end
        if end is not None:
            end.send(data)
        else:
            self.set_value(data)

    def link_lost(self):
        self.sessions = []
        self.write_in_flight = None
        self.release_acquired()
        self.set_if_changed('Notifying', dbus.Boolean(False))

    def release_acquired(self, sender=None):
        '''Closes the peer's ends of the acquired sockets (all, or those
        held by `sender`): the client sees a hang-up.'''
        if self.write_end is not None and sender in (None, self.write_end.owner):
            self.write_end.close()
        if self.notify_end is not None and sender in (None, self.notify_end.owner):
            self.notify_end.close()

    def acquired_closed(self, end):
        '''An acquired socket is over (either side closed it).'''
        if end is self.write_end:
            self.write_end = None
            if 'WriteAcquired' in self.props:
                self.set_if_changed('WriteAcquired', dbus.Boolean(False))
        elif end is self.notify_end:
            self.notify_end = None
            if end.owner in self.sessions:
                self.sessions.remove(end.owner)
            if 'NotifyAcquired' in self.props:
                self.set_if_changed('NotifyAcquired', dbus.Boolean(False))
            if not self.sessions:
                self.set_if_changed('Notifying', dbus.Boolean(False))

    def client_gone(self, sender):
        self.release_acquired(sender)
        if sender in self.sessions:
            self.sessions.remove(sender)
            if not self.sessions:
                self.set_if_changed('Notifying', dbus.Boolean(False))

    def stop_bursts(self):
        for burst in self.bursts:
            burst.cancel()
        self.bursts = []

    def configure(self, options):
        for key, value in options.items():
            key = str(key)
            if key in ('StartNotifyError', 'ReadError', 'WriteError', 'AcquireWriteError', 'AcquireNotifyError'):
                value = str(value)
                if value:
                    check_error_name(value)
                self.options[key] = value
            elif key in ('EarlyValue', 'ReadValue'):
                self.options[key] = as_bytes(value)
            elif key == 'LoopbackTo':
                self.peer.lookup(value, Characteristic)
                self.options[key] = str(value)
            elif key == 'MTU':
                self.update({'MTU': dbus.UInt16(value)})
            elif key == 'Acquired':
                # BlueZ shows WriteAcquired where the characteristic can be
                # written without response, NotifyAcquired where it notifies.
                flags = self.flags()
                if bool(value):
                    changed = {}
                    if 'write-without-response' in flags:
                        changed['WriteAcquired'] = dbus.Boolean(self.write_end is not None)
                    if 'notify' in flags:
                        changed['NotifyAcquired'] = dbus.Boolean(self.notify_end is not None)
                    self.update(changed)
                else:
                    self.update({}, [k for k in ('WriteAcquired', 'NotifyAcquired') if k in self.props])
            elif key == 'AcquiredWritePaused':
                self.options[key] = bool(value)
                if self.write_end is not None:
                    self.write_end.set_paused(bool(value))
            elif key in ('WriteReplyDelay', 'CommandReplyDelay'):
                value = float(value)
                if value < 0:
                    raise control_error('InvalidArgs', f'{key} must not be negative')
                self.options[key] = value
            else:
                raise control_error('InvalidArgs', f'unknown characteristic option {key}')

    def _check_link(self):
        if not self.device.connected():
            raise bluez_error('Failed', 'Not connected')

    @dbus.service.method(CHARACTERISTIC_IFACE, in_signature='', out_signature='',
                         sender_keyword='sender', async_callbacks=('reply', 'error'))
    def StartNotify(self, sender=None, reply=None, error=None):
        if self.peer.intercept('StartNotify', self.path, sender, reply, error):
            return
        self._check_link()
        # BlueZ 5.66 (src/gatt-client.c, characteristic_start_notify).
        if self.notify_end is not None:
            raise bluez_error('NotPermitted', 'Notify acquired')
        if not self.flags() & {'notify', 'indicate'}:
            raise bluez_error('NotSupported', 'Operation is not supported')
        if sender in self.sessions:
            raise bluez_error('InProgress', 'Operation already in progress')
        failure = self.options.get('StartNotifyError', '')
        if failure:
            raise dbus.exceptions.DBusException('StartNotify failed', name=failure)
        self.sessions.append(sender)
        if 'EarlyValue' in self.options:
            self.set_value(self.options['EarlyValue'])
        self.set_if_changed('Notifying', dbus.Boolean(True))
        reply()

    @dbus.service.method(CHARACTERISTIC_IFACE, in_signature='', out_signature='',
                         sender_keyword='sender', async_callbacks=('reply', 'error'))
    def StopNotify(self, sender=None, reply=None, error=None):
        if self.peer.intercept('StopNotify', self.path, sender, reply, error):
            return
        if sender not in self.sessions:
            raise bluez_error('Failed', 'No notify session started')
        self.client_gone(sender)
        reply()

    @dbus.service.method(CHARACTERISTIC_IFACE, in_signature='a{sv}', out_signature='ay',
                         sender_keyword='sender', async_callbacks=('reply', 'error'))
    def ReadValue(self, options, sender=None, reply=None, error=None):
        if self.peer.intercept('ReadValue', self.path, sender, reply, error):
            return
        self._check_link()
        if 'read' not in self.flags():
            raise bluez_error('NotPermitted', 'Read not permitted')
        failure = self.options.get('ReadError', '')
        if failure:
            raise dbus.exceptions.DBusException('Read failed', name=failure)
        value = self.options.get('ReadValue', as_bytes(self.props['Value']))
        offset = int(options.get('offset', 0))
        if offset > len(value):
            raise bluez_error('InvalidOffset', 'Invalid offset')
        # The cached value changes (and is signalled) before the reply,
        # except while notifications are acquired: Value stands still then.
        if self.notify_end is None:
            self.set_value(value)
        reply(byte_array(value[offset:]))

    @dbus.service.method(CHARACTERISTIC_IFACE, in_signature='aya{sv}', out_signature='',
                         sender_keyword='sender', async_callbacks=('reply', 'error'))
    def WriteValue(self, value, options, sender=None, reply=None, error=None):
        if self.peer.intercept('WriteValue', self.path, sender, reply, error):
            return
        self._check_link()
        # BlueZ 5.66 (src/gatt-client.c, characteristic_write_value): any
        # write while one with response is unanswered, of either type.
        if self.write_end is not None:
            raise bluez_error('NotPermitted', 'Write acquired')
        if self.write_in_flight is not None:
            raise bluez_error('InProgress', 'In Progress')
        kind = str(options.get('type', ''))
        flags = self.flags()
        allowed = {
            'command': 'write-without-response' in flags,
            'request': 'write' in flags,
            'reliable': 'reliable-write' in flags,
            '': bool(flags & {'write', 'write-without-response'}),
        }
        if not allowed.get(kind, False):
            raise bluez_error('NotSupported', 'Operation is not supported')
        data = as_bytes(value)
        if len(data) > MAX_ATTRIBUTE_LENGTH:
            raise bluez_error('InvalidValueLength', 'Invalid Length')
        # With response: a request, or no type where the write flag is set.
        answered = kind in ('request', 'reliable') or (kind == '' and 'write' in flags)
        failure = self.options.get('WriteError', '') if answered else ''
        if failure:
            # Once: the next write with response goes through again.
            self.options['WriteError'] = ''
            raise dbus.exceptions.DBusException('Write failed (the device refused it)', name=failure)
        self.record_write(data, kind)
        delay = self.options.get('WriteReplyDelay' if answered else 'CommandReplyDelay', 0.0)
        if delay <= 0:
            reply()
            return
        token = object()
        if answered:
            self.write_in_flight = token

        def answer():
            if self.write_in_flight is token:
                self.write_in_flight = None
            reply()
            return False
        GLib.timeout_add(max(1, int(delay * 1000)), answer)

    def record_write(self, data, kind):
        self.writes.append((data, kind))
        self.written_bytes += len(data)
        target = self.options.get('LoopbackTo')
        if target is not None:
            other = self.peer.objects.get(target)
            if isinstance(other, Characteristic):
                other.notify_value(data)

    def _mtu(self):
        return int(self.props.get('MTU', 23))

    # BlueZ 5.66 (src/gatt-client.c, characteristic_acquire_write and
    # characteristic_acquire_notify, create_sock): a SOCK_SEQPACKET socket
    # pair, the client's end and the link's MTU in the reply.
    @dbus.service.method(CHARACTERISTIC_IFACE, in_signature='a{sv}', out_signature='hq',
                         sender_keyword='sender', async_callbacks=('reply', 'error'))
    def AcquireWrite(self, options, sender=None, reply=None, error=None):
        if self.peer.intercept('AcquireWrite', self.path, sender, reply, error):
            return
        self._check_link()
        if self.write_end is not None:
            raise bluez_error('NotPermitted', 'Write acquired')
        if 'write-without-response' not in self.flags():
            raise bluez_error('NotSupported', 'Operation is not supported')
        failure = self.options.get('AcquireWriteError', '')
        if failure:
            raise dbus.exceptions.DBusException('AcquireWrite failed', name=failure)
        end = AcquiredEnd(self, sender, writes=True)
        end.set_paused(self.options.get('AcquiredWritePaused', False))
        self.write_end = end
        if 'WriteAcquired' in self.props:
            self.set_if_changed('WriteAcquired', dbus.Boolean(True))
        reply(end.client_fd(), dbus.UInt16(self._mtu()))

    @dbus.service.method(CHARACTERISTIC_IFACE, in_signature='a{sv}', out_signature='hq',
                         sender_keyword='sender', async_callbacks=('reply', 'error'))
    def AcquireNotify(self, options, sender=None, reply=None, error=None):
        if self.peer.intercept('AcquireNotify', self.path, sender, reply, error):
            return
        self._check_link()
        if self.notify_end is not None:
            raise bluez_error('NotPermitted', 'Notify acquired')
        # Another client's (or this one's) StartNotify session: BlueZ 5.66
        # answers InProgress here.
        if self.sessions:
            raise bluez_error('InProgress', 'In Progress')
        if 'notify' not in self.flags():
            raise bluez_error('NotSupported', 'Operation is not supported')
        failure = self.options.get('AcquireNotifyError', '')
        if failure:
            raise dbus.exceptions.DBusException('AcquireNotify failed', name=failure)
        end = AcquiredEnd(self, sender, writes=False)
        self.notify_end = end
        self.sessions.append(sender)
        if 'NotifyAcquired' in self.props:
            self.set_if_changed('NotifyAcquired', dbus.Boolean(True))
        self.set_if_changed('Notifying', dbus.Boolean(True))
        reply(end.client_fd(), dbus.UInt16(self._mtu()))


class AcquiredEnd:
    '''The peer's end of an acquired socket. A write socket is read on the
    main loop (each datagram one write without response, recorded with
    type "acquired"), unless paused: then the client's end fills and its
    sends would block. A notify socket is written with blocking sends (from
    the main loop or a burst thread, under a lock): where BlueZ drops a
    notification the client has no room for, the peer waits, so that counts
    stay exact. Either side closing it ends the acquisition.'''

    def __init__(self, characteristic, owner, writes):
        self.characteristic = characteristic
        self.owner = owner
        self.writes = writes
        self.mine, self.theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        # A notify socket's sends wait for room, but never without end.
        if writes:
            self.mine.setblocking(False)
        else:
            self.mine.settimeout(10.0)
        self.lock = threading.Lock()
        self.closed = False
        self.paused = False
        self.watch = None
        self._watch()

    def client_fd(self):
        # dbus-python duplicates the descriptor; the peer's copy is closed.
        fd = dbus.types.UnixFd(self.theirs.fileno())
        self.theirs.close()
        self.theirs = None
        return fd

    def _watch(self):
        if self.watch is not None:
            GLib.source_remove(self.watch)
            self.watch = None
        if self.closed:
            return
        condition = GLib.IO_HUP | GLib.IO_ERR
        if self.writes and not self.paused:
            condition |= GLib.IO_IN
        self.watch = GLib.io_add_watch(self.mine.fileno(), condition, self._ready)

    def set_paused(self, paused):
        self.paused = paused
        self._watch()

    def _ready(self, _fd, condition):
        if self.writes and condition & GLib.IO_IN:
            while True:
                try:
                    data = self.mine.recv(65536, socket.MSG_DONTWAIT)
                except (BlockingIOError, InterruptedError):
                    return True
                except OSError:
                    break
                if not data:
                    break
                self.characteristic.record_write(data, 'acquired')
        elif not condition & (GLib.IO_HUP | GLib.IO_ERR):
            return True
        self.watch = None
        self.close()
        return False

    def send(self, data):
        with self.lock:
            if self.closed:
                return
            try:
                self.mine.send(bytes(data))
            except OSError:
                pass

    def close(self):
        try:
            # Wakes a burst thread waiting in send, which holds the lock.
            self.mine.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        with self.lock:
            if self.closed:
                return
            self.closed = True
            if self.watch is not None:
                GLib.source_remove(self.watch)
                self.watch = None
            self.mine.close()
        self.characteristic.acquired_closed(self)


class Burst:
    '''Sends `count` Value changes of one characteristic from a thread, as
    low-level messages, so that the control call answers at once.'''

    FLUSH_EVERY = 256

    def __init__(self, characteristic, value, count, rate):
        self.peer = characteristic.peer
        self.characteristic = characteristic
        self.path = characteristic.path
        self.value = bytearray(value)
        self.count = count
        self.rate = rate
        self.cancelled = False
        self.thread = threading.Thread(target=self._run, name='burst', daemon=True)

    def start(self):
        self.thread.start()

    def cancel(self):
        self.cancelled = True

    def _run(self):
        bus = self.peer.bus
        value = self.value
        numbered = len(value) >= 4
        interval = 1.0 / self.rate if self.rate > 0 else 0.0
        # A paced burst is for latency: the receiver takes the emission time
        # (CLOCK_MONOTONIC, the same machine) out of the value.
        stamped = interval > 0 and len(value) >= 12
        started = time.monotonic()
        for i in range(self.count):
            if self.cancelled:
                break
            if numbered:
                value[0:4] = struct.pack('>I', i & 0xffffffff)
            if stamped:
                value[4:12] = struct.pack('>Q', time.monotonic_ns())
            end = self.characteristic.notify_end
            if end is not None:
                end.send(bytes(value))
            elif self.peer.service_up:
                message = dbus.lowlevel.SignalMessage(self.path, PROPERTIES_IFACE, 'PropertiesChanged')
                message.append(CHARACTERISTIC_IFACE, {'Value': dbus.ByteArray(bytes(value))}, [],
                               signature='sa{sv}as')
                bus.send_message(message)
            if interval:
                delay = started + (i + 1) * interval - time.monotonic()
                if delay > 0:
                    time.sleep(delay)
            elif i % self.FLUSH_EVERY == self.FLUSH_EVERY - 1:
                # Keeps the outgoing queue bounded when the receiver is slower.
                bus.flush()
        bus.flush()
        elapsed = time.monotonic() - started
        self.peer.log(f'burst on {self.path}: {self.count} values in {elapsed:.3f} s')
        if self.count and not self.cancelled and self.characteristic.notify_end is None:
            # A single assignment: the main loop reads it whole or not at all.
            self.characteristic.props['Value'] = byte_array(bytes(value))


# Classic ---------------------------------------------------------------------

class Profile:
    def __init__(self, owner, path, uuid, options):
        self.owner = owner
        self.path = path
        self.uuid = uuid
        self.options = options


class ProfileManager(Answering):
    def __init__(self, peer):
        Answering.__init__(self, peer, '/org/bluez')

    @dbus.service.method(PROFILE_MANAGER_IFACE, in_signature='osa{sv}', out_signature='',
                         sender_keyword='sender', async_callbacks=('reply', 'error'))
    def RegisterProfile(self, path, uuid, options, sender=None, reply=None, error=None):
        if self.peer.intercept('RegisterProfile', '/org/bluez', sender, reply, error):
            return
        if any(p.owner == sender and p.path == str(path) for p in self.peer.profiles):
            raise bluez_error('AlreadyExists', 'Already Exists')
        # bluetoothd keeps one profile per UUID for the whole daemon, whoever holds it.
        if any(p.uuid == full_uuid(uuid) for p in self.peer.profiles):
            raise bluez_error('NotPermitted', 'UUID already registered')
        self.peer.profiles.append(Profile(sender, str(path), full_uuid(uuid), dict(options)))
        reply()

    @dbus.service.method(PROFILE_MANAGER_IFACE, in_signature='o', out_signature='',
                         sender_keyword='sender', async_callbacks=('reply', 'error'))
    def UnregisterProfile(self, path, sender=None, reply=None, error=None):
        if self.peer.intercept('UnregisterProfile', '/org/bluez', sender, reply, error):
            return
        kept = [p for p in self.peer.profiles if not (p.owner == sender and p.path == str(path))]
        if len(kept) == len(self.peer.profiles):
            raise bluez_error('DoesNotExist', 'Does Not Exist')
        self.peer.profiles = kept
        reply()


class DeviceEnd:
    '''The remote device's end of a profile socket. Reads on the main loop
    (echoing or keeping what arrives); writes from its own thread, in order,
    so that a client that does not read never stalls the peer.'''

    CLOSE = object()

    def __init__(self, device, sock):
        self.device = device
        self.sock = sock
        device.received = bytearray()
        self.received = device.received
        self.open = True
        self.abort = False
        self.outgoing = queue.Queue()
        sock.setblocking(False)
        self.watch = GLib.io_add_watch(sock.fileno(), GLib.PRIORITY_DEFAULT,
                                       GLib.IO_IN | GLib.IO_HUP | GLib.IO_ERR, self._readable)
        self.writer = threading.Thread(target=self._write_loop, name='device-end', daemon=True)
        self.writer.start()

    def _readable(self, _fd, _condition):
        while True:
            try:
                data = self.sock.recv(65536)
            except BlockingIOError:
                return True
            except OSError:
                data = b''
            if not data:
                # The client closed its end (or it broke): the link is over.
                self.watch = None
                self.close(abrupt=False)
                return False
            self.received += data
            if self.device.profile_mode == 'echo':
                self.outgoing.put(bytes(data))

    def stop_reading(self):
        '''Reads no more, for good, and shuts the socket down for reading,
        keeping it open: the client's writes then fail (EPIPE) while it sees
        no end of the stream.'''
        if self.watch is not None:
            GLib.source_remove(self.watch)
            self.watch = None
        try:
            self.sock.shutdown(socket.SHUT_RD)
        except OSError:
            pass

    def send(self, data):
        self.outgoing.put(bytes(data))

    def send_pieces(self, data, seed):
        self.outgoing.put(('pieces', bytes(data), seed))

    def close(self, abrupt):
        '''Closes after what is queued has been written (or at once when
        abrupt: the device went away).'''
        if not self.open:
            return
        self.open = False
        if self.watch is not None:
            GLib.source_remove(self.watch)
            self.watch = None
        self.abort = abrupt
        self.outgoing.put(self.CLOSE)

    def _write_all(self, data):
        view = memoryview(data)
        while view:
            if self.abort:
                return False
            try:
                sent = self.sock.send(view)
                view = view[sent:]
            except BlockingIOError:
                select.select([], [self.sock], [], 0.05)
            except OSError:
                return False
        return True

    def _write_loop(self):
        healthy = True
        while True:
            item = self.outgoing.get()
            if item is self.CLOSE:
                break
            if not healthy or self.abort:
                continue
            if isinstance(item, tuple):
                _, data, seed = item
                pieces = random.Random(seed)
                offset = 0
                while offset < len(data) and healthy:
                    size = pieces.randint(1, 4096)
                    healthy = self._write_all(data[offset:offset + size])
                    offset += size
                    # Lets the reader see the pieces apart.
                    time.sleep(0.0002)
            else:
                healthy = self._write_all(item)
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


class ProfileLink:
    '''A profile connection of one device: the client's registration and the
    device end of its socket. It lasts until DisconnectProfile or the link
    drops, even after either end of the socket has closed.'''

    def __init__(self, profile, end):
        self.profile = profile
        self.end = end

    def close(self, abrupt):
        self.end.close(abrupt)


def connect_profile(device, uuid, reply, error):
    peer = device.peer
    if not device.adapter.powered():
        raise bluez_error('NotReady', 'Resource Not Ready')
    if device.connect_mode == 'error':
        raise bluez_error('Failed', 'Connection refused')
    if device.connect_mode == 'never':
        device.pending_connects.append((reply, error))
        return
    if uuid not in {str(u) for u in device.props.get('UUIDs', [])}:
        raise bluez_error('InvalidArguments', 'Invalid arguments in method call')
    profile = next((p for p in peer.profiles if p.uuid == uuid), None)
    if profile is None:
        raise bluez_error('NotAvailable', 'Operation currently not available')
    if device.link is not None:
        raise bluez_error('AlreadyConnected', 'Already Connected')
    device_sock, client_sock = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
    end = DeviceEnd(device, device_sock)
    link = ProfileLink(profile, end)
    device.link = link
    was_connected = device.connected()
    device.set_if_changed('Connected', dbus.Boolean(True))

    def done():
        reply()

    def failed(e):
        if device.link is link:
            device.link = None
        end.close(abrupt=True)
        if not was_connected and device.link is None and not device.removed:
            device.set_if_changed('Connected', dbus.Boolean(False))
        name = e.get_dbus_name() if isinstance(e, dbus.exceptions.DBusException) else type(e).__name__
        error(bluez_error('Failed', f'{name}: {e}'))

    try:
        # UnixFd duplicates the descriptor; ours closes right after the call
        # is on its way, so only the client holds that end.
        fd = dbus.types.UnixFd(client_sock)
        peer.bus.call_async(profile.owner, profile.path, PROFILE_IFACE, 'NewConnection', 'oha{sv}',
                            (dbus.ObjectPath(device.path), fd, dbus.Dictionary({}, signature='sv')),
                            done, failed, timeout=PROFILE_CALL_TIMEOUT_S)
    finally:
        client_sock.close()


def disconnect_profile(device, uuid, reply):
    link = device.link
    registered = any(p.uuid == uuid for p in device.peer.profiles)
    if link is not None and link.profile.uuid == uuid:
        link.close(abrupt=False)
        device.link = None
    elif not registered:
        raise bluez_error('NotSupported', 'Operation is not supported')
    reply()


# Malformed signals ------------------------------------------------------------

def malformed_signal(peer, path, kind):
    obj = peer.objects.get(path)
    interface = obj.IFACE if obj is not None else DEVICE_IFACE

    def changed(iface, props):
        peer.send_signal(path, PROPERTIES_IFACE, 'PropertiesChanged', 'sa{sv}as', iface,
                         dbus.Dictionary(props, signature='sv'), dbus.Array([], signature='s'),
                         always=True)

    if kind == 'value-not-bytes':
        changed(CHARACTERISTIC_IFACE, {'Value': dbus.String('not bytes')})
    elif kind == 'connected-not-bool':
        changed(DEVICE_IFACE, {'Connected': dbus.String('yes')})
    elif kind == 'rssi-not-int16':
        changed(DEVICE_IFACE, {'RSSI': dbus.Int32(-40)})
    elif kind == 'bad-signature':
        peer.send_signal(path, PROPERTIES_IFACE, 'PropertiesChanged', 's', interface, always=True)
    elif kind == 'unknown-property':
        changed(interface, {'CorvelUnknownProperty': dbus.UInt64(7)})
    elif kind == 'huge-value':
        changed(CHARACTERISTIC_IFACE, {'Value': dbus.ByteArray(bytes(1024 * 1024))})
    else:
        raise control_error('InvalidArgs', f'unknown malformed kind {kind!r}')


# Control interface ------------------------------------------------------------

class Control(PeerObject):
    '''org.corvel.TestPeer1: how the tests build the world and break it.
    Every method answers at once.'''

    def __init__(self, peer):
        PeerObject.__init__(self, peer, CONTROL_PATH)

    def _device(self, path):
        return self.peer.lookup(path, Device)

    def _characteristic(self, path):
        return self.peer.lookup(path, Characteristic)

    def _open_end(self, path):
        device = self._device(path)
        if device.link is None or not device.link.end.open:
            raise control_error('NotConnected', f'no open profile socket on {path}')
        return device.link.end

    # World

    @dbus.service.method(CONTROL_IFACE, in_signature='ssb', out_signature='o')
    def AddAdapter(self, name, address, powered):
        name = str(name)
        if name in self.peer.adapters:
            raise control_error('Exists', f'adapter {name} exists')
        adapter = Adapter(self.peer, name, str(address), bool(powered))
        self.peer.adapters[name] = adapter
        self.peer.add_object(adapter)
        return dbus.ObjectPath(adapter.path)

    @dbus.service.method(CONTROL_IFACE, in_signature='sb', out_signature='')
    def SetAdapterPowered(self, name, powered):
        self.peer.adapter(name).set_powered(bool(powered))

    @dbus.service.method(CONTROL_IFACE, in_signature='s', out_signature='')
    def RemoveAdapter(self, name):
        adapter = self.peer.adapter(name)
        for device in adapter.devices():
            device.remove()
        del self.peer.adapters[adapter.name]
        self.peer.remove_object(adapter)

    @dbus.service.method(CONTROL_IFACE, in_signature='ssa{sv}', out_signature='o')
    def AddDevice(self, adapter_name, address, properties):
        adapter = self.peer.adapter(adapter_name)
        if Device.path_for(adapter, str(address)) in self.peer.objects:
            raise control_error('Exists', f'device {address} exists on {adapter.name}')
        device = Device(self.peer, adapter, str(address), properties)
        self.peer.add_object(device)
        return dbus.ObjectPath(device.path)

    @dbus.service.method(CONTROL_IFACE, in_signature='oa{sv}', out_signature='')
    def SetDeviceProperties(self, path, properties):
        self._device(path).update(device_properties(properties))

    @dbus.service.method(CONTROL_IFACE, in_signature='o', out_signature='')
    def RemoveDevice(self, path):
        self._device(path).remove()

    @dbus.service.method(CONTROL_IFACE, in_signature='on', out_signature='b')
    def Advertise(self, path, rssi):
        device = self._device(path)
        rssi = int(rssi)
        if not self.peer.service_up:
            return False
        admitting = [f for f in device.adapter.active_filters() if f.admits(device, rssi)]
        if not admitting:
            return False
        current = device.props.get('RSSI')
        if current is None or int(current) != rssi:
            device.update({'RSSI': dbus.Int16(rssi)})
        elif any(f.duplicate_data for f in admitting):
            device.update({'ManufacturerData': manufacturer_data({0xffff: [rssi & 0xff]})})
        return True

    # GATT

    @dbus.service.method(CONTROL_IFACE, in_signature='osb', out_signature='o')
    def AddService(self, device_path, uuid, primary):
        service = Service(self.peer, self._device(device_path), str(uuid), bool(primary))
        self.peer.add_object(service)
        return dbus.ObjectPath(service.path)

    @dbus.service.method(CONTROL_IFACE, in_signature='osas', out_signature='o')
    def AddCharacteristic(self, service_path, uuid, flags):
        service = self.peer.lookup(service_path, Service)
        characteristic = Characteristic(self.peer, service, str(uuid), [str(f) for f in flags])
        self.peer.add_object(characteristic)
        return dbus.ObjectPath(characteristic.path)

    @dbus.service.method(CONTROL_IFACE, in_signature='oa{sv}', out_signature='')
    def SetCharacteristic(self, path, options):
        self._characteristic(path).configure(options)

    @dbus.service.method(CONTROL_IFACE, in_signature='oa{sv}as', out_signature='')
    def ChangeCharacteristic(self, path, changed, invalidated):
        self._characteristic(path).update(dict(changed), [str(key) for key in invalidated])

    @dbus.service.method(CONTROL_IFACE, in_signature='oaay', out_signature='')
    def Notify(self, path, values):
        characteristic = self._characteristic(path)
        for value in values:
            characteristic.notify_value(as_bytes(value))

    @dbus.service.method(CONTROL_IFACE, in_signature='oayud', out_signature='')
    def NotifyBurst(self, path, value, count, rate):
        characteristic = self._characteristic(path)
        if rate < 0:
            raise control_error('InvalidArgs', 'rate must not be negative')
        characteristic.bursts = [b for b in characteristic.bursts if b.thread.is_alive()]
        burst = Burst(characteristic, as_bytes(value), int(count), float(rate))
        characteristic.bursts.append(burst)
        burst.start()

    @dbus.service.method(CONTROL_IFACE, in_signature='o', out_signature='')
    def HangUpAcquiredNotify(self, path):
        # BlueZ ends an acquired notification socket while the link stays
        # when any client calls StopNotify on the characteristic.
        characteristic = self._characteristic(path)
        if characteristic.notify_end is None:
            raise control_error('Failed', 'notifications are not acquired')
        characteristic.notify_end.close()

    @dbus.service.method(CONTROL_IFACE, in_signature='o', out_signature='a(ays)')
    def GetWrites(self, path):
        writes = self._characteristic(path).writes
        return dbus.Array([dbus.Struct((byte_array(data), dbus.String(kind)), signature='ays')
                           for data, kind in writes], signature='(ays)')

    @dbus.service.method(CONTROL_IFACE, in_signature='o', out_signature='')
    def ClearWrites(self, path):
        characteristic = self._characteristic(path)
        characteristic.writes = []
        characteristic.written_bytes = 0

    @dbus.service.method(CONTROL_IFACE, in_signature='o', out_signature='t')
    def WrittenBytes(self, path):
        return dbus.UInt64(self._characteristic(path).written_bytes)

    @dbus.service.method(CONTROL_IFACE, in_signature='', out_signature='a(sos)')
    def GetCalls(self):
        return dbus.Array([dbus.Struct((dbus.String(m), dbus.ObjectPath(p), dbus.String(s)), signature='sos')
                           for m, p, s in self.peer.calls], signature='(sos)')

    # Link faults and Classic device ends

    @dbus.service.method(CONTROL_IFACE, in_signature='os', out_signature='')
    def SetConnectMode(self, path, mode):
        if mode not in ('ok', 'error', 'never', 'reply-first', 'unsignalled'):
            raise control_error('InvalidArgs', f'unknown connect mode {mode!r}')
        self._device(path).connect_mode = str(mode)

    @dbus.service.method(CONTROL_IFACE, in_signature='o', out_signature='')
    def DropLink(self, path):
        self._device(path).link_lost()

    @dbus.service.method(CONTROL_IFACE, in_signature='ss', out_signature='')
    def SetMethodFault(self, method, mode):
        mode = str(mode)
        if mode.startswith('error:'):
            check_error_name(mode[len('error:'):])
        elif mode not in ('', 'never', 'malformed'):
            raise control_error('InvalidArgs', f'unknown fault mode {mode!r}')
        self.peer.faults[str(method)] = mode

    @dbus.service.method(CONTROL_IFACE, in_signature='os', out_signature='')
    def SetProfileMode(self, path, mode):
        if mode not in ('echo', 'sink'):
            raise control_error('InvalidArgs', f'unknown profile mode {mode!r}')
        self._device(path).profile_mode = str(mode)

    @dbus.service.method(CONTROL_IFACE, in_signature='oay', out_signature='')
    def SocketSend(self, path, data):
        self._open_end(path).send(as_bytes(data))

    @dbus.service.method(CONTROL_IFACE, in_signature='oayu', out_signature='')
    def SocketSendPieces(self, path, data, seed):
        self._open_end(path).send_pieces(as_bytes(data), int(seed))

    @dbus.service.method(CONTROL_IFACE, in_signature='o', out_signature='ay')
    def SocketReceived(self, path):
        return byte_array(bytes(self._device(path).received))

    @dbus.service.method(CONTROL_IFACE, in_signature='o', out_signature='')
    def SocketClose(self, path):
        self._open_end(path).close(abrupt=False)

    @dbus.service.method(CONTROL_IFACE, in_signature='o', out_signature='')
    def SocketStopReading(self, path):
        self._open_end(path).stop_reading()

    @dbus.service.method(CONTROL_IFACE, in_signature='o', out_signature='')
    def RequestDisconnection(self, path):
        device = self._device(path)
        link = device.link
        if link is None:
            raise control_error('NotConnected', f'no profile connection on {path}')

        def finished(*_):
            # The client has let go; BlueZ then drops its side of the channel.
            if device.link is link:
                link.close(abrupt=False)
                device.link = None

        self.peer.bus.call_async(link.profile.owner, link.profile.path, PROFILE_IFACE,
                                 'RequestDisconnection', 'o', (dbus.ObjectPath(device.path),),
                                 finished, finished, timeout=PROFILE_CALL_TIMEOUT_S)

    @dbus.service.method(CONTROL_IFACE, in_signature='', out_signature='')
    def StopService(self):
        self.peer.stop_service()

    @dbus.service.method(CONTROL_IFACE, in_signature='', out_signature='')
    def StartService(self):
        self.peer.start_service()

    @dbus.service.method(CONTROL_IFACE, in_signature='os', out_signature='')
    def EmitMalformed(self, path, kind):
        malformed_signal(self.peer, str(path), str(kind))


def load(mock, _parameters):
    # dbusmock's own object holds '/'; BlueZ's ObjectManager lives there
    # instead, with methods that can answer late or never.
    bus = mock.connection
    mock.remove_from_connection()
    peer = Peer(mock, bus)
    mock.corvel_peer = peer
    peer.root = Root(peer)
    peer.profile_manager = ProfileManager(peer)
    peer.control = Control(peer)
