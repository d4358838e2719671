"""Scanning on the fake BlueZ: the filter BlueZ receives, the scan flag, scan results and their
classification, discovered devices."""
import logging
import re

import pytest

from ble_support import ADDRESS, BLUEZ, settled
from bluez_peer import PELMAR_SERVICE_UUID, VANTOR_SERVICE_UUID
from support import records, until
from tevo_proto_sdk import ble

CORE = "tevo_proto_sdk.ble.core"
OTHER_SERVICE = "0000180f-0000-1000-8000-00805f9b34fb"


@pytest.fixture(autouse=True)
async def no_scan_left(bluez):
    """A scan left running by a failed test would refuse the next test's scans."""
    yield
    await ble.stop_scan()


def module_calls(bluez, method):
    return [c for c in bluez.calls(method) if c.sender != bluez.unique_name]


# (advertised services, manufacturer data, battery level, pairing, warning records)
CLASSIFICATION = {
    "vantor": ([VANTOR_SERVICE_UUID], {0x524B: b"\x55\x01"}, 85, True, ["is_vntr: true, is_pelmar: false"]),
    "vantor-swapped-id": ([VANTOR_SERVICE_UUID], {0x4B52: b"\x55\x01"}, 85, True, ["is_vntr: true, is_pelmar: false"]),
    "first-id-wins": ([VANTOR_SERVICE_UUID], {0x524B: b"\x0a\x00", 0x4B52: b"\x14\x01"}, 10, False,
                      ["is_vntr: true, is_pelmar: false"]),
    "vantor-short": ([VANTOR_SERVICE_UUID], {0x524B: b"\x55"}, 0, False, ["is_vntr: true, is_pelmar: false"]),
    "vantor-pairing-only-for-1": ([VANTOR_SERVICE_UUID], {0x524B: b"\x55\x02"}, 85, False,
                                  ["is_vntr: true, is_pelmar: false"]),
    "pelmar": ([PELMAR_SERVICE_UUID], {0x524B: bytes([0, 0, 0, 0, 0, 0, 0x40, 0x02])}, 64, False,
               ["is_vntr: false, is_pelmar: true"]),
    "pelmar-pairing": ([PELMAR_SERVICE_UUID], {0x524B: bytes([9] * 6 + [0x33, 0x01])}, 0x33, True,
                       ["is_vntr: false, is_pelmar: true"]),
    "pelmar-short": ([PELMAR_SERVICE_UUID], {0x524B: bytes(7)}, 0, False, ["is_vntr: false, is_pelmar: true"]),
    "both-one-byte": ([VANTOR_SERVICE_UUID, PELMAR_SERVICE_UUID], {0x524B: b"\x07"}, 0, False,
                      ["is_vntr: true, is_pelmar: true"]),
    "both-read-as-vantor": ([PELMAR_SERVICE_UUID, VANTOR_SERVICE_UUID], {0x524B: bytes([1, 1, 2, 3, 4, 5, 6, 7])},
                            1, True, ["is_vntr: true, is_pelmar: true"]),
    "other-company": ([VANTOR_SERVICE_UUID], {0x004C: b"\x55\x01"}, 0, False,
                      ["is_vntr: true, is_pelmar: false", "No manufacturer data found."]),
    "no-vendor-service": ([OTHER_SERVICE], {0x524B: b"\x55\x01"}, 0, False, []),
}


@pytest.mark.parametrize("case", CLASSIFICATION)
async def test_classification(case, bluez, central, events, caplog):
    uuids, data, level, pairing, warnings = CLASSIFICATION[case]
    await ble.start_scan()
    caplog.clear()
    dev = bluez.add_device("hci0", ADDRESS, name="Cap", rssi=-70, uuids=uuids, manufacturer_data=data)
    (dev_id, result), = await events.wait("scans")
    assert dev_id == dev[len(BLUEZ):] == result.id
    assert (result.name, result.rssi, result.battery_level, result.is_in_pairing_mode) == ("Cap", -70, level, pairing)
    assert records(caplog, CORE, logging.WARNING) == warnings
    assert records(caplog, CORE, logging.INFO)[-1] == (
        f"Device address: {dev_id}, name: Some(\"Cap\"), RSSI: -70, is_in_pairing_mode: {str(pairing).lower()}, "
        f"battery_level: {level}")


