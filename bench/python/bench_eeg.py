"""Side by side: the road from device bytes to the EEG buffer, and reading the buffer.

    python bench/python/bench_eeg.py

1. Sustained frames per second from MessageParser.receive_data to the EEG buffer, with a routing
   loop running, against the device's highest data rate (2000 samples/s, four per frame: 500 frames/s).
2. get_eeg_buffer(1000, True) against building the same list of 1000 rows of 33 floats in pure
   Python (the floor for making the Python objects).
"""
import asyncio
import pathlib
import sys
import time
import timeit

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tests" / "python"))
import frames  # noqa: E402

import tevo_proto_sdk as sdk  # noqa: E402
from tevo_proto_sdk import eeg_cap  # noqa: E402

DEVICE_FRAMES_PER_S = 2000 / 4


def varint(v):
    out = bytearray()
    while True:
        b = v & 0x7F
        v >>= 7
        if v:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def field(num, wire, payload):
    key = varint(num << 3 | wire)
    return key + (varint(len(payload)) + payload if wire == 2 else payload)


def eeg_frame(seq, block):
    """MainApp{msg_id, eeg{data{sample_1..4}}} encoded by hand."""
    samples = b"".join(field(n, 2, field(1, 0, varint(seq + n - 1)) + field(2, 2, block)) for n in range(1, 5))
    payload = field(1, 0, varint(7)) + field(3, 2, field(2, 2, samples))
    return frames.frame(payload)


async def throughput(n_frames=20000, batch=2000, piece=40960):
    """Frames per second through parser, queue, routing and buffer. Fed in batches that the
    decoded-message queue (16384 items) can hold, each drained before the next: a producer that
    outruns the routing for longer than the queue holds loses the oldest messages by design."""
    eeg_cap.set_eeg_buffer_cfg(4 * batch)
    eeg_cap.clear_eeg_buffer()
    block = frames.sample_block([(i * 9973) % 8_000_000 - 4_000_000 for i in range(32)])
    batches = [b"".join(eeg_frame(4 * (k + i), block) for i in range(batch)) for k in range(0, n_frames, batch)]
    parser = sdk.MessageParser("bench", sdk.MsgType.Halvard)
    await parser.start_message_stream()
    start = time.perf_counter()
    for stream in batches:
        for i in range(0, len(stream), piece):
            parser.receive_data(stream[i:i + piece])
        got = 0
        while got < 4 * batch:
            got += len(eeg_cap.get_eeg_buffer(1 << 20, False))
            await asyncio.sleep(0)
    return n_frames / (time.perf_counter() - start)


def read_buffer_vs_python():
    """Best of 30 reads of a full buffer (1000 blocks of 108 bytes), against the Python floor."""
    row = [float(v) for v in range(33)]

    def python_rows():
        return [[row[j] + 0.5 for j in range(33)] for _ in range(1000)]

    async def timed():
        eeg_cap.set_eeg_buffer_cfg(1000)
        eeg_cap.clear_eeg_buffer()
        replies = []
        eeg_cap.set_msg_resp_callback(replies.append)
        parser = sdk.MessageParser("bench", sdk.MsgType.Halvard)
        await parser.start_message_stream()
        block = frames.sample_block(list(range(32)))
        burst = b"".join(eeg_frame(4 * i, block) for i in range(250))
        marker = frames.frame(field(1, 0, varint(9)), src=frames.BLE)  # BleApp{msg_id: 9}
        best = float("inf")
        for n in range(1, 31):
            parser.receive_data(burst + marker)
            while len(replies) < n:  # routing keeps the order: the burst is stored
                await asyncio.sleep(0.001)
            t0 = time.perf_counter()
            rows = eeg_cap.get_eeg_buffer(1000, True)
            best = min(best, time.perf_counter() - t0)
            assert len(rows) == 1000 and len(rows[0]) == 33
        eeg_cap.set_msg_resp_callback(None)
        return best

    ours = asyncio.run(timed())
    floor = min(timeit.repeat(python_rows, number=20, repeat=5)) / 20
    return ours, floor


def main():
    fps = asyncio.run(throughput())
    print(f"receive_data -> EEG buffer: {fps:,.0f} frames/s sustained; "
          f"device peak {DEVICE_FRAMES_PER_S:,.0f} frames/s; headroom x{fps / DEVICE_FRAMES_PER_S:,.0f}")
    ours, floor = read_buffer_vs_python()
    print(f"get_eeg_buffer(1000, True): {ours * 1e6:8.1f} us")
    print(f"pure Python, 1000 rows of 33 floats: {floor * 1e6:8.1f} us   (ours / floor = {ours / floor:.2f})")


if __name__ == "__main__":
    main()
