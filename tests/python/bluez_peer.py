"""The BLE tests' D-Bus world: a private dbus-daemon, the fake BlueZ on it, and a client to drive it.

libdbus reads DBUS_SYSTEM_BUS_ADDRESS once per process, so there is one bus per test session (the
`bluez_bus` fixture) and the fake is reset for each test (the `bluez` fixture). The fake runs under Debian's /usr/bin/python3 (python3-dbusmock); this side talks to it
with jeepney, a pure-Python D-Bus client, so the venv needs no compiled D-Bus binding.
See tests/peers/README-fake-bluez.md.
"""
import json
import os
import pathlib
import select
import shutil
import subprocess
import tempfile
import time
from typing import NamedTuple

import pytest
from jeepney import DBusAddress, MatchRule, new_method_call
from jeepney.bus_messages import message_bus
from jeepney.io.blocking import open_dbus_connection
from jeepney.low_level import HeaderFields
from jeepney.wrappers import DBusErrorResponse, unwrap_msg

ROOT = pathlib.Path(__file__).resolve().parents[2]
PEERS = ROOT / "tests" / "peers"
BUS_CONF = PEERS / "bluez_bus.conf"
FAKE_TEMPLATE = PEERS / "fake_bluez.py"
NOTIFY_COUNTER = PEERS / "dbus_notify_counter.py"
SYSTEM_PYTHON = "/usr/bin/python3"

CONTROL = "tevo.test.FakeBluez"
ADAPTER = "org.bluez.Adapter1"
DEVICE = "org.bluez.Device1"
GATT_SERVICE = "org.bluez.GattService1"
GATT_CHARACTERISTIC = "org.bluez.GattCharacteristic1"
GATT_DESCRIPTOR = "org.bluez.GattDescriptor1"

VANTOR_SERVICE_UUID = "0d740001-d26f-4dbb-95e8-a4f5c55c57a9"
VANTOR_TX_UUID = "0d740002-d26f-4dbb-95e8-a4f5c55c57a9"
VANTOR_RX_UUID = "0d740003-d26f-4dbb-95e8-a4f5c55c57a9"
PELMAR_SERVICE_UUID = "4de50001-a20c-ae01-bf63-0242ac130002"
PELMAR_TX_UUID = "4de50002-a20c-ae01-bf63-0242ac130002"
PELMAR_RX_UUID = "4de50003-a20c-ae01-bf63-0242ac130002"
THIRD_SERVICE_UUID = "4de5a20c-0001-ae0b-bf63-0242ac130002"
THIRD_TX_UUID = "4de5a20c-0002-ae0b-bf63-0242ac130002"
THIRD_RX_UUID = "4de5a20c-0003-ae0b-bf63-0242ac130002"
VENDORS = {
    "vantor": (VANTOR_SERVICE_UUID, VANTOR_RX_UUID, VANTOR_TX_UUID),
    "pelmar": (PELMAR_SERVICE_UUID, PELMAR_RX_UUID, PELMAR_TX_UUID),
    "third": (THIRD_SERVICE_UUID, THIRD_RX_UUID, THIRD_TX_UUID),
}
VENDOR_COMPANY_ID = 0x524B
VENDOR_COMPANY_ID_SWAPPED = 0x4B52


def uuid16(short: int) -> str:
    """A 16-bit SIG UUID on the Bluetooth base UUID."""
    return f"0000{short:04x}-0000-1000-8000-00805f9b34fb"


BATTERY_SERVICE_UUID = uuid16(0x180F)
BATTERY_LEVEL_UUID = uuid16(0x2A19)
DEVICE_INFO_SERVICE_UUID = uuid16(0x180A)
DEVICE_INFO_UUIDS = {  # field of BLEDeviceInfo -> characteristic
    "manufacturer": uuid16(0x2A29),
    "model": uuid16(0x2A24),
    "serial": uuid16(0x2A25),
    "hardware": uuid16(0x2A27),
    "firmware": uuid16(0x2A26),
}
DEFAULT_INFO = {"manufacturer": "Tevo Labs", "model": "Cap-32", "serial": "SN0001",
                "hardware": "hw-1.2", "firmware": "fw-3.4.5"}

