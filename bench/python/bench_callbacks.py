"""Side by side: the latency a message-response callback adds, from receive_data of a reply frame
to the callback running in Python, with the module under test, with a reference build of the
module in which the routing worker called Python itself, and with a Python hand-off of each reply
to a consumer thread through a SimpleQueue.

    python bench/python/bench_callbacks.py <dir of the module under test> <dir of the reference module>

Each build is measured in a fresh interpreter, in the same run, in alternating rounds. Figures:
- one at a time: a reply is fed, the feeder waits for its callback, then feeds the next; the
  median and the 90th percentile of the round trip;
- a burst: 20000 replies fed at once over 8 parsers; the time until every callback ran.
"""
import json
import os
import statistics
import subprocess
import sys

MEASURE = r"""
import asyncio, json, statistics, sys, threading, time
sys.path.insert(0, "tests/python")
import frames
import tevo_proto_sdk as sdk
from tevo_proto_sdk import eeg_cap

def reply(msg_id):
    return frames.frame(bytes([8, msg_id & 0x7F]), src=frames.BLE)

async def main():
    parsers = [sdk.MessageParser(f"p{i}", sdk.MsgType.Halvard) for i in range(8)]
    for p in parsers:
        await p.start_message_stream()
    loop = asyncio.get_running_loop()

    # One at a time, from a feeder thread (the loop stays free, as in an application).
    arrived = threading.Event()
    eeg_cap.set_msg_resp_callback(lambda text: arrived.set())
    frame = reply(1)
    def one_at_a_time(n):
        out = []
        for _ in range(n):
            arrived.clear()
            t0 = time.perf_counter()
            parsers[0].receive_data(frame)
            arrived.wait()
            out.append(time.perf_counter() - t0)
        return out
    await loop.run_in_executor(None, one_at_a_time, 200)  # warm-up
    rounds = await loop.run_in_executor(None, one_at_a_time, 3000)
    rounds.sort()

    # A burst over every parser.
    count, done = [0], threading.Event()
    total = 20000
    def count_one(text):
        count[0] += 1
        if count[0] == total:
            done.set()
    eeg_cap.set_msg_resp_callback(count_one)
    per_parser = total // len(parsers)
    data = frame * per_parser
    t0 = time.perf_counter()
    for p in parsers:
        p.receive_data(data)
    await loop.run_in_executor(None, done.wait)
    burst = time.perf_counter() - t0
    eeg_cap.set_msg_resp_callback(None)
    print(json.dumps({"median_us": statistics.median(rounds) * 1e6,
                      "p90_us": rounds[int(len(rounds) * 0.9)] * 1e6,
                      "burst_ms": burst * 1e3}))

asyncio.run(main())
"""


# The Python reference: the same feeder hands each reply to a consumer thread through a SimpleQueue,
# and the consumer calls the callback; one hand-off between two threads, as the module's is.
HANDOFF = r"""
import json, queue, statistics, threading, time
arrived = threading.Event()
q = queue.SimpleQueue()
def consumer():
    while (item := q.get()) is not None:
        arrived.set()
threading.Thread(target=consumer, daemon=True).start()
def one_at_a_time(n):
    out = []
    for _ in range(n):
        arrived.clear()
        t0 = time.perf_counter()
        q.put(b"reply")
        arrived.wait()
        out.append(time.perf_counter() - t0)
    return out
one_at_a_time(200)
rounds = sorted(one_at_a_time(3000))
print(json.dumps({"median_us": statistics.median(rounds) * 1e6, "p90_us": rounds[int(len(rounds) * 0.9)] * 1e6}))
"""


def measure(module_dir, code=MEASURE):
    env = dict(os.environ, PYTHONPATH=module_dir)
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True, env=env,
                         cwd=root)
    return json.loads(out.stdout.strip().splitlines()[-1])


ROUNDS = 5


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    # Alternating rounds: each side of a ratio sees the same moments of a noisy machine.
    runs = [(measure(sys.argv[1]), measure(sys.argv[2]), measure(sys.argv[1], HANDOFF)) for _ in range(ROUNDS)]
    rows = [("one at a time, median (us)", "median_us"), ("one at a time, 90th percentile (us)", "p90_us"),
            ("burst of 20000 over 8 parsers (ms)", "burst_ms")]
    width = max(len(r[0]) for r in rows)
    print(f"medians of {ROUNDS} alternating rounds, each in a fresh interpreter; the ratios' range in brackets")
    print(f"{'callback latency':{width}}  {'delivery threads':>16}  {'reference':>10}  {'ratio':>17}"
          f"  {'Python hand-off':>15}  {'ratio':>17}")

    def ratio(pairs):
        r = [a / b for a, b in pairs]
        return f"{statistics.median(r):.2f} [{min(r):.2f}-{max(r):.2f}]"

    for name, key in rows:
        new = statistics.median(run[0][key] for run in runs)
        ref = statistics.median(run[1][key] for run in runs)
        line = f"{name:{width}}  {new:16.1f}  {ref:10.1f}  {ratio([(n[key], r[key]) for n, r, _ in runs]):>17}"
        if key in runs[0][2]:
            hand = statistics.median(run[2][key] for run in runs)
            line += f"  {hand:15.1f}  {ratio([(n[key], h[key]) for n, _, h in runs]):>17}"
        print(line)


if __name__ == "__main__":
    main()
