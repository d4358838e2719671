"""The fake BlueZ itself, through D-Bus only (no module code): what the BLE tests rely on it for."""
import pytest

from bluez_peer import (
    ADAPTER, BATTERY_LEVEL_UUID, DEVICE, DEVICE_INFO_UUIDS, GATT_CHARACTERISTIC, VANTOR_RX_UUID,
    VANTOR_SERVICE_UUID, VANTOR_TX_UUID, FakeBluezError, NotifyCounter, call_bluez, cap_gatt,
    characteristic, fresh_fake, service,
)

PROPS = "org.freedesktop.DBus.Properties"
ADDRESS = "C0:FF:EE:00:00:01"


class Client:
    """A second client connection, as another program (or the module) would have."""

    def __init__(self, bluez):
        self.conn = bluez.bus.connect()

    def call(self, path, interface, method, signature="", *body, timeout=10.0):
        return call_bluez(self.conn, path, interface, method, signature, *body, timeout=timeout)

    @property
    def name(self):
        return self.conn.unique_name

    def close(self):
        self.conn.close()


@pytest.fixture
def client(bluez):
    c = Client(bluez)
    yield c
    c.close()


def error_of(fn, *args, **kwargs):
    with pytest.raises(FakeBluezError) as info:
        fn(*args, **kwargs)
    return info.value.name


def connected_device(bluez, **props):
    bluez.add_adapter("hci0")
    dev = bluez.add_device("hci0", ADDRESS, gatt=cap_gatt(), **props)
    bluez.call(dev, DEVICE, "Connect")
    return dev


def test_adapters_none_one_several(bluez):
    assert bluez.managed_objects() == {}
    hci0 = bluez.add_adapter("hci0")
    hci1 = bluez.add_adapter("hci1", powered=False, modalias="usb:v1234p5678d0001")
    objects = bluez.managed_objects()
    assert sorted(objects) == [hci0, hci1] == ["/org/bluez/hci0", "/org/bluez/hci1"]
    assert objects[hci0][ADAPTER]["Powered"] == ("b", True)
    assert objects[hci1][ADAPTER]["Powered"] == ("b", False)
    assert objects[hci1][ADAPTER]["Modalias"] == ("s", "usb:v1234p5678d0001")
    bluez.remove_adapter(hci1)
    assert list(bluez.managed_objects()) == [hci0]


def test_properties_set_is_logged_and_read_only_ones_refused(bluez, client):
    hci0 = bluez.add_adapter("hci0", powered=False)
    client.call(hci0, PROPS, "Set", "ssv", ADAPTER, "Powered", ("b", True))
    assert bluez.properties(hci0, ADAPTER)["Powered"] == ("b", True)
    assert error_of(client.call, hci0, PROPS, "Set", "ssv", ADAPTER, "Address", ("s", "x")) \
        == "org.freedesktop.DBus.Error.PropertyReadOnly"
    set_calls = bluez.calls("Set")
    assert [c.args[:2] for c in set_calls] == [[ADAPTER, "Powered"], [ADAPTER, "Address"]]
    assert {c.sender for c in set_calls} == {client.name}


