"""The README's programs run as printed, each in a fresh interpreter, against the fake cap on
loopback or the fake BlueZ: README.md stays the one copy of them. A block that only defines
functions is run with a short driver appended that calls them as the README describes."""
import asyncio
import re
import sys

import pytest

from conftest import ROOT
from support import readme_examples, until

IMPEDANCE_DRIVER = """
import sys

async def _drive(address: str, port: int) -> None:
    parser = sdk.MessageParser("readme", sdk.MsgType.Halvard)
    await parser.start_message_stream()
    client = sdk.PyTcpClient(address, port)
    await client.connect(parser)
    kohm = await impedances(client)
    print("impedances:", len(kohm))
    print("kohm:", *kohm)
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
    from fake_device import LEAD_OFF_KOHM

    lines = out.splitlines()
    assert lines[0] == "impedances: 32", out
    # The fake cap's electrodes, as the formula reads them on a first round: somewhat low, never
    # the -10 of a channel without lead-off signal.
    kohm = [float(v) for v in lines[1].split()[1:]]
    assert len(kohm) == 32 and all(0.6 * z <= v <= 1.05 * z for v, z in zip(kohm, LEAD_OFF_KOHM)), out
    assert len(lines) == 5 and all(re.fullmatch(r"\d+ bytes", line) for line in lines[2:]), out


# Each README block, known by a phrase of its own: how it runs and what it must print.
# (phrase, needs the fake cap, driver appended, check)
PROGRAMS = {
    "first": ("python first.py [address port]", True, "", first_program),
    "buffers": ("def new_rows()", False, BUFFER_DRIVER, buffers),
    "signal": ("calculate_fft_data(signal, fs)", False, "", signal),
    "tcp": ("async def impedances(", True, IMPEDANCE_DRIVER, tcp_functions),
}
BLE_PROGRAM = "python ble_cap.py CAP-NAME"
RECONNECT_PROGRAM = "async def stay_connected("

# A cap of its own that ends every connection a moment after it began, so the program sees its
# connections end and connects again. The program sets up logging itself, quiet (WARNING).
RECONNECT_DRIVER = """

async def _drive() -> None:
    async def serve(reader, writer):
        await asyncio.sleep(0.2)
        writer.close()

    server = await asyncio.start_server(serve, "127.0.0.1", 0)
    parser = sdk.MessageParser("readme", sdk.MsgType.Halvard)
    await parser.start_message_stream()
    client = sdk.PyTcpClient("127.0.0.1", server.sockets[0].getsockname()[1])
    task = asyncio.create_task(stay_connected(client, parser))
    await asyncio.sleep(3)
    task.cancel()
    server.close()

asyncio.run(_drive())
"""


async def start(args):
    return await asyncio.create_subprocess_exec(sys.executable, *args, cwd=ROOT, stdout=asyncio.subprocess.PIPE,
                                                stderr=asyncio.subprocess.PIPE)


async def finish(proc, name, timeout=120, stderr=None):
    """The program's standard output once it ended with status 0 (its standard error appended to
    the list `stderr` when given)."""
    try:
        out, err = await asyncio.wait_for(proc.communicate(), timeout=timeout)
    except asyncio.TimeoutError:
        proc.kill()
        out, err = await proc.communicate()
        pytest.fail(f"{name} did not end:\n{out.decode()[-2000:]}\n{err.decode()[-3000:]}")
    out, err = out.decode(), err.decode()
    assert proc.returncode == 0, f"{name}: exit status {proc.returncode}\n{out[-2000:]}\n{err[-3000:]}"
    if stderr is not None:
        stderr.append(err)
    return out


def block(phrase):
    (code,) = [c for c in readme_examples() if phrase in c]
    return code


def test_every_readme_program_is_run_or_named_here():
    known = [p for p, *_ in PROGRAMS.values()] + [BLE_PROGRAM, RECONNECT_PROGRAM]
    for code in readme_examples():
        assert sum(p in code for p in known) == 1, code[:200]


async def test_readme_reconnect_program_notices_each_lost_connection_with_logging_quiet(tmp_path):
    """The program logs at WARNING, as printed: it still hears each end of a connection, and the
    connection's info records stay off the console."""
    program = tmp_path / "reconnect.py"
    program.write_text(block(RECONNECT_PROGRAM) + RECONNECT_DRIVER)
    err = []
    out = await finish(await start([str(program)]), "reconnect.py", stderr=err)
    assert out.splitlines().count("connection lost") >= 2, out
    assert "INFO" not in err[0] and "Connection closed by peer." not in err[0], err[0]


@pytest.mark.parametrize("name", list(PROGRAMS))
async def test_readme_program_runs(name, eeg_pb, tmp_path):
    """Each runs in its own interpreter, against a fake cap of its own where it needs one."""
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
        proc = await start(args)
        out = await finish(proc, name)
    finally:
        if needs_cap:
            await device.stop()
    check(out)
    if needs_cap:
        assert device.bad_frames == []


async def test_readme_ble_program_runs(bluez, device, tmp_path):
    """The BLE program finds the cap by name in a scan, connects, asks for the Wi-Fi status and
    prints the reply the cap notifies (the fake BlueZ plays the cap; the program inherits its bus
    from DBUS_SYSTEM_BUS_ADDRESS)."""
    from bluez_peer import VANTOR_RX_UUID, VANTOR_SERVICE_UUID, VENDOR_COMPANY_ID, cap_gatt
    from test_ble_requests import reassembled

    bluez.add_adapter("hci0")
    program = tmp_path / "ble_cap.py"
    program.write_text(block(BLE_PROGRAM))
    proc = await start([str(program), "CAP-NAME"])
    try:
        await until(lambda: bluez.calls("StartDiscovery") or proc.returncode is not None, 60, "the scan")
        bluez.add_device("hci0", "C0:FF:EE:00:00:07", name="Other", uuids=[VANTOR_SERVICE_UUID],
                         manufacturer_data={VENDOR_COMPANY_ID: b"\x01"})
        dev = bluez.add_device("hci0", "C0:FF:EE:00:00:01", name="CAP-NAME", uuids=[VANTOR_SERVICE_UUID],
                               manufacturer_data={VENDOR_COMPANY_ID: b"\x01"}, gatt=cap_gatt())
        await until(lambda: bluez.writes(dev) or proc.returncode is not None, 60, "the request")
        (request,) = reassembled(bluez, dev, device.pb)
        assert request.wifi_status_req.value is True
        assert bluez.notify(bluez.char_path(dev, VANTOR_RX_UUID), device.ble_reply(request.msg_id))
        out = await finish(proc, "ble_cap.py", timeout=60)
    finally:
        if proc.returncode is None:
            proc.kill()
            await proc.wait()
    assert out.splitlines() == [f'request {request.msg_id}, reply: {{"Ble2App":{{"msgId":{request.msg_id}}}}}']
    assert [c.path for c in bluez.calls("Disconnect")] == [dev]
