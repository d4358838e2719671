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


# Packages of the tests only: ./scripts/demo.sh installs none of them.
TEST_ONLY = ("pytest", "scipy", "grpc_tools", "mypy", "numpy")
WITHOUT_TEST_PACKAGES = f"""
import importlib.abc, runpy, sys

class Refuse(importlib.abc.MetaPathFinder):
    def find_spec(self, name, path=None, target=None):
        if name.split(".")[0] in {TEST_ONLY!r}:
            raise ImportError(f"{{name}} is not installed for the demo")
        return None

sys.meta_path.insert(0, Refuse())
sys.argv = [{str(DEMO)!r}, "2"]
runpy.run_path(sys.argv[0], run_name="__main__")
"""


def test_the_demo_needs_only_its_own_packages():
    root = DEMO.parents[1]
    demo_reqs = (root / "requirements-demo.txt").read_text()
    names = {re.split(r"[<>=\[ ]", line)[0].lower() for line in demo_reqs.splitlines()
             if line.strip() and not line.startswith("#")}
    assert names == {"scikit-build-core", "cmake", "protobuf"}  # the build backend, its CMake, the fake cap
    assert "-r requirements-demo.txt" in (root / "requirements-test.txt").read_text().splitlines()
    proc = subprocess.run([sys.executable, "-c", WITHOUT_TEST_PACKAGES], capture_output=True, text=True,
                          timeout=120)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert re.search(r"^strongest frequencies: ", proc.stdout, re.M), proc.stdout
