"""Fake BlueZ for the BLE tests: a python3-dbusmock template, run under Debian's /usr/bin/python3.

    python3 -m dbusmock --system -t tests/peers/fake_bluez.py -l LOGFILE

Serves org.bluez on the system bus named by DBUS_SYSTEM_BUS_ADDRESS: adapters, devices and their
GATT objects, with discovery and notification sessions kept per client connection as BlueZ keeps
them. The test drives it through the control interface CONTROL_IFACE on "/" (see
tests/peers/README-fake-bluez.md); every org.bluez call is logged with its sender so a test can
check what the module asked and through which connection.
"""
import json
import re
import struct

import dbus
import dbus.exceptions
import dbus.lowlevel
import dbus.service
from dbusmock import mockobject
from gi.repository import GLib

BUS_NAME = 'org.bluez'
MAIN_OBJ = '/'
MAIN_IFACE = 'tevo.test.FakeBluez'
CONTROL_IFACE = MAIN_IFACE
SYSTEM_BUS = True
IS_OBJECT_MANAGER = True

ADAPTER_IFACE = 'org.bluez.Adapter1'
DEVICE_IFACE = 'org.bluez.Device1'
SERVICE_IFACE = 'org.bluez.GattService1'
CHAR_IFACE = 'org.bluez.GattCharacteristic1'
DESC_IFACE = 'org.bluez.GattDescriptor1'
PROPS_IFACE = 'org.freedesktop.DBus.Properties'
OM_IFACE = 'org.freedesktop.DBus.ObjectManager'

# D-Bus types of the BlueZ properties the fake knows, so values arrive typed as BlueZ sends them
# whatever client set them (jeepney, dbus-send, gdbus).
PROP_TYPES = {
    'Address': 's', 'AddressType': 's', 'Name': 's', 'Alias': 's', 'Icon': 's', 'Modalias': 's',
    'Class': 'u', 'Appearance': 'q', 'DiscoverableTimeout': 'u', 'PairableTimeout': 'u',
    'Paired': 'b', 'Bonded': 'b', 'Trusted': 'b', 'Blocked': 'b', 'LegacyPairing': 'b',
    'Connected': 'b', 'ServicesResolved': 'b', 'WakeAllowed': 'b', 'Powered': 'b',
    'Discoverable': 'b', 'Pairable': 'b', 'Discovering': 'b', 'Primary': 'b', 'Notifying': 'b',
    'RSSI': 'n', 'TxPower': 'n', 'MTU': 'q', 'Handle': 'q',
    'UUIDs': 'as', 'Roles': 'as', 'Flags': 'as', 'Includes': 'ao',
    'UUID': 's', 'Adapter': 'o', 'Device': 'o', 'Service': 'o', 'Characteristic': 'o',
    'ManufacturerData': 'a{qv}', 'ServiceData': 'a{sv}', 'AdvertisingFlags': 'ay', 'Value': 'ay',
}

# Properties a client may Set, per interface (everything else is read-only, as in BlueZ).
WRITABLE = {
    ADAPTER_IFACE: {'Powered', 'Discoverable', 'Pairable', 'Alias', 'DiscoverableTimeout',
                    'PairableTimeout'},
    DEVICE_IFACE: {'Trusted', 'Blocked', 'Alias', 'WakeAllowed'},
}

# Discovery filter keys BlueZ accepts, with the D-Bus types it insists on.
FILTER_KEYS = {'UUIDs': dbus.Array, 'RSSI': dbus.Int16, 'Pathloss': dbus.UInt16,
               'Transport': dbus.String, 'DuplicateData': dbus.Boolean, 'Discoverable': dbus.Boolean,
               'Pattern': dbus.String}

DEVICE_PATH = re.compile(r'^/org/bluez/[^/]+/dev_[^/]+')
# UUID texts BlueZ takes in a discovery filter: 16-bit, 32-bit or full 128-bit.
UUID_TEXT = re.compile(r'^([0-9a-fA-F]{4}|[0-9a-fA-F]{8}|[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-'
                       r'[0-9a-fA-F]{4}-[0-9a-fA-F]{12})$')

NOTIFY_FLAGS = {'notify', 'indicate'}
READ_FLAGS = {'read', 'encrypt-read', 'encrypt-authenticated-read', 'secure-read'}
WRITE_FLAGS = {'write', 'write-without-response', 'authenticated-signed-writes', 'reliable-write',
               'encrypt-write', 'encrypt-authenticated-write', 'secure-write'}


def _error(name, message):
    return dbus.exceptions.DBusException(message, name=name)


def _bytes(value):
    if isinstance(value, (bytes, bytearray)):
        return bytes(value)
    return bytes(int(b) for b in value)


