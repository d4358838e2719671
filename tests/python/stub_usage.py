"""Uses every name of the module the way an application would, for a type checker only (never run:
it would need a cap). test_stubs.py runs mypy over it with unused `type: ignore` comments reported,
so each ignored line below must stay an error: the stubs refuse what the module refuses."""
from __future__ import annotations

import asyncio
from typing import assert_type

import tevo_proto_sdk as sdk
from tevo_proto_sdk import ble, eeg_cap


def enums() -> list[object]:
    members: list[object] = [
        sdk.MsgType.Vantor, sdk.MsgType.Pelmar, sdk.MsgType.Quillon, sdk.MsgType.QuillonV1_5,
        sdk.MsgType.Tessaly, sdk.MsgType.TessalyV2, sdk.MsgType.Drovik, sdk.MsgType.Sefra,
        sdk.MsgType.TAV, sdk.MsgType.Wolmet, sdk.MsgType.Fenrow, sdk.MsgType.Halvard,
        sdk.MsgType.Ostrel, sdk.MsgType.Lumeth, sdk.MsgType.Cantrel, sdk.MsgType.Zephane,
        sdk.NoiseTypes.FIFTY, sdk.NoiseTypes.SIXTY, sdk.NoiseTypes.FIFTY_AND_SIXTY,
        sdk.DownsamplingOperations.Mean, sdk.DownsamplingOperations.Median,
        sdk.DownsamplingOperations.Max, sdk.DownsamplingOperations.Min,
        sdk.DownsamplingOperations.Sum, sdk.DownsamplingOperations.First,
        sdk.DownsamplingOperations.Last, sdk.DownsamplingOperations.Extremes,
        eeg_cap.EegSampleRate.SR_None, eeg_cap.EegSampleRate.SR_250Hz,
        eeg_cap.EegSampleRate.SR_500Hz, eeg_cap.EegSampleRate.SR_1000Hz,
        eeg_cap.EegSampleRate.SR_2000Hz,
        eeg_cap.EegSignalGain.GAIN_NONE, eeg_cap.EegSignalGain.GAIN_1, eeg_cap.EegSignalGain.GAIN_2,
        eeg_cap.EegSignalGain.GAIN_4, eeg_cap.EegSignalGain.GAIN_6, eeg_cap.EegSignalGain.GAIN_8,
        eeg_cap.EegSignalGain.GAIN_12, eeg_cap.EegSignalGain.GAIN_24,
        eeg_cap.EegSignalSource.SIGNAL_NONE, eeg_cap.EegSignalSource.NORMAL,
        eeg_cap.EegSignalSource.SHORTED, eeg_cap.EegSignalSource.MVDD,
        eeg_cap.EegSignalSource.TEST_SIGNAL,
        eeg_cap.ImuSampleRate.SR_NONE, eeg_cap.ImuSampleRate.SR_50Hz, eeg_cap.ImuSampleRate.SR_100Hz,
        eeg_cap.WiFiSecurity.SECURITY_NONE, eeg_cap.WiFiSecurity.SECURITY_OPEN,
        eeg_cap.WiFiSecurity.SECURITY_WPA2_MIXED_PSK,
        getattr(eeg_cap.LeadOffChip, "None"), eeg_cap.LeadOffChip.Chip1, eeg_cap.LeadOffChip.Chip2,
        eeg_cap.LeadOffChip.Chip3, eeg_cap.LeadOffChip.Chip4,
        getattr(eeg_cap.LeadOffFreq, "None"), eeg_cap.LeadOffFreq.Dc, eeg_cap.LeadOffFreq.Ac7p8hz,
        eeg_cap.LeadOffFreq.Ac31p2hz, eeg_cap.LeadOffFreq.AcFdr4,
        getattr(eeg_cap.LeadOffCurrent, "None"), eeg_cap.LeadOffCurrent.Cur6nA,
        eeg_cap.LeadOffCurrent.Cur24nA, eeg_cap.LeadOffCurrent.Cur6uA,
        eeg_cap.LeadOffCurrent.Cur24uA,
        ble.CentralAdapterState.Unknown, ble.CentralAdapterState.PoweredOn,
        ble.CentralAdapterState.PoweredOff,
        ble.ConnectionState.Connecting, ble.ConnectionState.Connected,
        ble.ConnectionState.Disconnecting, ble.ConnectionState.Disconnected,
    ]
    assert_type(int(sdk.MsgType.Halvard), int)
    assert_type(eeg_cap.EegSignalGain(3) == eeg_cap.EegSignalGain.GAIN_4, bool)
    assert_type(ble.ConnectionState.Connected != 1, bool)
    sdk.NoiseTypes.FIFTY < sdk.NoiseTypes.SIXTY  # type: ignore[operator]
    return members


