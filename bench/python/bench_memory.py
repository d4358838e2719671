"""Side by side: what stays resident after large or many things went through the module, each
beside a reference measured in the same run.

    python bench/python/bench_memory.py

Each case runs in a fresh interpreter and reports the growth of its resident set (VmRSS):
1. parser: 20,000 frames of 60 KB through MessageParser.receive_data with a routing loop
   (paced so that the routing keeps up), then the EEG buffer emptied; measured with the parser
   still alive and once it is dropped.
2. tcp stream: the same kind of frames, about 665 MB, sent by a loopback server and read whole
   through a PyTcpStream, while the client's parser routes them (measured once routing caught up).
3. reference: the 20,000 frames as separate bytes objects in a list, dropped.
Peers choosing sizes (each beside its reference):
4. EEG rows: 4,000 sample blocks of 65,000 bytes routed into the EEG buffer, beside 4,000 valid
   blocks of 108 bytes (the rows' own size).
5. blocked routing: a message-response callback blocks while 8,000 frames of 65 KB (520 MB) are
   fed, beside the same 520 MB held in a Python list (what a queue without a byte bound holds).
6. unread stream: a loopback peer floods a client whose PyTcpStream nobody reads with 400 MB,
   beside the same 400 MB held in a Python list.
7. spectrum: calculate_fft_data of 9,999,991 samples (a prime length), after it returned and its
   result was dropped, beside numpy.fft.fft of the same samples.
Many objects:
8. 1,000 MessageParsers with their routing started and no data, beside 1,000 Python threads
   that each wait on an empty queue.Queue (a routing loop is a thread and a queue).
The publish-subscribe queues release every item that all their readers have read, and hold at
most 32 MiB of items a peer sizes. The second column is taken after malloc_trim(0): what the
process still uses, without what the allocator merely kept after it was freed.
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

from frames import eeg_frame, ble_reply as reply

def big_frame(seq, size=60 * 1024):
    return eeg_frame(seq, size)

MARKER = reply(9)  # goes to the callback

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
    for batch in range(100):  # 12 MB a batch: within the message queue's 32 MiB
        for _ in range(200):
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


EEG_ROWS = COMMON + r"""
async def main():
    size = int(sys.argv[1])
    eeg_cap.set_eeg_buffer_cfg(10000)
    replies = []
    eeg_cap.set_msg_resp_callback(replies.append)
    parser = sdk.MessageParser("bench", sdk.MsgType.Halvard)
    await parser.start_message_stream()
    frame = eeg_frame(5, size)
    gc.collect()
    base = rss_mb()
    for batch in range(20):
        for _ in range(200):
            parser.receive_data(frame)
        parser.receive_data(reply(batch + 1))
        while len(replies) < batch + 1:
            await asyncio.sleep(0.001)
    print(json.dumps({{"grown": rss_mb() - base, "trimmed": trimmed_mb() - base}}))

asyncio.run(main())
"""

BLOCKED = COMMON + r"""
from support import blocked_routing
async def main():
    eeg_cap.set_eeg_buffer_cfg(10)
    parser, gate, seen = await blocked_routing("bench")
    frame = eeg_frame(5, 65000)
    gc.collect()
    base = rss_mb()
    for _ in range(8000):
        parser.receive_data(frame)
    grown = rss_mb() - base
    print(json.dumps({{"grown": grown, "trimmed": trimmed_mb() - base}}), flush=True)
    gate.set()
    import os
    os._exit(0)

asyncio.run(main())
"""

UNREAD = COMMON + r"""
from support import flooding_peer
port, sent = flooding_peer(400)

async def main():
    client = sdk.PyTcpClient("127.0.0.1", port)
    parser = sdk.MessageParser("bench", sdk.MsgType.Halvard)
    stream = await client.get_data_stream()
    gc.collect()
    base = rss_mb()
    await client.connect(parser)
    while not sent.is_set():
        await asyncio.sleep(0.01)
    await asyncio.sleep(0.5)
    print(json.dumps({{"grown": rss_mb() - base, "trimmed": trimmed_mb() - base}}), flush=True)
    import os
    os._exit(0)

