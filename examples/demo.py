"""A tour of tevo_proto_sdk without a device: a simulated cap streams EEG frames into a
MessageParser; the samples land in the EEG buffer; one channel is filtered, its spectrum taken,
and its mains noise removed.

    ./scripts/demo.sh
"""
import asyncio
import logging
import math
import struct

logging.basicConfig(level=logging.INFO, format="%(levelname)-7s %(name)s: %(message)s")

import tevo_proto_sdk as sdk  # noqa: E402
from tevo_proto_sdk import eeg_cap  # noqa: E402

FS = 250  # samples per second of the simulated cap


# ---- a simulated cap: frames as the device sends them -------------------------------------------

def crc16(data):
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def frame(payload, src=0, dst=2):
    body = b"KRVN\x02\x0b" + struct.pack("<H", len(payload)) + bytes([src, dst, 0]) + payload
    return body + struct.pack("<H", crc16(body))


def varint(v):
    out = bytearray()
    while True:
        out.append((v & 0x7F) | (0x80 if v > 0x7F else 0))
        v >>= 7
        if not v:
            return bytes(out)


def field(num, payload):
    return varint(num << 3 | 2) + varint(len(payload)) + payload


def sample_block(t):
    """32 channels: 10 Hz alpha of 40 uV plus 50 Hz mains of 15 uV (gain 1: 1 code = 0.536 uV)."""
    uv_per_code = 9 / 2 ** 24 * 1e6
    block = bytearray()
    for chip in range(4):
        block += bytes(3)  # each chip's leading word
        for ch in range(8):
            uv = 40 * math.sin(2 * math.pi * 10 * t + chip) + 15 * math.sin(2 * math.pi * 50 * t + ch)
            block += (round(uv / uv_per_code) & 0xFFFFFF).to_bytes(3, "big")
    return bytes(block)


def eeg_frame(seq):
    """MainApp { eeg { config { 250 Hz, gain 1, normal }, data { four samples } } }."""
    config = b"\x08\x01\x10\x01\x18\x01"
    samples = b"".join(field(n + 1, b"\x08" + varint(seq + n) + field(2, sample_block((seq + n) / FS)))
                       for n in range(4))
    return frame(b"\x08" + varint(seq) + field(3, field(1, config) + field(2, samples)))


def reply_frame(msg_id):
    return frame(b"\x08" + varint(msg_id), src=1)  # BleApp { msg_id } from the BLE module


# ---- what an application does -------------------------------------------------------------------

async def main():
    print("tevo_proto_sdk:", ", ".join(sdk.__all__))
    parser = sdk.MessageParser("simulated-cap", sdk.MsgType.Halvard)
    await parser.start_message_stream()
    eeg_cap.set_msg_resp_callback(lambda text: print("device reply:", text))

    stream = b"".join(eeg_frame(4 * i) for i in range(FS // 2)) + reply_frame(7)  # 2 s of data
    for i in range(0, len(stream), 244):  # bytes arrive in BLE-sized pieces
        parser.receive_data(stream[i:i + 244])

    rows = []
    while len(rows) < 2 * FS:
        rows += eeg_cap.get_eeg_buffer(take=1000, clean=False)
        await asyncio.sleep(0.01)
    print(f"\n{len(rows)} samples of {len(rows[0]) - 1} channels; sequence {rows[0][0]:.0f} to {rows[-1][0]:.0f}")
    channel = [row[1] for row in rows]

    freqs, amps = eeg_cap.calculate_fft_data(channel, FS)
    peaks = sorted(range(len(amps)), key=amps.__getitem__, reverse=True)[:2]
    print("strongest frequencies:", ", ".join(f"{freqs[i]:.1f} Hz" for i in sorted(peaks)))

    eeg_cap.set_env_noise_filter_cfg(sdk.NoiseTypes.FIFTY, FS)
    clean = eeg_cap.remove_env_noise(channel, 0)
    freqs, amps = eeg_cap.calculate_fft_data(clean[FS:], FS)
    at = {round(f): a for f, a in zip(freqs, amps)}
    print(f"after mains-noise removal: 10 Hz {at[10]:.1f}, 50 Hz {at[50]:.2f} (amplitude)")

    band = eeg_cap.BandPassFilter(FS, 8, 12).filter(channel)
    rms = math.sqrt(sum(v * v for v in band[FS:]) / FS)
    print(f"alpha band (8-12 Hz) RMS: {rms:.1f} uV")
    means = eeg_cap.apply_downsampling(channel, FS // 10, sdk.DownsamplingOperations.Mean)
    print(f"downsampled to 10 Hz: {len(means)} values")


asyncio.run(main())