def test_discovery_sessions_are_per_client_connection(bluez, client):
    hci0 = bluez.add_adapter("hci0")
    other = Client(bluez)
    try:
        filt = {"UUIDs": ("as", [VANTOR_SERVICE_UUID]), "Transport": ("s", "le")}
        client.call(hci0, ADAPTER, "SetDiscoveryFilter", "a{sv}", filt)
        client.call(hci0, ADAPTER, "StartDiscovery")
        assert bluez.properties(hci0, ADAPTER)["Discovering"] == ("b", True)
        assert error_of(client.call, hci0, ADAPTER, "StartDiscovery") == "org.bluez.Error.InProgress"
        # Another connection has no session to stop, and its own start is separate.
        assert error_of(other.call, hci0, ADAPTER, "StopDiscovery") == "org.bluez.Error.Failed"
        other.call(hci0, ADAPTER, "StartDiscovery")
        sessions = bluez.discovery_sessions(hci0)
        assert sessions == {client.name: (True, filt), other.name: (True, {})}
        client.call(hci0, ADAPTER, "StopDiscovery")
        assert bluez.properties(hci0, ADAPTER)["Discovering"] == ("b", True)
        # A client that leaves the bus loses its session, as with BlueZ.
        other.close()
        bluez.wait_for(lambda: bluez.discovery_sessions(hci0) == {}, what="session of a closed client dropped")
        assert bluez.properties(hci0, ADAPTER)["Discovering"] == ("b", False)
    finally:
        other.close()
    (received,) = [c.args[0] for c in bluez.calls("SetDiscoveryFilter")]
    assert received == filt
    assert [c.sender for c in bluez.calls("StartDiscovery")] == [client.name, client.name, other.name]


@pytest.mark.parametrize("filt", [
    {"RSSI": ("i", -70)},                       # BlueZ wants int16
    {"UUIDs": ("s", VANTOR_SERVICE_UUID)},       # not a list
    {"UUIDs": ("as", ["0d740001-d26f-4dbb"])},   # not a UUID
    {"Transport": ("s", "radio")},
    {"RSSI": ("n", -70), "Pathloss": ("q", 3)},
    {"Unknown": ("b", True)},
])
def test_discovery_filter_checked_like_bluez(bluez, filt):
    hci0 = bluez.add_adapter("hci0")
    assert error_of(bluez.call, hci0, ADAPTER, "SetDiscoveryFilter", "a{sv}", filt) \
        == "org.bluez.Error.InvalidArguments"


def test_discovery_on_unpowered_adapter_and_power_off(bluez):
    hci0 = bluez.add_adapter("hci0", powered=False)
    assert error_of(bluez.call, hci0, ADAPTER, "StartDiscovery") == "org.bluez.Error.NotReady"
    bluez.set_properties(hci0, ADAPTER, powered=True)
    bluez.call(hci0, ADAPTER, "StartDiscovery")
    bluez.set_properties(hci0, ADAPTER, powered=False)
    assert bluez.discovery_sessions(hci0) == {}
    assert bluez.properties(hci0, ADAPTER)["Discovering"] == ("b", False)


def test_device_appears_updates_and_vanishes_with_typed_properties(bluez):
    hci0 = bluez.add_adapter("hci0")
    signals = bluez.signals()
    try:
        dev = bluez.add_device("hci0", ADDRESS, name="Cap", rssi=-70, uuids=[VANTOR_SERVICE_UUID],
                               manufacturer_data={0x524B: b"\x55\x01"}, service_data={VANTOR_SERVICE_UUID: b"\x07"})
        bluez.update_device(dev, rssi=-60, manufacturer_data={0x4B52: b"\x40\x00"})
        bluez.remove_device(dev)
        seen = signals.wait_for(lambda s: len(s) >= 3 and s, what="added, changed, removed")
    finally:
        signals.close()
    added, changed, removed = seen[:3]
    assert (added.member, added.body[0]) == ("InterfacesAdded", dev)
    props = added.body[1][DEVICE]
    assert props["Name"] == ("s", "Cap") and props["Alias"] == ("s", "Cap")
    assert props["RSSI"] == ("n", -70)
    assert props["UUIDs"] == ("as", [VANTOR_SERVICE_UUID])
    assert props["ManufacturerData"] == ("a{qv}", {0x524B: ("ay", b"\x55\x01")})
    assert props["ServiceData"] == ("a{sv}", {VANTOR_SERVICE_UUID: ("ay", b"\x07")})
    assert props["Adapter"] == ("o", hci0) and props["Connected"] == ("b", False)
    assert (changed.path, changed.member) == (dev, "PropertiesChanged")
    assert changed.body == (DEVICE, {"RSSI": ("n", -60), "ManufacturerData": ("a{qv}", {0x4B52: ("ay", b"\x40\x00")})}, [])
    # As BlueZ lists them: the two standard interfaces come along, empty.
    assert list(added.body[1]) == ["org.freedesktop.DBus.Introspectable", DEVICE, PROPS]
    assert (removed.member, removed.body) == ("InterfacesRemoved", (dev, list(added.body[1])))
    assert bluez.managed_objects() == {hci0: bluez.managed_objects()[hci0]}


