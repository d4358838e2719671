"""Side by side: MessageParser.receive_data on 2 MB of fake headers against 2 MB of valid frames,
with Python's default logging (no configuration: error and warning records go to standard error).

    python bench/python/bench_damaged_input.py

Each fake header ("KRVN", 2, 11, 0xFF, 0xFF, ...) claims a 64 KB frame whose checksum then fails:
two error records each, some 500,000 in all. A parser hands on 100 error and warning records a
second and sums up the rest in one "Suppressed " warning, so damaged input cannot flood `logging`.
Each case runs in a fresh interpreter; the figures are bytes/s (best of 3) and the lines printed.

Then the floods a device can cause on other loggers, each sent for 3 s by a TCP peer on loopback
beside the same valid data without the flood (and the fake headers again, as the reference of a
bound that was already held): replies the response callback cannot be given, sequence numbers that
jump, sample blocks of another length (read out of the buffer 1000 rows a call), reads of more than
40,000 bytes. For each: the flooded logger's error and warning records a second, the valid frames
delivered a second and how many of those sent arrived.
"""
import collections
import json
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]

CASE = r"""
import json, sys, time
sys.path.insert(0, {tests!r})
import frames
import tevo_proto_sdk as sdk
SIZE = 2 * 1024 * 1024
if {fake!r}:
    data = b"KRVN\x02\x0b\xff\xff" * (SIZE // 8)
else:
    one = frames.frame(bytes([8, 7]))  # MainApp{{msg_id: 7}}
    data = one * (SIZE // len(one))
best = 0.0
for _ in range(3):
    p = sdk.MessageParser("bench", sdk.MsgType.Halvard)
    t0 = time.perf_counter()
    for at in range(0, len(data), 65536):
        p.receive_data(data[at:at + 65536])
    best = max(best, len(data) / (time.perf_counter() - t0))
    del p
print(json.dumps({{"bytes_per_s": best, "bytes": len(data)}}))
"""


def run(fake):
    code = CASE.format(tests=str(ROOT / "tests" / "python"), fake=fake)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    result = json.loads(proc.stdout)
    result["lines"] = len(proc.stderr.splitlines())
    result["suppressed"] = sum(int(line.split()[1]) for line in proc.stderr.splitlines()
                               if line.startswith("Suppressed "))
    return result


# ---- floods of records outside the parser ---------------------------------------------------------

FLOOD = r"""
import asyncio, collections, json, logging, socket, sys, threading, time
sys.path.insert(0, {tests!r})
import frames
import tevo_proto_sdk as sdk
from tevo_proto_sdk import eeg_cap

# Error and warning records to standard error as with no configuration, each line naming its logger.
logging.basicConfig(level=logging.WARNING, format="%(name)s|%(message)s")

def varint(n):
    out = bytearray()
    while True:
        out.append(n & 0x7F | (0x80 if n > 0x7F else 0))
        n >>= 7
        if not n:
            return bytes(out)
def num(field, v):
    return varint(field << 3) + varint(v)
def sub(field, body):
    return varint(field << 3 | 2) + varint(len(body)) + body
def reply(msg_id, wifi_status=0):  # BleApp
    return frames.frame(num(1, msg_id) + (num(5, wifi_status) if wifi_status else b""), src=frames.BLE)
def eeg(seq, block):  # MainApp with one sample
    return frames.frame(num(1, 1) + sub(3, sub(2, sub(1, num(1, seq) + sub(2, block)))))
def imu(t):  # MainApp with an IMU record
    return frames.frame(num(1, 1) + sub(4, sub(2, num(1, t))))

SCENARIO, FLOODED = {scenario!r}, {flooded!r}
got = []
eeg_cap.set_msg_resp_callback(lambda text: got.append(text))
eeg_cap.set_eeg_buffer_cfg(1 << 20)
eeg_cap.set_imu_buffer_cfg(1 << 20)

SECONDS = 3.0  # how long the device sends

def batch(i):
    # The device's bytes for one turn, and the valid frames among them.
    if SCENARIO == "render failures":  # 50 replies the callback cannot be given before each valid one
        bad = reply(5, 99) * 50
        return b"".join((bad if FLOODED else b"") + reply(i * 100 + k) for k in range(100)), 100
    if SCENARIO == "sequence gaps":  # every sample's sequence number jumps
        return b"".join(eeg((i * 1000 + k) * (7 if FLOODED else 1), bytes(108)) for k in range(1000)), 1000
    if SCENARIO == "invalid sample lengths":  # nine in ten blocks of 107 bytes (their rows stay)
        return b"".join(eeg(k, bytes(108) if k % 10 == 0 or not FLOODED else bytes(107))
                        for k in range(i * 1000, (i + 1) * 1000)), 1000
    if SCENARIO == "fake headers":  # the parser's own records: headers that claim 64 KB frames
        return (b"KRVN\x02\x0b\xff\xff" * 1000 if FLOODED else b"") + b"".join(reply(i * 10 + k) for k in range(10)), 10
    if SCENARIO == "large TCP reads":  # each IMU record at the end of 40,960 bytes of junk
        return b"".join((bytes(40960 - len(imu(t))) if FLOODED else b"") + imu(t)
                        for t in range(i * 10, (i + 1) * 10)), 10

def delivered(rows):
    if SCENARIO in ("render failures", "fake headers"):
        return len(got)
    return len(rows)

def take():
    if SCENARIO == "large TCP reads":
        return eeg_cap.get_imu_buffer(1 << 20, False)
    # Invalid lengths: read as an application does, 1000 rows a call (each row converted logs).
    return eeg_cap.get_eeg_buffer(1000 if SCENARIO == "invalid sample lengths" else 1 << 20, False)

async def main():
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen()
    sent = [0, False]
    def serve():
        conn, _ = srv.accept()
        end, i = time.monotonic() + SECONDS, 0
        while time.monotonic() < end:
            data, n = batch(i)
            conn.sendall(data)
            sent[0] += n
            i += 1
        conn.sendall(bytes(70000))  # the end of a frame a fake header claimed: what waits in it is parsed
        sent[1] = True
        time.sleep(120)
    threading.Thread(target=serve, daemon=True).start()
    parser = sdk.MessageParser("bench", sdk.MsgType.Halvard)
    await parser.start_message_stream()
    client = sdk.PyTcpClient("127.0.0.1", srv.getsockname()[1])
    t0 = time.perf_counter()
    await client.connect(parser)
    rows = []
    end = time.monotonic() + 120
    while not (sent[1] and delivered(rows) >= sent[0]) and time.monotonic() < end:
        rows.extend(take())
        await asyncio.sleep(0.005)
    seconds = time.perf_counter() - t0
    print(json.dumps({{"seconds": seconds, "delivered": delivered(rows), "sent": sent[0]}}))
    sys.stdout.flush()
    sys.stderr.write("--- end\n")
    sys.stderr.flush()
    import os
    os._exit(0)

asyncio.run(main())
"""