async def test_filter_as_bluez_receives_it_and_the_scan_flag(bluez, central, caplog):
    await ble.start_scan(["0D740001-D26F-4DBB-95E8-A4F5C55C57A9", "{4de50001-a20c-ae01-bf63-0242ac130002}"])
    await ble.start_scan()  # refused: a scan runs
    filters = module_calls(bluez, "SetDiscoveryFilter")
    assert [c.args for c in filters] == [[{"UUIDs": ("as", [VANTOR_SERVICE_UUID, PELMAR_SERVICE_UUID])}]]
    assert len(module_calls(bluez, "StartDiscovery")) == 1
    sender = filters[0].sender
    assert bluez.discovery_sessions(central)[sender][0] is True
    await ble.stop_scan()
    await ble.stop_scan()  # refused: no scan runs, BlueZ is not asked
    assert [c.sender for c in module_calls(bluez, "StopDiscovery")] == [sender]
    assert bluez.discovery_sessions(central) == {}
    assert records(caplog, CORE, logging.INFO)[-4:] == [
        f"start_scan_with_uuids: [{VANTOR_SERVICE_UUID}, {PELMAR_SERVICE_UUID}]", "start_scan_with_uuids: []",
        "stop_scan", "stop_scan"]


@pytest.mark.parametrize("call", [lambda: ble.start_scan(), lambda: ble.start_scan(None),
                                  lambda: ble.start_scan(with_uuids=None), lambda: ble.start_scan([]),
                                  lambda: ble.start_scan(())], ids=["none", "None", "keyword", "list", "tuple"])
async def test_unfiltered_scan(call, bluez, central):
    assert await call() == ()
    assert [c.args for c in module_calls(bluez, "SetDiscoveryFilter")] == [[{"UUIDs": ("as", [])}]]
    await ble.stop_scan()


async def test_powers_the_adapter_on_first(bluez):
    hci0 = bluez.add_adapter("hci0", powered=False)
    await ble.init_adapter()
    await ble.start_scan()
    calls = [c for c in bluez.calls() if c.sender != bluez.unique_name and c.method != "GetManagedObjects"]
    assert [c.method for c in calls] == ["Set", "SetDiscoveryFilter", "StartDiscovery"]
    assert calls[0].args == ["org.bluez.Adapter1", "Powered", True]
    assert bluez.properties(hci0, "org.bluez.Adapter1")["Powered"] == ("b", True)
    await ble.stop_scan()


async def test_a_bad_uuid_fails_the_awaitable_before_anything_happens(bluez, central, caplog):
    caplog.clear()
    with pytest.raises(ValueError, match="^Invalid UUID text: 'not-a-uuid'$"):
        await ble.start_scan([VANTOR_SERVICE_UUID, "not-a-uuid"])
    assert records(caplog, CORE) == [] and module_calls(bluez, "SetDiscoveryFilter") == []
    await ble.start_scan([VANTOR_SERVICE_UUID])
    assert len(module_calls(bluez, "StartDiscovery")) == 1


async def test_refusals_of_bluez_leave_the_flag_as_it_was(bluez, central):
    bluez.set_fault(central, "StartDiscovery", error="org.bluez.Error.Failed", count=1)
    await ble.start_scan()
    await ble.start_scan()  # the flag stayed false: BlueZ is asked again
    assert len(module_calls(bluez, "StartDiscovery")) == 2
    bluez.set_fault(central, "StopDiscovery", error="org.bluez.Error.Failed", count=1)
    await ble.stop_scan()
    await ble.start_scan()  # the flag stayed true: refused
    assert len(module_calls(bluez, "StartDiscovery")) == 2
    await ble.stop_scan()
    assert len(module_calls(bluez, "StopDiscovery")) == 2 and bluez.discovery_sessions(central) == {}