def test_connect_resolves_services_in_bluez_order_then_disconnect(bluez):
    bluez.add_adapter("hci0")
    dev = bluez.add_device("hci0", ADDRESS, gatt=cap_gatt(info={"serial": None}))
    signals = bluez.signals()
    try:
        bluez.call(dev, DEVICE, "Connect")
        # Right after the reply ServicesResolved reads true; its signal follows the reply.
        assert bluez.properties(dev, DEVICE)["ServicesResolved"] == ("b", True)
        seen = signals.wait_for(lambda s: any(x.body[:1] == (DEVICE,) and "ServicesResolved" in x.body[1]
                                              for x in s if x.member == "PropertiesChanged") and s)
        kinds = [(x.member, x.body[1] if x.member == "PropertiesChanged" else x.body[0]) for x in seen]
        assert kinds[0] == ("PropertiesChanged", {"Connected": ("b", True)})
        assert kinds[-1] == ("PropertiesChanged", {"ServicesResolved": ("b", True)})
        added = [k[1] for k in kinds[1:-1]]
        assert all(k[0] == "InterfacesAdded" for k in kinds[1:-1])
        assert added == sorted(added) and all(p.startswith(dev + "/service") for p in added)

        rx, tx = bluez.char_path(dev, VANTOR_RX_UUID), bluez.char_path(dev, VANTOR_TX_UUID)
        assert bluez.properties(rx, GATT_CHARACTERISTIC)["Flags"] == ("as", ["notify"])
        assert bluez.properties(tx, GATT_CHARACTERISTIC)["Flags"] == ("as", ["write", "write-without-response"])
        battery = bluez.char_path(dev, BATTERY_LEVEL_UUID)
        assert bluez.call(battery, GATT_CHARACTERISTIC, "ReadValue", "a{sv}", {}) == (b"\x5a",)
        model = bluez.char_path(dev, DEVICE_INFO_UUIDS["model"])
        assert bluez.call(model, GATT_CHARACTERISTIC, "ReadValue", "a{sv}", {}) == (b"Cap-32",)
        assert bluez.call(model, GATT_CHARACTERISTIC, "ReadValue", "a{sv}", {"offset": ("q", 4)}) == (b"32",)
        assert error_of(bluez.char_path, dev, DEVICE_INFO_UUIDS["serial"]) == "org.bluez.Error.DoesNotExist"
        assert error_of(bluez.call, rx, GATT_CHARACTERISTIC, "ReadValue", "a{sv}", {}) == "org.bluez.Error.NotPermitted"
        # each read is announced before its reply, as BlueZ does: the whole value, whatever the offset

        def announced(seen):
            values = [(x.path, x.body[1]) for x in seen if x.member == "PropertiesChanged" and x.body[0] == GATT_CHARACTERISTIC]
            return values if len(values) >= 3 else None

        assert signals.wait_for(announced) == [(battery, {"Value": ("ay", b"\x5a")}),
                                               (model, {"Value": ("ay", b"Cap-32")}),
                                               (model, {"Value": ("ay", b"Cap-32")})]

        signals.seen.clear()
        bluez.call(dev, DEVICE, "Disconnect")
        first_service = dev + "/service0001"
        seen = signals.wait_for(lambda s: any(x.body[0] == first_service for x in s if x.member == "InterfacesRemoved") and s)
        assert [x.body[1] for x in seen[:2]] == [{"ServicesResolved": ("b", False)}, {"Connected": ("b", False)}]
        assert list(bluez.managed_objects()) == ["/org/bluez/hci0", dev]
    finally:
        signals.close()


