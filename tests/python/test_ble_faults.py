"""The bus and BlueZ misbehaving: the daemon killed mid-scan and mid-connect, BlueZ gone or never
answering, no adapter, interpreter exit while notifications flow. Nothing aborts, nothing hangs."""
import asyncio
import json
import logging
import re
import subprocess
import sys
import textwrap
import threading

from ble_support import ADDRESS, BLUEZ
from bluez_peer import VANTOR_RX_UUID, cap_gatt
from support import records, until
from tevo_proto_sdk import ble

CORE, LIB = "tevo_proto_sdk.ble.core", "tevo_proto_sdk.ble.lib"


async def test_bus_killed_mid_scan_and_a_new_one_later(bluez, bluez_bus, central, events, caplog):
    await ble.start_scan()
    bluez_bus.kill()
    await until(lambda: "central.events stopped." in records(caplog, CORE), what="listener end")
    assert await ble.stop_scan() == ()
    assert await ble.start_scan() == ()
    dev = BLUEZ + "hci0/dev_C0_FF_EE_00_00_01"
    assert await ble.connect(dev) == ()
    assert events.state_values(dev) == [0, 3]

    # a new daemon at the same address, a new BlueZ: the next init_adapter works again
    bluez_bus.start()
    bluez.restart()
    bluez.add_adapter("hci0")
    await ble.init_adapter()
    await ble.start_scan()
    bluez.add_device("hci0", ADDRESS, manufacturer_data={0x524B: b"\x01"})
    await events.wait("scans")
    await ble.stop_scan()


async def test_bus_killed_mid_connect(bluez, bluez_bus, central, events, caplog):
    dev = bluez.add_device("hci0", ADDRESS, gatt=cap_gatt())
    bluez.set_behavior(dev, resolve_delay_ms=60_000)
    connecting = ble.connect(dev)
    await until(lambda: bluez.calls("Connect"))
    bluez_bus.kill()
    assert await connecting == ()
    assert events.state_values(dev) == [0, 3]
    assert any(m.startswith("Failed to connect to peripheral: ") for m in records(caplog, LIB, logging.ERROR))


async def test_bluez_restarting(bluez, central, events):
    dev = bluez.add_device("hci0", ADDRESS, gatt=cap_gatt())
    await ble.connect(dev)
    await ble.start_scan()
    bluez.restart()  # its objects vanish with it: the connected device is reported disconnected
    await until(lambda: events.state_values(dev)[-1] == 3, what="Disconnected")
    assert events.state_values(dev) == [0, 1, 3]
    bluez.add_adapter("hci0")
    await ble.start_scan()  # the scan ended with the BlueZ that ran it: a new one starts
    assert len(bluez.calls("StartDiscovery")) == 1
    await ble.stop_scan()
    dev = bluez.add_device("hci0", ADDRESS, gatt=cap_gatt())
    await ble.connect(dev)  # the same adapter handle serves the BlueZ that came back
    assert events.state_values(dev)[-1] == 1
    bluez.notify(bluez.char_path(dev, VANTOR_RX_UUID), b"\x01")
    await events.wait("data")
    await ble.disconnect(dev)
    assert events.snapshot("data") == [(dev[len(BLUEZ):], b"\x01")]


async def test_bluez_not_running(bluez, central, caplog):
    bluez.stop()
    caplog.clear()
    assert await ble.init_adapter() == ()
    assert records(caplog, CORE) == []
    dev = BLUEZ + "hci0/dev_C0_FF_EE_00_00_01"
    await ble.connect(dev)  # the adapter stored before is still there; its BlueZ is gone
    assert "Failed to connect to peripheral: Peripheral not found." in records(caplog, LIB, logging.ERROR)