def typed(name, value):
    """The value as BlueZ types it (unknown names keep the type they arrived with)."""
    sig = PROP_TYPES.get(name)
    if sig is None:
        return value
    if sig == 's':
        return dbus.String(value)
    if sig == 'o':
        return dbus.ObjectPath(value)
    if sig == 'b':
        return dbus.Boolean(bool(value))
    if sig == 'n':
        return dbus.Int16(int(value))
    if sig == 'q':
        return dbus.UInt16(int(value))
    if sig == 'u':
        return dbus.UInt32(int(value))
    if sig == 'as':
        return dbus.Array([dbus.String(v) for v in value], signature='s')
    if sig == 'ao':
        return dbus.Array([dbus.ObjectPath(v) for v in value], signature='o')
    if sig == 'ay':
        return dbus.ByteArray(_bytes(value))
    if sig == 'a{qv}':
        return dbus.Dictionary({dbus.UInt16(int(k)): dbus.ByteArray(_bytes(v)) for k, v in value.items()},
                               signature='qv')
    if sig == 'a{sv}':
        return dbus.Dictionary({dbus.String(k): dbus.ByteArray(_bytes(v)) for k, v in value.items()},
                               signature='sv')
    raise ValueError(f'no conversion for {name}')


class Fake:
    """All state of the fake; one instance per process, made by load()."""

    def __init__(self, root):
        self.root = root
        self.bus = root.bus_name.get_bus()
        self.adapters = {}     # path -> {'sessions': {sender: {'discovering': bool, 'filter': dict}}}
        self.devices = {}      # path -> device record (see add_device)
        self.chars = {}        # path -> {'device', 'uuid', 'flags', 'sessions': set of senders}
        self.descs = {}        # path -> {'device', 'uuid', 'flags'}
        self.calls = []        # (seq, path, iface, method, sender, args)
        self.writes = []       # (path, uuid, value, options, sender)
        self.faults = []
        self.parked = []       # (reply, error) of calls that are never answered
        self.streams = {}      # characteristic path -> GLib source of its notification stream
        self.seq = 0
        self.bus.add_signal_receiver(self.on_name_owner_changed, signal_name='NameOwnerChanged',
                                     dbus_interface='org.freedesktop.DBus',
                                     bus_name='org.freedesktop.DBus', path='/org/freedesktop/DBus')

    # ---- D-Bus plumbing ---------------------------------------------------------------------

    def export(self, obj, iface, name, in_sig, out_sig, handler, logged=True):
        """Adds method `name` to one object; `handler(obj, args, sender, reply, error)` answers
        through reply/error (so it can answer late or never). Logged methods go through the
        call log and the injected faults first."""
        fake = self

        def method(self_obj, *args, **kw):
            fake.dispatch(self_obj, iface, name, args, kw['sender'], kw['reply'], kw['error'],
                          handler, logged)

        fn = dbus.service.method(iface, out_signature=out_sig)(method)
        fn.__name__ = name
        fn._dbus_in_signature = in_sig
        fn._dbus_args = [f'arg{i}' for i in range(len(list(dbus.Signature(in_sig))))]
        fn._dbus_sender_keyword = 'sender'
        fn._dbus_async_callbacks = ('reply', 'error')
        fn._dbus_get_args_options = {'byte_arrays': True}
        obj.methods.setdefault(iface, {})[name] = (in_sig, out_sig, '', fn)

    def dispatch(self, obj, iface, name, args, sender, reply, error, handler, logged):
        path = str(obj.path)
        if logged:
            self.seq += 1
            self.calls.append((self.seq, path, iface, name, str(sender), list(args)))
            fault = self.take_fault(path, name)
            obj.log(f'{self.seq} {sender} {path} {iface}.{name}{_loggable(args)}'
                    + (f' fault {fault}' if fault else ''))
        else:
            fault = None

        def run():
            try:
                handler(obj, args, str(sender), reply, error)
            except dbus.exceptions.DBusException as e:
                error(e)
            except Exception as e:  # a fault of the fake itself: answer, do not hang the caller
                error(_error('org.freedesktop.DBus.Error.Failed', f'fake BlueZ: {e!r}'))

        if fault is None:
            run()
            return
        if fault['vanish']:
            match = DEVICE_PATH.match(path)
            if match and match.group(0) in self.devices:
                self.remove_device(match.group(0))
        if fault['error']:
            err = _error(fault['error'], fault['message'])
            self.later(fault['delay_ms'], lambda: error(err))
        elif fault['no_reply'] or fault['vanish']:
            self.parked.append((reply, error))
        else:
            self.later(fault['delay_ms'], run)

    @staticmethod
    def later(delay_ms, fn):
        if delay_ms <= 0:
            fn()
            return

        def once():
            fn()
            return False

        GLib.timeout_add(delay_ms, once)

    def take_fault(self, path, method):
        for fault in self.faults:
            if fault['method'] != method:
                continue
            where = fault['path']
            if not (where == '/' or path == where or path.startswith(where + '/')):
                continue
            if fault['skip'] > 0:
                fault['skip'] -= 1
                return None
            if fault['count'] > 0:
                fault['count'] -= 1
                if fault['count'] == 0:
                    self.faults.remove(fault)
            return fault
        return None

    def emit(self, path, iface, member, signature, *args):
        msg = dbus.lowlevel.SignalMessage(path, iface, member)
        msg.append(*args, signature=signature)
        self.bus.send_message(msg)

    def emit_changed(self, path, iface, changed):
        self.emit(path, PROPS_IFACE, 'PropertiesChanged', 'sa{sv}as', iface,
                  dbus.Dictionary(changed, signature='sv'), dbus.Array([], signature='s'))

    def set_props(self, path, iface, props, emit=True):
        obj = mockobject.objects[path]
        changed = {}
        for name, value in props.items():
            value = typed(str(name), value)
            obj.props.setdefault(iface, {})[str(name)] = value
            changed[str(name)] = value
        if emit and changed:
            self.emit_changed(path, iface, changed)
        if iface == ADAPTER_IFACE and 'Powered' in changed and not changed['Powered']:
            self.end_discovery(path)

    def add_object(self, path, ifaces):
        """A new object with {iface: props}; announced with InterfacesAdded."""
        if path in mockobject.objects:
            raise _error('org.freedesktop.DBus.Mock.NameError', f'object {path} already exists')
        first = next(iter(ifaces))
        obj = mockobject.DBusMockObject(self.root.bus_name, path, first, {})
        obj.logfile = self.root.logfile
        obj.is_logfile_owner = False
        obj.object_manager = self.root
        obj.props = {iface: {k: typed(k, v) for k, v in props.items()} for iface, props in ifaces.items()}
        mockobject.objects[path] = obj
        self.export_properties(obj)
        self.emit('/', OM_IFACE, 'InterfacesAdded', 'oa{sa{sv}}', dbus.ObjectPath(path),
                  self.interfaces_of(obj))
        return obj

    def export_properties(self, obj):
        """Properties through the call log and the faults, like every BlueZ method."""
        self.export(obj, PROPS_IFACE, 'Set', 'ssv', '', self.on_set)
        self.export(obj, PROPS_IFACE, 'Get', 'ss', 'v', self.on_get)
        self.export(obj, PROPS_IFACE, 'GetAll', 's', 'a{sv}', self.on_get_all)

    @staticmethod
    def interfaces_of(obj):
        """An object's interfaces as BlueZ lists them (with the two standard ones, empty)."""
        ifaces = {'org.freedesktop.DBus.Introspectable': dbus.Dictionary({}, signature='sv')}
        for iface, props in obj.props.items():
            ifaces[iface] = dbus.Dictionary(props, signature='sv')
        ifaces[PROPS_IFACE] = dbus.Dictionary({}, signature='sv')
        return dbus.Dictionary(ifaces, signature='sa{sv}')

    def on_get(self, obj, args, sender, reply, error):
        props = obj.props.get(str(args[0]))
        if props is None or str(args[1]) not in props:
            raise _error('org.freedesktop.DBus.Error.InvalidArgs', f'No such property {args[1]}')
        reply(props[str(args[1])])

    def on_get_all(self, obj, args, sender, reply, error):
        iface = str(args[0])
        if iface not in obj.props and iface not in ('org.freedesktop.DBus.Introspectable', PROPS_IFACE):
            raise _error('org.freedesktop.DBus.Error.InvalidArgs', f'No such interface {iface}')
        reply(dbus.Dictionary(obj.props.get(iface, {}), signature='sv'))

    def on_get_managed_objects(self, obj, args, sender, reply, error):
        reply(dbus.Dictionary({dbus.ObjectPath(p): self.interfaces_of(o)
                               for p, o in mockobject.objects.items() if p != '/'},
                              signature='oa{sa{sv}}'))

    def remove_object(self, path):
        obj = mockobject.objects.pop(path, None)
        if obj is None:
            return
        obj.remove_from_connection()
        self.emit('/', OM_IFACE, 'InterfacesRemoved', 'oas', dbus.ObjectPath(path),
                  dbus.Array(list(self.interfaces_of(obj).keys()), signature='s'))

    def on_name_owner_changed(self, name, old_owner, new_owner):
        """A client that left the bus loses its discovery and notification sessions, as in BlueZ."""
        if not name.startswith(':') or new_owner:
            return
        for path, adapter in self.adapters.items():
            if adapter['sessions'].pop(str(name), None) is not None:
                self.update_discovering(path)
        for path, char in self.chars.items():
            if str(name) in char['sessions']:
                char['sessions'].discard(str(name))
                if not char['sessions']:
                    self.set_props(path, CHAR_IFACE, {'Notifying': False})

    # ---- Properties.Set -------------------------------------------------------------------------

    def on_set(self, obj, args, sender, reply, error):
        iface, name, value = str(args[0]), str(args[1]), args[2]
        if name not in obj.props.get(iface, {}):
            raise _error('org.freedesktop.DBus.Error.InvalidArgs', f'No such property {name}')
        if name not in WRITABLE.get(iface, ()):
            raise _error('org.freedesktop.DBus.Error.PropertyReadOnly', f'Property {name} is read-only')
        self.set_props(str(obj.path), iface, {name: value})
        reply()

    # ---- adapters ---------------------------------------------------------------------------

    def add_adapter(self, name, props):
        path = f'/org/bluez/{name}'
        index = int(name[3:]) if name.startswith('hci') and name[3:].isdigit() else 0
        address = f'00:AA:01:00:00:{index:02X}'
        defaults = {
            'Address': address, 'AddressType': 'public', 'Name': f'fake-{name}',
            'Alias': f'fake-{name}', 'Class': 0, 'Powered': True, 'Discoverable': False,
            'DiscoverableTimeout': 180, 'Pairable': True, 'PairableTimeout': 0,
            'Discovering': False, 'UUIDs': [], 'Modalias': 'usb:v1D6Bp0246d0537',
            'Roles': ['central', 'peripheral'],
        }
        defaults.update({str(k): v for k, v in props.items()})
        obj = self.add_object(path, {ADAPTER_IFACE: defaults})
        self.adapters[path] = {'sessions': {}}
        self.export(obj, ADAPTER_IFACE, 'SetDiscoveryFilter', 'a{sv}', '', self.on_set_filter)
        self.export(obj, ADAPTER_IFACE, 'StartDiscovery', '', '', self.on_start_discovery)
        self.export(obj, ADAPTER_IFACE, 'StopDiscovery', '', '', self.on_stop_discovery)
        self.export(obj, ADAPTER_IFACE, 'RemoveDevice', 'o', '', self.on_remove_device)
        self.export(obj, ADAPTER_IFACE, 'GetDiscoveryFilters', '', 'as',
                    lambda o, a, s, reply, e: reply(dbus.Array(list(FILTER_KEYS), signature='s')))
        return path

    def remove_adapter(self, path):
        for dev in [d for d in self.devices if d.startswith(path + '/')]:
            self.remove_device(dev)
        self.adapters.pop(path, None)
        self.remove_object(path)

    def powered(self, path):
        return bool(mockobject.objects[path].props[ADAPTER_IFACE].get('Powered', False))

    def update_discovering(self, path):
        discovering = any(s['discovering'] for s in self.adapters[path]['sessions'].values())
        props = mockobject.objects[path].props[ADAPTER_IFACE]
        if bool(props.get('Discovering')) != discovering:
            self.set_props(path, ADAPTER_IFACE, {'Discovering': discovering})

    def end_discovery(self, path):
        if path in self.adapters:
            self.adapters[path]['sessions'].clear()
            self.update_discovering(path)

    def on_set_filter(self, obj, args, sender, reply, error):
        filt = args[0]
        for key, value in filt.items():
            want = FILTER_KEYS.get(str(key))
            if want is None or not isinstance(value, want) or (
                    want is dbus.Array and not all(isinstance(v, dbus.String) for v in value)):
                raise _error('org.bluez.Error.InvalidArguments', 'Invalid arguments in method call')
        if not all(UUID_TEXT.match(str(u)) for u in filt.get('UUIDs', [])):
            raise _error('org.bluez.Error.InvalidArguments', 'Invalid arguments in method call')
        if 'RSSI' in filt and 'Pathloss' in filt:
            raise _error('org.bluez.Error.InvalidArguments', 'Invalid arguments in method call')
        if 'Transport' in filt and str(filt['Transport']) not in ('auto', 'bredr', 'le'):
            raise _error('org.bluez.Error.InvalidArguments', 'Invalid arguments in method call')
        sessions = self.adapters[str(obj.path)]['sessions']
        session = sessions.setdefault(sender, {'discovering': False, 'filter': {}})
        session['filter'] = dict(filt)
        if not filt and not session['discovering']:
            del sessions[sender]
        reply()

    def on_start_discovery(self, obj, args, sender, reply, error):
        path = str(obj.path)
        if not self.powered(path):
            raise _error('org.bluez.Error.NotReady', 'Resource Not Ready')
        session = self.adapters[path]['sessions'].setdefault(sender, {'discovering': False, 'filter': {}})
        if session['discovering']:
            raise _error('org.bluez.Error.InProgress', 'Operation already in progress')
        session['discovering'] = True
        self.update_discovering(path)
        reply()

    def on_stop_discovery(self, obj, args, sender, reply, error):
        path = str(obj.path)
        if not self.powered(path):
            raise _error('org.bluez.Error.NotReady', 'Resource Not Ready')
        session = self.adapters[path]['sessions'].get(sender)
        if not session or not session['discovering']:
            raise _error('org.bluez.Error.Failed', 'No discovery started')
        del self.adapters[path]['sessions'][sender]
        self.update_discovering(path)
        reply()

    def on_remove_device(self, obj, args, sender, reply, error):
        path = str(args[0])
        if path not in self.devices or not path.startswith(str(obj.path) + '/'):
            raise _error('org.bluez.Error.DoesNotExist', 'Does Not Exist')
        self.remove_device(path)
        reply()

    # ---- devices ----------------------------------------------------------------------------

    def add_device(self, adapter, address, props):
        if adapter not in self.adapters:
            raise _error('org.bluez.Error.DoesNotExist', f'no adapter {adapter}')
        path = f'{adapter}/dev_' + address.upper().replace(':', '_')
        defaults = {
            'Address': address.upper(), 'AddressType': 'public', 'Alias': address.upper().replace(':', '-'),
            'Paired': False, 'Trusted': False, 'Blocked': False, 'LegacyPairing': False,
            'Connected': False, 'ServicesResolved': False, 'UUIDs': [], 'Adapter': adapter,
        }
        if 'Name' in props:
            defaults['Alias'] = props['Name']
        defaults.update(props)
        obj = self.add_object(path, {DEVICE_IFACE: defaults})
        self.devices[path] = {
            'gatt': [],
            'behavior': {'resolve_services': True, 'resolve_delay_ms': 0, 'connect_reply': 'late',
                         'remove_gatt_on_disconnect': True, 'value_changed_on_read': True},
            'gatt_paths': [],     # creation order
            'pending': [],        # (reply, error) of Connect calls waiting for resolution
            'handle': 0,
        }
        self.export(obj, DEVICE_IFACE, 'Connect', '', '', self.on_connect)
        self.export(obj, DEVICE_IFACE, 'Disconnect', '', '', self.on_disconnect)
        self.export(obj, DEVICE_IFACE, 'ConnectProfile', 's', '', self.on_connect)
        self.export(obj, DEVICE_IFACE, 'DisconnectProfile', 's', '', lambda o, a, s, reply, e: reply())
        self.export(obj, DEVICE_IFACE, 'Pair', '', '', lambda o, a, s, r, e: e(
            _error('org.bluez.Error.AuthenticationFailed', 'Authentication Failed')))
        self.export(obj, DEVICE_IFACE, 'CancelPairing', '', '', lambda o, a, s, r, e: e(
            _error('org.bluez.Error.DoesNotExist', 'Does Not Exist')))
        return path

    def remove_device(self, path):
        dev = self.devices.pop(path, None)
        if dev is None:
            return
        self.remove_gatt(path, dev)
        self.parked.extend(dev['pending'])  # a Connect waiting on a removed device is never answered
        dev['pending'] = []
        self.remove_object(path)

    def device_props(self, path):
        return mockobject.objects[path].props[DEVICE_IFACE]

    def on_connect(self, obj, args, sender, reply, error):
        path = str(obj.path)
        dev = self.devices[path]
        props = self.device_props(path)
        if not props['Connected']:
            self.set_props(path, DEVICE_IFACE, {'Connected': True})
        behavior = dev['behavior']
        if dev['pending']:  # BlueZ refuses a Connect while one is under way
            raise _error('org.bluez.Error.InProgress', 'In Progress')
        if props['ServicesResolved'] or not behavior['resolve_services']:
            reply()
            return
        if behavior['connect_reply'] == 'early':
            reply()
        else:
            dev['pending'].append((reply, error))
        if dev.get('resolving'):
            return
        dev['resolving'] = True

        def resolve():
            dev['resolving'] = False
            if self.devices.get(path) is not dev or not self.device_props(path)['Connected']:
                return False
            self.build_gatt(path, dev)
            self.set_props(path, DEVICE_IFACE, {'ServicesResolved': True}, emit=False)
            pending, dev['pending'] = dev['pending'], []
            for ok, _ in pending:
                ok()
            self.emit_changed(path, DEVICE_IFACE, {'ServicesResolved': dbus.Boolean(True)})
            return False

        GLib.timeout_add(int(behavior['resolve_delay_ms']), resolve)

    def on_disconnect(self, obj, args, sender, reply, error):
        self.drop_link(str(obj.path))
        reply()

    def drop_link(self, path):
        dev = self.devices[path]
        props = self.device_props(path)
        if props['ServicesResolved']:
            self.set_props(path, DEVICE_IFACE, {'ServicesResolved': False})
        if props['Connected']:
            self.set_props(path, DEVICE_IFACE, {'Connected': False})
        for char_path in [p for p in dev['gatt_paths'] if p in self.chars]:
            char = self.chars[char_path]
            if char['sessions']:
                char['sessions'].clear()
                self.set_props(char_path, CHAR_IFACE, {'Notifying': False})
        if dev['behavior']['remove_gatt_on_disconnect']:
            self.remove_gatt(path, dev)
        pending, dev['pending'] = dev['pending'], []
        for _, fail in pending:
            fail(_error('org.bluez.Error.Failed', 'Software caused connection abort'))

    # ---- GATT -------------------------------------------------------------------------------

    def next_handle(self, dev):
        dev['handle'] += 1
        return dev['handle']

    def build_gatt(self, path, dev):
        if dev['gatt_paths']:
            return
        for service in dev['gatt']:
            spath = f'{path}/service{self.next_handle(dev):04x}'
            self.add_object(spath, {SERVICE_IFACE: {
                'UUID': service['uuid'], 'Primary': service.get('primary', True), 'Device': path,
                'Includes': []}})
            dev['gatt_paths'].append(spath)
            for char in service.get('characteristics', []):
                cpath = f'{spath}/char{self.next_handle(dev):04x}'
                flags = list(char.get('flags', []))
                props = {'UUID': char['uuid'], 'Service': spath, 'Value': char.get('value', []),
                         'Flags': flags, 'MTU': char.get('mtu', 23)}
                if NOTIFY_FLAGS & set(flags):
                    props['Notifying'] = False
                self.add_object(cpath, {CHAR_IFACE: props})
                obj = mockobject.objects[cpath]
                self.chars[cpath] = {'device': path, 'uuid': char['uuid'].lower(), 'flags': set(flags),
                                     'sessions': set()}
                dev['gatt_paths'].append(cpath)
                self.export(obj, CHAR_IFACE, 'ReadValue', 'a{sv}', 'ay', self.on_read)
                self.export(obj, CHAR_IFACE, 'WriteValue', 'aya{sv}', '', self.on_write)
                self.export(obj, CHAR_IFACE, 'StartNotify', '', '', self.on_start_notify)
                self.export(obj, CHAR_IFACE, 'StopNotify', '', '', self.on_stop_notify)
                descriptors = list(char.get('descriptors', []))
                if NOTIFY_FLAGS & set(flags) and not any(d['uuid'].startswith('00002902') for d in descriptors):
                    descriptors.append({'uuid': '00002902-0000-1000-8000-00805f9b34fb', 'value': [0, 0],
                                        'flags': ['read', 'write']})
                for desc in descriptors:
                    dpath = f'{cpath}/desc{self.next_handle(dev):04x}'
                    dflags = list(desc.get('flags', ['read']))
                    self.add_object(dpath, {DESC_IFACE: {
                        'UUID': desc['uuid'], 'Characteristic': cpath, 'Value': desc.get('value', []),
                        'Flags': dflags}})
                    self.descs[dpath] = {'device': path, 'uuid': desc['uuid'].lower(), 'flags': set(dflags)}
                    dev['gatt_paths'].append(dpath)
                    dobj = mockobject.objects[dpath]
                    self.export(dobj, DESC_IFACE, 'ReadValue', 'a{sv}', 'ay', self.on_read)
                    self.export(dobj, DESC_IFACE, 'WriteValue', 'aya{sv}', '', self.on_write)

    def remove_gatt(self, path, dev):
        for gpath in reversed(dev['gatt_paths']):
            self.chars.pop(gpath, None)
            self.descs.pop(gpath, None)
            self.remove_object(gpath)
        dev['gatt_paths'] = []
        dev['handle'] = 0

    def attribute(self, path):
        return self.chars.get(path) or self.descs.get(path)

    def on_read(self, obj, args, sender, reply, error):
        path = str(obj.path)
        attr = self.attribute(path)
        if not READ_FLAGS & attr['flags']:
            raise _error('org.bluez.Error.NotPermitted', 'Read not permitted')
        iface = CHAR_IFACE if path in self.chars else DESC_IFACE
        value = bytes(obj.props[iface]['Value'])
        offset = int(args[0].get('offset', 0))
        if offset > len(value):
            raise _error('org.bluez.Error.InvalidOffset', 'Invalid offset')
        if iface == CHAR_IFACE and self.devices[attr['device']]['behavior']['value_changed_on_read']:
            # BlueZ stores the value it read and announces it, flushed before the reply.
            self.emit_changed(path, CHAR_IFACE, {'Value': dbus.ByteArray(value)})
        reply(dbus.ByteArray(value[offset:]))

    def on_write(self, obj, args, sender, reply, error):
        path = str(obj.path)
        attr = self.attribute(path)
        if path in self.chars and not WRITE_FLAGS & attr['flags']:
            raise _error('org.bluez.Error.NotPermitted', 'Write not permitted')
        if path in self.descs and 'write' not in attr['flags']:
            raise _error('org.bluez.Error.NotPermitted', 'Write not permitted')
        self.writes.append((path, attr['uuid'], bytes(args[0]), dict(args[1]), sender))
        reply()

    def on_start_notify(self, obj, args, sender, reply, error):
        path = str(obj.path)
        char = self.chars[path]
        if not NOTIFY_FLAGS & char['flags']:
            raise _error('org.bluez.Error.NotSupported', 'Operation is not supported')
        first = not char['sessions']
        char['sessions'].add(sender)
        if first:
            self.set_props(path, CHAR_IFACE, {'Notifying': True})
        reply()

    def on_stop_notify(self, obj, args, sender, reply, error):
        path = str(obj.path)
        char = self.chars[path]
        if sender not in char['sessions']:
            raise _error('org.bluez.Error.Failed', 'No notify session started')
        char['sessions'].discard(sender)
        if not char['sessions']:
            self.set_props(path, CHAR_IFACE, {'Notifying': False})
        reply()

    def notify(self, path, value):
        char = self.chars.get(path)
        if char is None:
            raise _error('org.bluez.Error.DoesNotExist', f'no characteristic {path}')
        if not char['sessions']:
            return False
        value = dbus.ByteArray(value)
        mockobject.objects[path].props[CHAR_IFACE]['Value'] = value
        self.emit_changed(path, CHAR_IFACE, {'Value': value})
        return True

    def notify_burst(self, path, count, size=20, values=None):
        """`count` notifications as fast as the bus takes them: the given values in turn, or a
        4-byte little-endian counter padded to `size`."""
        char = self.chars.get(path)
        if char is None:
            raise _error('org.bluez.Error.DoesNotExist', f'no characteristic {path}')
        if not char['sessions']:
            return 0
        if not values:
            pad = bytes(max(size, 4) - 4)
            values = None
        empty = dbus.Array([], signature='s')
        # Built first, sent after: building costs far more than sending, and the burst should
        # come as fast as the bus carries it.
        burst = []
        for i in range(count):
            value = values[i % len(values)] if values else struct.pack('<I', i & 0xFFFFFFFF) + pad
            msg = dbus.lowlevel.SignalMessage(path, PROPS_IFACE, 'PropertiesChanged')
            msg.append(CHAR_IFACE, {'Value': dbus.ByteArray(value)}, empty, signature='sa{sv}as')
            burst.append(msg)
        send = self.bus.send_message
        for msg in burst:
            send(msg)
        return count

    def start_stream(self, path, interval_ms, size):
        """Notifications on `path` every `interval_ms` until stopped or the characteristic goes
        (value: a 4-byte little-endian counter padded to `size`), for tests that need data
        flowing while something else happens."""
        if path not in self.chars:
            raise _error('org.bluez.Error.DoesNotExist', f'no characteristic {path}')
        self.stop_stream(path)
        pad = bytes(max(size, 4) - 4)
        state = {'n': 0}

        def tick():
            if path not in self.chars:
                self.streams.pop(path, None)
                return False
            if self.chars[path]['sessions']:
                self.notify(path, struct.pack('<I', state['n'] & 0xFFFFFFFF) + pad)
                state['n'] += 1
            return True

        self.streams[path] = GLib.timeout_add(max(1, interval_ms), tick)

    def stop_stream(self, path):
        source = self.streams.pop(path, None)
        if source is not None:
            GLib.source_remove(source)

    # ---- reset ------------------------------------------------------------------------------

    def reset(self):
        for path in list(self.streams):
            self.stop_stream(path)
        for path in list(self.adapters):
            self.remove_adapter(path)
        self.calls.clear()
        self.writes.clear()
        self.faults.clear()
        # Calls left unanswered by the previous test end as a bus would end them at its reply
        # timeout, so nothing waits across tests.
        parked, self.parked = self.parked, []
        for _, fail in parked:
            fail(_error('org.freedesktop.DBus.Error.NoReply', 'Did not receive a reply (fake BlueZ reset)'))
        self.seq = 0


