"""The README's main job: the demo streams from the fake cap and reports what a user should see."""
import pathlib
import re
import subprocess
import sys

DEMO = pathlib.Path(__file__).resolve().parents[2] / "examples" / "demo.py"


def test_the_demo_streams_every_sample_in_order():
    proc = subprocess.run([sys.executable, str(DEMO), "2"], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    out = proc.stdout
    assert re.search(r"^connected; request ids: \[\d+, \d+, \d+\]$", out, re.M), out
    assert re.search(r'^device reply: \{"Mcu2App":', out, re.M), out
    total = re.search(r"^(\d+) samples of 32 channels .*; sequence 0 to (\d+), 0 gaps$", out, re.M)
    assert total and int(total[2]) == int(total[1]) - 1, out
    # The fake cap's test signal: a 10 Hz rhythm and 50 Hz mains (bins depend on the block length).
    peaks = re.search(r"^strongest frequencies: ([\d.]+) Hz, ([\d.]+) Hz$", out, re.M)
    assert peaks and abs(float(peaks[1]) - 10) < 0.5 and abs(float(peaks[2]) - 50) < 0.5, out
