"""Side by side: MessageParser.receive_data on 2 MB of fake headers against 2 MB of valid frames,
with Python's default logging (no configuration: error and warning records go to standard error).

    python bench/python/bench_damaged_input.py

Each fake header ("KRVN", 2, 11, 0xFF, 0xFF, ...) claims a 64 KB frame whose checksum then fails:
two error records each, some 500,000 in all. A parser hands on 100 error and warning records a
second and sums up the rest in one "Suppressed " warning, so damaged input cannot flood `logging`.
Each case runs in a fresh interpreter; the figures are bytes/s (best of 3) and the lines printed.
"""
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


def main():
    valid, fake = run(False), run(True)
    print(f"{'case':28} {'MB/s':>10} {'stderr lines (3 runs)':>22}")
    print(f"{'valid frames, 2 MB':28} {valid['bytes_per_s'] / 1e6:10.1f} {valid['lines']:22d}")
    print(f"{'fake headers, 2 MB':28} {fake['bytes_per_s'] / 1e6:10.1f} {fake['lines']:22d}")
    print(f"fake / valid bytes per second: {fake['bytes_per_s'] / valid['bytes_per_s']:.3f}x; "
          f"records summarised as suppressed: {fake['suppressed']:,}")


if __name__ == "__main__":
    main()