def test_connect_behaviors(bluez):
    bluez.add_adapter("hci0")
    dev = bluez.add_device("hci0", ADDRESS, gatt=cap_gatt())
    bluez.set_behavior(dev, resolve_services=False)
    bluez.call(dev, DEVICE, "Connect")
    props = bluez.properties(dev, DEVICE)
    assert (props["Connected"], props["ServicesResolved"]) == (("b", True), ("b", False))
    bluez.drop_connection(dev)
    assert bluez.properties(dev, DEVICE)["Connected"] == ("b", False)

    bluez.set_behavior(dev, resolve_services=True, connect_reply="early", resolve_delay_ms=2000)
    bluez.call(dev, DEVICE, "Connect")
    assert bluez.properties(dev, DEVICE)["ServicesResolved"] == ("b", False)
    bluez.wait_for(lambda: bluez.properties(dev, DEVICE)["ServicesResolved"] == ("b", True), what="late resolution")


def test_writes_are_logged_and_write_flags_checked(bluez):
    dev = connected_device(bluez)
    tx, rx = bluez.char_path(dev, VANTOR_TX_UUID), bluez.char_path(dev, VANTOR_RX_UUID)
    pieces = [bytes(range(20)), bytes(range(20, 40)), b"\x28\x29"]
    for piece in pieces:
        bluez.call(tx, GATT_CHARACTERISTIC, "WriteValue", "aya{sv}", piece, {"type": ("s", "command")})
    assert error_of(bluez.call, rx, GATT_CHARACTERISTIC, "WriteValue", "aya{sv}", b"x", {}) == "org.bluez.Error.NotPermitted"
    writes = bluez.writes(dev)
    assert [w.value for w in writes] == pieces
    assert {(w.path, w.uuid, w.sender) for w in writes} == {(tx, VANTOR_TX_UUID, bluez.unique_name)}
    assert writes[0].options == {"type": ("s", "command")}
    bluez.clear_logs()
    assert bluez.writes() == [] and bluez.calls() == []


def test_notifications_need_a_session_per_client(bluez, client):
    dev = connected_device(bluez)
    rx = bluez.char_path(dev, VANTOR_RX_UUID)
    assert bluez.notify(rx, b"\x01") is False
    assert error_of(client.call, rx, GATT_CHARACTERISTIC, "StopNotify") == "org.bluez.Error.Failed"
    tx = bluez.char_path(dev, VANTOR_TX_UUID)
    assert error_of(client.call, tx, GATT_CHARACTERISTIC, "StartNotify") == "org.bluez.Error.NotSupported"
    signals = bluez.signals()
    try:
        client.call(rx, GATT_CHARACTERISTIC, "StartNotify")
        assert bluez.notify_sessions(rx) == [client.name]
        assert bluez.properties(rx, GATT_CHARACTERISTIC)["Notifying"] == ("b", True)
        assert bluez.notify(rx, b"\x01\x02\x03") is True
        assert bluez.notify(rx, b"") is True
        values = signals.wait_for(lambda s: [x.body[1]["Value"] for x in s if x.path == rx and "Value" in x.body[1]][:2]
                                  if sum(x.path == rx and "Value" in x.body[1] for x in s) >= 2 else None)
        assert values == [("ay", b"\x01\x02\x03"), ("ay", b"")]
    finally:
        signals.close()
    client.close()
    bluez.wait_for(lambda: bluez.notify_sessions(rx) == [], what="session of a closed client dropped")
    assert bluez.properties(rx, GATT_CHARACTERISTIC)["Notifying"] == ("b", False)


