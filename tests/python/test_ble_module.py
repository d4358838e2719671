"""The ble submodule as Python sees it: contents, signatures, argument errors, enums."""
import json

import pytest

from support import check_callback_setter
from tevo_proto_sdk import ble

NAMES = ["CentralAdapterState", "ConnectionState", "init_adapter", "start_scan", "stop_scan", "connect",
         "disconnect", "set_adapter_state_callback", "set_device_discovered_callback",
         "set_scan_result_callback", "set_connection_state_callback", "set_received_data_callback",
         "set_battery_level_callback", "set_device_info_callback"]

SIGNATURES = {
    "init_adapter": "()", "start_scan": "(with_uuids=None)", "stop_scan": "()", "connect": "(id)",
    "disconnect": "(id)", **{n: "(func)" for n in NAMES if n.startswith("set_")},
}

SETTERS = [getattr(ble, n) for n in NAMES if n.startswith("set_")]


def test_contents_in_registration_order():
    assert ble.__all__ == NAMES
    for name, sig in SIGNATURES.items():
        fn = getattr(ble, name)
        assert fn.__text_signature__ == sig, name
        assert fn.__doc__ is None and fn.__module__ == "ble", name
    assert not hasattr(ble, "ScanResult") and not hasattr(ble, "BLEDeviceInfo")


def test_enums():
    S, A = ble.ConnectionState, ble.CentralAdapterState
    assert [repr(m) for m in (S.Connecting, S.Connected, S.Disconnecting, S.Disconnected)] == [
        "ConnectionState.Connecting", "ConnectionState.Connected", "ConnectionState.Disconnecting",
        "ConnectionState.Disconnected"]
    assert [int(m) for m in (A.Unknown, A.PoweredOn, A.PoweredOff)] == [0, 1, 2]
    assert S.Connected == 1 and 1 == S.Connected and S.Connected != A.PoweredOn
    with pytest.raises(TypeError, match="^No constructor defined for ConnectionState$"):
        S()
    with pytest.raises(AttributeError):
        S.Connected.x = 1


@pytest.mark.parametrize("setter", SETTERS, ids=lambda s: s.__name__)
def test_setters_take_any_object(setter):
    check_callback_setter(setter)


async def test_argument_errors_raise_at_the_call():
    cases = [
        (lambda: ble.connect(5), TypeError, "^argument 'id': 'int' object cannot be converted to 'str'$"),
        (lambda: ble.disconnect(b"/org"), TypeError, "^argument 'id': "),
        (lambda: ble.connect(), TypeError, r"^connect\(\) missing 1 required positional argument: 'id'$"),
        (lambda: ble.connect("/a", "/b"), TypeError, r"^connect\(\) takes 1 positional argument but 2 were given$"),
        (lambda: ble.connect(path="/a"), TypeError, r"^connect\(\) got an unexpected keyword argument 'path'$"),
        (lambda: ble.init_adapter(1), TypeError, r"takes no arguments"),
        (lambda: ble.stop_scan(None), TypeError, r"takes no arguments"),
        (lambda: ble.start_scan("0d740001-d26f-4dbb-95e8-a4f5c55c57a9"), TypeError,
         "^argument 'with_uuids': 'str' object cannot be converted to 'Sequence'$"),
        (lambda: ble.start_scan(7), TypeError, "^argument 'with_uuids': 'int' object cannot be converted"),
        (lambda: ble.start_scan(["0d740001-d26f-4dbb-95e8-a4f5c55c57a9", 3]), TypeError, "^argument 'with_uuids': "),
        (lambda: ble.connect("/org/bluez/\udc80"), UnicodeEncodeError, "surrogates not allowed"),
    ]
    for call, exc, message in cases:
        with pytest.raises(exc, match=message):
            call()


def test_awaitables_need_a_running_loop():
    for call in (ble.init_adapter, ble.stop_scan, lambda: ble.connect("/org/bluez/hci0")):
        with pytest.raises(RuntimeError, match="no running event loop"):
            call()


def test_without_an_adapter_nothing_happens(run_python, bluez):
    """A fresh process: every operation before init_adapter completes and touches nothing."""
    proc = run_python("""
        import asyncio, json, logging
        from tevo_proto_sdk import ble
        records = []
        class Keep(logging.Handler):
            def emit(self, r):
                records.append((r.name, r.levelname, r.getMessage()))
        logging.getLogger().addHandler(Keep())
        logging.getLogger().setLevel(logging.DEBUG)
        states = []
        ble.set_connection_state_callback(lambda *a: states.append(a))
        async def main():
            results = [await ble.start_scan(), await ble.stop_scan(), await ble.connect("/org/bluez/hci0/dev_1"),
                       await ble.disconnect("/org/bluez/hci0/dev_1")]
            from tevo_proto_sdk import eeg_cap
            results.append(await eeg_cap.get_wifi_status("/org/bluez/hci0/dev_1"))
            return results
        print(json.dumps([asyncio.run(main()), records, states]))
    """)
    results, records, states = json.loads(proc.stdout.strip().splitlines()[-1])
    assert results == [[], [], [], [], 1]
    ble_records = [(n, lvl, m) for n, lvl, m in records if ".ble." in n]
    assert ble_records == [
        ("tevo_proto_sdk.ble.core", "INFO", "start_scan_with_uuids: []"),
        ("tevo_proto_sdk.ble.core", "INFO", "stop_scan"),
        ("tevo_proto_sdk.ble.lib", "ERROR", "No central adapter available."),
        ("tevo_proto_sdk.ble.lib", "ERROR", "No central adapter available."),
        ("tevo_proto_sdk.ble.lib", "ERROR", "No central adapter available."),
    ]
    assert states == []
    assert bluez.calls() == []


def test_exported_disconnect_ble_only_prepares_the_operation(caplog):
    import ctypes

    import tevo_proto_sdk

    lib = ctypes.CDLL(tevo_proto_sdk.__file__)
    fn = lib.disconnect_ble
    fn.restype = ctypes.c_void_p
    fn.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t]
    area = ctypes.create_string_buffer(256)
    text = b"/org/bluez/hci0/dev_C0_FF_EE_00_00_01"
    caplog.clear()
    assert fn(ctypes.addressof(area), text, len(text)) == ctypes.addressof(area)
    assert [r for r in caplog.records if ".ble." in r.name] == []