# snake_case keyword -> (BlueZ property name, D-Bus type)
PROPERTY_NAMES = {
    "name": ("Name", "s"), "alias": ("Alias", "s"), "address": ("Address", "s"),
    "address_type": ("AddressType", "s"), "icon": ("Icon", "s"), "modalias": ("Modalias", "s"),
    "rssi": ("RSSI", "n"), "tx_power": ("TxPower", "n"), "uuids": ("UUIDs", "as"),
    "manufacturer_data": ("ManufacturerData", "a{qv}"), "service_data": ("ServiceData", "a{sv}"),
    "connected": ("Connected", "b"), "services_resolved": ("ServicesResolved", "b"),
    "paired": ("Paired", "b"), "trusted": ("Trusted", "b"), "blocked": ("Blocked", "b"),
    "powered": ("Powered", "b"), "discoverable": ("Discoverable", "b"), "pairable": ("Pairable", "b"),
    "discovering": ("Discovering", "b"), "class_": ("Class", "u"), "appearance": ("Appearance", "q"),
    "value": ("Value", "ay"), "notifying": ("Notifying", "b"), "flags": ("Flags", "as"),
    "roles": ("Roles", "as"), "advertising_flags": ("AdvertisingFlags", "ay"),
}
TYPES = {bluez: sig for bluez, sig in PROPERTY_NAMES.values()}


def variant(sig: str, value):
    """A jeepney variant of one property value."""
    if sig == "a{qv}":
        return sig, {int(k): ("ay", bytes(v)) for k, v in value.items()}
    if sig == "a{sv}":
        return sig, {str(k): ("ay", bytes(v)) for k, v in value.items()}
    if sig == "ay":
        return sig, bytes(value)
    if sig == "as":
        return sig, [str(v) for v in value]
    return sig, value


def properties(props: dict) -> dict:
    """Keyword properties (snake_case or BlueZ names) as an a{sv} for the fake. A value may also
    be a ready (signature, value) tuple."""
    out = {}
    for key, value in props.items():
        if value is None:
            continue
        name, sig = PROPERTY_NAMES.get(key, (key, TYPES.get(key)))
        if isinstance(value, tuple) and len(value) == 2 and isinstance(value[0], str) and sig is None:
            out[name] = value
        elif sig is None:
            raise ValueError(f"type of property {key} unknown: pass (signature, value)")
        else:
            out[name] = variant(sig, value)
    return out


# ---- GATT layouts ------------------------------------------------------------------------------

def characteristic(uuid: str, flags, value: bytes = b"", descriptors=()):
    return {"uuid": uuid, "flags": list(flags), "value": list(value),
            "descriptors": [dict(d, value=list(d.get("value", b""))) for d in descriptors]}


def service(uuid: str, characteristics, primary: bool = True):
    return {"uuid": uuid, "primary": primary, "characteristics": list(characteristics)}


def cap_gatt(vendor="vantor", battery=90, info=None, rx_flags=("notify",),
             tx_flags=("write", "write-without-response"), with_battery=True, with_info=True, extra=()):
    """The GATT layout of a cap: vendor service (RX notify, TX write), Battery, Device Information.
    `info` maps BLEDeviceInfo fields to texts (or bytes); a field set to None is left out."""
    service_uuid, rx_uuid, tx_uuid = VENDORS[vendor]
    layout = [service(service_uuid, [characteristic(rx_uuid, rx_flags), characteristic(tx_uuid, tx_flags)])]
    if with_battery:
        level = b"" if battery is None else bytes([battery])
        layout.append(service(BATTERY_SERVICE_UUID, [characteristic(BATTERY_LEVEL_UUID, ("read", "notify"), level)]))
    if with_info:
        fields = dict(DEFAULT_INFO, **(info or {}))
        chars = []
        for field, uuid in DEVICE_INFO_UUIDS.items():
            text = fields.get(field)
            if text is not None:
                chars.append(characteristic(uuid, ("read",), text.encode() if isinstance(text, str) else text))
        layout.append(service(DEVICE_INFO_SERVICE_UUID, chars))
    layout.extend(extra)
    return layout


