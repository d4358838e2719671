"""eeg_cap requests to the BLE module of a connected cap: every frame reassembled from the writes
the fake received, checked and decoded; 20-byte pieces in order; a failing piece stops the rest."""
import logging
import struct

import pytest

import frames
from ble_support import ADDRESS
from bluez_peer import VANTOR_TX_UUID, cap_gatt
from support import records
from tevo_proto_sdk import eeg_cap

LIB, CORE = "tevo_proto_sdk.ble.lib", "tevo_proto_sdk.ble.core"
SEC = eeg_cap.WiFiSecurity


@pytest.fixture
async def cap(bluez, central, events):
    from tevo_proto_sdk import ble
    dev = bluez.add_device("hci0", ADDRESS, name="Cap", gatt=cap_gatt())
    await ble.connect(dev)
    yield dev
    await ble.disconnect(dev)


def decode(pb, frame):
    """The AppBle of one frame to the BLE module, after checking its header and CRC."""
    assert frame[:6] == frames.PREFIX
    (length,) = struct.unpack("<H", frame[6:8])
    assert tuple(frame[8:11]) == (frames.APP, frames.BLE, 0)
    assert len(frame) == 11 + length + 2
    assert struct.unpack("<H", frame[-2:])[0] == frames.crc16(frame[:-2])
    return pb.AppBle.FromString(frame[11:-2])


def reassembled(bluez, dev, pb, since=0):
    """Frames rebuilt from the writes after the first `since`; pieces must be of at most 20 bytes,
    all but the last of a frame exactly 20, written without response."""
    writes = bluez.writes(dev)[since:]
    assert all(w.uuid == VANTOR_TX_UUID and w.options == {"type": ("s", "command")} for w in writes)
    assert all(len(w.value) <= 20 for w in writes)
    out, stream = [], b""
    for w in writes:
        stream += w.value
        if len(stream) >= 8 and len(stream) >= 11 + struct.unpack("<H", stream[6:8])[0] + 2:
            out.append(decode(pb, stream))
            stream = b""
    assert stream == b""
    return out


async def test_every_request_is_framed_and_written_in_pieces(bluez, cap, eeg_pb):
    long_ssid = "s" * 70
    # Each body takes its id when it runs: the requests are made one after another.
    requests = [
        (lambda: eeg_cap.get_ble_device_info(cap), lambda m: m.device_info_req.value is True),
        (lambda: eeg_cap.get_wifi_config(id=cap), lambda m: m.wifi_config_req.value is True),
        (lambda: eeg_cap.get_wifi_status(cap), lambda m: m.wifi_status_req.value is True),
        (lambda: eeg_cap.set_ble_device_info(cap, "Cap-32", sn="SN-9"),
         lambda m: (m.device_info.model, m.device_info.sn, m.device_info.mac) == ("Cap-32", "SN-9", b"")),
        (lambda: eeg_cap.set_wifi_config(cap, False, SEC.SECURITY_OPEN, "home", ""),
         lambda m: (m.wifi_config.HasField("band_40mhz"), m.wifi_config.band_40mhz.value,
                    m.wifi_config.wpa_config.security, m.wifi_config.wpa_config.ssid,
                    m.wifi_config.wpa_config.password) == (True, 0, 1, "home", "")),
        (lambda: eeg_cap.set_wifi_config(cap, True, SEC.SECURITY_WPA2_MIXED_PSK, long_ssid, "pässwörd"),
         lambda m: (m.wifi_config.band_40mhz.value, m.wifi_config.wpa_config.security,
                    m.wifi_config.wpa_config.ssid, m.wifi_config.wpa_config.password)
         == (1, 2, long_ssid, "pässwörd")),
    ]
    ids = []
    for request, _ in requests:
        ids.append(await request())
    assert ids == list(range(ids[0], ids[0] + len(ids)))
    messages = reassembled(bluez, cap, eeg_pb)
    assert [m.msg_id for m in messages] == ids
    for message, (_, check) in zip(messages, requests):
        assert check(message), message
    sizes = [len(w.value) for w in bluez.writes(cap)]
    assert max(sizes) == 20 and sizes.count(20) >= 4


async def test_concurrent_requests_do_not_interleave(bluez, cap, eeg_pb):
    futures = [eeg_cap.set_wifi_config(cap, True, SEC.SECURITY_OPEN, f"net-{i}-" + "x" * 50, "pw") for i in range(8)]
    ids = [await f for f in futures]
    messages = reassembled(bluez, cap, eeg_pb)
    assert sorted(m.msg_id for m in messages) == sorted(ids)
    assert {m.msg_id: m.wifi_config.wpa_config.ssid for m in messages} == {
        i: f"net-{n}-" + "x" * 50 for n, i in enumerate(ids)}


