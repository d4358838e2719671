"""Fixtures shared by every Python test."""
import asyncio
import logging
import os
import pathlib
import sys
import time

import pytest

# The module reads each logger's level once, at the logger's first record: make all of them
# verbose before anything is logged, so tests can look at every record with caplog.
logging.getLogger("tevo_proto_sdk").setLevel(logging.DEBUG)

ROOT = pathlib.Path(__file__).resolve().parents[2]
# The test peers (the fake device) are shared with the demo and the benchmarks.
sys.path.insert(0, str(ROOT / "tests" / "peers"))

# The fake BlueZ on a private bus, and the ble tests' fixtures built on it.
pytest_plugins = ("bluez_peer", "ble_support")


def tool_candidates(name: str) -> list[pathlib.Path]:
    """Where a native test tool (tests/cpp/tools/*.cpp) may have been built: TEVO_TOOLS_DIR when set,
    otherwise every build directory of the project (scripts/test.sh builds in build/wheel, a
    developer's build anywhere under build/), the newest first."""
    if "TEVO_TOOLS_DIR" in os.environ:
        return [pathlib.Path(os.environ["TEVO_TOOLS_DIR"]) / name]
    found = [p for p in (ROOT / "build").glob(f"*/tests/cpp/{name}") if p.is_file()]
    return sorted(found, key=lambda p: p.stat().st_mtime, reverse=True)


@pytest.fixture
def native_tool():
    """Path of a native test tool by name; fails when the tool was not built."""

    def find(name: str) -> pathlib.Path:
        for path in tool_candidates(name):
            if path.exists():
                return path
        where = os.environ.get("TEVO_TOOLS_DIR", str(ROOT / "build" / "*" / "tests" / "cpp"))
        pytest.fail(f"native test tool {name} not built (looked in {where})")

    return find


@pytest.fixture
def run_python():
    """Runs a Python snippet in a fresh interpreter (the module's process-wide state starts anew)
    and returns its standard output; fails with its standard error when it exits non-zero."""
    import subprocess
    import sys
    import textwrap

    def run(code: str, check: bool = True, cwd: bool = False) -> subprocess.CompletedProcess:
        """`cwd`: run from the project root (for snippets that use the test helpers)."""
        proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                              text=True, timeout=120, cwd=ROOT if cwd else None)
        if check and proc.returncode != 0:
            pytest.fail(f"snippet failed ({proc.returncode}):\n{proc.stderr}")
        return proc

    return run


@pytest.fixture(scope="session")
def eeg_pb(tmp_path_factory):
    """The Python protobuf classes of proto/eeg_cap.proto (an independent encoder for tests)."""
    import eeg_pb as compiled

    return compiled.load(tmp_path_factory.mktemp("eeg_pb"))


@pytest.fixture
async def fake_device(eeg_pb):
    """A fake cap serving on 127.0.0.1 (see tests/peers/fake_device.py); stopped after the test,
    which fails if any frame it received was damaged."""
    from fake_device import FakeDevice

    async with FakeDevice(eeg_pb) as dev:
        yield dev
    # Every frame the module sent had a valid checksum and a payload the protobuf package reads.
    assert dev.bad_frames == []


@pytest.fixture
def device(eeg_pb):
    """A fake cap's frames (see eeg_messages.Device)."""
    from eeg_messages import Device

    return Device(eeg_pb)


@pytest.fixture
def clean_buffers():
    """Empty EEG and IMU buffers with the default limits, and the response callback unset."""
    from tevo_proto_sdk import eeg_cap

    def reset():
        eeg_cap.set_eeg_buffer_cfg(1000)
        eeg_cap.set_imu_buffer_cfg(1000)
        eeg_cap.clear_eeg_buffer()
        eeg_cap.clear_imu_buffer()

    reset()
    yield
    reset()


@pytest.fixture
async def routed(clean_buffers):
    """A MessageParser of the cap with its routing loop running."""
    import tevo_proto_sdk as sdk

    parser = sdk.MessageParser("cap-under-test", sdk.MsgType.Halvard)
    await parser.start_message_stream()
    return parser


@pytest.fixture
def responses():
    """The texts the message-response callback receives (called on worker threads)."""
    import threading

    from tevo_proto_sdk import eeg_cap

    got, lock = [], threading.Lock()

    def keep(text):
        with lock:
            got.append(text)

    eeg_cap.set_msg_resp_callback(keep)
    yield got
    eeg_cap.set_msg_resp_callback(lambda text: None)