def signal_processing(samples: list[float]) -> None:
    for f in (eeg_cap.LowPassFilter(250, 30), eeg_cap.HighPassFilter(fs=250, fu=1)):
        assert_type(f.filter(samples), list[float])
        assert_type((f.a, f.d1, f.d2, f.w0, f.w1, f.w2), tuple[float, float, float, float, float, float])
    band = eeg_cap.BandPassFilter(250, 8, 12)
    band.filter(iter=(1, 2, 3))
    print(band.a, band.d1, band.d2, band.d3, band.d4, band.w0, band.w1, band.w2, band.w3, band.w4)
    notch = eeg_cap.BandStopFilter(250.0, 49.0, 51.0)
    notch.filter(samples)
    print(notch.a, notch.d1, notch.d2, notch.d3, notch.d4, notch.w0, notch.w1, notch.w2, notch.w3,
          notch.w4, notch.r, notch.s)
    notch.a = 1.0  # type: ignore[misc]
    notch.filter("1, 2, 3")  # type: ignore[arg-type]

    freqs, amps = eeg_cap.calculate_fft_data(samples, 250)
    assert_type(freqs, list[float])
    assert_type(amps, list[float])
    assert_type(eeg_cap.apply_impendance_filter(samples, 3), list[float])
    assert_type(eeg_cap.apply_downsampling(samples, 25, sdk.DownsamplingOperations.Median), list[float])
    eeg_cap.apply_downsampling(samples, 25, 1)  # type: ignore[arg-type]
    eeg_cap.set_env_noise_filter_cfg(sdk.NoiseTypes.FIFTY_AND_SIXTY, 250)
    eeg_cap.set_env_noise_filter_cfg(2, 250)  # type: ignore[arg-type]
    assert_type(eeg_cap.remove_env_noise(data=samples, channel=0), list[float])


def buffers() -> None:
    eeg_cap.set_eeg_buffer_cfg(2000)
    eeg_cap.set_imu_buffer_cfg(imu_buffer_len=500)
    eeg_cap.clear_eeg_buffer()
    eeg_cap.clear_imu_buffer()
    eeg_cap.clear_imp_eeg_buffers()
    assert_type(eeg_cap.get_eeg_buffer(take=1000, clean=True), list[list[float]])
    assert_type(eeg_cap.get_imu_buffer(10, False), list[list[float]])
    eeg_cap.get_eeg_buffer(10, 1)  # type: ignore[arg-type]
    block = bytes(108)
    assert_type(eeg_cap.parse_eeg_data(block, eeg_cap.EegSignalGain.GAIN_1), list[float])
    eeg_cap.parse_eeg_data(block, 1)  # type: ignore[arg-type]
    eeg_cap.parse_eeg_data(bytearray(block), eeg_cap.EegSignalGain(1))  # type: ignore[arg-type]


def callbacks(loop: asyncio.AbstractEventLoop, replies: asyncio.Queue[str]) -> None:
    eeg_cap.set_msg_resp_callback(lambda text: loop.call_soon_threadsafe(replies.put_nowait, text))
    eeg_cap.set_imp_data_callback(lambda chip, kohm: print(chip == eeg_cap.LeadOffChip.Chip1, kohm[0] + 1.0))
    eeg_cap.set_eeg_data_callback(print)
    eeg_cap.set_imu_data_callback(func=print)
    eeg_cap.set_msg_resp_callback(lambda text, extra: None)  # type: ignore[arg-type,misc]

    def on_scan(id: str, result: ble._ScanResult) -> None:
        assert_type(result.id, str)
        assert_type(result.name, str)
        assert_type(result.rssi, int)
        assert_type(result.is_in_pairing_mode, bool)
        assert_type(result.battery_level, int)

    def on_info(id: str, info: ble._BLEDeviceInfo) -> None:
        print(info.manufacturer, info.model, info.serial, info.hardware, info.firmware)

    ble.set_adapter_state_callback(print)
    ble.set_device_discovered_callback(on_scan)
    ble.set_scan_result_callback(on_scan)
    ble.set_connection_state_callback(lambda id, state: print(state == ble.ConnectionState.Connected))
    parser = sdk.MessageParser("cap", sdk.MsgType.Halvard)
    ble.set_received_data_callback(lambda id, data: parser.receive_data(data))
    ble.set_battery_level_callback(lambda id, level: print(level + 1))
    ble.set_device_info_callback(on_info)
    ble.set_device_info_callback(on_scan)  # type: ignore[arg-type]