async def test_results_only_while_a_scan_of_the_module_runs(bluez, central, events, caplog):
    caplog.set_level(logging.DEBUG)
    dev = bluez.add_device("hci0", ADDRESS, name="Cap", uuids=[VANTOR_SERVICE_UUID],
                           manufacturer_data={0x524B: b"\x55\x01"})
    await until(lambda: any(m.startswith("ManufacturerDataAdvertisement: ") for m in records(caplog, CORE)))
    await ble.start_scan()
    bluez.update_device(dev, rssi=-40, manufacturer_data={0x524B: b"\x56\x00"})
    (dev_id, result), = await events.wait("scans")
    assert (result.rssi, result.battery_level, result.is_in_pairing_mode) == (-40, 0x56, False)
    await ble.stop_scan()
    bluez.update_device(dev, manufacturer_data={0x524B: b"\x57\x00"})
    await until(lambda: sum(m.startswith("ManufacturerDataAdvertisement: ") for m in records(caplog, CORE)) == 3)
    assert len(events.snapshot("scans")) == 1 and events.snapshot("discovered") == []


async def test_device_discovered_and_unnamed_devices(bluez, central, events, caplog):
    await ble.start_scan()
    first = bluez.add_device("hci0", ADDRESS, rssi=-55)
    second = bluez.add_device("hci0", "C0:FF:EE:00:00:02", manufacturer_data={0x524B: b"\x01\x01"})
    found = await events.wait("discovered", 2)
    assert [(i, r.id, r.name, r.rssi, r.battery_level, r.is_in_pairing_mode) for i, r in found] == [
        (first[len(BLUEZ):], first[len(BLUEZ):], "N/A", -55, 0, False),
        (second[len(BLUEZ):], second[len(BLUEZ):], "N/A", 0, 0, False)]
    (_, result), = await events.wait("scans")
    assert (result.name, result.rssi) == ("N/A", 0)
    assert any(m.startswith(f"Device address: {second[len(BLUEZ):]}, name: None, RSSI: 0")
               for m in records(caplog, CORE))


async def test_scan_result_objects(bluez, central, events):
    await ble.start_scan()
    dev = bluez.add_device("hci0", ADDRESS, name="Cap", rssi=-70, manufacturer_data={0x524B: b"\x01"})
    bluez.update_device(dev, manufacturer_data={0x524B: b"\x01"})
    (_, a), (_, b) = await events.wait("scans", 2)
    assert a is not b and (a.id, a.name, a.rssi) == (b.id, b.name, b.rssi)
    assert type(a).__name__ == "ScanResult" and type(a).__module__ == "builtins"
    with pytest.raises(TypeError, match="^No constructor defined for ScanResult$"):
        type(a)()
    with pytest.raises(AttributeError):
        a.rssi = 0
    with pytest.raises(AttributeError):
        del a.name


async def test_a_second_init_replaces_the_listener(bluez, central, events, caplog):
    await ble.init_adapter()
    # (the end of the previous test's listener may be recorded after the fixture cleared the log)
    await until(lambda: records(caplog, CORE).count("central.events stopped.") >= 1, what="first listener ended")
    await ble.start_scan()
    bluez.add_device("hci0", ADDRESS, manufacturer_data={0x524B: b"\x01"})
    await events.wait("scans")
    bluez.add_device("hci0", "C0:FF:EE:00:00:02", manufacturer_data={0x524B: b"\x02"})
    await events.wait("scans", 2)
    await settled(bluez, "GetManagedObjects", 2)
    assert len(events.snapshot("scans")) == 2 and len(events.snapshot("discovered")) == 2


async def test_two_adapters(bluez, caplog):
    bluez.add_adapter("hci0", modalias="usb:v1D6Bp0246d0537")
    bluez.add_adapter("hci1", modalias="usb:v0A12p0001d0100")
    caplog.clear()
    await ble.init_adapter()
    # (the previous test's listener, replaced by this init, may record its end first)
    infos = [r for r in records(caplog, CORE, logging.INFO) if r != "central.events stopped."]
    assert infos[0] == "Using adapter: hci0 (usb:v1D6Bp0246d0537)"
    assert records(caplog, CORE, logging.DEBUG)[0] == "Other adapter: hci1 (usb:v0A12p0001d0100)"
    await ble.start_scan()
    assert [c.path for c in module_calls(bluez, "StartDiscovery")] == ["/org/bluez/hci0"]
    await ble.stop_scan()


