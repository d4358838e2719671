"""Side by side: time from eeg_cap.start_scan() to its result, against python3-zeroconf's browser
finding the same service, both in one network namespace with a responder already announcing.

    python bench/python/bench_mdns.py [rounds]

Each round starts a fresh process for each browser (an empty cache), alternating, with a pause
between them so that the responder's one-second rate limit per record is the same for both. The
time counts from the call (our scan creates its browser, sockets and thread) or from creating the
zeroconf browser to the first service resolved with an address.
"""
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


def timed(ns, *cmd):
    out = subprocess.run(ns.command(*cmd), capture_output=True, text=True, timeout=60, cwd=ROOT)
    if out.returncode != 0 or out.stdout.strip() == "timeout":
        raise RuntimeError(f"{cmd[0]} failed: {out.stdout}{out.stderr}")
    return float(out.stdout.strip().splitlines()[-1])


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


if __name__ == "__main__":
    main()
