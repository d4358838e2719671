"""Connecting to a cap on the fake BlueZ: the state sequence, the choice of characteristics,
battery and device information, notifications into the callbacks, disconnection and bad ids."""
import logging

import pytest

from ble_support import ADDRESS, BLUEZ, central, events, settled  # noqa: F401 - fixtures
from bluez_peer import (  # noqa: F401 - fixtures
    BATTERY_LEVEL_UUID, DEFAULT_INFO, VENDORS, bluez, bluez_bus, cap_gatt, characteristic, service,
)
from support import records, until
from tevo_proto_sdk import ble

CORE, LIB = "tevo_proto_sdk.ble.core", "tevo_proto_sdk.ble.lib"
CONNECTING, CONNECTED, DISCONNECTING, DISCONNECTED = 0, 1, 2, 3


def add_cap(bluez, gatt=None, address=ADDRESS, **props):
    return bluez.add_device("hci0", address, name="Cap", gatt=cap_gatt() if gatt is None else gatt, **props)


def module_calls(bluez, method, path=None):
    return [c for c in bluez.calls(method, path) if c.sender != bluez.unique_name]


def connected(bluez, dev):
    return bluez.properties(dev, "org.bluez.Device1")["Connected"][1]


@pytest.mark.parametrize("vendor", VENDORS)
async def test_connect_subscribes_reads_and_routes_notifications(vendor, bluez, central, events, caplog):
    dev = add_cap(bluez, cap_gatt(vendor))
    dev_id = dev[len(BLUEZ):]
    assert await ble.connect(dev) == ()
    assert events.snapshot("states") == [(dev_id, CONNECTING), (dev_id, CONNECTED)]
    (info_id, info), = events.snapshot("info")
    assert info_id == dev_id and type(info).__name__ == "BLEDeviceInfo"
    assert {f: getattr(info, f) for f in DEFAULT_INFO} == DEFAULT_INFO

    service_uuid, rx_uuid, tx_uuid = VENDORS[vendor]
    rx, battery = bluez.char_path(dev, rx_uuid), bluez.char_path(dev, BATTERY_LEVEL_UUID)
    assert [c.path for c in module_calls(bluez, "StartNotify")] == [rx, battery]
    assert [c.path for c in module_calls(bluez, "ReadValue")][0] == battery
    assert "Read battery level: 90" in records(caplog, CORE, logging.INFO)
    assert f"Successfully connected to peripheral: {dev}" in records(caplog, LIB, logging.INFO)
    assert (f"RX Characteristic: Characteristic {{ uuid: {rx_uuid}, service_uuid: {service_uuid}, properties: 16 }}"
            in records(caplog, CORE, logging.DEBUG))

    assert bluez.notify(rx, b"\x01\x02\x03")
    assert bluez.notify(battery, b"\x5a")
    assert bluez.notify(rx, b"")
    assert bluez.notify(battery, b"\xff")
    await events.wait("data", 2)
    await events.wait("battery", 2)
    assert events.snapshot("data") == [(dev_id, b"\x01\x02\x03"), (dev_id, b"")]
    assert events.snapshot("battery") == [(dev_id, 90), (dev_id, 255)]
    await ble.disconnect(dev)


async def test_notifications_arrive_in_order_and_once(bluez, central, events):
    dev = add_cap(bluez)
    await ble.connect(dev)
    await ble.connect(dev)  # the device already has its notification task
    rx = bluez.char_path(dev, VENDORS["vantor"][1])
    sent = bluez.notify_burst(rx, 500)
    got = await events.wait("data", sent)
    await settled(bluez, "ReadValue", 1)
    assert [int.from_bytes(d[:4], "little") for _, d in got] == list(range(sent))
    assert events.snapshot("states")[-2:] == [(dev[len(BLUEZ):], CONNECTING), (dev[len(BLUEZ):], CONNECTED)]
    await ble.disconnect(dev)


CHOICES = {
    # tx without the write property: write without response alone does not qualify
    "no-write": (cap_gatt(tx_flags=("write-without-response",)), "Write characteristic not found"),
    "no-notify": (cap_gatt(rx_flags=("read",)), "Notification characteristic not found"),
    # notify and write outside the vendor services do not count
    "other-service": ([service("0000aaaa-0000-1000-8000-00805f9b34fb",
                               [characteristic(VENDORS["vantor"][1], ("notify",)),
                                characteristic(VENDORS["vantor"][2], ("write",))])],
                      "Notification characteristic not found"),
}


@pytest.mark.parametrize("case", CHOICES)
async def test_a_set_up_failure_disconnects_before_it_is_reported(case, bluez, central, events, caplog):
    gatt, error = CHOICES[case]
    dev = add_cap(bluez, gatt)
    await ble.connect(dev)
    assert f"Failed to connect to peripheral: {error}" in records(caplog, LIB, logging.ERROR)
    assert events.state_values(dev)[:2] == [CONNECTING, DISCONNECTED]
    assert len(module_calls(bluez, "Disconnect", dev)) == 1 and not connected(bluez, dev)


