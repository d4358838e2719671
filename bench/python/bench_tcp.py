"""Side by side: the TCP link against the device's rate and against bare asyncio.

    python bench/python/bench_tcp.py [path/to/tcp_read_reference] [seconds]

TEVO_BENCH_SECTIONS=3,5 runs only the sections given.

The fake cap (tests/peers/fake_device.py) runs in a process of its own, so the CPU time measured
here is the host's alone.

1. Loopback throughput from the device's socket to the EEG buffer (receive loop, feed, parser,
   routing, buffer): a burst of EEG frames, timed until the device's reply that follows them has
   been routed, against the device's highest rate (2000 samples/s, four per frame: 500 frames/s),
   and against a C++ reader of the same burst that only reads, cuts the frames and checks their
   CRC-16 (bench/cpp/tcp_read_reference.cpp), in alternating rounds.
2. CPU seconds per second of streaming at 2000 Hz (the device paces its frames), against one core,
   and against a Python thread reading the same stream with a blocking recv (and bare asyncio):
   CPU seconds per second and context switches (voluntary and involuntary, every thread of the
   process) per frame, in alternating rounds (median ratio and range).
3. The round trip of a command's awaitable (the call, the write, the completion in the loop) until
   the peer has read its bytes, against a bare asyncio write of the same bytes that the peer
   reads, on the same loop and loopback. Then the round trip with the reply: the command, and the
   peer's reply frame back through the message-response callback, handed to the loop with
   loop.call_soon_threadsafe, against a bare asyncio write, drain and read of the same reply. The
   peer answers on the same loop, so the bare round trip wakes no thread at all; the module's
   wakes its connection's reading thread (which calls the callback) and then the loop. Each side
   runs in alternating rounds; the ratio is the median of the rounds' ratios, with their range.
   Beside them, the same reply read by a Python thread blocked in recv that hands it to the loop
   with call_soon_threadsafe: the same two wake-ups as the module's, so the ratio to it is what
   the module adds to them.
4. A hostile cap flooding fake 11-byte headers as fast as TCP takes them, with a valid reply
   frame after every 2000 of them, while `logging` is configured as the README shows (into
   /dev/null): the growth of the resident memory over 20 s, and the valid frames delivered of
   those sent (in a fresh interpreter).
5. Callback latency over TCP: a reply frame written by the peer until the message-response
   callback runs, one at a time (median), against asyncio's data_received handing the same bytes
   to a consumer thread through a SimpleQueue, in alternating rounds (median ratio and range).
"""
import asyncio
import logging
import os
import pathlib
import resource
import socket
import statistics
import subprocess
import sys
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]

logging.getLogger("tevo_proto_sdk").setLevel(logging.ERROR)  # records are not what is measured

import tevo_proto_sdk as sdk  # noqa: E402
from tevo_proto_sdk import eeg_cap  # noqa: E402

DEVICE_FRAMES_PER_S = 2000 / 4
BURST_FRAMES = 10000  # the decoded-message queue holds 16384: a burst that fits is never lagged


class DeviceProcess:
    def __init__(self, *args):
        self.proc = subprocess.Popen([sys.executable, str(ROOT / "tests" / "peers" / "fake_device.py"), *args],
                                     stdout=subprocess.PIPE, text=True)
        self.port = int(self.proc.stdout.readline())

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.proc.terminate()
        self.proc.wait(10)


def cpu_seconds():
    r = resource.getrusage(resource.RUSAGE_SELF)  # every thread of this process
    return r.ru_utime + r.ru_stime


def usage():
    """CPU seconds and context switches (voluntary and involuntary) of every thread so far."""
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime, r.ru_nvcsw + r.ru_nivcsw


async def connect(port, replies):
    eeg_cap.set_msg_resp_callback(lambda text: replies.append(time.perf_counter()))
    parser = sdk.MessageParser("bench", sdk.MsgType.Halvard)
    await parser.start_message_stream()
    client = sdk.PyTcpClient("127.0.0.1", port)
    await client.connect(parser)
    return client


async def module_burst():
    """Frames/s and cores busy from start_eeg_stream until the burst's end marker is routed."""
    eeg_cap.set_eeg_buffer_cfg(4 * BURST_FRAMES + 16)
    eeg_cap.clear_eeg_buffer()
    replies = []
    with DeviceProcess("--burst", str(BURST_FRAMES)) as dev:
        client = await connect(dev.port, replies)
        cpu0, start = cpu_seconds(), time.perf_counter()
        await client.start_eeg_stream()
        while not replies:
            await asyncio.sleep(0.001)
        elapsed, cpu = replies[0] - start, cpu_seconds() - cpu0
        rows = len(eeg_cap.get_eeg_buffer(1 << 30, True))
    assert rows == 4 * BURST_FRAMES, f"{rows} rows for {BURST_FRAMES} frames"
    return BURST_FRAMES / elapsed, cpu / elapsed


