"""Where routed messages go: buffers, tracked configuration, callbacks, and the records on the way."""
import asyncio
import json
import logging
import threading

import pytest

import frames
from support import eeg_rows, imu_rows, records, routed_so_far, until
from tevo_proto_sdk import eeg_cap

DATA_LOG = "tevo_proto_sdk.eeg_cap.data"
ZERO = bytes(108)


@pytest.mark.parametrize("last, new, expected", [
    (4294967295, 0, (logging.INFO, "EEG SeqNum: 0")),  # 4294967295 is followed by 0
    (99, 1000, (logging.WARNING, "EEG SeqNum not continuous: 99 -> 1000")),
    (1999, 2000, (logging.INFO, "EEG SeqNum: 2000")),
    (2999, 3001, (logging.WARNING, "EEG SeqNum not continuous: 2999 -> 3001")),
    (10, 11, None),
    (12, 12, (logging.WARNING, "EEG SeqNum not continuous: 12 -> 12")),
])
async def test_sequence_records(routed, device, caplog, responses, last, new, expected):
    routed.receive_data(device.eeg_data([ZERO], first_seq=last) + device.eeg_data([ZERO], first_seq=new))
    await routed_so_far(routed, device, responses)
    got = [(r.levelno, r.getMessage()) for r in caplog.records if r.name == DATA_LOG and "SeqNum" in r.getMessage()]
    assert got == ([expected] if expected else [])
    assert [r[0] for r in eeg_cap.get_eeg_buffer(10, True)] == [float(last), float(new)]


async def test_first_message_has_no_sequence_check_and_missing_sample_1(routed, device, caplog, responses):
    caplog.clear()
    routed.receive_data(device.eeg_data([ZERO], first_seq=123456))
    await routed_so_far(routed, device, responses)
    assert [r[0] for r in eeg_cap.get_eeg_buffer(10, True)] == [123456.0]
    # No sample_1: no check at all, sample_2 is appended.
    routed.receive_data(device.eeg_data([ZERO] * 2, first_seq=50, skip=(0,)) +
                        device.eeg_data([ZERO], first_seq=52))  # sample_1 again, after 51: continuous
    await routed_so_far(routed, device, responses)
    assert [r[0] for r in eeg_cap.get_eeg_buffer(10, True)] == [51.0, 52.0]
    assert not [m for m in records(caplog, DATA_LOG) if "SeqNum" in m]


async def test_configuration_tracking(routed, device, caplog, responses):
    routed.receive_data(device.config(1, 1, 1))
    await routed_so_far(routed, device, responses)
    caplog.clear()
    responses.clear()

    # The same configuration without data: no record, no reset, the message goes to the callback.
    routed.receive_data(device.eeg_data([ZERO], first_seq=3) + device.config(1, 1, 1))
    await routed_so_far(routed, device, responses)
    assert not [m for m in records(caplog, DATA_LOG) if m.startswith("Updated eeg config")]
    assert json.loads(responses[0]) == {"Mcu2App": {"msgId": 2, "eeg": {"config": {
        "freq": "EEG_SR_250Hz", "gain": "EEG_GAIN_1", "source": "NORMAL"}}}}

    # A changed configuration with four samples: the record, the buffer emptied, then the samples.
    routed.receive_data(device.eeg_data([ZERO] * 4, first_seq=90, config=(2, 7, 1)))
    await routed_so_far(routed, device, responses)
    assert [r[0] for r in eeg_cap.get_eeg_buffer(10, True)] == [90.0, 91.0, 92.0, 93.0]  # 3 was dropped
    assert [m for m in records(caplog, DATA_LOG, logging.INFO) if m.startswith("Updated")] == [
        'Updated eeg config: {"freq":"EEG_SR_500Hz","gain":"EEG_GAIN_24","source":"NORMAL"}']


async def test_the_gain_of_the_last_configuration_converts_the_rows(routed, device):
    block = frames.sample_block([(-1) ** i * (i * 4099) for i in range(32)], lead=(1, 2, 3, 4))
    for gain in (7, 3, 1):
        routed.receive_data(device.eeg_data([block], first_seq=5, config=(1, gain, 1)))
        (row,) = await eeg_rows(1)
        assert row[1:] == frames.microvolts(block, gain)


async def test_lead_off_data_never_enters_the_buffer(routed, device, responses):
    routed.receive_data(device.eeg_data([ZERO] * 4, first_seq=1, lead_off_chip=2))
    routed.receive_data(device.eeg_data([ZERO], first_seq=7))
    await routed_so_far(routed, device, responses)
    assert [r[0] for r in eeg_cap.get_eeg_buffer(10, True)] == [7.0]
    assert len(responses) == 1  # only the marker


async def test_eeg_data_wins_over_imu_data(routed, device, responses):
    routed.receive_data(device.imu(timestamp=5, gyro=(1, 2, 3), with_eeg=True))
    await routed_so_far(routed, device, responses)
    assert [r[0] for r in eeg_cap.get_eeg_buffer(10, True)] == [77.0]
    assert eeg_cap.get_imu_buffer(10, True) == []


