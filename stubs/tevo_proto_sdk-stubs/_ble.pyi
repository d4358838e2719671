"""The BLE link over BlueZ: adapter set-up, scanning, connecting and the BLE callbacks.

Reach it as an attribute: `from tevo_proto_sdk import ble` (`import tevo_proto_sdk.ble` fails).
Needs a running bluetoothd and the right to use BlueZ on the D-Bus system bus.

Device ids: callbacks report a device as its BlueZ object path without "/org/bluez/" (for example
"hci0/dev_C0_FF_EE_00_00_01"); `connect`, `disconnect` and the BLE requests of `eeg_cap` take the
full path, "/org/bluez/" + id. The module converts neither way.

Failures are not raised: the awaitables complete with `()` whatever happens; `connect` and
`disconnect` log a failure at error level and report it through the connection-state callback.

Threads: callbacks are called on the module's delivery threads, never on the event loop, one call of
a kind at a time; hand values to the loop with `loop.call_soon_threadsafe` and return quickly (a
slow callback delays the events after it). An exception raised by a callback is logged as
"Error calling callback: ..." and goes no further. Before a kind's setter is called its events are
dropped; passing None does not unset a callback.
"""

import asyncio
from collections.abc import Callable, Sequence
from typing import ClassVar, final

from ._common import EnumMember

__all__ = [
    "CentralAdapterState",
    "ConnectionState",
    "init_adapter",
    "start_scan",
    "stop_scan",
    "connect",
    "disconnect",
    "set_adapter_state_callback",
    "set_device_discovered_callback",
    "set_scan_result_callback",
    "set_connection_state_callback",
    "set_received_data_callback",
    "set_battery_level_callback",
    "set_device_info_callback",
]

@final
class CentralAdapterState(EnumMember):
    """Power state of an adapter. No function returns it and no callback delivers it. Not
    callable."""

    Unknown: ClassVar[CentralAdapterState]
    """0"""
    PoweredOn: ClassVar[CentralAdapterState]
    """1"""
    PoweredOff: ClassVar[CentralAdapterState]
    """2"""

@final
class ConnectionState(EnumMember):
    """State of a connection. The connection-state callback receives it as a plain int, which
    compares equal to these members (`state == ConnectionState.Connected`). Not callable."""

    Connecting: ClassVar[ConnectionState]
    """0: `connect` has started."""
    Connected: ClassVar[ConnectionState]
    """1: connected, services set up, notifications running."""
    Disconnecting: ClassVar[ConnectionState]
    """2: `disconnect` has started."""
    Disconnected: ClassVar[ConnectionState]
    """3: the device disconnected, or a connection attempt failed."""

@final
class _ScanResult:
    """One advertisement of a device, handed to the scan-result and device-discovered callbacks.
    Read-only; cannot be created from Python.

    Its objects come only from those callbacks: their class (named `ScanResult`) is no attribute
    of `ble`, so this stub name is private. Use it in annotations only, quoted or under
    `from __future__ import annotations`.
    """

    @property
    def id(self) -> str:
        """The device id, without "/org/bluez/"."""
    @property
    def name(self) -> str:
        """The advertised local name, "N/A" when none."""
    @property
    def rssi(self) -> int:
        """Signal strength in dBm; 0 when unknown."""
    @property
    def is_in_pairing_mode(self) -> bool:
        """The pairing flag of the vendor's manufacturer data; False when the device is not
        recognised."""
    @property
    def battery_level(self) -> int:
        """Battery level from the vendor's manufacturer data, 0 to 255; 0 when the device is not
        recognised."""

@final
class _BLEDeviceInfo:
    """The Device Information texts read at connection set-up, handed to the device-info callback
    ("" for a text the device lacks). Read-only; cannot be created from Python.

    Its objects come only from that callback: their class (named `BLEDeviceInfo`) is no attribute
    of `ble`, so this stub name is private. Use it in annotations only, quoted or under
    `from __future__ import annotations`.
    """

    @property
    def manufacturer(self) -> str: ...
    @property
    def model(self) -> str: ...
    @property
    def serial(self) -> str: ...
    @property
    def hardware(self) -> str: ...
    @property
    def firmware(self) -> str: ...

def init_adapter() -> asyncio.Future[tuple[()]]:
    """Open a connection to BlueZ on the system bus, take the first Bluetooth adapter and start
    listening for its events. Completes with `()`, also when there is no bus, no bluetoothd or no
    adapter (then later calls log "No central adapter available." or do nothing)."""

def start_scan(with_uuids: Sequence[str] | None = None) -> asyncio.Future[tuple[()]]:
    """Power the adapter on and start discovery, reporting only devices that advertise one of the
    service UUID texts `with_uuids` (None or empty: every device). Results arrive on the
    scan-result and device-discovered callbacks while the scan runs. Completes with `()`; a scan
    already running is left as it is. A plain str is refused (TypeError): pass a list. Fails only
    for a text that is not a UUID."""

def stop_scan() -> asyncio.Future[tuple[()]]:
    """Stop the scan this module started; completes with `()`."""

def connect(id: str) -> asyncio.Future[tuple[()]]:
    """Connect to the device at object path `id` ("/org/bluez/" + the id a scan reported), set up
    its services, read its battery level and (when that callback is set) its device information,
    and start its notifications. Completes with `()` when done or failed; the outcome arrives on
    the connection-state callback: `Connecting`, then `Connected` or `Disconnected`."""

def disconnect(id: str) -> asyncio.Future[tuple[()]]:
    """Disconnect the device at object path `id`; reports `Disconnecting`, then `Disconnected`
    when BlueZ confirms. Completes with `()`."""

def set_adapter_state_callback(func: Callable[..., object]) -> None:
    """Stores `func`, which is never called (adapter state changes are only logged)."""

def set_device_discovered_callback(func: Callable[[str, _ScanResult], object]) -> None:
    """Call `func(id, result)` for each newly discovered device while a scan runs (`result` has
    no battery level or pairing flag)."""

def set_scan_result_callback(func: Callable[[str, _ScanResult], object]) -> None:
    """Call `func(id, result)` for each manufacturer-data advertisement while a scan runs."""

def set_connection_state_callback(func: Callable[[str, int], object]) -> None:
    """Call `func(id, state)` on every connection state change; `state` is an int 0 to 3,
    compare it with `ConnectionState` members."""

def set_received_data_callback(func: Callable[[str, bytes], object]) -> None:
    """Call `func(id, data)` for each notification of the device's receive characteristic: the
    device's frames, in pieces; pass `data` to `MessageParser.receive_data` to decode them. A
    callback that falls more than 16384 notifications behind loses the oldest (a warning record
    says how many)."""

def set_battery_level_callback(func: Callable[[str, int], object]) -> None:
    """Call `func(id, level)` for each Battery Level notification of a connected device, `level`
    0 to 255 as the device sends it (the level read at connection set-up is only logged)."""

def set_device_info_callback(func: Callable[[str, _BLEDeviceInfo], object]) -> None:
    """Call `func(id, info)` once per successful connection, before `Connected` is reported. Set it
    before `connect`: the device information is read only when this callback is set."""
