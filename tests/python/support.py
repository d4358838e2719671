"""Helpers shared by the Python tests."""
import asyncio
import pathlib
import re
import time

import pytest


README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


def readme_examples() -> list[str]:
    """The Python code blocks of README.md, in order."""
    return re.findall(r"^```python\n(.*?)^```", README.read_text(), re.S | re.M)


async def until(condition, timeout=10.0, what="condition"):
    """Waits (on the running loop) until condition() is true; fails after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        await asyncio.sleep(0.002)


def resident_bytes() -> int:
    """The process's resident set (VmRSS), in bytes: for memory checks in a fresh interpreter."""
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmRSS:"))


def records(caplog, logger, level=None):
    """Messages of the records one logger received (optionally of one level)."""
    return [r.getMessage() for r in caplog.records
            if r.name == logger and (level is None or r.levelno == level)]


async def eeg_rows(n, timeout=10.0):
    """Takes EEG rows out of the buffer until n have arrived; returns them, oldest first."""
    from tevo_proto_sdk import eeg_cap

    return await _rows(eeg_cap.get_eeg_buffer, n, timeout, "EEG")


async def imu_rows(n, timeout=10.0):
    """The same for IMU rows."""
    from tevo_proto_sdk import eeg_cap

    return await _rows(eeg_cap.get_imu_buffer, n, timeout, "IMU")


async def _rows(take, n, timeout, kind):
    got = []

    def more():
        got.extend(take(1 << 20, False))
        return len(got) >= n

    await until(more, timeout, f"{n} {kind} rows")
    return got


async def routed_so_far(parser, device, responses):
    """Waits until everything fed to `parser` before has been routed: routing keeps the order, so
    a reply fed now reaching the response callback (the `responses` fixture) marks the point."""
    marker = 1_000_000 + len(responses)
    parser.receive_data(device.ble_reply(marker))
    await until(lambda: any(f'"msgId":{marker}' in r for r in responses), what="routing")


async def routed_quietly(parser, device, marker=4242):
    """Like routed_so_far, without a response callback: an IMU record is the marker (it is taken
    out of the IMU buffer, with whatever else is there)."""
    from tevo_proto_sdk import eeg_cap

    parser.receive_data(device.imu(timestamp=marker))
    await until(lambda: any(r[0] == marker for r in eeg_cap.get_imu_buffer(1 << 20, False)), what="routing")


async def blocked_routing(name="cap"):
    """A routed Halvard parser whose routing waits inside a message-response callback until
    `gate` is set; `seen` keeps what the callback received (the first reply is in it)."""
    import threading

    import frames
    import tevo_proto_sdk as sdk
    from tevo_proto_sdk import eeg_cap

    gate, seen = threading.Event(), []

    def callback(text):
        seen.append(text)
        gate.wait()

    eeg_cap.set_msg_resp_callback(callback)
    parser = sdk.MessageParser(name, sdk.MsgType.Halvard)
    await parser.start_message_stream()
    parser.receive_data(frames.ble_reply(1))
    await until(lambda: bool(seen), what="the routing to wait in the callback")
    return parser, gate, seen


def flooding_peer(megabytes):
    """A loopback listener that sends its first client `megabytes` MiB of zeros as fast as it
    takes them and keeps the connection open until the process ends: (port, an Event set once
    everything was sent)."""
    import socket
    import threading

    listener = socket.create_server(("127.0.0.1", 0))
    sent = threading.Event()

    def flood():
        conn, _ = listener.accept()
        block = bytes(1 << 20)
        for _ in range(megabytes):
            conn.sendall(block)
        sent.set()
        time.sleep(60)  # open until the process ends

    threading.Thread(target=flood, daemon=True).start()
    return listener.getsockname()[1], sent


def check_callback_setter(setter):
    """A callback setter stores any object (None included) and refuses wrong argument counts."""
    name = setter.__name__
    for obj in (None, 42, "text", print):
        assert setter(obj) is None
    assert setter(func=None) is None
    with pytest.raises(TypeError, match=rf"^{name}\(\) missing 1 required positional argument: 'func'$"):
        setter()
    with pytest.raises(TypeError, match=rf"^{name}\(\) takes 1 positional argument but 2 were given$"):
        setter(1, 2)
    setter(lambda *a: None)