async def test_other_messages_are_logged_and_passed_on(routed, device, caplog, responses):
    routed.receive_data(device.app_to_mcu(9))
    routed.receive_data(device.ble_reply(7))
    await until(lambda: len(responses) == 2)
    responses[:] = responses[:2]
    assert [json.loads(r) for r in responses] == [{"App2Mcu": {"msgId": 9}}, {"Ble2App": {"msgId": 7}}]
    received = [m for m in records(caplog, DATA_LOG, logging.INFO) if m.startswith("Received message: ")]
    assert received[0].startswith("Received message: App2Mcu(AppMain { msg_id: 9,")
    assert received[1].startswith("Received message: Ble2App(BleApp { msg_id: 7,")


async def test_imu_records(routed, device):
    routed.receive_data(device.imu(timestamp=16777217, gyro=(1.5, -2.0, 3.25)))
    routed.receive_data(device.imu(timestamp=3, accel=(1, 2, 3), gyro=(4, 5, 6), mag=(7, 8, 9)))
    routed.receive_data(device.imu(timestamp=4))
    rows = await imu_rows(3)
    # The timestamp is exact (not rounded through a 32-bit float).
    assert rows == [[16777217.0, 1.5, -2.0, 3.25], [3.0, 1, 2, 3, 4, 5, 6, 7, 8, 9], [4.0]]


async def test_wifi_password_is_masked_in_records_not_in_the_callback(routed, device, caplog, responses):
    reply = device.pb.BleApp(msg_id=8)
    reply.wifi_config.wpa_config.ssid = "lab"
    reply.wifi_config.wpa_config.password = "hunter22"
    routed.receive_data(frames.frame(reply.SerializeToString(), src=frames.BLE))
    await until(lambda: responses)
    assert json.loads(responses[0])["Ble2App"]["wifiConfig"]["wpaConfig"]["password"] == "hunter22"
    (record,) = [m for m in records(caplog, DATA_LOG) if m.startswith("Received message: Ble2App")]
    assert 'password: "******"' in record and "hunter22" not in record
    assert not [r for r in caplog.records if "hunter22" in r.getMessage()]


async def test_received_message_records_show_at_most_64_bytes_of_a_bytes_field(routed, device, caplog, responses):
    """A 60 KB OTA chunk used to make a record of 274,022 characters."""
    request = device.pb.AppBle(msg_id=6)
    request.ota_cfg.ota_data.offset = 4096
    request.ota_cfg.ota_data.data = bytes(range(256)) * 240
    routed.receive_data(frames.frame(request.SerializeToString(), src=frames.APP, dst=frames.BLE))
    await until(lambda: responses)
    (record,) = [m for m in records(caplog, DATA_LOG) if m.startswith("Received message: App2Ble")]
    shown = ", ".join(str(i) for i in range(64))
    assert f"ota_data: Some(OtaData {{ offset: 4096, data: [{shown}, ... (61440 bytes)], finished: false }})" in record
    assert len(record) < 1000


def long_text_messages(pb):
    """Messages a peer sends with text fields far longer than a record may show: a device-information
    reply with a 65,000-character model (escaped in a record, 40,000 of them five times over), and
    OTA configurations with a 60 KB text, in both directions a peer can claim."""
    model = "\x01" * 40000 + "m" * 25000
    info = pb.BleApp(msg_id=11)
    info.device_info.model = model
    info.device_info.sn = "SN-1"
    yield ("Ble2App", ["deviceInfo", "model"], model, frames.frame(info.SerializeToString(), src=frames.BLE))
    ota_text = "0123456789abcdef" * 3840
    to_ble = pb.AppBle(msg_id=12)
    to_ble.ota_cfg.file_md5 = ota_text
    yield ("App2Ble", ["otaCfg", "fileMd5"], ota_text,
           frames.frame(to_ble.SerializeToString(), src=frames.APP, dst=frames.BLE))
    to_mcu = pb.AppMain(msg_id=13)
    to_mcu.ota_cfg.file_sha256 = ota_text
    yield ("App2Mcu", ["otaCfg", "fileSha256"], ota_text,
           frames.frame(to_mcu.SerializeToString(), src=frames.APP, dst=frames.MCU))


async def test_no_record_over_8_kib_whatever_text_a_peer_sends(routed, device, caplog, responses):
    """Text fields are cut in records as bytes fields are (a 65,000-character model made one record
    of 325,220 characters); the callback still gets the whole text."""
    caplog.set_level(1)  # every level
    for direction, path, text, frame in long_text_messages(device.pb):
        caplog.clear()
        responses.clear()
        routed.receive_data(frame)
        await until(lambda: responses, what=direction)
        got = json.loads(responses[0])[direction]
        for key in path:
            got = got[key]
        assert got == text, direction
        messages = [r.getMessage() for r in caplog.records]
        (record,) = [m for m in messages if m.startswith(f"Received message: {direction}")]
        assert f'"... ({len(text)} characters)' in record
        assert max(len(m.encode()) for m in messages) <= 8192, direction
