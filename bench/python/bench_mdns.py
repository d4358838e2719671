"""Side by side, in one network namespace:

1. time from eeg_cap.start_scan() to its result, against python3-zeroconf's browser finding the
   same service, with a responder already announcing. Each round starts a fresh process for each
   browser (an empty cache), alternating, with a pause between them so that the responder's
   one-second rate limit per record is the same for both. The time counts from the call (our scan
   creates its browser, sockets and thread) or from creating the zeroconf browser to the first
   service resolved with an address.
2. time from a cap's first announcement to the result of a scan waiting for it (by serial number),
   without a flood and during floods of fake caps that resolve (tests/peers/mdns_flood.py), rounds
   alternating.

    python bench/python/bench_mdns.py [rounds]
"""
import json
import pathlib
import statistics
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "python"))
from netns import SYSTEM_PYTHON, Namespace, Responder, namespaces_usable  # noqa: E402

OURS = """
import asyncio, time
from tevo_proto_sdk import eeg_cap
async def main():
    start = time.monotonic()
    await asyncio.wait_for(eeg_cap.start_scan(), 30)
    print(time.monotonic() - start, flush=True)
asyncio.run(main())
"""
PAUSE = 3.0  # seconds between runs: longer than the responder's rate limit
REFERENCE = ROOT / "bench" / "python" / "mdns_zeroconf_browse.py"
FLOOD = ROOT / "tests" / "peers" / "mdns_flood.py"
FLOODS = [None, (100, 4), (200, 20)]  # packets a second, fake caps a packet

# Says when it scans, then the monotonic time at which the scan found the cap (the clock is the
# machine's: the benchmark reads the same one).
WAITING = """
import asyncio, json, sys, time
from tevo_proto_sdk import eeg_cap
async def main():
    scan = asyncio.ensure_future(eeg_cap.start_scan(sys.argv[1]))
    await asyncio.sleep(0.5)
    print("scanning", flush=True)
    found = await asyncio.wait_for(scan, 60)
    print(json.dumps([time.monotonic(), list(found)]), flush=True)
asyncio.run(main())
"""


def timed(ns, *cmd):
    out = subprocess.run(ns.command(*cmd), capture_output=True, text=True, timeout=60, cwd=ROOT)
    if out.returncode != 0 or out.stdout.strip() == "timeout":
        raise RuntimeError(f"{cmd[0]} failed: {out.stdout}{out.stderr}")
    return float(out.stdout.strip().splitlines()[-1])


def found_after_announcement(ns, responder, n, flood):
    """Seconds from the announcement of cap number `n` to the result of a scan waiting for it."""
    flooder = None
    if flood:
        flooder = ns.popen(SYSTEM_PYTHON, FLOOD, "services", *map(str, flood), stdout=subprocess.PIPE, text=True)
        assert flooder.stdout.readline().strip() == "flooding"
        time.sleep(2)  # the browser's cache is full of fakes before the scan starts
    sn = f"B{n}"
    scan = ns.popen(sys.executable, "-c", WAITING, sn, stdout=subprocess.PIPE, text=True, cwd=ROOT)
    try:
        assert scan.stdout.readline().strip() == "scanning"
        announced = time.monotonic()
        responder.register(f"Bench Cap {n}", 9000 + n, ["127.0.0.1"], {"sn": sn})
        line = scan.stdout.readline()
        if not line:
            raise RuntimeError("the scan failed")
        found_at, found = json.loads(line)
        assert found == ["127.0.0.1", 9000 + n], found
        return found_at - announced
    finally:
        scan.kill()
        scan.wait(timeout=10)
        if flooder:
            flooder.kill()
            flooder.wait(timeout=10)


def flood_rounds(rounds):
    ns = Namespace()
    responder = None
    times = {flood: [] for flood in FLOODS}
    try:
        responder = Responder(ns)
        n = 0
        for _ in range(rounds):
            for flood in FLOODS:
                n += 1
                times[flood].append(found_after_announcement(ns, responder, n, flood))
    finally:
        if responder:
            responder.kill()
        ns.close()
    quiet = statistics.median(times[None])
    for flood, t in times.items():
        what = "no flood" if flood is None else f"flood {flood[0]} pkt/s x {flood[1]} fake caps"
        med = statistics.median(t)
        print(f"announcement to result, {what:32} median {med * 1000:8.1f} ms  (max {max(t) * 1000:.1f})"
              f"  ratio to no flood {med / quiet:.2f}")


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 10
    why_not = namespaces_usable()
    if why_not:
        print(f"skipped: {why_not}")
        return
    ns = Namespace()
    responder = None
    try:
        responder = Responder(ns)
        responder.register("Bench Cap", 9000, ["127.0.0.1"], {"model": "M1", "sn": "B1"})
        time.sleep(2.5)  # its announcements are over: the browsers have to ask
        ours, reference = [], []
        for _ in range(rounds):
            ours.append(timed(ns, sys.executable, "-c", OURS))
            time.sleep(PAUSE)
            reference.append(timed(ns, SYSTEM_PYTHON, REFERENCE))
            time.sleep(PAUSE)
    finally:
        if responder:
            responder.close()
        ns.close()
    med_ours, med_ref = statistics.median(ours), statistics.median(reference)
    print(f"start_scan to result      median {med_ours * 1000:8.1f} ms  (min {min(ours) * 1000:.1f}, max {max(ours) * 1000:.1f})")
    print(f"zeroconf browser resolved median {med_ref * 1000:8.1f} ms  (min {min(reference) * 1000:.1f}, max {max(reference) * 1000:.1f})")
    print(f"ratio ours/zeroconf: {med_ours / med_ref:.2f} over {rounds} rounds each")
    flood_rounds(rounds)


if __name__ == "__main__":
    main()
