"""Side by side: BLE notifications through the fake BlueZ into the module, against python-dbus alone.

    python bench/python/bench_ble.py [NOTIFICATIONS]

A private dbus-daemon and the fake BlueZ (tests/peers) serve one connected cap. In each burst the
fake sends NOTIFICATIONS notifications on the cap's receive characteristic, as fast as the bus
takes them: device frames (EEG data, four samples each) cut into 244-byte values. Two receivers
are subscribed to the same burst:

- the module (`ble.connect`, the received-data callback): in the first burst the callback only
  counts; in the second it feeds a MessageParser, whose routing fills the EEG buffer
  (notification-to-buffer);
- the reference: python-dbus with a GLib loop under Debian's python3, only counting
  (tests/peers/dbus_notify_counter.py).

Each rate is notifications over the time from the receiver's first to its last notification.
The callback-only burst is repeated ROUNDS times; for each, the CPU time per notification of
this process (all its threads, from the burst's request until the last notification arrived)
is shown beside the reference process's (from its subscription until its count ended).

A burst of SLOW_COUNT 20-byte notifications goes to a callback that takes 1 ms each, far
slower than the fake sends: the module's notification queue is bounded, so it drops the oldest
(reported in warning records) instead of growing. Shown: the module's peak resident-size growth
and the notifications delivered and dropped, beside python-dbus alone counting the same burst
(its peak growth; it keeps nothing).
"""
import asyncio
import logging
import pathlib
import re
import resource
import statistics
import sys
import threading
import time

HERE = pathlib.Path(__file__).resolve()
sys.path.insert(0, str(HERE.parents[2] / "tests" / "python"))
sys.path.insert(0, str(HERE.parent))
import bluez_peer  # noqa: E402

# libdbus reads the system bus address once: it must name the private bus before the first BLE call.
BUS = bluez_peer.process_bus()
# The repeated cycle restarts the EEG sequence numbers: keep those warnings out of the output
# (set before the module's first record, which fixes its loggers' levels).
logging.getLogger("tevo_proto_sdk").setLevel(logging.ERROR)
# The drop reports of the notification task are warnings of this logger.
logging.getLogger("tevo_proto_sdk.ble.core").setLevel(logging.WARNING)

import frames  # noqa: E402
from bench_eeg import eeg_frame  # noqa: E402

import tevo_proto_sdk as sdk  # noqa: E402
from tevo_proto_sdk import ble, eeg_cap  # noqa: E402

PIECE = 244          # a notification's value at a 247-byte ATT MTU
FRAMES = 500         # frames in the cycle the burst repeats
SLOW_COUNT = 100_000  # notifications of the burst into the 1 ms callback
ROUNDS = 3           # callback-only bursts, each with its CPU per notification


def notification_values():
    """EEG frames cut into pieces; the burst repeats the cycle, so frames stay whole across it
    (the last piece is shorter instead of padded)."""
    block = frames.sample_block([(i * 9973) % 8_000_000 - 4_000_000 for i in range(32)])
    stream = b"".join(eeg_frame(4 * i, block) for i in range(FRAMES))
    return [stream[i:i + PIECE] for i in range(0, len(stream), PIECE)]


async def connect(fake):
    fake.add_adapter("hci0")
    dev = fake.add_device("hci0", "C0:FF:EE:00:00:01", name="bench cap", gatt=bluez_peer.cap_gatt())
    states = []
    ble.set_connection_state_callback(lambda _id, state: states.append(state))
    await ble.init_adapter()
    await ble.connect(dev)
    if ble.ConnectionState.Connected not in states:
        raise SystemExit(f"the module did not connect to the fake (states {states}); the fake's log:\n"
                         f"{fake.log_text()[-2000:]}")
    return fake.char_path(dev, bluez_peer.VANTOR_RX_UUID)


async def burst(fake, rx, count, values, feed):
    """One burst received by the module (each value handed to `feed`) and by python-dbus alone;
    returns (module count, module rate, reference count, reference rate, module CPU s per
    notification, reference CPU s per notification)."""
    got = {"n": 0, "first": None, "last": None}

    def on_data(_id, data):
        now = time.monotonic()
        if got["first"] is None:
            got["first"] = now
        got["last"] = now
        got["n"] += 1
        feed(data)

    ble.set_received_data_callback(on_data)
    reference = bluez_peer.NotifyCounter(BUS.address, rx, count, idle=15).start()
    try:
        loop = asyncio.get_running_loop()
        cpu0 = cpu_seconds()
        sent = await loop.run_in_executor(None, lambda: fake.notify_burst(rx, count, values=values))
        deadline = time.monotonic() + 180
        while got["n"] < sent and time.monotonic() < deadline:
            await asyncio.sleep(0.01)
        cpu = cpu_seconds() - cpu0
        ref_n, ref_first, ref_last = reference.result(timeout=180)
    finally:
        reference.stop()
    ble.set_received_data_callback(lambda *_: None)
    return (got["n"], rate(got["n"], got["first"], got["last"]), ref_n, rate(ref_n, ref_first, ref_last),
            cpu / max(got["n"], 1), reference.data["cpu_s"] / max(ref_n, 1))