async def tcp(address: str, port: int) -> None:
    parser = sdk.MessageParser(device_id="cap", msg_type=sdk.MsgType.Halvard)
    assert_type(await parser.start_message_stream(), tuple[()])
    parser.receive_data(b"KRVN")
    sdk.MessageParser("cap", 11)  # type: ignore[arg-type]

    client = sdk.PyTcpClient(addr=address, port=port)
    assert_type(await client.connect(py_parser=parser), tuple[()])
    ids: list[int] = [
        await client.get_device_info(),
        await client.start_eeg_stream(),
        await client.stop_eeg_stream(),
        await client.start_imu_stream(),
        await client.stop_imu_stream(),
        await client.get_eeg_config(),
        await client.get_imu_config(),
        await client.set_eeg_config(
            eeg_cap.EegSampleRate.SR_500Hz, eeg_cap.EegSignalGain.GAIN_24, eeg_cap.EegSignalSource.NORMAL
        ),
        await client.set_imu_config(fs=eeg_cap.ImuSampleRate.SR_100Hz),
        await client.start_leadoff_check(True, eeg_cap.LeadOffFreq.Ac31p2hz, eeg_cap.LeadOffCurrent.Cur6nA),
        await client.stop_leadoff_check(),
        await client.send_command(msg_id=ids_base(), data=b""),
    ]
    print(ids)
    await client.set_eeg_config(2, 7, 1)  # type: ignore[arg-type]
    dc, strong = eeg_cap.LeadOffFreq.Dc, eeg_cap.LeadOffCurrent.Cur24uA
    await client.start_leadoff_check(1, dc, strong)  # type: ignore[arg-type]

    stream = await client.get_data_stream()
    assert_type(stream, sdk.PyTcpStream)
    async for chunk in stream:
        assert_type(chunk, bytes | RuntimeError)
        break
    future = client.start_eeg_stream()
    future.cancel()

    messages: sdk.MessageStream | None = None
    if messages is not None:
        async for item in messages:
            assert_type(item, bytes | RuntimeError)


def ids_base() -> int:
    return 7


async def discovery() -> None:
    address, port = await eeg_cap.start_scan(with_sn="A123")
    assert_type(address, str)
    assert_type(port, int)
    assert_type(await eeg_cap.stop_scan(), tuple[()])
    await eeg_cap.start_scan(123)  # type: ignore[arg-type]


async def bluetooth(id: str) -> None:
    path = "/org/bluez/" + id
    await ble.init_adapter()
    await ble.start_scan(with_uuids=["0d740001-d26f-4dbb-95e8-a4f5c55c57a9"])
    await ble.start_scan()
    await ble.stop_scan()
    assert_type(await ble.connect(path), tuple[()])
    assert_type(await eeg_cap.get_ble_device_info(path), int)
    await eeg_cap.get_wifi_config(id=path)
    await eeg_cap.get_wifi_status(path)
    await eeg_cap.set_ble_device_info(path, model="M1", sn="A123")
    await eeg_cap.set_wifi_config(path, True, eeg_cap.WiFiSecurity.SECURITY_WPA2_MIXED_PSK, "ssid", "secret")
    open_net = eeg_cap.WiFiSecurity.SECURITY_OPEN
    await eeg_cap.set_wifi_config(path, 1, open_net, "s", "")  # type: ignore[arg-type]
    await ble.disconnect(path)


def module() -> None:
    assert_type(sdk.get_bytes(), str)
    print(sdk.__all__, ble.__all__, eeg_cap.__all__)