def reference_burst(reference, request):
    """Frames/s of the C++ reader from its request's write to the end marker."""
    with DeviceProcess("--burst", str(BURST_FRAMES)) as dev:
        out = subprocess.run([reference, str(dev.port), request.hex()], check=True, capture_output=True,
                             text=True).stdout.split()
    frames, bad, elapsed = int(out[0]), int(out[1]), float(out[2])
    assert frames == BURST_FRAMES + 1 and bad == 0, f"{frames} frames, {bad} bad"
    return BURST_FRAMES / elapsed


async def throughput(reference, rounds=11):
    request = await start_request() if reference else None
    ratios = []
    for _ in range(rounds):
        fps, busy = await module_burst()
        line = f"  socket to EEG buffer: {fps:12,.0f} frames/s ({busy:.2f} cores busy)"
        if reference:
            ref = reference_burst(reference, request)
            ratios.append(fps / ref)
            line += f"; C++ read + cut + CRC-16: {ref:12,.0f} frames/s; ratio {fps / ref:.2f}"
        print(line)
    print(f"  device's highest rate:{DEVICE_FRAMES_PER_S:12,.0f} frames/s")
    print(f"  headroom: {fps / DEVICE_FRAMES_PER_S:.0f}x (aim >= 100x)")
    if ratios:
        print(f"  module / C++ reader: median {statistics.median(ratios):.2f}, "
              f"range {min(ratios):.2f}-{max(ratios):.2f} (aim >= 0.5)")
    else:
        print("  (no C++ reader given: build bench/cpp's tcp_read_reference and pass its path)")


async def start_request():
    """The bytes of a start_eeg_stream request, as the module frames them."""
    got = asyncio.get_running_loop().create_future()

    async def take(reader, writer):
        got.set_result(await reader.read(4096))

    server = await asyncio.start_server(take, "127.0.0.1", 0)
    client = sdk.PyTcpClient("127.0.0.1", server.sockets[0].getsockname()[1])
    await client.connect(sdk.MessageParser("bench", sdk.MsgType.Halvard))
    await client.start_eeg_stream()
    data = await got
    server.close()
    return data


async def module_streaming(seconds):
    """CPU seconds per second and context switches per frame of the module taking the stream."""
    eeg_cap.set_eeg_buffer_cfg(2000 * (seconds + 2))
    eeg_cap.clear_eeg_buffer()
    with DeviceProcess() as dev:
        client = await connect(dev.port, [])
        await client.start_eeg_stream()
        await asyncio.sleep(0.5)  # streaming is under way
        eeg_cap.clear_eeg_buffer()
        (cpu0, csw0), t0 = usage(), time.perf_counter()
        await asyncio.sleep(seconds)
        (cpu1, csw1), elapsed = usage(), time.perf_counter() - t0
        await client.stop_eeg_stream()
        rows = len(eeg_cap.get_eeg_buffer(1 << 30, True))
    return (cpu1 - cpu0) / elapsed, (csw1 - csw0) / (rows / 4), rows / elapsed


async def blocking_recv_streaming(seconds):
    """The same for a Python thread in a blocking recv that only counts the bytes."""
    request = await start_request()
    with DeviceProcess() as dev:
        sock = socket.create_connection(("127.0.0.1", dev.port))
        sock.sendall(request)
        got = [0]

        def read():
            try:
                while data := sock.recv(65536):
                    got[0] += len(data)
            except OSError:
                pass

        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        await asyncio.sleep(0.5)
        (cpu0, csw0), t0, start = usage(), time.perf_counter(), got[0]
        await asyncio.sleep(seconds)
        (cpu1, csw1), elapsed = usage(), time.perf_counter() - t0
        sock.shutdown(socket.SHUT_RDWR)
        reader.join(10)
        sock.close()
    # The device paces its frames.
    return (cpu1 - cpu0) / elapsed, (csw1 - csw0) / (DEVICE_FRAMES_PER_S * elapsed), (got[0] - start) / elapsed


