"""Memory follows what the data needs, not what a peer claims or how many objects exist: each case
runs in a fresh interpreter and checks the growth of its resident set against a generous bound that
only the fault breaks (the faults grew it by 0.3 to 1 GB)."""
import json

import pytest

MB = 1 << 20

PRELUDE = """
import asyncio, gc, json, logging, sys, time
sys.path.insert(0, "tests/python")
import frames
from support import blocked_routing, flooding_peer, resident_bytes
import tevo_proto_sdk as sdk
from tevo_proto_sdk import eeg_cap

from frames import eeg_frame, ble_reply as reply

class Kept(logging.Handler):
    def __init__(self):
        super().__init__()
        self.messages = []
    def emit(self, record):
        self.messages.append(record.getMessage())
kept = Kept()
logging.getLogger("tevo_proto_sdk").addHandler(kept)
logging.getLogger("tevo_proto_sdk").setLevel(logging.WARNING)
"""

# 4,000 blocks of 65,000 bytes routed into the EEG buffer (260 MB of "samples"; valid data of the
# same count needs 0.5 MB): each row keeps the block's length only, and reads as its sequence
# number alone with its "Invalid data length" record.
EEG_ROWS = PRELUDE + """
async def main():
    eeg_cap.set_eeg_buffer_cfg(10000)
    replies = []
    eeg_cap.set_msg_resp_callback(replies.append)
    parser = sdk.MessageParser("cap", sdk.MsgType.Halvard)
    await parser.start_message_stream()
    frame = eeg_frame(5, 65000)
    gc.collect()
    base = resident_bytes()
    for batch in range(20):  # 13 MB a batch: within the message queue's bound
        for _ in range(200):
            parser.receive_data(frame)
        parser.receive_data(reply(batch + 1))
        while len(replies) < batch + 1:  # routed in order: the batch is in the buffer
            await asyncio.sleep(0.001)
    grown = resident_bytes() - base
    rows = eeg_cap.get_eeg_buffer(10000, True)
    invalid = sum(m == "Invalid data length: 65000" for m in kept.messages)
    print(json.dumps({"grown": grown, "rows": len(rows), "shapes": sorted({tuple(r) for r in rows}),
                      "records": invalid}))

asyncio.run(main())
"""


def test_eeg_rows_of_another_length_keep_only_their_length(run_python):
    out = json.loads(run_python(EEG_ROWS, cwd=True).stdout)
    assert out["rows"] == 4000 and out["shapes"] == [[5.0]]
    assert out["records"] >= 1
    assert out["grown"] < 128 * MB, out["grown"] // MB


# A message-response callback that blocks holds up its parser's routing while 8,000 frames of 65 KB
# (520 MB) are fed: the message queue keeps its newest 32 MiB, and the routing reports what it lost
# once it goes on.
BLOCKED_ROUTING = PRELUDE + """
async def main():
    eeg_cap.set_eeg_buffer_cfg(10)
    parser, gate, seen = await blocked_routing()  # the routing thread now waits in the callback
    frame = eeg_frame(5, 65000)
    gc.collect()
    base = resident_bytes()
    peak = base
    for i in range(8000):
        parser.receive_data(frame)
        if i % 100 == 0:
            peak = max(peak, resident_bytes())
    peak = max(peak, resident_bytes())
    gate.set()
    parser.receive_data(reply(2))
    deadline = time.monotonic() + 30
    while len(seen) < 2 and time.monotonic() < deadline:
        await asyncio.sleep(0.01)
    lost = [m for m in kept.messages if m.startswith("Message routing fell behind, messages lost: ")]
    print(json.dumps({"grown": peak - base, "lost": lost, "routed_after": len(seen)}))

asyncio.run(main())
"""


def test_a_blocked_routing_keeps_its_queue_within_the_byte_bound(run_python):
    out = json.loads(run_python(BLOCKED_ROUTING, cwd=True).stdout)
    assert out["grown"] < 128 * MB, out["grown"] // MB
    assert out["routed_after"] == 2, "the routing goes on once the callback returned"
    assert len(out["lost"]) == 1 and int(out["lost"][0].rsplit(" ", 1)[1]) > 7000, out["lost"]


# A cap floods a client whose PyTcpStream nobody reads (400 MB): the stream keeps its newest 32 MiB
# and reports the lag to its reader, who then reads on from the chunks it kept.
UNREAD_STREAM = PRELUDE + """
port, sent = flooding_peer(400)

async def main():
    client = sdk.PyTcpClient("127.0.0.1", port)
    parser = sdk.MessageParser("cap", sdk.MsgType.Halvard)
    stream = await client.get_data_stream()
    gc.collect()
    base = resident_bytes()
    await client.connect(parser)
    peak = base
    while not sent.is_set():
        peak = max(peak, resident_bytes())
        await asyncio.sleep(0.01)
    for _ in range(50):  # the last bytes in the socket's buffers
        peak = max(peak, resident_bytes())
        await asyncio.sleep(0.01)
    first = await stream.__anext__()
    second = await stream.__anext__()
    print(json.dumps({"grown": peak - base, "first": repr(first), "second": type(second).__name__}))

asyncio.run(main())
"""


def test_an_unread_tcp_stream_keeps_its_queue_within_the_byte_bound(run_python):
    out = json.loads(run_python(UNREAD_STREAM, cwd=True).stdout)
    assert out["grown"] < 128 * MB, out["grown"] // MB
    assert out["first"] == "RuntimeError('Stream ended unexpectedly')", "the lag is reported"
    assert out["second"] == "bytes", "then the kept chunks are read"


# One spectrum of a prime length (2,000,003 samples) needs plans of about 160 MB; none of them
# stays once it returned.
FFT = PRELUDE + """
import ctypes
signal = [float(i % 17) for i in range(2_000_003)]
gc.collect()
base = resident_bytes()
freqs, amps = eeg_cap.calculate_fft_data(signal, 250.0)
del freqs, amps
gc.collect()
ctypes.CDLL("libc.so.6").malloc_trim(0)  # what is still resident is in use
print(json.dumps({"grown": resident_bytes() - base}))
"""


def test_a_large_spectrum_keeps_no_plan_larger_than_the_cache_bound(run_python):
    out = json.loads(run_python(FFT, cwd=True).stdout)
    assert out["grown"] < 128 * MB, out["grown"] // MB


# A parser costs what it holds: 1,000 parsers with their routing started, before any data.
ROUTED_PARSERS = PRELUDE + """
async def main():
    warm = sdk.MessageParser("warm", sdk.MsgType.Halvard)
    await warm.start_message_stream()
    gc.collect()
    base = resident_bytes()
    parsers = [sdk.MessageParser(f"cap{i}", sdk.MsgType.Halvard) for i in range(1000)]
    for p in parsers:
        await p.start_message_stream()
    await asyncio.sleep(0.3)
    print(json.dumps({"grown": resident_bytes() - base}))

asyncio.run(main())
"""


def test_idle_routed_parsers_reserve_nothing(run_python):
    out = json.loads(run_python(ROUTED_PARSERS, cwd=True).stdout)
    assert out["grown"] < 64 * MB, out["grown"] // MB