def cpu_seconds():
    r = resource.getrusage(resource.RUSAGE_SELF)  # every thread of this process
    return r.ru_utime + r.ru_stime


def rss_kb():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))


class DropCounter(logging.Handler):
    """Adds up the notifications the module reported dropped."""
    PATTERN = re.compile(r"dropped (\d+) oldest notifications")

    def __init__(self):
        super().__init__()
        self.dropped = 0

    def emit(self, record):
        m = self.PATTERN.search(record.getMessage())
        if m:
            self.dropped += int(m.group(1))


async def slow_burst(fake, rx, count):
    """`count` notifications into a callback of 1 ms: (delivered, dropped, module's peak RSS growth
    in KB, seconds until all were delivered or dropped, reference count, reference's growth)."""
    delivered = [0]

    def slow(_id, _data):
        time.sleep(0.001)
        delivered[0] += 1

    drops = DropCounter()
    logging.getLogger("tevo_proto_sdk.ble.core").addHandler(drops)
    ble.set_received_data_callback(slow)
    base = rss_kb()
    peak = [base]
    stop = threading.Event()

    def sample():
        while not stop.wait(0.01):
            peak[0] = max(peak[0], rss_kb())

    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    reference = bluez_peer.NotifyCounter(BUS.address, rx, count, idle=15).start()
    try:
        loop = asyncio.get_running_loop()
        started = time.monotonic()
        sent = await loop.run_in_executor(None, lambda: fake.notify_burst(rx, count, size=20))
        deadline = time.monotonic() + 600
        while delivered[0] + drops.dropped < sent and time.monotonic() < deadline:
            await asyncio.sleep(0.05)
        took = time.monotonic() - started
        ref_n, _, _ = reference.result(timeout=180)
    finally:
        reference.stop()
        stop.set()
        sampler.join()
        logging.getLogger("tevo_proto_sdk.ble.core").removeHandler(drops)
    ble.set_received_data_callback(lambda *_: None)
    ref_growth = reference.data["max_rss_kb"] - reference.data["rss_kb_ready"]
    return delivered[0], drops.dropped, peak[0] - base, took, ref_n, ref_growth


async def drain_rows():
    """Rows the routing put into the EEG buffer, once it has been quiet for a second."""
    rows = 0
    quiet_since = time.monotonic()
    while time.monotonic() - quiet_since < 1.0:
        more = len(eeg_cap.get_eeg_buffer(1 << 20, False))
        rows += more
        if more:
            quiet_since = time.monotonic()
        await asyncio.sleep(0.01)
    return rows


async def run(fake, count):
    rx = await connect(fake)
    slow = await slow_burst(fake, rx, SLOW_COUNT)  # first: its growth is measured from a fresh heap
    values = notification_values()
    counted = [await burst(fake, rx, count, values, lambda data: None) for _ in range(ROUNDS)]

    eeg_cap.set_eeg_buffer_cfg(1 << 20)
    eeg_cap.clear_eeg_buffer()
    parser = sdk.MessageParser("bench", sdk.MsgType.Halvard)
    await parser.start_message_stream()
    parsed = await burst(fake, rx, count, values, parser.receive_data)
    rows = await drain_rows()
    expected_rows = round(count / len(values) * FRAMES * 4)
    return counted, parsed, rows, expected_rows, slow


def rate(n, first, last):
    return n / (last - first) if n > 1 and last > first else float("nan")


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    fake = bluez_peer.FakeBluez(BUS)
    fake.start()
    try:
        counted, parsed, rows, expected_rows, slow = asyncio.run(run(fake, count))
    finally:
        fake.stop()
        BUS.close()
    print(f"{count:,} notifications of up to {PIECE} bytes per burst, each burst received by both at once")
    for what, (n, ours, ref_n, theirs, _, _) in ([("callback only", c) for c in counted] +
                                                 [("callback -> MessageParser", parsed)]):
        print(f"module, {what}: {n:,} received, {ours:,.0f}/s; python-dbus alone, counting: "
              f"{ref_n:,} received, {theirs:,.0f}/s; module / python-dbus = {ours / theirs:.2f}")
    cpu_ratios = []
    for *_, ours, theirs in counted:
        cpu_ratios.append(ours / theirs)
        print(f"CPU per notification, callback only: module {ours * 1e6:.1f} us; python-dbus alone "
              f"{theirs * 1e6:.1f} us; module / python-dbus = {ours / theirs:.2f}")
    print(f"CPU per notification, module / python-dbus: median {statistics.median(cpu_ratios):.2f}, "
          f"range {min(cpu_ratios):.2f}-{max(cpu_ratios):.2f} (aim <= 1.0)")
    print(f"EEG rows in the buffer after the second burst: {rows:,} of {expected_rows:,}")
    delivered, dropped, growth, took, ref_n, ref_growth = slow
    print(f"{SLOW_COUNT:,} notifications of 20 bytes into a 1 ms callback: module delivered {delivered:,}, "
          f"dropped {dropped:,} (oldest first), peak RSS growth {growth / 1024:.1f} MB, all handled after "
          f"{took:.1f} s; python-dbus alone, counting: {ref_n:,} received, peak RSS growth "
          f"{ref_growth / 1024:.1f} MB")


if __name__ == "__main__":
    main()
