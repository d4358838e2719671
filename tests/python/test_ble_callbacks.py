"""ble callbacks that raise, are not callable, call setters or block; one kind's deliveries never
overlap."""
import asyncio
import logging
import threading
import time

from ble_support import ADDRESS, BLUEZ, quiet_callbacks
from bluez_peer import DEVICE_INFO_UUIDS, VANTOR_SERVICE_UUID, cap_gatt
from support import records, until
from tevo_proto_sdk import ble

PY = "tevo_proto_sdk.python.ble.py_mod_ble"


def errors(caplog):
    return [m for m in records(caplog, PY, logging.ERROR)]


async def test_a_raising_callback_is_logged_and_later_events_still_come(bluez, central, caplog):
    seen = []

    def broken(dev_id, result):
        seen.append(result.battery_level)
        raise ValueError(f"boom {result.battery_level}")

    ble.set_scan_result_callback(broken)
    await ble.start_scan()
    dev = bluez.add_device("hci0", ADDRESS, manufacturer_data={0x524B: b"\x01"})
    bluez.update_device(dev, manufacturer_data={0x524B: b"\x02"})
    await until(lambda: len(errors(caplog)) == 2)
    assert len(seen) == 2
    for text in errors(caplog):
        assert text.startswith("Error calling callback: ")
        assert "<class 'ValueError'>" in text and "ValueError('boom " in text and "<traceback object at" in text
    quiet_callbacks()


async def test_objects_that_cannot_be_called(bluez, central, caplog):
    ble.set_scan_result_callback(None)
    ble.set_connection_state_callback(lambda only_one: None)
    ble.set_device_info_callback(None)
    await ble.start_scan()
    dev = bluez.add_device("hci0", ADDRESS, manufacturer_data={0x524B: b"\x01"}, gatt=cap_gatt())
    await until(lambda: errors(caplog), what="scan result error")
    assert "TypeError(\"'NoneType' object is not callable\")" in errors(caplog)[0]
    assert "traceback: None" in errors(caplog)[0]
    await ble.stop_scan()
    await ble.connect(dev)
    # the device-info kind counts as set: the texts are read, and the delivery fails
    read = {c.path for c in bluez.calls("ReadValue")}
    assert all(bluez.char_path(dev, uuid) in read for uuid in DEVICE_INFO_UUIDS.values())
    await until(lambda: len(errors(caplog)) >= 4, what="state and info errors")
    texts = "\n".join(errors(caplog))
    assert texts.count("takes 1 positional argument but 2 were given") == 2
    assert texts.count("'NoneType' object is not callable") == 2
    await ble.disconnect(dev)
    quiet_callbacks()


async def test_a_callback_may_replace_itself(bluez, central):
    first, second = [], []

    def replace(dev_id, result):
        first.append(result.battery_level)
        assert ble.set_scan_result_callback(lambda i, r: second.append(r.battery_level)) is None

    ble.set_scan_result_callback(replace)
    await ble.start_scan()
    dev = bluez.add_device("hci0", ADDRESS, uuids=[VANTOR_SERVICE_UUID], manufacturer_data={0x524B: b"\x01\x00"})
    await until(lambda: first)
    bluez.update_device(dev, manufacturer_data={0x524B: b"\x02\x00"})
    await until(lambda: second)
    assert (first, second) == ([1], [2])
    quiet_callbacks()


async def test_a_setter_never_waits_for_a_delivery(bluez, central):
    entered, release = threading.Event(), threading.Event()

    def blocking(dev_id, result):
        entered.set()
        release.wait(10)

    ble.set_scan_result_callback(blocking)
    await ble.start_scan()
    bluez.add_device("hci0", ADDRESS, manufacturer_data={0x524B: b"\x01"})
    assert await asyncio.get_running_loop().run_in_executor(None, entered.wait, 10)
    started = time.monotonic()
    ble.set_scan_result_callback(lambda *a: None)  # the delivery is still running
    assert time.monotonic() - started < 5
    release.set()
    quiet_callbacks()


async def test_deliveries_of_one_kind_never_overlap(bluez, central):
    lock = threading.Lock()
    active, most, calls = [0], [0], []

    def slow(dev_id, state):
        with lock:
            active[0] += 1
            most[0] = max(most[0], active[0])
        time.sleep(0.02)
        with lock:
            active[0] -= 1
            calls.append((dev_id, state))

    ble.set_connection_state_callback(slow)
    devs = [bluez.add_device("hci0", f"C0:FF:EE:00:00:0{i}", gatt=cap_gatt()) for i in range(1, 5)]
    await asyncio.gather(*(ble.connect(d) for d in devs))
    await asyncio.gather(*(ble.disconnect(d) for d in devs))
    await until(lambda: len(calls) == 16, what="16 states")
    assert most[0] == 1
    for d in devs:
        assert [s for i, s in calls if i == d[len(BLUEZ):]] == [0, 1, 2, 3]
    quiet_callbacks()


async def test_the_adapter_state_callback_is_never_called(bluez, central, caplog):
    called = []
    ble.set_adapter_state_callback(lambda *a: called.append(a))
    bluez.set_properties(central, "org.bluez.Adapter1", powered=False)
    bluez.set_properties(central, "org.bluez.Adapter1", powered=True)
    core = "tevo_proto_sdk.ble.core"
    await until(lambda: "Central StateUpdate: PoweredOn" in records(caplog, core))
    assert "Central StateUpdate: PoweredOff" in records(caplog, core) and called == []