async def test_the_password_stays_out_of_the_log(bluez, cap, caplog):
    await eeg_cap.set_wifi_config(cap, True, SEC.SECURITY_WPA2_MIXED_PSK, "home", "hunter2-secret")
    text = "\n".join(r.getMessage() for r in caplog.records)
    assert "encode_app_to_ble: " in text and "hunter2-secret" not in text


async def test_a_failing_piece_stops_the_rest(bluez, cap, eeg_pb, caplog):
    tx = bluez.char_path(cap, VANTOR_TX_UUID)
    bluez.set_fault(tx, "WriteValue", error="org.bluez.Error.Failed", message="Write failed", skip=1, count=1)
    caplog.clear()
    msg_id = await eeg_cap.set_wifi_config(cap, True, SEC.SECURITY_OPEN, "n" * 30, "p")  # three pieces or more
    assert len(bluez.writes(cap)) == 1 and len(bluez.writes(cap)[0].value) == 20
    assert records(caplog, CORE, logging.WARNING) == [
        f"Failed to write value to peripheral: PeripheralId({cap}), error: org.bluez.Error.Failed: Write failed"]
    assert records(caplog, LIB, logging.ERROR) == ["Write value process failed: org.bluez.Error.Failed: Write failed"]
    # the next request goes out whole, under the next id
    assert await eeg_cap.get_wifi_status(cap) == msg_id + 1
    assert [m.msg_id for m in reassembled(bluez, cap, eeg_pb, since=1)] == [msg_id + 1]


async def test_without_a_writable_vendor_characteristic(bluez, central, events, caplog):
    from tevo_proto_sdk import ble
    dev = bluez.add_device("hci0", ADDRESS, name="Cap", gatt=cap_gatt(tx_flags=("write-without-response",)))
    await ble.connect(dev)  # fails: no TX
    caplog.clear()
    assert isinstance(await eeg_cap.get_wifi_config(dev), int)
    text = f"TX characteristic not found for peripheral: PeripheralId({dev})"
    assert records(caplog, CORE, logging.ERROR) == [text]
    assert records(caplog, LIB, logging.ERROR) == [f"Write value process failed: {text}"]


async def test_argument_errors_take_no_id(bluez, cap):
    before = await eeg_cap.get_wifi_status(cap)
    for call, message in [
        (lambda: eeg_cap.set_wifi_config(cap, 1, SEC.SECURITY_OPEN, "s", "p"), "^argument 'enable': "),
        (lambda: eeg_cap.set_wifi_config(cap, True, 1, "s", "p"), "^argument 'security': "),
        (lambda: eeg_cap.set_wifi_config(cap, True, SEC.SECURITY_OPEN, b"s", "p"), "^argument 'ssid': "),
        (lambda: eeg_cap.set_ble_device_info(cap, "m"), r"missing 1 required positional argument: 'sn'"),
        (lambda: eeg_cap.get_ble_device_info(7), "^argument 'id': "),
        (lambda: eeg_cap.get_wifi_status(), r"missing 1 required positional argument: 'id'"),
    ]:
        with pytest.raises(TypeError, match=message):
            call()
    assert await eeg_cap.get_wifi_status(cap) == before + 1


async def test_a_request_refused_as_too_large_takes_no_id_and_sends_nothing(bluez, cap, eeg_pb):
    before = await eeg_cap.get_wifi_status(cap)
    writes = len(bluez.writes(cap))
    for call in [lambda: eeg_cap.set_ble_device_info(cap, "m" * 70000, "sn"),
                 lambda: eeg_cap.set_wifi_config(cap, True, SEC.SECURITY_OPEN, "s" * 70000, "p")]:
        with pytest.raises(ValueError, match="^Request too large: "):
            await call()
    assert len(bluez.writes(cap)) == writes
    assert await eeg_cap.get_wifi_status(cap) == before + 1
    assert [m.msg_id for m in reassembled(bluez, cap, eeg_pb, since=writes)] == [before + 1]


def test_registration_order():
    assert eeg_cap.__all__[-5:] == ["get_ble_device_info", "get_wifi_config", "get_wifi_status",
                                    "set_ble_device_info", "set_wifi_config"]
    assert eeg_cap.set_wifi_config.__text_signature__ == "(id, enable, security, ssid, password)"
    assert eeg_cap.set_ble_device_info.__text_signature__ == "(id, model, sn)"


