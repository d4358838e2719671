"""Connecting to a cap on the fake BlueZ: the state sequence, the choice of characteristics,
battery and device information, notifications into the callbacks, disconnection and bad ids."""
import asyncio
import json
import logging
import threading
import time

import pytest

from ble_support import ADDRESS, BLUEZ, settled
from bluez_peer import BATTERY_LEVEL_UUID, DEFAULT_INFO, VENDORS, cap_gatt, characteristic, service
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


async def listener_caught_up(bluez, caplog, address="C0:FF:EE:00:00:99"):
    """Returns once the listener has handled (and delivered) every event before this call: it
    handles them in order, and the new device's record comes after them."""
    marker = bluez.add_device("hci0", address)
    await until(lambda: f"DeviceDiscovered: PeripheralId({marker})" in records(caplog, CORE, logging.INFO),
                what="the listener")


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



async def test_data_and_battery_levels_reach_python_in_the_order_sent(bluez, central, events):
    """Notifications that wait together (here behind a callback that holds its lane) are handed
    over together; the data and battery callbacks still see them in the order they came."""
    dev = add_cap(bluez)
    await ble.connect(dev)
    rx, battery = bluez.char_path(dev, VENDORS["vantor"][1]), bluez.char_path(dev, BATTERY_LEVEL_UUID)
    order, entered, release = [], threading.Event(), threading.Event()

    def on_data(_id, data):
        if data == b"hold":
            entered.set()
            release.wait(60)
        else:
            order.append(("data", data[0]))

    ble.set_received_data_callback(on_data)
    ble.set_battery_level_callback(lambda _id, level: order.append(("battery", level)))
    assert bluez.notify(rx, b"hold")
    assert await asyncio.get_running_loop().run_in_executor(None, entered.wait, 10)
    sent = [("battery" if i % 3 == 0 else "data", i) for i in range(150)]
    for kind, i in sent:
        assert bluez.notify(battery if kind == "battery" else rx, bytes([i]))
    release.set()
    await until(lambda: len(order) == len(sent), what="every notification")
    assert order == sent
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
    await listener_caught_up(bluez, caplog)
    assert events.state_values(dev) == [CONNECTING, DISCONNECTED]  # once: the listener adds none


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
    await listener_caught_up(bluez, caplog)
    assert events.state_values(dev) == [CONNECTING, DISCONNECTED]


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


async def test_a_refused_connect_leaves_the_link_alone(bluez, central, events, caplog):
    """BlueZ refuses a Connect of a device that is connected already: the link, its notification
    task included, stays as it was."""
    dev = add_cap(bluez)
    dev_id = dev[len(BLUEZ):]
    await ble.connect(dev)
    bluez.set_fault(dev, "Connect", error="org.bluez.Error.InProgress", message="In Progress", count=1)
    await ble.connect(dev)
    assert "Failed to connect to peripheral: org.bluez.Error.InProgress: In Progress" in records(caplog, LIB, logging.ERROR)
    assert module_calls(bluez, "Disconnect", dev) == [] and connected(bluez, dev)
    assert bluez.notify(bluez.char_path(dev, VENDORS["vantor"][1]), b"\x01")
    assert await events.wait("data") == [(dev_id, b"\x01")]
    await listener_caught_up(bluez, caplog)
    assert events.state_values(dev) == [CONNECTING, CONNECTED, CONNECTING, DISCONNECTED]
    await ble.disconnect(dev)


async def test_two_connects_of_one_device_at_once(bluez, central, events, caplog):
    """BlueZ refuses the second Connect while the first one waits: that refusal ends nothing."""
    dev = add_cap(bluez)
    dev_id = dev[len(BLUEZ):]
    bluez.set_behavior(dev, resolve_delay_ms=300)
    await asyncio.gather(ble.connect(dev), ble.connect(dev))
    assert "Failed to connect to peripheral: org.bluez.Error.InProgress: In Progress" in records(caplog, LIB, logging.ERROR)
    assert module_calls(bluez, "Disconnect", dev) == [] and connected(bluez, dev)
    assert sorted(events.state_values(dev)) == [CONNECTING, CONNECTING, CONNECTED, DISCONNECTED]
    assert bluez.notify(bluez.char_path(dev, VENDORS["vantor"][1]), b"\x02")
    assert await events.wait("data") == [(dev_id, b"\x02")]
    await ble.disconnect(dev)


async def test_a_quick_reconnect_gets_the_new_connections_notifications(bluez, central, events, caplog):
    """The old connection's task still works through a backlog (a slow callback) when the device is
    connected again: the new connection's task starts at once, and both deliver all they got."""
    dev = add_cap(bluez)
    got = []

    def slow(_id, data):
        time.sleep(0.003)
        got.append(bytes(data))

    ble.set_received_data_callback(slow)
    await ble.connect(dev)
    sent = bluez.notify_burst(bluez.char_path(dev, VENDORS["vantor"][1]), 500)
    await until(lambda: got, what="the backlog's first notification")
    await ble.disconnect(dev)
    await ble.connect(dev)
    assert events.state_values(dev)[-1] == CONNECTED
    assert len(got) < sent  # the old task still drains
    assert bluez.notify(bluez.char_path(dev, VENDORS["vantor"][1]), b"new link")
    await until(lambda: b"new link" in got, timeout=30, what="the new connection's notification")
    await until(lambda: len(got) == sent + 1, timeout=30, what="the whole backlog")
    old = [int.from_bytes(d[:4], "little") for d in got if d != b"new link"]
    assert old == list(range(sent))
    await ble.disconnect(dev)


async def test_the_battery_level_read_at_set_up_is_no_notification(bluez, central, events, caplog):
    """BlueZ announces the value it read like a notification: the read level is only logged."""
    dev = add_cap(bluez, cap_gatt(battery=77))
    dev_id = dev[len(BLUEZ):]
    await ble.connect(dev)
    assert "Read battery level: 77" in records(caplog, CORE, logging.INFO)
    assert bluez.notify(bluez.char_path(dev, BATTERY_LEVEL_UUID), b"\x42")
    assert await events.wait("battery") == [(dev_id, 0x42)]
    rx = bluez.char_path(dev, VENDORS["vantor"][1])
    assert bluez.notify(rx, b"\x01")
    await events.wait("data")
    assert events.snapshot("battery") == [(dev_id, 0x42)]
    await ble.disconnect(dev)


def test_write_locks_live_only_while_used(bluez, run_python):
    """Each device's write lock goes with its last write: requests to ever new ids keep nothing."""
    bluez.add_adapter("hci0")
    out = run_python("""
        import asyncio, json, logging
        logging.getLogger("tevo_proto_sdk").setLevel(logging.CRITICAL)  # no records are built
        from tevo_proto_sdk import ble, eeg_cap

        def rss_kb():
            with open("/proc/self/status") as f:
                return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))

        async def requests(tag):
            for start in range(0, 20_000, 500):
                await asyncio.gather(*(eeg_cap.get_wifi_status(f"no device {tag} {i} " + "x" * 1000)
                                       for i in range(start, start + 500)))

        async def main():
            await ble.init_adapter()
            await requests("a")  # the first round sizes the heap
            before = rss_kb()
            await requests("b")
            return rss_kb() - before

        print(json.dumps(asyncio.run(main())))
    """).stdout
    grown_kb = json.loads(out.strip().splitlines()[-1])
    assert grown_kb < 10_000, f"{grown_kb} KB kept by 20,000 requests to distinct ids"