def _loggable(args):
    text = repr(tuple(_plain(a) for a in args))
    return text if len(text) <= 300 else text[:300] + '...'


def _plain(value):
    """JSON-able view of a variant value (for the log file only)."""
    if isinstance(value, (bytes, bytearray)):
        return list(value)
    if isinstance(value, dict):
        return {str(k): _plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_plain(v) for v in value]
    if isinstance(value, bool):
        return bool(value)
    if isinstance(value, int):
        return int(value)
    return str(value)


def load(mock, _parameters):
    """Called by dbusmock with the root object "/": sets up the fake (empty) and its control
    interface. No parameters."""
    fake = Fake(mock)
    fake.export(mock, OM_IFACE, 'GetManagedObjects', '', 'a{oa{sa{sv}}}', fake.on_get_managed_objects)

    def control(name, in_sig, out_sig, fn):
        def handler(obj, args, sender, reply, error):
            result = fn(*args)
            if out_sig:
                reply(result)
            else:
                reply()
        fake.export(mock, CONTROL_IFACE, name, in_sig, out_sig, handler, logged=False)

    def props_of(props):
        return {str(k): v for k, v in props.items()}

    def add_device(adapter, address, props):
        return dbus.ObjectPath(fake.add_device(str(adapter), str(address), props_of(props)))

    def update_device(path, props):
        if str(path) not in fake.devices:
            raise _error('org.bluez.Error.DoesNotExist', f'no device {path}')
        fake.set_props(str(path), DEVICE_IFACE, props_of(props))

    def set_properties(path, iface, props):
        if str(path) not in mockobject.objects:
            raise _error('org.bluez.Error.DoesNotExist', f'no object {path}')
        fake.set_props(str(path), str(iface), props_of(props))

    def set_raw_properties(path, iface, props):
        """Stores and announces values with the D-Bus types they came with (a BlueZ that sends
        what it should not)."""
        obj = mockobject.objects.get(str(path))
        if obj is None:
            raise _error('org.bluez.Error.DoesNotExist', f'no object {path}')
        obj.props.setdefault(str(iface), {}).update({str(k): v for k, v in props.items()})
        fake.emit_changed(str(path), str(iface), {str(k): v for k, v in props.items()})

    def set_gatt(path, layout):
        fake.devices[str(path)]['gatt'] = json.loads(str(layout))

    def set_behavior(path, options):
        behavior = fake.devices[str(path)]['behavior']
        for key, value in options.items():
            if str(key) not in behavior:
                raise _error('org.freedesktop.DBus.Error.InvalidArgs', f'unknown behavior {key}')
            behavior[str(key)] = str(value) if isinstance(value, str) else _plain(value)

    def drop_connection(path):
        fake.drop_link(str(path))

    def characteristic_path(device, uuid, service_uuid):
        device = str(device)
        uuid = str(uuid).lower()
        for path in fake.devices[device]['gatt_paths']:
            attr = fake.chars.get(path)
            if attr is None or attr['uuid'] != uuid:
                continue
            if service_uuid:
                service = mockobject.objects[path].props[CHAR_IFACE]['Service']
                if str(mockobject.objects[service].props[SERVICE_IFACE]['UUID']).lower() != str(service_uuid).lower():
                    continue
            return dbus.ObjectPath(path)
        raise _error('org.bluez.Error.DoesNotExist', f'no characteristic {uuid} on {device}')

    def get_writes(prefix):
        prefix = str(prefix)
        return dbus.Array([
            dbus.Struct((dbus.ObjectPath(p), u, dbus.ByteArray(v), dbus.Dictionary(o, signature='sv'), s))
            for p, u, v, o, s in fake.writes if prefix == '/' or p == prefix or p.startswith(prefix + '/')
        ], signature='(osaya{sv}s)')

    def get_calls():
        return dbus.Array([
            dbus.Struct((dbus.UInt64(seq), dbus.ObjectPath(p), i, m, s, dbus.Array(a, signature='v')))
            for seq, p, i, m, s, a in fake.calls], signature='(tosssav)')

    def clear_logs():
        fake.calls.clear()
        fake.writes.clear()

    def set_fault(path, method, options):
        fault = {'path': str(path), 'method': str(method), 'error': '', 'message': 'Failed',
                 'no_reply': False, 'delay_ms': 0, 'vanish': False, 'skip': 0, 'count': 0}
        for key, value in options.items():
            if str(key) not in fault:
                raise _error('org.freedesktop.DBus.Error.InvalidArgs', f'unknown fault option {key}')
            fault[str(key)] = _plain(value)
        fake.faults.append(fault)

    def discovery_sessions(adapter):
        sessions = fake.adapters[str(adapter)]['sessions']
        return dbus.Dictionary({
            s: dbus.Struct((dbus.Boolean(v['discovering']), dbus.Dictionary(v['filter'], signature='sv')))
            for s, v in sessions.items()}, signature='s(ba{sv})')

    def notify_sessions(char):
        return dbus.Array(sorted(fake.chars[str(char)]['sessions']), signature='s')

    control('AddAdapter', 'sa{sv}', 'o', lambda name, props: dbus.ObjectPath(fake.add_adapter(str(name), props_of(props))))
    control('RemoveAdapter', 'o', '', lambda path: fake.remove_adapter(str(path)))
    control('AddDevice', 'osa{sv}', 'o', add_device)
    control('UpdateDevice', 'oa{sv}', '', update_device)
    control('RemoveDevice', 'o', '', lambda path: fake.remove_device(str(path)))
    control('SetProperties', 'osa{sv}', '', set_properties)
    control('SetRawProperties', 'osa{sv}', '', set_raw_properties)
    control('SetGatt', 'os', '', set_gatt)
    control('SetBehavior', 'oa{sv}', '', set_behavior)
    control('DropConnection', 'o', '', drop_connection)
    control('CharacteristicPath', 'oss', 'o', characteristic_path)
    control('Notify', 'oay', 'b', lambda path, value: dbus.Boolean(fake.notify(str(path), bytes(value))))
    control('NotifyBurst', 'ouu', 'u', lambda path, n, size: dbus.UInt32(fake.notify_burst(str(path), int(n), int(size))))
    control('NotifyValues', 'oaayu', 'u', lambda path, values, n: dbus.UInt32(
        fake.notify_burst(str(path), int(n), values=[bytes(v) for v in values])))
    control('GetWrites', 'o', 'a(osaya{sv}s)', get_writes)
    control('GetBluezCalls', '', 'a(tosssav)', get_calls)
    control('ClearLogs', '', '', clear_logs)
    control('SetFault', 'osa{sv}', '', set_fault)
    control('ClearFaults', '', '', fake.faults.clear)
    control('GetDiscoverySessions', 'o', 'a{s(ba{sv})}', discovery_sessions)
    control('GetNotifySessions', 'o', 'as', notify_sessions)
    control('StartStream', 'ouu', '', lambda path, interval, size: fake.start_stream(str(path), int(interval), int(size)))
    control('StopStream', 'o', '', lambda path: fake.stop_stream(str(path)))
    control('ResetAll', '', '', fake.reset)