async def streaming_cpu(seconds, rounds=3):
    ours, blocking = [], []
    for _ in range(rounds):
        ours.append(await module_streaming(seconds))
        blocking.append(await blocking_recv_streaming(seconds))
    for (per_s, csw, samples), (b_per_s, b_csw, b_bytes) in zip(ours, blocking):
        print(f"  streaming at 2000 Hz: {samples:,.0f} samples/s arrived, {per_s:.4f} CPU s per s = "
              f"{100 * per_s:.2f}% of one core (aim < 1%), {csw:.2f} context switches per frame; "
              f"a Python thread in a blocking recv (bytes only, {b_bytes:,.0f} B/s): {b_per_s:.4f} CPU s per s, "
              f"{b_csw:.2f} context switches per frame")
    print(f"  module / blocking-recv thread: CPU {spread([o[0] / b[0] for o, b in zip(ours, blocking)])} "
          f"(aim <= 1.5x)")
    print(f"  context switches per frame: {spread([o[1] / b[1] for o, b in zip(ours, blocking)])} (aim <= 1.0x)")

    # The same stream read by a bare asyncio connection that only counts the bytes.
    request = await start_request()
    with DeviceProcess() as dev:
        reader, writer = await asyncio.open_connection("127.0.0.1", dev.port)
        writer.write(request)
        total = 0

        async def count():
            nonlocal total
            while data := await reader.read(65536):
                total += len(data)

        counting = asyncio.ensure_future(count())
        await asyncio.sleep(0.5)
        cpu0, t0, start = cpu_seconds(), time.perf_counter(), total
        await asyncio.sleep(seconds)
        bare = (cpu_seconds() - cpu0) / (time.perf_counter() - t0)
        counting.cancel()
        writer.close()
    print(f"  bare asyncio reading the same stream (bytes only, {(total - start) / seconds:,.0f} B/s): "
          f"{bare:.4f} CPU s per s = {100 * bare:.2f}% of one core")


ROUNDS = 7


def spread(ratios):
    """The median of per-round ratios and their range, as printed beside each aim."""
    return f"median {statistics.median(ratios):.2f}, range {min(ratios):.2f}-{max(ratios):.2f} over {len(ratios)} rounds"