async def test_bluez_never_answering_is_a_bounded_wait(bluez, central, events, caplog, monkeypatch):
    # The wait for an answer is 25 s; a connection opened with this variable set waits 2 s.
    monkeypatch.setenv("TEVO_BLE_TEST_CALL_TIMEOUT_MS", "2000")
    await ble.init_adapter()
    dev = bluez.add_device("hci0", ADDRESS, gatt=cap_gatt())
    bluez.set_fault(dev, "StartNotify", no_reply=True, count=1)
    await asyncio.wait_for(ble.connect(dev), 20)  # the RX subscription gets no answer
    (error,) = [m for m in records(caplog, CORE, logging.ERROR)]
    assert error.startswith("Failed to subscribe to RX characteristic: org.freedesktop.DBus.Error.NoReply")
    # the set-up closed the link and reports it; the listener does not report it again
    marker = bluez.add_device("hci0", "C0:FF:EE:00:00:99")
    await until(lambda: f"DeviceDiscovered: PeripheralId({marker})" in records(caplog, CORE))
    assert events.state_values(dev) == [0, 3]


async def test_a_callback_that_falls_behind_loses_the_oldest_notifications(bluez, central, events, caplog):
    dev = bluez.add_device("hci0", ADDRESS, name="Cap", gatt=cap_gatt())
    await ble.connect(dev)
    entered, release = threading.Event(), threading.Event()
    got = []

    def held_up(_id, data):
        entered.set()
        release.wait(60)
        got.append(int.from_bytes(data[:4], "little"))

    ble.set_received_data_callback(held_up)
    rx = bluez.char_path(dev, VANTOR_RX_UUID)
    assert bluez.notify(rx, b"\xff\xff\xff\xff")
    loop = asyncio.get_running_loop()
    assert await loop.run_in_executor(None, entered.wait, 10)
    sent = await loop.run_in_executor(None, bluez.notify_burst, rx, 30_000)
    assert bluez.notify(rx, b"\xfe\xff\xff\xff")  # comes after the burst
    await asyncio.sleep(1)  # the module takes the burst off the bus meanwhile
    release.set()
    await until(lambda: got and got[-1] == 0xFFFFFFFE, timeout=60, what="the last notification")
    await ble.disconnect(dev)  # the end of the stream reports what is left
    pattern = re.compile(r"^The callbacks fell behind: dropped (\d+) oldest notifications of Cap$")

    def dropped():
        return sum(int(m.group(1)) for m in map(pattern.match, records(caplog, CORE, logging.WARNING)) if m)

    await until(lambda: dropped() + len(got) - 2 == sent, timeout=30, what="every drop reported")
    burst = got[1:-1]
    assert dropped() > 0 and len(burst) + dropped() == sent
    assert burst == sorted(burst) and len(set(burst)) == len(burst)  # in order, each once
    assert burst[-1] == sent - 1  # the newest are kept


async def test_values_of_the_wrong_type_are_skipped(bluez, central, events, caplog):
    dev = bluez.add_device("hci0", ADDRESS, gatt=cap_gatt())
    await ble.connect(dev)
    rx = bluez.char_path(dev, VANTOR_RX_UUID)
    bluez.set_raw_properties(rx, "org.bluez.GattCharacteristic1", Value=("s", "not bytes"))
    bluez.set_raw_properties(rx, "org.bluez.GattCharacteristic1", Value=("ai", [1, 2]))
    assert bluez.notify(rx, b"\x01")
    assert await events.wait("data") == [(dev[len(BLUEZ):], b"\x01")]
    skipped = "Skipped a Value of characteristic 0d740003-d26f-4dbb-95e8-a4f5c55c57a9: not a byte array"
    assert records(caplog, "tevo_proto_sdk.ble.bluez", logging.DEBUG) == [skipped, skipped]
    await ble.disconnect(dev)


# A snippet's start: the ble module, and `records` keeping the texts of its records from DEBUG on.
KEEP_BLE_RECORDS = """
import asyncio, json, logging, os
from tevo_proto_sdk import ble
records = []

class Keep(logging.Handler):
    def emit(self, r):
        records.append(r.getMessage())

logging.getLogger("tevo_proto_sdk.ble").addHandler(Keep())
logging.getLogger("tevo_proto_sdk.ble").setLevel(logging.DEBUG)
"""


def run_snippet(code, timeout=120):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=timeout)