async def test_the_write_characteristic_is_the_first_of_the_set(bluez, central):
    """Two vendor services: characteristics are ordered by UUID, then by service UUID."""
    pelmar, third = VENDORS["pelmar"], VENDORS["third"]
    gatt = [service(third[0], [characteristic(third[1], ("notify",)), characteristic(third[2], ("write",))]),
            service(pelmar[0], [characteristic(pelmar[1], ("notify",)), characteristic(pelmar[2], ("write",))])]
    dev = add_cap(bluez, gatt)
    await ble.connect(dev)
    from tevo_proto_sdk import eeg_cap
    await eeg_cap.get_wifi_status(dev)
    writes = bluez.writes(dev)
    assert {w.uuid for w in writes} == {min(pelmar[2], third[2])}
    assert [c.path for c in module_calls(bluez, "StartNotify")][0] == bluez.char_path(dev, min(pelmar[1], third[1]))
    await ble.disconnect(dev)


async def test_optional_characteristics(bluez, central, events, caplog):
    dev = add_cap(bluez, cap_gatt(with_battery=False, info={"serial": None, "model": b"Cap\xff-\xe2\x82"}))
    await ble.connect(dev)
    assert events.state_values(dev) == [CONNECTING, CONNECTED]
    assert "Battery characteristic not found." in records(caplog, CORE, logging.INFO)
    (_, info), = events.snapshot("info")
    assert (info.serial, info.model, info.firmware) == ("", "Cap\ufffd-\ufffd", DEFAULT_INFO["firmware"])
    with pytest.raises(AttributeError):
        info.serial = "x"
    await ble.disconnect(dev)


async def test_battery_failures_do_not_stop_the_set_up(bluez, central, events, caplog):
    dev = add_cap(bluez, cap_gatt(battery=None))  # a battery level without a value
    await ble.connect(dev)  # no level: nothing to report, the set-up goes on
    assert events.state_values(dev) == [CONNECTING, CONNECTED]
    await ble.disconnect(dev)
    await until(lambda: events.state_values(dev)[-1] == DISCONNECTED)

    # the battery's subscription (the second StartNotify) and read (the first ReadValue) fail
    bluez.set_fault(dev, "StartNotify", error="org.bluez.Error.NotPermitted", message="Nope", skip=1, count=1)
    bluez.set_fault(dev, "ReadValue", error="org.bluez.Error.Failed", message="Read failed", count=1)
    caplog.clear()
    await ble.connect(dev)
    assert records(caplog, CORE, logging.ERROR) == [
        "Failed to subscribe to battery characteristic: org.bluez.Error.NotPermitted: Nope",
        "Failed to read battery level: org.bluez.Error.Failed: Read failed"]
    assert events.state_values(dev)[-1] == CONNECTED
    await ble.disconnect(dev)


async def test_a_battery_notification_without_a_value_is_dropped(bluez, central, events):
    dev = add_cap(bluez)
    await ble.connect(dev)
    battery, rx = bluez.char_path(dev, BATTERY_LEVEL_UUID), bluez.char_path(dev, VENDORS["vantor"][1])
    assert bluez.notify(battery, b"")
    assert bluez.notify(rx, b"\x07")
    await events.wait("data")
    assert events.snapshot("battery") == []
    await ble.disconnect(dev)


FAILURES = {
    "refused": (dict(method="Connect", error="org.bluez.Error.Failed", message="Page Timeout"),
                "org.bluez.Error.Failed: Page Timeout"),
    # the device's removal comes before BlueZ's answer
    "vanishes": (dict(method="Connect", vanish=True, error="org.bluez.Error.Failed", message="Gone"),
                 "Device disappeared before its services were resolved"),
    # BlueZ never answers the Connect of a device that vanished: the vanishing ends the wait
    "vanishes-unanswered": (dict(method="Connect", vanish=True), "Device disappeared before its services were resolved"),
    "rx-subscription": (dict(method="StartNotify", error="org.bluez.Error.NotPermitted", message="No"),
                        "org.bluez.Error.NotPermitted: No"),
}


@pytest.mark.parametrize("case", FAILURES)
async def test_failures_report_disconnected(case, bluez, central, events, caplog):
    fault, text = FAILURES[case]
    dev = add_cap(bluez)
    bluez.set_fault(dev, **fault)
    await ble.connect(dev)
    assert f"Failed to connect to peripheral: {text}" in records(caplog, LIB, logging.ERROR)
    assert events.state_values(dev)[:2] == [CONNECTING, DISCONNECTED]
    if case == "rx-subscription":
        assert records(caplog, CORE, logging.ERROR) == [f"Failed to subscribe to RX characteristic: {text}"]
        assert not connected(bluez, dev)


