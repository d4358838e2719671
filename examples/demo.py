"""A tour of tevo_proto_sdk without hardware: a fake EEG cap serves on loopback, the SDK connects
to it over TCP, configures it and starts its EEG stream with the real device commands, and
streams for a few seconds at the cap's highest rate (2000 Hz). It prints what arrives: samples per
second, sequence gaps, a few microvolt values, the spectrum's strongest frequencies, and what the
filters make of one channel.

    ./scripts/demo.sh [seconds]
"""
import asyncio
import logging
import math
import pathlib
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path[:0] = [str(ROOT / "tests" / "peers"), str(ROOT / "tests" / "python")]

logging.basicConfig(level=logging.WARNING, format="%(levelname)-7s %(name)s: %(message)s")

import eeg_pb  # noqa: E402  the protobuf classes the fake cap speaks with
from fake_device import FakeDevice  # noqa: E402

import tevo_proto_sdk as sdk  # noqa: E402
from tevo_proto_sdk import eeg_cap  # noqa: E402

FS = 2000  # samples per second at EegSampleRate.SR_2000Hz


def strongest(freqs, amps, n):
    """The n highest local maxima of a spectrum, lowest frequency first."""
    peaks = [i for i in range(1, len(amps) - 1) if amps[i - 1] < amps[i] >= amps[i + 1]]
    return sorted(freqs[i] for i in sorted(peaks, key=amps.__getitem__, reverse=True)[:n])


def near(freqs, amps, f):
    """The largest amplitude within 1 Hz of f."""
    return max(a for x, a in zip(freqs, amps) if abs(x - f) <= 1)


async def main(seconds):
    print("tevo_proto_sdk:", ", ".join(sdk.__all__))
    async with FakeDevice(eeg_pb.load()) as device:
        print(f"fake cap listening on {device.host}:{device.port}")

        # ---- what an application does -------------------------------------------------------------
        eeg_cap.set_eeg_buffer_cfg(4 * FS * seconds)
        # Callbacks run on a thread of the module: hand the reply to the event loop.
        loop = asyncio.get_running_loop()
        eeg_cap.set_msg_resp_callback(lambda text: loop.call_soon_threadsafe(print, f"device reply: {text}"))
        parser = sdk.MessageParser("fake-cap", sdk.MsgType.Halvard)
        await parser.start_message_stream()
        client = sdk.PyTcpClient(device.host, device.port)
        await client.connect(parser)
        ids = [await client.get_device_info(),
               await client.set_eeg_config(eeg_cap.EegSampleRate.SR_2000Hz, eeg_cap.EegSignalGain.GAIN_1,
                                           eeg_cap.EegSignalSource.NORMAL),
               await client.start_eeg_stream()]
        print(f"connected; request ids: {ids}")

        rows, start, shown, last = [], time.monotonic(), 0, 0
        while time.monotonic() - start < seconds:
            await asyncio.sleep(0.25)
            rows += eeg_cap.get_eeg_buffer(take=1 << 20, clean=False)
            if time.monotonic() - start >= shown + 1:
                shown += 1
                print(f"  second {shown}: {len(rows) - last} samples")
                last = len(rows)
        elapsed = time.monotonic() - start
        await client.stop_eeg_stream()

    seqs = [int(r[0]) for r in rows]
    gaps = sum(1 for a, b in zip(seqs, seqs[1:]) if b != (a + 1) & 0xFFFFFFFF)
    print(f"\n{len(rows)} samples of {len(rows[0]) - 1} channels in {elapsed:.1f} s: "
          f"{len(rows) / elapsed:.0f} samples/s; sequence {seqs[0]} to {seqs[-1]}, {gaps} gaps")
    print("first sample, channels 1-4 (uV):", ", ".join(f"{v:.2f}" for v in rows[0][1:5]))
    channel = [row[1] for row in rows]

    freqs, amps = eeg_cap.calculate_fft_data(channel, FS)
    print("strongest frequencies:", ", ".join(f"{f:.1f} Hz" for f in strongest(freqs, amps, 2)))

    eeg_cap.set_env_noise_filter_cfg(sdk.NoiseTypes.FIFTY, FS)
    clean = eeg_cap.remove_env_noise(channel, 0)
    freqs, amps = eeg_cap.calculate_fft_data(clean[FS:], FS)
    print(f"after mains-noise removal: 10 Hz {near(freqs, amps, 10):.1f}, "
          f"50 Hz {near(freqs, amps, 50):.2f} (amplitude)")

    band = eeg_cap.BandPassFilter(FS, 8, 12).filter(channel)
    rms = math.sqrt(sum(v * v for v in band[FS:]) / (len(band) - FS))
    print(f"alpha band (8-12 Hz) RMS: {rms:.1f} uV")
    means = eeg_cap.apply_downsampling(channel, FS // 10, sdk.DownsamplingOperations.Mean)
    print(f"downsampled to 10 Hz: {len(means)} values")


asyncio.run(main(int(sys.argv[1]) if len(sys.argv) > 1 else 3))