def test_injected_errors_delays_and_counts(bluez):
    dev = connected_device(bluez)
    tx = bluez.char_path(dev, VANTOR_TX_UUID)
    bluez.set_fault(tx, "WriteValue", error="org.bluez.Error.Failed", message="boom", skip=1, count=1)
    results = []
    for i in range(3):
        try:
            bluez.call(tx, GATT_CHARACTERISTIC, "WriteValue", "aya{sv}", bytes([i]), {})
            results.append("ok")
        except FakeBluezError as e:
            results.append((e.name, e.message))
    assert results == ["ok", ("org.bluez.Error.Failed", "boom"), "ok"]
    assert [w.value for w in bluez.writes()] == [b"\x00", b"\x02"]
    assert len(bluez.calls("WriteValue")) == 3

    # A fault on a device path covers its GATT objects; "/" covers every object.
    battery = bluez.char_path(dev, BATTERY_LEVEL_UUID)
    bluez.set_fault(dev, "ReadValue", delay_ms=200)
    assert bluez.call(battery, GATT_CHARACTERISTIC, "ReadValue", "a{sv}", {}) == (b"\x5a",)
    bluez.clear_faults()
    bluez.set_fault("/", "StartNotify", error="org.bluez.Error.NotPermitted")
    assert error_of(bluez.call, battery, GATT_CHARACTERISTIC, "StartNotify") == "org.bluez.Error.NotPermitted"


