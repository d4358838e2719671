"""The README's programs run as printed, each in a fresh interpreter, against the fake cap on
loopback: README.md stays the one copy of them. A block that only defines functions is run with a
short driver appended that calls them as the README describes."""
import asyncio
import re
import sys

import pytest

from conftest import ROOT
from support import readme_examples

IMPEDANCE_DRIVER = """
import sys

async def _drive(address: str, port: int) -> None:
    parser = sdk.MessageParser("readme", sdk.MsgType.Halvard)
    await parser.start_message_stream()
    client = sdk.PyTcpClient(address, port)
    await client.connect(parser)
    kohm = await impedances(client)
    print("impedances:", len(kohm))
    await client.start_eeg_stream()
    await raw_chunks(client, 3)
    await client.stop_eeg_stream()

asyncio.run(_drive(sys.argv[1], int(sys.argv[2])))
"""

BUFFER_DRIVER = """
print("rows:", len(new_rows()))
print("electrode:", channel([[float(i) for i in range(33)]], eeg_cap.LeadOffChip.Chip2, 3))
"""


def first_program(out):
    assert re.search(r"^configured: \{", out, re.M), out
    rows = re.search(r"^(\d+) rows, 0 gaps in the sequence numbers$", out, re.M)
    assert rows and int(rows[1]) > 0, out
    assert len(re.findall(r"^channel +\d+: mean", out, re.M)) == 32, out


def buffers(out):
    assert out.splitlines() == ["rows: 0", "electrode: [12.0]"]


def signal(out):
    # What the README's comments say the two prints show.
    assert out.splitlines()[:2] == ["10.0 80.0", "40.0"]


def tcp_functions(out):
    lines = out.splitlines()
    assert lines[0] == "impedances: 32", out
    assert len(lines) == 4 and all(re.fullmatch(r"\d+ bytes", line) for line in lines[1:]), out


NO_REPLY = pytest.mark.xfail(
    reason="the fake cap sends no reply to set_eeg_config, so the program's wait for it times out",
    strict=False)

# Each README block, known by a phrase of its own: how it runs and what it must print.
# (phrase, needs the fake cap, driver appended, check)
PROGRAMS = {
    "first": ("python first.py [address port]", True, "", first_program),
    "buffers": ("def new_rows()", False, BUFFER_DRIVER, buffers),
    "signal": ("calculate_fft_data(signal, fs)", False, "", signal),
    "tcp": ("async def impedances(", True, IMPEDANCE_DRIVER, tcp_functions),
}
# Blocks that need hardware the tests do not fake here.
NOT_RUN = {"ble": "python ble_cap.py CAP-NAME"}


def block(phrase):
    (code,) = [c for c in readme_examples() if phrase in c]
    return code


def test_every_readme_program_is_run_or_named_here():
    known = [p for p, *_ in PROGRAMS.values()] + list(NOT_RUN.values())
    for code in readme_examples():
        assert sum(p in code for p in known) == 1, code[:200]


@pytest.mark.parametrize("name", [pytest.param(n, marks=NO_REPLY) if n == "first" else n for n in PROGRAMS])
async def test_readme_program_runs(name, eeg_pb, tmp_path):
    phrase, needs_cap, driver, check = PROGRAMS[name]
    program = tmp_path / f"{name}.py"
    program.write_text(block(phrase) + driver)
    args = [str(program)]
    if needs_cap:
        from fake_device import FakeDevice

        device = FakeDevice(eeg_pb)
        await device.start()
        args += ["127.0.0.1", str(device.port)]
    try:
        # The fake cap serves on this loop while the program runs.
        proc = await asyncio.create_subprocess_exec(sys.executable, *args, cwd=ROOT,
                                                    stdout=asyncio.subprocess.PIPE,
                                                    stderr=asyncio.subprocess.PIPE)
        try:
            out, err = await asyncio.wait_for(proc.communicate(), timeout=120)
        except asyncio.TimeoutError:
            proc.kill()
            out, err = await proc.communicate()
            pytest.fail(f"{name} did not end:\n{out.decode()[-2000:]}\n{err.decode()[-3000:]}")
    finally:
        if needs_cap:
            await device.stop()
    out, err = out.decode(), err.decode()
    assert proc.returncode == 0, f"{name}: exit status {proc.returncode}\n{out[-2000:]}\n{err[-3000:]}"
    check(out)
    if needs_cap:
        assert device.bad_frames == []