async def test_manufacturer_data_keys_that_are_no_company_id_are_skipped(bluez, central, events, caplog):
    await ble.start_scan()
    dev = bluez.add_device("hci0", ADDRESS, uuids=[VANTOR_SERVICE_UUID])
    await events.wait("discovered")
    # 0x1524B is no 16-bit company id, not 0x524B cut short
    bluez.set_raw_properties(dev, "org.bluez.Device1", ManufacturerData=("a{uv}", {0x1524B: ("ay", b"\x55\x01")}))
    bluez.set_raw_properties(dev, "org.bluez.Device1", ManufacturerData=("a{sv}", {"524B": ("ay", b"\x56\x01")}))
    bluez.update_device(dev, manufacturer_data={0x524B: b"\x10\x00"})
    (_, result), = await events.wait("scans")
    assert result.battery_level == 0x10
    assert records(caplog, "tevo_proto_sdk.ble.bluez", logging.DEBUG) == [
        "Skipped a ManufacturerData entry: company id 86603 is not a 16-bit number",
        "Skipped a ManufacturerData entry: its company id is not a 16-bit number"]


async def test_records_show_what_a_peer_sends_on_one_line_and_bounded(bluez, central, events, caplog):
    from bluez_peer import cap_gatt
    await ble.start_scan()
    name = "evil\nERROR forged\x1b[31m\u009b\"\\"
    dev = bluez.add_device("hci0", ADDRESS, name=name, uuids=[VANTOR_SERVICE_UUID],
                           manufacturer_data={0x524B: b"\x55\x01"},
                           gatt=cap_gatt(info={"model": "Cap\r\nINFO forged"}))
    (_, result), = await events.wait("scans")
    assert result.name == name  # Python gets the name as it is
    assert (f"Device address: {dev[len(BLUEZ):]}, name: Some(\"evil\\nERROR forged\\u{{1b}}[31m\\u{{9b}}\\\"\\\\\"), "
            "RSSI: 0, is_in_pairing_mode: true, battery_level: 85") in records(caplog, CORE, logging.INFO)
    await ble.stop_scan()
    await ble.connect(dev)
    assert any('model: "Cap\\r\\nINFO forged"' in m for m in records(caplog, CORE, logging.INFO))
    await ble.disconnect(dev)
    for r in caplog.records:
        if r.name.startswith("tevo_proto_sdk"):
            assert not re.search("[\x00-\x1f\x7f-\x9f]", r.getMessage()), r.getMessage()

    # a thousand manufacturer-data entries: the record shows 64 of them and the count
    caplog.clear()
    bluez.update_device(dev, manufacturer_data={i: bytes(100) for i in range(1000)})
    await until(lambda: any(m.startswith("ManufacturerDataAdvertisement: ") for m in records(caplog, CORE)))
    (text,) = [m for m in records(caplog, CORE) if m.startswith("ManufacturerDataAdvertisement: ")]
    assert text.endswith(", ... (100 bytes)], ... (1000 entries)}") and len(text) < 64 * 400
    assert text.count(": [") == 64


async def test_a_device_cannot_flood_the_log_with_its_advertisements(bluez, central, events, caplog):
    """Each advertisement of a vendor service without vendor data gives two warnings: a device that
    sends them at will is held to about 100 warning records a second, and its scan results still
    arrive."""
    import asyncio
    import time
    await ble.start_scan()
    dev = bluez.add_device("hci0", ADDRESS, uuids=[VANTOR_SERVICE_UUID], manufacturer_data={0x004C: b"\x00"})
    await events.wait("scans")
    caplog.clear()
    start = time.monotonic()
    sent = 600
    for k in range(1, sent + 1):
        bluez.update_device(dev, manufacturer_data={0x004C: k.to_bytes(2, "little")})
    await events.wait("scans", sent + 1, timeout=60)
    elapsed = time.monotonic() - start
    await asyncio.sleep(1.1)  # the period is over: the next advertisement reports what was held
    bluez.update_device(dev, manufacturer_data={0x004C: b"\xff\xff"})
    await until(lambda: any(m.startswith("Suppressed ") for m in records(caplog, CORE, logging.WARNING)))
    warnings = [m for m in records(caplog, CORE, logging.WARNING) if not m.startswith("Suppressed ")]
    assert len(warnings) <= 110 * (elapsed + 2), (len(warnings), elapsed)
    held = sum(int(m.split()[1]) for m in records(caplog, CORE, logging.WARNING) if m.startswith("Suppressed "))
    assert len(warnings) + held >= 2 * sent