async def test_a_reply_in_notifications_reaches_the_parser(bluez, cap, device, responses):
    """A request out, its reply back through RX notifications cut anywhere, into a MessageParser."""
    import tevo_proto_sdk as sdk
    from bluez_peer import VANTOR_RX_UUID
    from support import until
    from tevo_proto_sdk import ble

    parser = sdk.MessageParser("ble-cap", sdk.MsgType.Halvard)
    await parser.start_message_stream()
    ble.set_received_data_callback(lambda dev_id, data: parser.receive_data(data))
    msg_id = await eeg_cap.get_wifi_status(cap)
    reply = device.ble_reply(msg_id) + device.ble_reply(msg_id + 1000)
    rx = bluez.char_path(cap, VANTOR_RX_UUID)
    for i in range(0, len(reply), 7):
        assert bluez.notify(rx, reply[i:i + 7])
    await until(lambda: len(responses) == 2, what="both replies")
    assert [f'"msgId":{msg_id}' in responses[0], f'"msgId":{msg_id + 1000}' in responses[1]] == [True, True]


async def test_the_password_reaches_no_record_at_any_level(bluez, eeg_pb):
    """With every level enabled, neither the request carrying the password nor the cap's reply
    carrying it shows it in any record: not as text, not as decimal or hex bytes."""
    import asyncio
    import json
    import sys
    import textwrap

    from bluez_peer import VANTOR_RX_UUID

    password = "hunter2-secret"
    bluez.add_adapter("hci0")
    dev = bluez.add_device("hci0", ADDRESS, name="Cap", gatt=cap_gatt())
    child = textwrap.dedent(f"""
        import asyncio, json, logging, sys
        records = []
        class Keep(logging.Handler):
            def emit(self, r):
                records.append(r.getMessage())
        logging.getLogger().addHandler(Keep())
        logging.getLogger().setLevel(1)
        import tevo_proto_sdk as sdk
        from tevo_proto_sdk import ble, eeg_cap

        async def main():
            loop = asyncio.get_running_loop()
            replied = asyncio.Event()
            parser = sdk.MessageParser("cap", sdk.MsgType.Halvard)
            await parser.start_message_stream()
            ble.set_received_data_callback(lambda _id, data: parser.receive_data(data))
            eeg_cap.set_msg_resp_callback(lambda text: loop.call_soon_threadsafe(replied.set))
            await ble.init_adapter()
            await ble.connect({dev!r})
            await eeg_cap.set_wifi_config({dev!r}, True, eeg_cap.WiFiSecurity.SECURITY_WPA2_MIXED_PSK, "home",
                                          {password!r})
            print("ready", flush=True)
            await asyncio.wait_for(replied.wait(), 30)
            await ble.disconnect({dev!r})

        asyncio.run(main())
        print(json.dumps(records), flush=True)
    """)
    proc = await asyncio.create_subprocess_exec(sys.executable, "-c", child, stdout=asyncio.subprocess.PIPE,
                                                stderr=asyncio.subprocess.PIPE)
    try:
        assert (await asyncio.wait_for(proc.stdout.readline(), 60)).strip() == b"ready"
        reply = eeg_pb.BleApp(msg_id=9, wifi_config=eeg_pb.WiFiConfig(
            wpa_config=eeg_pb.WpaConfig(ssid="home", password=password)))
        frame = frames.frame(reply.SerializeToString(), src=frames.BLE)
        rx = bluez.char_path(dev, VANTOR_RX_UUID)
        for i in range(0, len(frame), 20):
            assert bluez.notify(rx, frame[i:i + 20])
        out, err = await asyncio.wait_for(proc.communicate(), 60)
    finally:
        if proc.returncode is None:
            proc.kill()
            await proc.wait()
    assert proc.returncode == 0, err.decode()[-3000:]
    text = "\n".join(json.loads(out.decode().strip().splitlines()[-1]))
    # The records that show the request and the reply are there.
    for record in ("encode_app_to_ble: ", "Received message: "):
        assert record in text, (record, text[-3000:])
    secret = password.encode()
    for form in (password, ", ".join(str(b) for b in secret[:4]), ", ".join(f"{b:02x}" for b in secret[:4]),
                 ", ".join(f"0x{b:02x}" for b in secret[:4])):
        assert form not in text, form