def test_no_adapter(bluez):
    proc = run_snippet(KEEP_BLE_RECORDS + textwrap.dedent("""
        async def main():
            return [await ble.init_adapter(), await ble.start_scan()]
        print(json.dumps([asyncio.run(main()), records]))
    """))
    assert proc.returncode == 0, proc.stderr
    results, recs = json.loads(proc.stdout.strip().splitlines()[-1])
    assert results == [[], []] and recs == ["start_scan_with_uuids: []"]
    assert bluez.calls("StartDiscovery") == []


def test_interpreter_exit_while_notifications_flow(bluez):
    bluez.add_adapter("hci0")
    dev = bluez.add_device("hci0", ADDRESS, gatt=cap_gatt())
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(f"""
        import asyncio, sys, threading
        from tevo_proto_sdk import ble
        got = threading.Event()
        count = [0]
        def on_data(dev_id, data):
            count[0] += 1
            if count[0] == 50:
                got.set()
        ble.set_received_data_callback(on_data)
        ble.set_connection_state_callback(lambda *a: print("state", *a, flush=True))
        async def main():
            await ble.init_adapter()
            await ble.connect({dev!r})
            print("READY", flush=True)
            await asyncio.get_running_loop().run_in_executor(None, got.wait, 60)
        asyncio.run(main())
        print("EXITING", flush=True)
    """)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        while True:
            line = child.stdout.readline()
            assert line, child.stderr.read()
            if line.strip() == "READY":
                break
        rx = bluez.char_path(dev, VANTOR_RX_UUID)
        burst = threading.Thread(target=lambda: bluez.notify_burst(rx, 20_000), daemon=True)
        burst.start()
        out, err = child.communicate(timeout=120)
        burst.join(120)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 0, err
    assert "EXITING" in out


def test_a_forked_child_uses_a_central_of_its_own(bluez, run_python):
    """The parent's adapter and its bus connection belong to the parent: in a forked child the BLE
    operations complete without them (no adapter until the child sets one up), and the child's own
    adapter set-up makes a central of its own."""
    bluez.add_adapter("hci0")
    dev = bluez.add_device("hci0", ADDRESS, gatt=cap_gatt())
    out = run_python(KEEP_BLE_RECORDS + textwrap.dedent(f"""
        async def parent():
            await ble.init_adapter()
            await ble.start_scan()
            await ble.connect({dev!r})

        async def child():
            for call in (ble.start_scan, ble.stop_scan, lambda: ble.disconnect({dev!r}), ble.init_adapter,
                         ble.start_scan, ble.stop_scan):
                await asyncio.wait_for(call(), 20)

        asyncio.run(parent())
        pid = os.fork()
        if pid == 0:
            del records[:]
            try:
                asyncio.run(child())
                shown = [m for m in records if m.startswith(("start_scan", "stop_scan", "No ", "Central"))]
                print(json.dumps(["child", shown]), flush=True)
                os._exit(0)
            except BaseException as e:
                print(json.dumps(["child failed", repr(e)]), flush=True)
                os._exit(1)
        _, status = os.waitpid(pid, 0)

        async def parent_ends():
            await ble.stop_scan()
            await ble.disconnect({dev!r})

        asyncio.run(parent_ends())
        print(json.dumps(["parent", os.waitstatus_to_exitcode(status)]))
    """)).stdout
    lines = [json.loads(line) for line in out.strip().splitlines()]
    assert lines[-1] == ["parent", 0], lines
    assert lines[0] == ["child", ["start_scan_with_uuids: []", "stop_scan", "No central adapter available.",
                                  "Central adapter initialized.", "start_scan_with_uuids: []", "stop_scan"]]
    # the child's scan went through a connection of its own; the parent's link was left alone
    starts, stops = bluez.calls("StartDiscovery"), bluez.calls("StopDiscovery")
    assert len({c.sender for c in starts}) == 2 and {c.sender for c in stops} == {c.sender for c in starts}
    assert [c.sender for c in bluez.calls("Disconnect")] == [starts[0].sender]  # the parent's own, at its end