# ---- processes ---------------------------------------------------------------------------------

def _pdeathsig():
    """Children are killed if the test process dies without cleaning up. (The signal follows the
    thread that started them: start them from the main thread, as fixtures run.)"""
    setpriv = shutil.which("setpriv")
    return [setpriv, "--pdeathsig", "KILL", "--"] if setpriv else []


def _stop(proc, grace=3.0):
    if proc is None or proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(grace)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


class BluezBus:
    """A private dbus-daemon at a fixed socket path in its own temporary directory."""

    PREFIX = "tevo-bluez-"

    def __init__(self):
        self._remove_stale()
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix=self.PREFIX))
        (self.dir / "owner").write_text(str(os.getpid()))
        self.socket = self.dir / "system_bus_socket"
        # No guid in the address: a daemon restarted at the same path is then still reachable
        # through the address libdbus read once.
        self.address = f"unix:path={self.socket}"
        self.proc = None

    @classmethod
    def _remove_stale(cls):
        """Directories left by test processes that died without cleaning up (their daemons died
        with them)."""
        for d in pathlib.Path(tempfile.gettempdir()).glob(cls.PREFIX + "*"):
            try:
                os.kill(int((d / "owner").read_text()), 0)
            except ProcessLookupError:
                shutil.rmtree(d, ignore_errors=True)
            except (OSError, ValueError):
                pass

    def start(self):
        if self.alive():
            return
        self.socket.unlink(missing_ok=True)
        log = open(self.dir / "dbus-daemon.log", "ab")
        self.proc = subprocess.Popen(
            _pdeathsig() + ["dbus-daemon", f"--config-file={BUS_CONF}", f"--address={self.address}",
                            "--nofork", "--print-address=1"],
            stdout=subprocess.PIPE, stderr=log, stdin=subprocess.DEVNULL)
        log.close()
        ready, _, _ = select.select([self.proc.stdout], [], [], 20)
        line = self.proc.stdout.readline() if ready else b""
        if not line:
            _stop(self.proc)
            raise RuntimeError(f"dbus-daemon did not start: {(self.dir / 'dbus-daemon.log').read_text()}")

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def kill(self):
        """SIGKILL the daemon (bus gone mid-operation); `start()` brings one up at the same address."""
        if self.alive():
            self.proc.kill()
            self.proc.wait()
        self.stop()

    def stop(self):
        _stop(self.proc)
        if self.proc is not None and self.proc.stdout:
            self.proc.stdout.close()
        self.proc = None

    def close(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def connect(self):
        return open_dbus_connection(bus=self.address)


class FakeBluezError(Exception):
    def __init__(self, name, message):
        super().__init__(f"{name}: {message}")
        self.name = name
        self.message = message


def call_bluez(conn, path, interface, method, signature="", *body, timeout=10.0):
    """One method call to org.bluez on a jeepney connection; FakeBluezError on a D-Bus error."""
    msg = new_method_call(DBusAddress(path, bus_name="org.bluez", interface=interface), method,
                          signature, tuple(body))
    reply = conn.send_and_get_reply(msg, timeout=timeout)
    try:
        return unwrap_msg(reply)
    except DBusErrorResponse as e:
        data = e.data[0] if isinstance(e.data, tuple) and e.data else e.data
        raise FakeBluezError(e.name, data) from e


class Call(NamedTuple):
    seq: int
    path: str
    interface: str
    method: str
    sender: str
    args: list


class Write(NamedTuple):
    path: str
    uuid: str
    value: bytes
    options: dict
    sender: str


class FakeBluez:
    """The fake BlueZ process and a jeepney connection driving it (see the README for each call)."""

    def __init__(self, bus: BluezBus):
        self.bus = bus
        self.proc = None
        self.conn = None
        self.logfile = bus.dir / "fake_bluez.log"

    # -- process

    def start(self, timeout=30.0):
        self.bus.start()
        if self.alive() and self.conn is not None:
            return
        self.stop()
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.bus.address)
        out = open(self.bus.dir / "fake_bluez.out", "ab")
        self.proc = subprocess.Popen(
            _pdeathsig() + [SYSTEM_PYTHON, "-m", "dbusmock", "--system", "-t", str(FAKE_TEMPLATE),
                            "-l", str(self.logfile)],
            env=env, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, cwd=self.bus.dir)
        out.close()
        self.conn = self.bus.connect()
        deadline = time.monotonic() + timeout
        while not self._has_owner():
            if self.proc.poll() is not None or time.monotonic() > deadline:
                output = (self.bus.dir / "fake_bluez.out").read_text(errors="replace")
                self.stop()
                raise RuntimeError(f"fake BlueZ did not start:\n{output}")
            time.sleep(0.02)

    def _has_owner(self):
        reply = self.conn.send_and_get_reply(message_bus.NameHasOwner("org.bluez"), timeout=5)
        return bool(unwrap_msg(reply)[0])

    def alive(self):
        return self.proc is not None and self.proc.poll() is None and self.bus.alive()

    def stop(self):
        if self.conn is not None:
            try:
                self.conn.close()
            except OSError:
                pass
            self.conn = None
        _stop(self.proc)
        self.proc = None

    def restart(self):
        self.stop()
        self.start()

    def log_text(self):
        return self.logfile.read_text(errors="replace") if self.logfile.exists() else ""

    def signals(self) -> "SignalRecorder":
        """A recorder of the fake's signals from now on (close it at the end)."""
        return SignalRecorder(self.bus)

    @property
    def unique_name(self):
        return self.conn.unique_name

    # -- D-Bus

    def call(self, path, interface, method, signature="", *body, timeout=10.0):
        """One method call on the fake; raises FakeBluezError on a D-Bus error."""
        return call_bluez(self.conn, path, interface, method, signature, *body, timeout=timeout)

    def _control(self, method, signature="", *body):
        result = self.call("/", CONTROL, method, signature, *body)
        return result[0] if len(result) == 1 else None

    def reset(self):
        self._control("ResetAll")

    # -- adapters and devices

    def add_adapter(self, name="hci0", powered=True, **props):
        return self._control("AddAdapter", "sa{sv}", name, properties(dict(props, powered=powered)))

    def remove_adapter(self, path):
        self._control("RemoveAdapter", "o", self._adapter(path))

    @staticmethod
    def _adapter(adapter):
        return adapter if adapter.startswith("/") else f"/org/bluez/{adapter}"

    def add_device(self, adapter, address, gatt=None, **props):
        path = self._control("AddDevice", "osa{sv}", self._adapter(adapter), address, properties(props))
        if gatt is not None:
            self.set_gatt(path, gatt)
        return path

    def update_device(self, path, **props):
        self._control("UpdateDevice", "oa{sv}", path, properties(props))

    def remove_device(self, path):
        self._control("RemoveDevice", "o", path)

    def set_properties(self, path, interface, **props):
        self._control("SetProperties", "osa{sv}", path, interface, properties(props))

    def set_raw_properties(self, path, interface, **props):
        """Announces BlueZ property values exactly as given: each a (signature, value) tuple of
        jeepney's, whatever type BlueZ would use."""
        self._control("SetRawProperties", "osa{sv}", path, interface, dict(props))

    def properties(self, path, interface):
        return self.call(path, "org.freedesktop.DBus.Properties", "GetAll", "s", interface)[0]

    def managed_objects(self):
        return self.call("/", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects")[0]

    # -- connection and GATT

    def set_gatt(self, device, layout):
        self._control("SetGatt", "os", device, json.dumps(layout))

    def set_behavior(self, device, **options):
        sigs = {"resolve_services": "b", "resolve_delay_ms": "u", "connect_reply": "s",
                "remove_gatt_on_disconnect": "b", "value_changed_on_read": "b"}
        self._control("SetBehavior", "oa{sv}", device, {k: (sigs[k], v) for k, v in options.items()})

    def drop_connection(self, device):
        self._control("DropConnection", "o", device)

    def char_path(self, device, uuid, service_uuid=""):
        return self._control("CharacteristicPath", "oss", device, uuid, service_uuid)

    def notify(self, char, data: bytes) -> bool:
        return self._control("Notify", "oay", char, bytes(data))

    def notify_burst(self, char, count, size=20, values=None) -> int:
        """`count` notifications as fast as the fake sends: `values` in turn, or a 4-byte
        little-endian counter padded to `size`. Returns how many were sent (0: nobody subscribed)."""
        if values:
            return self._control("NotifyValues", "oaayu", char, [bytes(v) for v in values], count)
        return self._control("NotifyBurst", "ouu", char, count, size)

    def start_stream(self, char, interval_ms=1, size=20):
        """Notifications every `interval_ms` (while some client is subscribed) until stop_stream."""
        self._control("StartStream", "ouu", char, interval_ms, size)

    def stop_stream(self, char):
        self._control("StopStream", "o", char)

    # -- logs

    def calls(self, method=None, path=None):
        out = []
        for seq, p, iface, name, sender, args in self._control("GetBluezCalls"):
            if (method is None or name == method) and (path is None or p == path):
                out.append(Call(seq, p, iface, name, sender, [value for _sig, value in args]))
        return out

    def writes(self, path="/"):
        return [Write(*row) for row in self._control("GetWrites", "o", path)]

    def clear_logs(self):
        self._control("ClearLogs")

    def discovery_sessions(self, adapter):
        return {s: (bool(d), f) for s, (d, f) in self._control("GetDiscoverySessions", "o", self._adapter(adapter)).items()}

    def notify_sessions(self, char):
        return list(self._control("GetNotifySessions", "o", char))

    # -- faults

    def set_fault(self, path, method, error=None, message="Failed", no_reply=False, delay_ms=0,
                  vanish=False, skip=0, count=0):
        options = {"message": ("s", message), "no_reply": ("b", no_reply), "delay_ms": ("u", delay_ms),
                   "vanish": ("b", vanish), "skip": ("u", skip), "count": ("u", count)}
        if error:
            options["error"] = ("s", error)
        self._control("SetFault", "osa{sv}", path, method, options)

    def clear_faults(self):
        self._control("ClearFaults")

    # -- waiting

    @staticmethod
    def wait_for(predicate, timeout=10.0, what="condition"):
        """Polls `predicate` (blocking) until true; fails after `timeout` seconds."""
        deadline = time.monotonic() + timeout
        while True:
            result = predicate()
            if result:
                return result
            if time.monotonic() > deadline:
                raise AssertionError(f"timed out waiting for {what}")
            time.sleep(0.01)


class Signal(NamedTuple):
    path: str
    interface: str
    member: str
    body: tuple


class SignalRecorder:
    """Records every signal the fake sends, on a connection of its own, in arrival order."""

    def __init__(self, bus: BluezBus):
        self.conn = bus.connect()
        unwrap_msg(self.conn.send_and_get_reply(
            message_bus.AddMatch(MatchRule(type="signal", sender="org.bluez")), timeout=5))
        # The bus resolves "org.bluez" for the match; locally every signal that arrives is kept
        # except the bus's own (NameAcquired to this connection).
        self._filter = self.conn.filter(MatchRule(type="signal"), bufsize=1_000_000)
        self._queue = self._filter.__enter__()
        self.seen = []

    def _take(self, timeout):
        msg = self.conn.recv_until_filtered(self._queue, timeout=timeout)
        fields = msg.header.fields
        if fields.get(HeaderFields.interface) != "org.freedesktop.DBus":
            self.seen.append(Signal(fields.get(HeaderFields.path), fields.get(HeaderFields.interface),
                                    fields.get(HeaderFields.member), msg.body))

    def wait_for(self, predicate, timeout=10.0, what="signal"):
        """Receives until predicate(self.seen) is true; returns its result."""
        deadline = time.monotonic() + timeout
        while True:
            result = predicate(self.seen)
            if result:
                return result
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise AssertionError(f"timed out waiting for {what}; seen: {self.seen}")
            try:
                self._take(remaining)
            except TimeoutError:
                pass

    def drain(self, quiet=0.2):
        """Receives until nothing came for `quiet` seconds; returns everything seen."""
        while True:
            try:
                self._take(quiet)
            except TimeoutError:
                return self.seen

    def close(self):
        self._filter.__exit__(None, None, None)
        self.conn.close()


class NotifyCounter:
    """python-dbus alone (Debian's python3) counting one characteristic's notifications: the
    reference of the notification benchmark. start() returns once it is subscribed."""

    def __init__(self, address, char, expected, idle=5.0):
        self.args = [SYSTEM_PYTHON, str(NOTIFY_COUNTER), address, char, str(expected), str(idle)]
        self.proc = None
        self.data = {}  # everything the counter reported, once result() returned

    def start(self, timeout=30.0):
        self.proc = subprocess.Popen(_pdeathsig() + self.args, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
        ready, _, _ = select.select([self.proc.stdout], [], [], timeout)
        line = self.proc.stdout.readline() if ready else ""
        if line.strip() != "READY":
            self.stop()
            raise RuntimeError(f"notification counter did not start: {line!r}")
        return self

    def result(self, timeout=120.0):
        """(count, first, last): notifications received and time.monotonic() of the first and last."""
        out, err = self.proc.communicate(timeout=timeout)
        if self.proc.returncode != 0:
            raise RuntimeError(f"notification counter failed: {err}")
        self.data = data = json.loads(out.strip().splitlines()[-1])
        return data["count"], data["first"], data["last"]

    def stop(self):
        _stop(self.proc)


# ---- fixtures ----------------------------------------------------------------------------------
# conftest.py loads them as a plugin.

def process_bus() -> BluezBus:
    """A started private bus that DBUS_SYSTEM_BUS_ADDRESS names from now on: start it before the
    process's first BLE call (libdbus reads the address once per process)."""
    bus = BluezBus()
    bus.start()
    os.environ["DBUS_SYSTEM_BUS_ADDRESS"] = bus.address
    return bus


@pytest.fixture(scope="session")
def bluez_bus():
    """The session's private system bus (a test that kills it starts it again at the same address)."""
    bus = process_bus()
    yield bus
    bus.close()


@pytest.fixture(scope="session")
def bluez_process(bluez_bus):
    """The session's fake BlueZ process and its driving connection."""
    fake = FakeBluez(bluez_bus)
    yield fake
    fake.stop()


def fresh_fake(fake: FakeBluez) -> FakeBluez:
    """The fake, empty, on a running bus: the bus and the fake are started again when a test killed
    or stopped them."""
    fake.bus.start()
    try:
        if not fake.alive() or fake.conn is None:
            raise ConnectionError("fake BlueZ not running")
        fake.reset()
    except Exception:  # pylint: disable=broad-except - a fake that died with a killed bus: start anew
        fake.restart()
    return fake


@pytest.fixture
def bluez(bluez_process):
    """The fake BlueZ, empty, on the session's bus."""
    fake = fresh_fake(bluez_process)
    yield fake
    if fake.alive():
        try:
            fake.clear_faults()
        except Exception:  # pylint: disable=broad-except - the next test starts it anew
            pass
