"""Fixtures of the ble module tests: what the callbacks received, and a central on the fake BlueZ.
conftest.py loads them, and the fake BlueZ's, as plugins."""
import threading

import pytest

from support import until

ADDRESS = "C0:FF:EE:00:00:01"
BLUEZ = "/org/bluez/"


class BleEvents:
    """Everything the seven ble callbacks receive (they run on worker threads)."""

    def __init__(self):
        self.lock = threading.Lock()
        self.discovered, self.scans, self.states, self.data, self.battery, self.info = [], [], [], [], [], []

    def _keep(self, into):
        def keep(*args):
            with self.lock:
                into.append(args)
        return keep

    def install(self, device_info=True):
        from tevo_proto_sdk import ble
        ble.set_device_discovered_callback(self._keep(self.discovered))
        ble.set_scan_result_callback(self._keep(self.scans))
        ble.set_connection_state_callback(self._keep(self.states))
        ble.set_received_data_callback(self._keep(self.data))
        ble.set_battery_level_callback(self._keep(self.battery))
        if device_info:
            ble.set_device_info_callback(self._keep(self.info))

    def snapshot(self, name):
        with self.lock:
            return list(getattr(self, name))

    async def wait(self, name, n=1, what=None, timeout=10.0):
        await until(lambda: len(self.snapshot(name)) >= n, timeout, what or f"{n} {name}")
        return self.snapshot(name)

    def state_values(self, dev):
        return [s for i, s in self.snapshot("states") if i == dev[len(BLUEZ):]]


def quiet_callbacks():
    """Leaves every kind set, to a callable that does nothing."""
    from tevo_proto_sdk import ble
    for setter in (ble.set_device_discovered_callback, ble.set_scan_result_callback,
                   ble.set_connection_state_callback, ble.set_received_data_callback,
                   ble.set_battery_level_callback, ble.set_device_info_callback):
        setter(lambda *a: None)


@pytest.fixture
def events():
    e = BleEvents()
    e.install()
    yield e
    quiet_callbacks()


@pytest.fixture
async def central(bluez, caplog):
    """The fake with adapter hci0, and the module's central initialised on it, its listener
    running. A scan left running by the test is stopped while the fake still knows it."""
    from tevo_proto_sdk import ble
    hci0 = bluez.add_adapter("hci0")
    caplog.clear()
    assert await ble.init_adapter() == ()
    await until(lambda: any(r.getMessage() == "central.events listener started." for r in caplog.records),
                what="the listener")
    yield hci0
    await ble.stop_scan()


async def settled(bluez, method, n=1, timeout=10.0):
    """Waits until the fake logged `n` calls of `method`; returns them."""
    await until(lambda: len(bluez.calls(method)) >= n, timeout, f"{n} {method} calls")
    return bluez.calls(method)