async def side_by_side(fns, n):
    """Seconds per call of each coroutine function of `fns`, round by round: after 200 calls of each
    to warm up, ROUNDS rounds in which each runs n/ROUNDS calls in turn, so that both sides of a
    ratio see the same moments of a noisy machine. A list per function, one figure per round."""
    for fn in fns:
        for _ in range(200):
            await fn()
    out = [[] for _ in fns]
    for _ in range(ROUNDS):
        for fn, times in zip(fns, out):
            t0 = time.perf_counter()
            for _ in range(n // ROUNDS):
                await fn()
            times.append((time.perf_counter() - t0) / (n // ROUNDS))
    return out


async def round_trip(n=3000):
    peers = asyncio.Queue()

    async def accept(reader, writer):
        await peers.put((reader, writer))

    server = await asyncio.start_server(accept, "127.0.0.1", 0)
    port = server.sockets[0].getsockname()[1]
    client = sdk.PyTcpClient("127.0.0.1", port)
    await client.connect(sdk.MessageParser("bench", sdk.MsgType.Halvard))
    ours_peer, _ = await peers.get()
    await client.get_imu_config()
    frame = await ours_peer.read(65536)  # a command frame as the module makes it: both send these bytes
    frame_len = len(frame)

    plain_reader, plain_writer = await asyncio.open_connection("127.0.0.1", port)
    plain_peer, _ = await peers.get()

    async def ours():
        await client.send_command(1, frame)
        await ours_peer.readexactly(frame_len)

    async def plain():
        plain_writer.write(frame)
        await plain_writer.drain()
        await plain_peer.readexactly(frame_len)

    async def bridge_only():
        await client.send_command(1, b"")  # the awaitable without a write

    t_plain, t_ours, t_bridge = await side_by_side([plain, ours, bridge_only], n)
    print(f"  command awaitable ({frame_len} bytes): {statistics.median(t_ours) * 1e6:8.1f} us")
    print(f"  bare asyncio write and read:     {statistics.median(t_plain) * 1e6:8.1f} us")
    print(f"  ratio: {spread([o / p for o, p in zip(t_ours, t_plain)])} (aim <= 1.1x)")
    print(f"  of which the awaitable alone (send_command with no bytes): {statistics.median(t_bridge) * 1e6:.1f} us")
    plain_writer.close()
    server.close()


REPLY = bytes.fromhex("4b52564e020b02000102000807a366")  # a reply: the message-response callback


async def answer_commands(reader, writer):
    """The peer: answers each command frame it reads with a reply frame."""
    try:
        while True:
            head = await reader.readexactly(11)
            await reader.readexactly(int.from_bytes(head[6:8], "little") + 2)
            writer.write(REPLY)
    except (asyncio.IncompleteReadError, ConnectionError, asyncio.CancelledError):
        pass  # the client went, or the benchmark ended
    finally:
        writer.close()


async def reply_round_trip(n=3000):
    loop = asyncio.get_running_loop()
    frame_got = loop.create_future()

    async def first(reader, writer):
        frame_got.set_result(await reader.read(65536))
        writer.close()

    probe = await asyncio.start_server(first, "127.0.0.1", 0)
    probe_client = sdk.PyTcpClient("127.0.0.1", probe.sockets[0].getsockname()[1])
    await probe_client.connect(sdk.MessageParser("bench", sdk.MsgType.Halvard))
    await probe_client.get_imu_config()
    frame = await frame_got  # a command frame as the module sends it
    probe.close()

    server = await asyncio.start_server(answer_commands, "127.0.0.1", 0)
    port = server.sockets[0].getsockname()[1]
    waiting = [None]

    def wake():
        if waiting[0] is not None and not waiting[0].done():
            waiting[0].set_result(None)

    eeg_cap.set_msg_resp_callback(lambda text: loop.call_soon_threadsafe(wake))
    parser = sdk.MessageParser("bench", sdk.MsgType.Halvard)
    await parser.start_message_stream()
    client = sdk.PyTcpClient("127.0.0.1", port)
    await client.connect(parser)
    plain_reader, plain_writer = await asyncio.open_connection("127.0.0.1", port)

    # The same shape in plain Python: the loop writes, a thread blocked in recv takes the reply and
    # hands it to the loop with call_soon_threadsafe. Its wake-ups are the module's: the floor of
    # any design that reads the device on a thread of its own and calls back from there.
    threaded = socket.create_connection(("127.0.0.1", port))
    threaded.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def read_replies():
        try:
            while True:
                got = b""
                while len(got) < len(REPLY):
                    chunk = threaded.recv(len(REPLY) - len(got))
                    if not chunk:
                        return
                    got += chunk
                loop.call_soon_threadsafe(wake)
        except OSError:
            pass  # the benchmark closed the socket
    reader_thread = threading.Thread(target=read_replies, daemon=True)
    reader_thread.start()

    async def ours():
        waiting[0] = loop.create_future()
        await client.send_command(1, frame)
        await waiting[0]

    async def plain():
        plain_writer.write(frame)
        await plain_writer.drain()
        await plain_reader.readexactly(len(REPLY))

    async def thread_reader():
        waiting[0] = loop.create_future()
        threaded.sendall(frame)
        await waiting[0]

    t_plain, t_ours, t_thread = await side_by_side([plain, ours, thread_reader], n)
    eeg_cap.set_msg_resp_callback(None)
    print(f"  command and its reply through the callback: {statistics.median(t_ours) * 1e6:8.1f} us")
    print(f"  bare asyncio write, drain and read of the reply: {statistics.median(t_plain) * 1e6:8.1f} us")
    print(f"  ratio: {spread([o / p for o, p in zip(t_ours, t_plain)])} (aim <= 1.1x)")
    print(f"  asyncio write, a Python thread's recv of the reply, call_soon_threadsafe: "
          f"{statistics.median(t_thread) * 1e6:8.1f} us")
    print(f"  ratio to it: {spread([o / t for o, t in zip(t_ours, t_thread)])}")
    threaded.shutdown(socket.SHUT_RDWR)
    threaded.close()
    reader_thread.join()
    plain_writer.close()
    server.close()


FLOOD = r"""
import asyncio, logging, os, socket, sys, threading, time
sys.path.insert(0, "tests/python")
import frames
logging.basicConfig(level=logging.INFO, format="%(levelname)s %(name)s: %(message)s",
                    stream=open(os.devnull, "w"))
import tevo_proto_sdk as sdk
from tevo_proto_sdk import eeg_cap

seconds = float(sys.argv[1])
junk = b"KRVN\x02\x0b\xff\xff\x00\x00\x00" * 2000
got, sent = [], [0]
eeg_cap.set_msg_resp_callback(got.append)

def rss():
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmRSS:"))

listener = socket.create_server(("127.0.0.1", 0))
def flood():
    conn, _ = listener.accept()
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        conn.sendall(junk + frames.frame(bytes([8, sent[0] % 100 + 1]), src=frames.BLE))
        sent[0] += 1
    conn.sendall(bytes(70000))  # the length of the last fake header: the frames it held are found
    conn.close()
threading.Thread(target=flood, daemon=True).start()

async def main():
    parser = sdk.MessageParser("flooded", sdk.MsgType.Halvard)
    await parser.start_message_stream()
    client = sdk.PyTcpClient("127.0.0.1", listener.getsockname()[1])
    before = rss()
    await client.connect(parser)
    peak, t0 = before, time.monotonic()
    while time.monotonic() - t0 < seconds + 1:
        peak = max(peak, rss())
        await asyncio.sleep(0.1)
    end = time.monotonic() + 60
    while len(got) < sent[0] and time.monotonic() < end:
        await asyncio.sleep(0.1)
    print(f"  {seconds:.0f} s of flood: RSS grew {(peak - before) / 2**20:.0f} MB (aim <= 128 MB); "
          f"{len(got):,} of {sent[0]:,} valid frames delivered; "
          f"{sent[0] * len(junk) / seconds / 2**20:.1f} MB/s of junk taken")

asyncio.run(main())
"""


def flood(seconds=20):
    subprocess.run([sys.executable, "-c", FLOOD, str(seconds)], check=True, cwd=ROOT)


async def tcp_callback_latency(n=2100):
    """Both paths set up at once, then measured in alternating rounds of n/ROUNDS frames each."""
    import queue

    loop = asyncio.get_running_loop()
    arrived = threading.Event()
    frame = bytes.fromhex("4b52564e020b02000102000807a366")  # a reply: the message-response callback

    def one_at_a_time(peer, count):
        out = []
        for _ in range(count):
            arrived.clear()
            t0 = time.perf_counter()
            peer.sendall(frame)
            arrived.wait()
            out.append(time.perf_counter() - t0)
        return statistics.median(out[count // 10:]) * 1e6

    # The module: its receive loop, parser and routing thread.
    listener = socket.create_server(("127.0.0.1", 0))
    eeg_cap.set_msg_resp_callback(lambda text: arrived.set())
    parser = sdk.MessageParser("latency", sdk.MsgType.Halvard)
    await parser.start_message_stream()
    client = sdk.PyTcpClient("127.0.0.1", listener.getsockname()[1])
    await client.connect(parser)
    peer, _ = await loop.run_in_executor(None, listener.accept)

    # The reference: asyncio's data_received hands the bytes to a consumer thread.
    handoff = queue.SimpleQueue()

    def consumer():
        while handoff.get() is not None:
            arrived.set()
    threading.Thread(target=consumer, daemon=True).start()

    class Handing(asyncio.Protocol):
        def data_received(self, data):
            handoff.put(data)

    server = await loop.create_server(Handing, "127.0.0.1", 0)
    peer2 = socket.create_connection(server.sockets[0].getsockname())
    ours, plain = [], []
    for _ in range(ROUNDS):
        ours.append(await loop.run_in_executor(None, one_at_a_time, peer, n // ROUNDS))
        plain.append(await loop.run_in_executor(None, one_at_a_time, peer2, n // ROUNDS))
    eeg_cap.set_msg_resp_callback(None)
    handoff.put(None)
    print(f"  reply frame to callback: {statistics.median(ours):.1f} us; asyncio data_received -> SimpleQueue -> "
          f"thread: {statistics.median(plain):.1f} us")
    print(f"  ratio: {spread([o / p for o, p in zip(ours, plain)])} (aim <= 1.0)")
    peer.close()
    peer2.close()
    server.close()
    listener.close()


async def main(reference, seconds):
    chosen = os.environ.get("TEVO_BENCH_SECTIONS")
    wanted = {int(x) for x in chosen.split(",")} if chosen else {1, 2, 3, 4, 5}
    if 1 in wanted:
        print("1. throughput, loopback socket to EEG buffer")
        await throughput(reference)
    if 2 in wanted:
        print("2. CPU while streaming at the device's highest rate")
        await streaming_cpu(seconds)
    if 3 in wanted:
        print("3. round trip of a command")
        await round_trip()
        await reply_round_trip()
    if 4 in wanted:
        print("4. a flood of fake headers with logging configured")
        flood()
    if 5 in wanted:
        print("5. callback latency over TCP")
        await tcp_callback_latency()


if __name__ == "__main__":
    args = sys.argv[1:]
    tool = next((a for a in args if not a.isdigit()), None)
    secs = next((int(a) for a in args if a.isdigit()), 5)
    asyncio.run(main(tool, secs))