async def test_the_wait_for_services_ends_with_the_device(bluez, central, events, caplog):
    dev = add_cap(bluez)
    bluez.set_behavior(dev, resolve_services=False)
    connecting = ble.connect(dev)
    await settled(bluez, "Connect")
    await until(lambda: connected(bluez, dev))
    bluez.drop_connection(dev)
    await connecting
    assert events.state_values(dev)[:2] == [CONNECTING, DISCONNECTED]
    assert ("Failed to connect to peripheral: Device disconnected before its services were resolved"
            in records(caplog, LIB, logging.ERROR))
    # a device that vanishes while the module waits
    dev2 = add_cap(bluez, address="C0:FF:EE:00:00:02")
    bluez.set_behavior(dev2, resolve_services=False)
    connecting = ble.connect(dev2)
    await until(lambda: len(module_calls(bluez, "Connect")) == 2 and connected(bluez, dev2))
    bluez.remove_device(dev2)
    await connecting
    assert events.state_values(dev2)[:2] == [CONNECTING, DISCONNECTED]


BAD_IDS = ["hci0/dev_C0_FF_EE_00_00_01", "", "/", "/org/bluez/hci0/dev_C0_FF_EE_00_00_01/", "//org/bluez",
           "/org/bluez/hci0/dev-1", "/org/bluez/hci0/dev_\u00e9", "/org/bluez/hci0\x00/dev", "/org/bluez/hci1/dev_1"]


async def test_bad_ids_are_peripherals_not_found(bluez, central, events, caplog):
    add_cap(bluez)
    from tevo_proto_sdk import eeg_cap
    for bad in BAD_IDS:
        caplog.clear()
        await ble.connect(bad)
        await ble.disconnect(bad)
        await eeg_cap.get_ble_device_info(bad)
        assert records(caplog, LIB, logging.ERROR) == [
            "Failed to connect to peripheral: Peripheral not found.",
            "Failed to disconnect from peripheral: Peripheral not found.",
            "Write value process failed: Peripheral not found."], bad
    reported = bad.removeprefix(BLUEZ) if bad.startswith(BLUEZ) else bad
    assert events.snapshot("states")[-3:] == [(reported, CONNECTING), (reported, DISCONNECTED),
                                              (reported, DISCONNECTING)]
    assert module_calls(bluez, "Connect") == [] and module_calls(bluez, "Disconnect") == []


async def test_disconnect(bluez, central, events, caplog):
    dev = add_cap(bluez)
    dev_id = dev[len(BLUEZ):]
    await ble.connect(dev)
    await ble.disconnect(dev)
    assert events.state_values(dev)[2] == DISCONNECTING
    assert f"Successfully disconnected from peripheral: PeripheralId({dev})" in records(caplog, LIB, logging.INFO)
    await until(lambda: events.state_values(dev)[-1] == DISCONNECTED, what="Disconnected from the listener")
    assert events.state_values(dev) == [CONNECTING, CONNECTED, DISCONNECTING, DISCONNECTED]
    assert (f"run_connection_state_callback: {dev_id}, Disconnected" in records(caplog, LIB, logging.DEBUG))

    # after a reconnection the notification task is a new one, and the only one
    await ble.connect(dev)
    rx = bluez.char_path(dev, VENDORS["vantor"][1])
    bluez.notify(rx, b"\x01")
    bluez.notify(rx, b"\x02")
    await events.wait("data", 2)
    await settled(bluez, "StartNotify", 4)
    assert events.snapshot("data") == [(dev_id, b"\x01"), (dev_id, b"\x02")]

    bluez.set_fault(dev, "Disconnect", error="org.bluez.Error.Failed", message="Busy")
    await ble.disconnect(dev)
    assert "Failed to disconnect from peripheral: org.bluez.Error.Failed: Busy" in records(caplog, LIB, logging.ERROR)
    assert events.state_values(dev)[-1] == DISCONNECTING
    bluez.clear_faults()
    await ble.disconnect(dev)


async def test_a_cancelled_connect_stops_waiting(bluez, central, events):
    import asyncio
    dev = add_cap(bluez)
    bluez.set_behavior(dev, resolve_services=False)
    connecting = asyncio.ensure_future(ble.connect(dev))
    await until(lambda: connected(bluez, dev))
    connecting.cancel()
    try:
        await connecting
    except asyncio.CancelledError:
        pass
    await ble.disconnect(dev)
    await until(lambda: not connected(bluez, dev))
    bluez.set_behavior(dev, resolve_services=True)
    await ble.connect(dev)
    assert events.state_values(dev)[-1] == CONNECTED
    await ble.disconnect(dev)


async def test_a_device_announced_just_before_connect_is_found(bluez, central, events):
    # BlueZ's announcement of a new device and our connect race on two bus connections: connect
    # must not report "Peripheral not found." for a device BlueZ already knows.
    for i in range(30):
        dev = add_cap(bluez, address=f"C0:FF:EE:00:01:{i:02X}")
        await ble.connect(dev)
        assert events.state_values(dev) == [CONNECTING, CONNECTED], i
        await ble.disconnect(dev)