SCENARIOS = [("fake headers", "tevo_proto_sdk.proto.msg_parser"),  # the reference: the parser's own budget
             ("render failures", "tevo_proto_sdk.eeg_cap.data"),
             ("sequence gaps", "tevo_proto_sdk.eeg_cap.data"),
             ("invalid sample lengths", "tevo_proto_sdk.proto.eeg_cap.msg_builder"),
             ("large TCP reads", "tevo_proto_sdk.utils.tcp_client")]


def run_flood(scenario, logger, flooded):
    code = FLOOD.format(tests=str(ROOT / "tests" / "python"), scenario=scenario, flooded=flooded)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True, timeout=600)
    result = json.loads(proc.stdout)
    during = [line.split("|", 1) for line in proc.stderr.split("--- end\n")[0].splitlines() if "|" in line]
    per_logger = collections.Counter(name for name, _ in during)
    result["records"] = per_logger[logger]
    result["most_on_a_logger"] = max(per_logger.values(), default=0)
    result["suppressed"] = sum(int(text.split()[1]) for name, text in during
                               if name == logger and text.startswith("Suppressed "))
    return result


def main():
    valid, fake = run(False), run(True)
    print(f"{'case':28} {'MB/s':>10} {'stderr lines (3 runs)':>22}")
    print(f"{'valid frames, 2 MB':28} {valid['bytes_per_s'] / 1e6:10.1f} {valid['lines']:22d}")
    print(f"{'fake headers, 2 MB':28} {fake['bytes_per_s'] / 1e6:10.1f} {fake['lines']:22d}")
    print(f"fake / valid bytes per second: {fake['bytes_per_s'] / valid['bytes_per_s']:.3f}x; "
          f"records summarised as suppressed: {fake['suppressed']:,}")
    print()
    print("Floods of records outside the parser, from a TCP peer on loopback (default logging), each")
    print("beside the same valid data without the flood, in the same run. records/s: the flooded")
    print("logger's error and warning records over the run; a budget allows 100 a second and a summary.")
    print(f"{'case':42} {'seconds':>8} {'records':>8} {'records/s':>10} {'valid frames/s':>15} "
          f"{'delivered':>17} {'suppressed':>11}")
    for scenario, logger in SCENARIOS:
        ref, flood = run_flood(scenario, logger, False), run_flood(scenario, logger, True)
        for name, r in ((f"{scenario}, valid only", ref), (f"{scenario}, flooded", flood)):
            print(f"{name:42} {r['seconds']:8.2f} {r['records']:8d} {r['records'] / r['seconds']:10.1f} "
                  f"{r['delivered'] / r['seconds']:15.0f} {r['delivered']:>8d} of {r['sent']:<6d} "
                  f"{r['suppressed']:11,d}")
        print(f"{'':42} flooded / valid only: valid frames per second "
              f"{(flood['delivered'] / flood['seconds']) / (ref['delivered'] / ref['seconds']):.2f}x")

if __name__ == "__main__":
    main()