@pytest.mark.parametrize("path, interface, method, signature, args", [
    ("/org/bluez/hci0", ADAPTER, "StartDiscovery", "", ()),
    ("/", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects", "", ()),
    ("/org/bluez/hci0", PROPS, "GetAll", "s", (ADAPTER,)),
])
def test_a_method_that_never_answers(bluez, path, interface, method, signature, args):
    hci0 = bluez.add_adapter("hci0")
    bluez.set_fault(path, method, no_reply=True)
    with pytest.raises(TimeoutError):
        bluez.call(path, interface, method, signature, *args, timeout=0.5)
    # The fake goes on serving everything else.
    assert bluez.call(hci0, PROPS, "Get", "ss", ADAPTER, "Discovering") == (("b", False),)


def test_device_vanishing_mid_connect(bluez):
    bluez.add_adapter("hci0")
    dev = bluez.add_device("hci0", ADDRESS, gatt=cap_gatt())
    bluez.set_fault(dev, "Connect", vanish=True)
    signals = bluez.signals()
    try:
        with pytest.raises(TimeoutError):
            bluez.call(dev, DEVICE, "Connect", timeout=0.5)
        signals.wait_for(lambda s: any(x.member == "InterfacesRemoved" and x.body[0] == dev for x in s))
    finally:
        signals.close()
    assert dev not in bluez.managed_objects()

    # Vanishing while the Connect waits for services: the Connect is never answered either.
    bluez.clear_faults()
    dev = bluez.add_device("hci0", ADDRESS, gatt=cap_gatt())
    bluez.set_behavior(dev, resolve_delay_ms=60_000)
    conn = bluez.bus.connect()
    try:
        from jeepney import DBusAddress, new_method_call

        conn.send(new_method_call(DBusAddress(dev, "org.bluez", DEVICE), "Connect"))
        bluez.wait_for(lambda: bluez.properties(dev, DEVICE)["Connected"] == ("b", True))
        bluez.remove_device(dev)
        assert dev not in bluez.managed_objects()
    finally:
        conn.close()


@pytest.mark.parametrize("wait_for_the_fake", [True, False])
def test_killed_bus_comes_back_at_the_same_address(bluez, bluez_bus, wait_for_the_fake):
    address = bluez_bus.address
    bluez.add_adapter("hci0")
    proc = bluez.proc
    bluez_bus.kill()
    if wait_for_the_fake:
        proc.wait(10)  # the fake ends with its bus
    # What the next test's fixture does, whether or not the fake noticed yet.
    fake = fresh_fake(bluez)
    assert fake is bluez and bluez_bus.address == address
    assert bluez.managed_objects() == {}
    proc.wait(10)


def test_notification_burst_reaches_a_python_dbus_receiver(bluez, bluez_bus):
    dev = connected_device(bluez)
    rx = bluez.char_path(dev, VANTOR_RX_UUID)
    counter = NotifyCounter(bluez_bus.address, rx, expected=2000, idle=20).start()
    try:
        assert bluez.notify_burst(rx, 2000, size=20) == 2000
        count, first, last = counter.result(timeout=60)
    finally:
        counter.stop()
    assert count == 2000 and first <= last


def test_burst_of_given_values_in_turn(bluez, client):
    dev = connected_device(bluez)
    rx = bluez.char_path(dev, VANTOR_RX_UUID)
    assert bluez.notify_burst(rx, 5, values=[b"a", b"bc"]) == 0  # nobody subscribed
    client.call(rx, GATT_CHARACTERISTIC, "StartNotify")
    signals = bluez.signals()
    try:
        assert bluez.notify_burst(rx, 5, values=[b"a", b"bc"]) == 5
        seen = signals.wait_for(lambda s: (v := [x.body[1]["Value"][1] for x in s if x.path == rx
                                                 and "Value" in x.body[1]]) and len(v) >= 5 and v)
    finally:
        signals.close()
    assert seen == [b"a", b"bc", b"a", b"bc", b"a"]


def test_cap_gatt_layouts(bluez):
    bluez.add_adapter("hci0")
    layout = cap_gatt(vendor="pelmar", with_battery=False, tx_flags=("write-without-response",),
                      extra=[service("0000fff0-0000-1000-8000-00805f9b34fb",
                                     [characteristic("0000fff1-0000-1000-8000-00805f9b34fb", ("read",), b"\x01")])])
    dev = bluez.add_device("hci0", ADDRESS, gatt=layout)
    bluez.call(dev, DEVICE, "Connect")
    uuids = [ifaces[GATT_CHARACTERISTIC]["UUID"][1] for ifaces in bluez.managed_objects().values()
             if GATT_CHARACTERISTIC in ifaces]
    assert BATTERY_LEVEL_UUID not in uuids
    assert "4de50003-a20c-ae01-bf63-0242ac130002" in uuids and "0000fff1-0000-1000-8000-00805f9b34fb" in uuids


def test_notification_stream_flows_until_stopped(bluez, client):
    dev = connected_device(bluez)
    rx = bluez.char_path(dev, VANTOR_RX_UUID)
    client.call(rx, GATT_CHARACTERISTIC, "StartNotify")
    signals = bluez.signals()
    try:
        bluez.start_stream(rx, interval_ms=2, size=6)
        values = signals.wait_for(lambda s: (v := [x.body[1]["Value"][1] for x in s if x.path == rx
                                                   and "Value" in x.body[1]]) and len(v) >= 5 and v)
        bluez.stop_stream(rx)
    finally:
        signals.close()
    assert [int.from_bytes(v[:4], "little") for v in values[:5]] == [0, 1, 2, 3, 4]
    assert all(len(v) == 6 for v in values)


def test_reset_ends_calls_left_unanswered(bluez, client):
    from jeepney import DBusAddress, HeaderFields, MessageType, new_method_call

    hci0 = bluez.add_adapter("hci0")
    bluez.set_fault(hci0, "StartDiscovery", no_reply=True)
    call = new_method_call(DBusAddress(hci0, "org.bluez", ADAPTER), "StartDiscovery")
    client.conn.send(call)
    bluez.wait_for(lambda: bluez.calls("StartDiscovery"), what="the call to reach the fake")
    bluez.reset()
    reply = client.conn.receive(timeout=10)
    while reply.header.message_type == MessageType.signal:  # the bus's NameAcquired
        reply = client.conn.receive(timeout=10)
    assert reply.header.message_type == MessageType.error
    assert reply.header.fields[HeaderFields.error_name] == "org.freedesktop.DBus.Error.NoReply"


def test_bluez_not_running(bluez, client):
    bluez.stop()
    assert error_of(client.call, "/", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects") \
        == "org.freedesktop.DBus.Error.ServiceUnknown"
