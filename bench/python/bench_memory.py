"""Side by side: what stays resident after large messages went through the module, against the
same bytes held in a plain Python list that is then dropped (what the allocator keeps anyway).

    python bench/python/bench_memory.py

Each case runs in a fresh interpreter and reports the growth of its resident set (VmRSS):
1. parser: 20,000 frames of 60 KB through MessageParser.receive_data with a routing loop
   (paced so that the routing keeps up), then the EEG buffer emptied; measured with the parser
   still alive and once it is dropped.
2. tcp stream: the same kind of frames, about 665 MB, sent by a loopback server and read whole
   through a PyTcpStream, while the client's parser routes them (measured once routing caught up).
3. reference: the 20,000 frames as separate bytes objects in a list, dropped.
The publish-subscribe queues release every item that all their readers have read, so the module's
growth should stay near the reference instead of the newest 16,384 items (about 1 GB). The second
column is taken after malloc_trim(0): what the process still uses, without what the allocator
merely kept after it was freed.
"""
import json
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]

COMMON = r"""
import asyncio, gc, json, sys
sys.path.insert(0, {tests!r})
import frames
import tevo_proto_sdk as sdk
from tevo_proto_sdk import eeg_cap

def rss_mb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024

def trimmed_mb():
    # What is resident once the allocator gave its free memory back: what is still in use.
    import ctypes
    ctypes.CDLL("libc.so.6").malloc_trim(0)
    return rss_mb()

def varint(v):
    out = bytearray()
    while True:
        b, v = v & 0x7F, v >> 7
        out.append(b | 0x80 if v else b)
        if not v:
            return bytes(out)

def field(num, wire, payload):
    key = varint(num << 3 | wire)
    return key + (varint(len(payload)) + payload if wire == 2 else payload)

def big_frame(seq, size=60 * 1024):
    # MainApp{{msg_id, eeg{{data{{sample_1{{timestamp, data: 60 KB}}}}}}}}
    sample = field(1, 0, varint(seq)) + field(2, 2, bytes(size))
    return frames.frame(field(1, 0, varint(7)) + field(3, 2, field(2, 2, field(1, 2, sample))))

MARKER = frames.frame(field(1, 0, varint(9)), src=frames.BLE)  # BleApp{{msg_id: 9}}: goes to the callback
"""

PARSER = COMMON + r"""
async def main():
    eeg_cap.set_eeg_buffer_cfg(10)
    replies = []
    eeg_cap.set_msg_resp_callback(replies.append)
    parser = sdk.MessageParser("bench", sdk.MsgType.Halvard)
    await parser.start_message_stream()
    frame = big_frame(1)
    gc.collect()
    base = rss_mb()
    for batch in range(20):
        for _ in range(1000):
            parser.receive_data(frame)
        parser.receive_data(MARKER)
        while len(replies) < batch + 1:  # routed in order: the batch is through
            await asyncio.sleep(0.001)
    eeg_cap.clear_eeg_buffer()
    eeg_cap.set_msg_resp_callback(None)
    gc.collect()
    await asyncio.sleep(0.2)
    alive = rss_mb() - base
    alive_trimmed = trimmed_mb() - base
    del parser
    gc.collect()
    await asyncio.sleep(0.2)
    print(json.dumps({{"alive": alive, "alive_trimmed": alive_trimmed, "dropped": rss_mb() - base,
                      "dropped_trimmed": trimmed_mb() - base}}))

asyncio.run(main())
"""

TCP = COMMON + r"""
async def main():
    eeg_cap.set_eeg_buffer_cfg(10)
    frame = big_frame(1)
    count = 665 * 1024 * 1024 // len(frame)
    total = count * len(frame) + len(MARKER)
    replies = []
    eeg_cap.set_msg_resp_callback(replies.append)

    async def serve(reader, writer):
        for _ in range(count):
            writer.write(frame)
            await writer.drain()
        writer.write(MARKER)  # routed last: the routing has caught up once it calls back
        await writer.drain()
        await reader.read()  # until the client goes
        writer.close()

    server = await asyncio.start_server(serve, "127.0.0.1", 0)
    port = server.sockets[0].getsockname()[1]
    gc.collect()
    base = rss_mb()
    client = sdk.PyTcpClient("127.0.0.1", port)
    parser = sdk.MessageParser("bench", sdk.MsgType.Halvard)
    await parser.start_message_stream()
    stream = await client.get_data_stream()
    await client.connect(parser)
    got = 0
    while got < total:
        chunk = await stream.__anext__()
        if not isinstance(chunk, bytes):
            raise chunk
        got += len(chunk)
    while not replies:
        await asyncio.sleep(0.001)
    eeg_cap.set_msg_resp_callback(None)
    eeg_cap.clear_eeg_buffer()
    gc.collect()
    await asyncio.sleep(0.2)
    print(json.dumps({{"read_mb": got / 2**20, "alive": rss_mb() - base, "alive_trimmed": trimmed_mb() - base}}))
    server.close()
    import os
    os._exit(0)  # the connection stays open: no need to wait for its end

asyncio.run(main())
"""

REFERENCE = COMMON + r"""
frame = big_frame(1)
gc.collect()
base = rss_mb()
held = [bytes(bytearray(frame)) for _ in range(20000)]
peak = rss_mb() - base
del held
gc.collect()
print(json.dumps({{"peak": peak, "dropped": rss_mb() - base, "dropped_trimmed": trimmed_mb() - base}}))
"""


def run(code):
    proc = subprocess.run([sys.executable, "-c", code.format(tests=str(ROOT / "tests" / "python"))],
                          capture_output=True, text=True, timeout=600)
    if proc.returncode != 0:
        raise SystemExit(proc.stderr)
    return json.loads(proc.stdout.strip().splitlines()[-1])


def main():
    ref = run(REFERENCE)
    parser = run(PARSER)
    tcp = run(TCP)
    rows = [
        ("reference: 20,000 x 60 KB in a Python list, at its peak", ref["peak"], None),
        ("reference: the same list dropped", ref["dropped"], ref["dropped_trimmed"]),
        ("parser: 20,000 x 60 KB routed, buffer emptied", parser["alive"], parser["alive_trimmed"]),
        ("parser: the same, parser dropped", parser["dropped"], parser["dropped_trimmed"]),
        (f"tcp stream: {tcp['read_mb']:.0f} MB read through a PyTcpStream", tcp["alive"], tcp["alive_trimmed"]),
    ]
    print(f"{'case':58} {'RSS growth, MB':>15} {'after malloc_trim':>18}")
    for name, grown, trimmed in rows:
        print(f"{name:58} {grown:15.0f} {'' if trimmed is None else format(trimmed, '.0f'):>18}")

if __name__ == "__main__":
    main()