asyncio.run(main())
"""

HELD_LIST = COMMON + r"""
chunk, count = int(sys.argv[1]), int(sys.argv[2])
gc.collect()
base = rss_mb()
held = [b"\x01" * chunk for _ in range(count)]  # written: resident, unlike bytes(n)
grown = rss_mb() - base
del held
gc.collect()
print(json.dumps({{"grown": grown, "trimmed": trimmed_mb() - base, "held": grown}}))
"""

SPECTRUM = COMMON + r"""
signal = [float(i % 17) for i in range(9_999_991)]
gc.collect()
base = rss_mb()
if sys.argv[1] == "numpy":
    import numpy
    amps = numpy.abs(numpy.fft.fft(numpy.asarray(signal)))
else:
    freqs, amps = eeg_cap.calculate_fft_data(signal, 250.0)
    del freqs
del amps
gc.collect()
print(json.dumps({{"grown": rss_mb() - base, "trimmed": trimmed_mb() - base}}))
"""

MANY = COMMON + r"""
import queue, threading
async def main():
    warm = sdk.MessageParser("warm", sdk.MsgType.Halvard)
    await warm.start_message_stream()
    gc.collect()
    base = rss_mb()
    if sys.argv[1] == "threads":
        queues = [queue.Queue() for _ in range(1000)]
        for q in queues:
            threading.Thread(target=q.get, daemon=True).start()
    else:
        parsers = [sdk.MessageParser(f"cap{{i}}", sdk.MsgType.Halvard) for i in range(1000)]
        for p in parsers:
            await p.start_message_stream()
    await asyncio.sleep(0.3)
    print(json.dumps({{"grown": rss_mb() - base, "trimmed": trimmed_mb() - base}}), flush=True)
    import os
    os._exit(0)

asyncio.run(main())
"""


def run(code, *args):
    proc = subprocess.run([sys.executable, "-c", code.format(tests=str(ROOT / "tests" / "python")), *args],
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
    print(f"{'case':66} {'RSS growth, MB':>15} {'after malloc_trim':>18}")
    for name, grown, trimmed in rows:
        print(f"{name:66} {grown:15.0f} {'' if trimmed is None else format(trimmed, '.0f'):>18}")

    pairs = [
        ("EEG rows: 4,000 blocks of 65,000 bytes", run(EEG_ROWS, "65000"),
         "reference: 4,000 valid blocks of 108 bytes", run(EEG_ROWS, "108")),
        ("blocked routing: 8,000 x 65 KB fed", run(BLOCKED),
         "reference: the same 520 MB held in a Python list", run(HELD_LIST, str(65000), "8000")),
        ("unread PyTcpStream: 400 MB flood", run(UNREAD),
         "reference: the same 400 MB held in a Python list", run(HELD_LIST, str(1 << 20), "400")),
        ("calculate_fft_data, 9,999,991 samples, after return", run(SPECTRUM, "module"),
         "reference: numpy.fft.fft of the same, after return", run(SPECTRUM, "numpy")),
        ("1,000 routed parsers, no data", run(MANY, "parsers"),
         "reference: 1,000 Python threads waiting on a queue", run(MANY, "threads")),
    ]
    print()
    print(f"{'case (peers choosing sizes, many objects)':66} {'RSS growth, MB':>15} {'after malloc_trim':>18}"
          f" {'growth / reference':>19}")
    for name, got, ref_name, ref_got in pairs:
        # What stays in use, against what the reference holds (a list: while it is held).
        ratio = got["trimmed"] / ref_got.get("held", ref_got["trimmed"])
        print(f"{name:66} {got['grown']:15.1f} {got['trimmed']:18.1f} {ratio:19.3f}")
        print(f"{ref_name:66} {ref_got['grown']:15.1f} {ref_got['trimmed']:18.1f}")


if __name__ == "__main__":
    main()
