"""PyTcpClient against a fake cap that is a real TCP peer on loopback (tests/peers/fake_device.py):
the device checks the CRC of every frame it receives and decodes it with the protobuf package."""
import asyncio
import gc
import json
import logging
import os
import re
import socket
import struct
import sys
import threading
import time

import pytest

import frames
import tevo_proto_sdk as sdk
from fake_device import FakeDevice
from netns import ROOT, Browser, Namespace, namespaces_usable
from support import eeg_rows, imu_rows, records, until
from tevo_proto_sdk import eeg_cap

TCP_LOG = "tevo_proto_sdk.utils.tcp_client"
CLIENT_LOG = "tevo_proto_sdk.python.py_tcp_client"


def new_parser():
    return sdk.MessageParser("cap-under-test", sdk.MsgType.Halvard)


async def connected(device, parser=None):
    client = sdk.PyTcpClient(device.host, device.port)
    assert await client.connect(parser or new_parser()) == ()
    await device.wait_for(lambda: device.connections, what="the connection")
    return client


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def open_fds():
    return len(os.listdir("/proc/self/fd"))


async def until_ended(client):
    """Waits until the client's connection has ended: a command then fails with "No active
    connection" (a record of the end may be a late one of an earlier test's connection)."""
    for _ in range(1000):
        try:
            await client.get_device_info()
        except RuntimeError as e:
            if "No active connection" in str(e):
                return
        await asyncio.sleep(0.01)
    pytest.fail("commands still went out after the connection ended")


# ---- construction ---------------------------------------------------------------------------------

@pytest.mark.parametrize("addr, port, error, text", [
    ("localhost", 8080, ValueError, "invalid IP address syntax: localhost"),
    ("1.2.3.4:80", 80, ValueError, None),
    ("[::1]", 80, ValueError, None),
    ("fe80::1%lo", 80, ValueError, None),
    ("127.0.0.1\x00junk", 1, ValueError, "invalid IP address syntax: 127.0.0.1\x00junk"),
    (" 127.0.0.1", 80, ValueError, None),
    ("127.0.0.1", 70000, OverflowError, "out of range integral type conversion attempted"),
    ("127.0.0.1", -1, OverflowError, "out of range integral type conversion attempted"),
    (b"127.0.0.1", 80, TypeError, "argument 'addr'"),
    ("127.0.0.1", "80", TypeError, "argument 'port'"),
])
def test_constructor_refuses_bad_arguments(addr, port, error, text):
    with pytest.raises(error) as info:
        sdk.PyTcpClient(addr, port)
    if text:
        assert str(info.value).startswith(text)


def test_constructor_takes_ip_literals_and_opens_nothing(caplog):
    before = open_fds()
    with caplog.at_level(logging.DEBUG, logger="tevo_proto_sdk"):
        clients = [sdk.PyTcpClient("192.168.4.1", 8080), sdk.PyTcpClient(addr="::1", port=8080),
                   sdk.PyTcpClient("::ffff:10.0.0.1", 0)]
    assert len(clients) == 3
    assert open_fds() == before
    assert not [r for r in caplog.records if r.name in (TCP_LOG, CLIENT_LOG)]


def test_class_shape():
    assert sdk.PyTcpClient.__text_signature__ == "(addr, port)"
    assert sdk.PyTcpClient.start_leadoff_check.__text_signature__ == "($self, loop_check, freq, current)"
    with pytest.raises(TypeError, match="No constructor defined for PyTcpStream"):
        sdk.PyTcpStream()


async def test_connect_refuses_what_is_no_parser():
    client = sdk.PyTcpClient("127.0.0.1", 1)
    with pytest.raises(TypeError, match="argument 'py_parser'"):
        client.connect(42)


# ---- commands -----------------------------------------------------------------------------------

def expected_requests(pb):
    """(method, arguments, the AppMain the device must receive without its msg_id)."""
    A, B = pb.AppMain, pb.BoolValue
    EEG = pb.EegAcqRequest
    return [
        ("get_device_info", (), A(device_info_req=B(value=True))),
        ("start_eeg_stream", (), A(eeg=EEG(mode=pb.EEG_MODE_NORMAL, enable=B(value=True)))),
        ("stop_eeg_stream", (), A(eeg=EEG(enable=B(value=False)))),
        ("get_eeg_config", (), A(eeg=EEG(config_req=B(value=True), lead_off_req=B(value=True),
                                          mode_req=B(value=True)))),
        ("set_eeg_config", (eeg_cap.EegSampleRate.SR_500Hz, eeg_cap.EegSignalGain.GAIN_24,
                            eeg_cap.EegSignalSource.NORMAL),
         A(eeg=EEG(config=pb.EegConfig(freq=2, gain=7, source=1), enable=B(value=False)))),
        ("set_eeg_config", (eeg_cap.EegSampleRate.SR_None, eeg_cap.EegSignalGain.GAIN_NONE,
                            eeg_cap.EegSignalSource.SIGNAL_NONE),
         A(eeg=EEG(config=pb.EegConfig(), enable=B(value=False)))),
        ("start_imu_stream", (), A(imu=pb.ImuAcqRequest(enable=B(value=True)))),
        ("stop_imu_stream", (), A(imu=pb.ImuAcqRequest(enable=B(value=False)))),
        ("get_imu_config", (), A(imu=pb.ImuAcqRequest(config_req=B(value=True)))),
        ("set_imu_config", (eeg_cap.ImuSampleRate.SR_100Hz,),
         A(imu=pb.ImuAcqRequest(config=pb.ImuConfig(freq=2)))),
    ]


async def test_each_command_sends_its_request_under_its_id(fake_device, eeg_pb, clean_buffers, caplog):
    client = await connected(fake_device)
    cases = expected_requests(eeg_pb)
    ids = []
    with caplog.at_level(logging.INFO, logger="tevo_proto_sdk"):
        for method, args, _ in cases:
            ids.append(await getattr(client, method)(*args))
    got = await fake_device.wait_requests(len(cases))
    assert fake_device.bad_frames == []
    assert ids == list(range(ids[0], ids[0] + len(cases)))
    for (method, _, want), msg_id, request in zip(cases, ids, got):
        want.msg_id = msg_id
        assert (request.src, request.dst) == (frames.APP, frames.MCU), method
        assert request.message == want, method
        # The encoding is the canonical one: field order and no stray bytes.
        assert request.payload == want.SerializeToString(), method
    # Each request was logged, under its id, by the call itself.
    encoded = [r.getMessage() for r in caplog.records if r.getMessage().startswith("encode_app_to_mcu: ")]
    assert [f'"msgId":{i},' in m for m, i in zip(encoded, ids)] == [True] * len(cases)


async def test_enum_arguments_refuse_plain_ints_before_taking_an_id(fake_device):
    client = await connected(fake_device)
    first = await client.get_device_info()
    with pytest.raises(TypeError, match="argument 'fs'"):
        client.set_eeg_config(2, eeg_cap.EegSignalGain.GAIN_1, eeg_cap.EegSignalSource.NORMAL)
    with pytest.raises(TypeError, match="argument 'signal'"):
        client.set_eeg_config(eeg_cap.EegSampleRate.SR_250Hz, eeg_cap.EegSignalGain.GAIN_1, 1)
    assert await client.get_device_info() == first + 1


async def test_send_command_writes_the_callers_bytes_unchanged(fake_device):
    client = await connected(fake_device)
    assert await client.send_command(7, b"") == 7
    raw = frames.frame(b"\x08\x2a", src=frames.APP, dst=frames.MCU)
    assert await client.send_command(msg_id=4294967295, data=raw) == 4294967295
    got = await fake_device.wait_requests(1)
    assert got[0].message.msg_id == 42
    assert bytes(fake_device.received) == raw
    with pytest.raises(OverflowError, match="out of range integral type conversion attempted"):
        client.send_command(4294967296, b"")
    with pytest.raises(TypeError, match="argument 'data'"):
        client.send_command(1, bytearray(b"x"))


async def test_the_device_notices_a_damaged_frame(fake_device):
    """The checks of the fake device are not vacuous: a frame with a wrong checksum is caught."""
    client = await connected(fake_device)
    good = frames.frame(b"\x08\x05", src=frames.APP, dst=frames.MCU)
    await client.send_command(5, good[:-1] + bytes([good[-1] ^ 1]) + good)
    assert [r.message.msg_id for r in await fake_device.wait_requests(1)] == [5]
    assert [reason for reason, _ in fake_device.bad_frames] == ["crc"]
    fake_device.bad_frames.clear()


async def test_commands_without_a_connection_fail_and_use_up_their_id():
    client = sdk.PyTcpClient("127.0.0.1", 9)
    with pytest.raises(RuntimeError) as first:
        await client.start_eeg_stream()
    assert str(first.value) == "Failed to send command to TCP server: No active connection"
    with pytest.raises(RuntimeError):
        await client.stop_leadoff_check()
    # The id was taken at the call: a fresh request is two higher than the failed one before.
    a = client.get_device_info()
    b = client.get_device_info()
    with pytest.raises(RuntimeError):
        await a
    with pytest.raises(RuntimeError):
        await b


# ---- data from the device ---------------------------------------------------------------------------

async def test_eeg_and_imu_frames_reach_the_buffers_exactly_once(fake_device, device, routed, caplog):
    client = sdk.PyTcpClient("127.0.0.1", fake_device.port)
    with caplog.at_level(logging.WARNING, logger=TCP_LOG):
        await client.connect(routed)
        await client.connect(routed)  # a live connection: only the warning, and no second feed
    assert records(caplog, TCP_LOG, logging.WARNING) == ["Connection already exists."]
    # A connect completes once the connection is up, which may be before the device's loop turn
    # that accepts it.
    await fake_device.wait_for(lambda: fake_device.connections, what="the connection")
    assert fake_device.accepted == 1

    blocks = [frames.sample_block([(i * 32 + ch) % 1000 for ch in range(32)]) for i in range(400)]
    data = b"".join(device.eeg_data(blocks[i:i + 4], config=(1, 1, 1)) for i in range(0, 400, 4))
    data += b"".join(device.imu(timestamp=t, accel=(1.0, 2.0, 3.0)) for t in range(50))
    # Cut at awkward places: frames split over reads must come out whole.
    for i in range(0, len(data), 1999):
        await fake_device.send(data[i:i + 1999])

    rows = await eeg_rows(400)
    imu = await imu_rows(50)
    await asyncio.sleep(0.2)  # anything routed twice would show up now
    rows += eeg_cap.get_eeg_buffer(1 << 20, False)
    imu += eeg_cap.get_imu_buffer(1 << 20, False)
    assert [r[0] for r in rows] == list(range(400))
    assert rows[7][1:] == pytest.approx(frames.microvolts(blocks[7], 1))
    assert [r[0] for r in imu] == list(range(50))
    assert fake_device.bad_frames == []
    assert fake_device.accepted == 1  # still: the second connect opened nothing


async def test_the_raw_stream_sees_the_connection_from_its_first_byte(fake_device):
    client = sdk.PyTcpClient("127.0.0.1", fake_device.port)
    stream = await client.get_data_stream()
    assert stream.__aiter__() is stream
    await client.connect(new_parser())
    await fake_device.wait_for(lambda: fake_device.connections)
    await fake_device.send(b"\x01\x02\x03")
    got = b""
    async for chunk in stream:
        got += chunk
        if len(got) >= 3:
            break
    assert got == b"\x01\x02\x03"


async def test_a_read_above_40000_bytes_is_reported(fake_device, caplog):
    client = await connected(fake_device)
    stream = await client.get_data_stream()
    sizes = []

    async def read_whole(n):
        """Sends n bytes until one read took all of them (on loopback the first try does)."""
        for _ in range(20):
            await fake_device.send(bytes(n))
            got, start = 0, len(sizes)
            while got < n:
                chunk = await stream.__anext__()
                sizes.append(len(chunk))
                got += len(chunk)
            if sizes[start:] == [n]:
                return
        pytest.fail(f"{n} bytes never arrived in one read")

    with caplog.at_level(logging.WARNING, logger=TCP_LOG):
        for n in (40000, 40001, 40960):
            await read_whole(n)
        await asyncio.sleep(0.05)
    assert records(caplog, TCP_LOG, logging.WARNING) == [f"tcp read {n} bytes" for n in sizes if n > 40000]
    assert "tcp read 40001 bytes" in records(caplog, TCP_LOG, logging.WARNING)
    assert "tcp read 40000 bytes" not in records(caplog, TCP_LOG, logging.WARNING)


# ---- connection lifecycle -------------------------------------------------------------------------

async def test_refused_then_accepted(eeg_pb, device, routed):
    port = free_port()
    client = sdk.PyTcpClient("127.0.0.1", port)
    with pytest.raises(RuntimeError) as info:
        await client.connect(routed)
    assert str(info.value) == "Failed to connect to TCP server: Connection refused (os error 111)"
    async with FakeDevice(eeg_pb, port=port) as dev:
        await client.connect(routed)
        await dev.wait_for(lambda: dev.connections)
        await dev.send(b"".join(device.imu(timestamp=t) for t in range(20)))
        rows = await imu_rows(20)
        await asyncio.sleep(0.2)
        rows += eeg_cap.get_imu_buffer(1 << 20, False)
        # The failed connect left no feed behind: every record once.
        assert [r[0] for r in rows] == list(range(20))


async def test_peer_close_then_reconnect(fake_device, device, routed, caplog):
    client = sdk.PyTcpClient("127.0.0.1", fake_device.port)
    with caplog.at_level(logging.INFO, logger=TCP_LOG):
        await client.connect(routed)
        await fake_device.wait_for(lambda: fake_device.connections)
        await fake_device.close_connections()
        await until(lambda: "Connection closed by peer." in records(caplog, TCP_LOG), what="the loop's end")
        await until_ended(client)
        await client.connect(routed)  # the old connection is gone: this one connects again
    await fake_device.wait_for(lambda: fake_device.accepted == 2 and fake_device.connections)
    assert "Connection already exists." not in records(caplog, TCP_LOG)
    msg_id = await client.get_device_info()
    got = await fake_device.wait_requests(1)
    assert got[0].message.msg_id == msg_id
    await fake_device.send(b"".join(device.imu(timestamp=t) for t in range(10)))
    rows = await imu_rows(10)
    await asyncio.sleep(0.2)
    rows += eeg_cap.get_imu_buffer(1 << 20, False)
    assert [r[0] for r in rows] == list(range(10))


def thread_count():
    return len(os.listdir("/proc/self/task"))


async def test_no_thread_is_left_per_ended_connection(fake_device, routed):
    """A connection is read on a thread of its own, which ends with the connection."""
    client = sdk.PyTcpClient("127.0.0.1", fake_device.port)
    before = None
    for cycle in range(6):
        await client.connect(routed)
        await fake_device.wait_for(lambda: fake_device.connections, what="the connection")
        await fake_device.close_connections()
        await until_ended(client)
        if before is None:  # the runtime's and the delivery threads are there by now
            before = thread_count()
    # Delivery threads a burst added end after a few idle seconds.
    await until(lambda: thread_count() <= before, timeout=30, what="the end of the connections' threads")


async def test_a_device_that_stops_reading_does_not_stop_our_reads(fake_device, device, routed):
    client = await connected(fake_device, routed)
    fake_device.pause_reading()
    big = bytes(32 << 20)  # far more than both socket buffers hold
    write = asyncio.ensure_future(client.send_command(1, big))
    # While that write waits for the device, its frames still reach us.
    for t in range(3):
        await fake_device.send(device.imu(timestamp=t))
        assert [r[0] for r in await imu_rows(1)] == [t]
    assert not write.done()
    fake_device.resume_reading()
    assert await asyncio.wait_for(write, 60) == 1
    await fake_device.wait_for(lambda: len(fake_device.received) == len(big), timeout=60, what="all bytes")


async def test_ipv6_loopback(eeg_pb, caplog):
    if not socket.has_ipv6:
        pytest.skip("no IPv6")
    try:
        dev = await FakeDevice(eeg_pb, host="::1").start()
    except OSError as err:
        pytest.skip(f"no IPv6 loopback: {err}")
    try:
        client = sdk.PyTcpClient("::1", dev.port)
        with caplog.at_level(logging.INFO, logger=TCP_LOG):
            await client.connect(new_parser())
        assert f"Connecting to ::1:{dev.port}" in records(caplog, TCP_LOG)
        msg_id = await client.get_imu_config()
        assert (await dev.wait_requests(1))[0].message.msg_id == msg_id
    finally:
        await dev.stop()


async def test_a_dropped_client_streams_on_until_the_device_ends_the_connection(fake_device, routed):
    """Dropping the client closes nothing: a client made in a function that returns after
    start_eeg_stream keeps filling the buffers. The device's close ends the connection, and then
    no socket is left."""
    async def start():
        client = sdk.PyTcpClient("127.0.0.1", fake_device.port)
        await client.connect(routed)
        await client.start_eeg_stream()

    await start()
    gc.collect()
    client_sockets = socket_links(fake_device.port)
    assert client_sockets
    rows = []
    for _ in range(2):  # rows keep coming, in order, long after the client is gone
        rows += await eeg_rows(len(rows) + 200)
        await asyncio.sleep(0.2)
    seqs = [int(r[0]) for r in rows]
    assert seqs == list(range(seqs[0], seqs[0] + len(seqs)))
    assert fake_device.accepted == 1 and fake_device.connections

    fake_device._stop_task("eeg")
    await fake_device.close_connections()
    await until(lambda: descriptors_showing(client_sockets) == 0, what="the socket to close")


def test_exit_with_a_connection_open_and_data_flowing(run_python):
    proc = run_python("""
        import asyncio, logging, os, sys
        sys.path[:0] = ["tests/peers", "tests/python"]
        # Records flow to Python all the while, and a callback runs for every device reply.
        logging.basicConfig(level=logging.DEBUG, stream=open(os.devnull, "w"))
        import eeg_pb, fake_device
        import tevo_proto_sdk as sdk

        async def main():
            dev = await fake_device.FakeDevice(eeg_pb.load()).start()
            client = sdk.PyTcpClient("127.0.0.1", dev.port)
            parser = sdk.MessageParser("cap", sdk.MsgType.Halvard)
            await parser.start_message_stream()
            sdk.eeg_cap.set_msg_resp_callback(lambda text: None)
            await client.connect(parser)
            await client.start_eeg_stream()
            await client.start_imu_stream()
            await asyncio.sleep(0.5)
            # The loop ends with the device still streaming; the client stays referenced.
            globals()["kept"] = (client, dev)
            print("streaming")

        asyncio.run(main())
    """, cwd=True)
    assert proc.stdout.strip() == "streaming"


# ---- one connection after another ----------------------------------------------------------------

async def routed_parser(name):
    parser = sdk.MessageParser(name, sdk.MsgType.Halvard)
    await parser.start_message_stream()
    return parser


def replied(responses, msg_id):
    return any(re.search(rf'"msgId":{msg_id}\b', r) for r in responses)


async def test_connect_logs_its_subscription_before_connecting(fake_device, caplog):
    client = sdk.PyTcpClient("127.0.0.1", fake_device.port)
    mine = ("tcp data stream subscribe", f"Connecting to 127.0.0.1:{fake_device.port}", "Connection already exists.")
    with caplog.at_level(logging.INFO, logger=TCP_LOG):
        await client.connect(new_parser())
        await client.connect(new_parser())
    assert [m for m in records(caplog, TCP_LOG) if m in mine] == [
        "tcp data stream subscribe", f"Connecting to 127.0.0.1:{fake_device.port}",
        "tcp data stream subscribe", "Connection already exists."]


async def test_a_new_connection_is_parsed_from_a_clean_state(fake_device, routed, responses, caplog):
    """The device announces a long frame and closes: that unfinished frame goes with its
    connection, and the next connection's replies arrive at once, whole."""
    client = await connected(fake_device, routed)
    header = frames.PREFIX + struct.pack("<H", 60000) + bytes([frames.MCU, frames.APP, 0])
    await fake_device.send(header)
    await fake_device.close_connections()
    await until_ended(client)
    with caplog.at_level(logging.WARNING, logger="tevo_proto_sdk"):
        await client.connect(routed)
        await fake_device.wait_for(lambda: fake_device.connections, what="the second connection")
        ids = [await client.get_device_info() for _ in range(3)]
        await until(lambda: all(replied(responses, i) for i in ids), what="the replies")
    assert not [r.getMessage() for r in caplog.records
                if r.name.startswith("tevo_proto_sdk.proto") and r.levelno >= logging.WARNING]


async def test_a_connection_s_feeds_end_with_it(fake_device, device, clean_buffers):
    """Each connect feeds the connection it opens, and a second parser connected on a live
    connection is fed too; once the device ends that connection its feeds are gone, so a
    reconnect with a new parser parses every block once."""
    client = sdk.PyTcpClient("127.0.0.1", fake_device.port)
    block = frames.sample_block([5] * 32)
    seq = 0
    for cycle in range(3):
        parsers = [await routed_parser(f"cycle {cycle}")]
        if cycle == 0:
            parsers.append(await routed_parser("second on the live connection"))
        for parser in parsers:
            await client.connect(parser)
        await fake_device.wait_for(lambda: fake_device.connections, what="the connection")
        sent = list(range(seq, seq + 200))
        await fake_device.send(b"".join(device.eeg_data([block] * 4, first_seq=s) for s in sent[::4]))
        seq += 200
        rows = await eeg_rows(200 * len(parsers))
        await asyncio.sleep(0.2)  # anything parsed once more would show up now
        rows += eeg_cap.get_eeg_buffer(1 << 20, False)
        assert sorted(int(r[0]) for r in rows) == sorted(sent * len(parsers)), f"cycle {cycle}"
        await fake_device.close_connections()
        await until_ended(client)
    assert fake_device.accepted == 3


def sockets_to(port):
    """Duplicates of this process's connections to `port` (one for each descriptor)."""
    found = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            if not os.readlink(f"/proc/self/fd/{fd}").startswith("socket:"):
                continue
            s = socket.socket(fileno=os.dup(int(fd)))
        except OSError:  # closed meanwhile
            continue
        try:
            if s.type == socket.SOCK_STREAM and s.family in (socket.AF_INET, socket.AF_INET6) \
                    and s.getpeername()[1] == port:
                found.append(s)
                continue
        except OSError:
            pass
        s.close()
    return found


def socket_links(port):
    """What /proc shows for the descriptors of this process's connections to `port`."""
    links = set()
    for s in sockets_to(port):
        with s:
            links.add(os.readlink(f"/proc/self/fd/{s.fileno()}"))
    return links


def descriptors_showing(links):
    n = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            n += os.readlink(f"/proc/self/fd/{fd}") in links
        except OSError:
            pass
    return n


def shrink_send_buffer(port):
    """Makes the send buffer of this process's connections to `port` small (through a duplicate
    of each descriptor), so that one frame more than fills the path to the device."""
    found = sockets_to(port)
    for s in found:
        with s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4096)
    assert found


async def test_a_cancelled_command_still_writes_its_whole_frame(eeg_pb):
    """Cancelling a command abandons the wait, never a frame begun: the frames after it reach the
    device whole, instead of being swallowed as the rest of a torn frame."""
    async with FakeDevice(eeg_pb, rcvbuf=4096) as dev:
        client = await connected(dev)
        shrink_send_buffer(dev.port)
        dev.pause_reading()
        # A valid request with a 60000-byte unknown field (field 1000, length-delimited).
        payload = eeg_pb.AppMain(msg_id=5).SerializeToString() + b"\xc2\x3e" + b"\xe0\xd4\x03" + bytes(60000)
        big = frames.frame(payload, src=frames.APP, dst=frames.MCU)
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(client.send_command(5, big), 0.5)
        dev.resume_reading()
        ids = [await asyncio.wait_for(client.get_device_info(), 30) for _ in range(20)]
        got = await dev.wait_requests(21, timeout=30)
        assert [r.message.msg_id for r in got] == [5] + ids
        assert dev.bad_frames == []


async def test_a_stuck_write_holds_up_only_writes(fake_device, routed, caplog):
    """A write the device does not read holds up the writes after it, never what writes nothing: a
    data stream is handed out and a connect finds the live connection at once."""
    client = await connected(fake_device, routed)
    shrink_send_buffer(fake_device.port)
    fake_device.pause_reading()
    big = bytes(16 << 20)
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(client.send_command(1, big), 0.5)  # its frame still goes out whole
    later_write = asyncio.ensure_future(client.send_command(2, b"\x00"))
    caplog.clear()
    stream = await asyncio.wait_for(client.get_data_stream(), 2)
    assert type(stream).__name__ == "PyTcpStream"
    assert await asyncio.wait_for(client.connect(routed), 2) == ()
    assert records(caplog, TCP_LOG, logging.WARNING) == ["Connection already exists."]
    assert not later_write.done()
    fake_device.resume_reading()
    assert await asyncio.wait_for(later_write, 60) == 2
    await fake_device.wait_for(lambda: len(fake_device.received) == len(big) + 1, timeout=60, what="all bytes")


async def test_a_failed_send_ends_the_connection(fake_device, routed, caplog):
    """A command that fails on a connection the device reset ends that connection at once: an
    immediate connect connects again instead of finding the dead one. (Whether the command or the
    receive loop sees the reset first is a race; each attempt is one more chance for the command.)"""
    client = sdk.PyTcpClient("127.0.0.1", fake_device.port)
    for attempt in range(20):
        accepted = fake_device.accepted
        with caplog.at_level(logging.WARNING, logger=TCP_LOG):
            await client.connect(routed)
            await fake_device.wait_for(lambda: fake_device.accepted > accepted and fake_device.connections)
            assert "Connection already exists." not in records(caplog, TCP_LOG), f"attempt {attempt}"
        _, writer = fake_device.connections[0]
        # Closed with a reset: the client's next write fails at once.
        writer.get_extra_info("socket").setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        await fake_device.close_connections()
        with pytest.raises(RuntimeError, match="Failed to send command to TCP server: "):
            while True:
                await client.send_command(1, b"\x00")
    await client.connect(routed)
    msg_id = await client.get_device_info()
    await fake_device.wait_for(lambda: any(r.message.msg_id == msg_id for r in fake_device.requests),
                               what="the request")


# ---- a cap that vanishes without closing ---------------------------------------------------------

_no_netns = namespaces_usable()

# The host's side: streams, then, once told that the cap's link is down, waits for the end of the
# connection (a command sent first, when asked, stays unacknowledged), then connects again.
VANISHING_CAP = '''
import os
logging.getLogger("tevo_proto_sdk").setLevel(logging.INFO)
import tevo_proto_sdk as sdk
def sockets():
    n = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            n += os.readlink(f"/proc/self/fd/{{fd}}").startswith("socket:")
        except OSError:
            pass
    return n
ended = threading.Event()
class _End(logging.Handler):
    def emit(self, r):
        if r.getMessage().startswith(("Failed to read: ", "Connection closed by peer.")):
            ended.set()
logging.getLogger("tevo_proto_sdk.utils.tcp_client").addHandler(_End())
async def main():
    loop = asyncio.get_running_loop()
    told = lambda: loop.run_in_executor(None, sys.stdin.readline)
    parser = sdk.MessageParser("cap", sdk.MsgType.Halvard)
    await parser.start_message_stream()
    before = sockets()
    client = sdk.PyTcpClient("10.77.0.2", {port})
    await client.connect(parser)
    stream = await client.get_data_stream()
    await client.start_eeg_stream()
    for _ in range(3):
        await asyncio.wait_for(stream.__anext__(), 10)
    say(streaming=True)
    assert (await told()).strip() == "down"
    t0 = time.monotonic()
    if {in_flight}:
        await client.get_device_info()  # written to the socket, never acknowledged
    await loop.run_in_executor(None, ended.wait, 60)
    say(ended=time.monotonic() - t0)
    try:
        await client.get_device_info()
        say(command="sent")
    except RuntimeError as e:
        say(command=str(e))
    for _ in range(500):
        if sockets() == before:
            break
        await asyncio.sleep(0.01)
    say(sockets_left=sockets() - before)
    assert (await told()).strip() == "up"
    await asyncio.wait_for(client.connect(parser), 10)
    await asyncio.wait_for(stream.__anext__(), 10)  # the cap's answer to the start of its stream
    say(again=await client.get_device_info())
asyncio.run(main())
'''


async def test_every_connection_gives_up_on_a_silent_cap_after_20_s(fake_device, monkeypatch):
    """By default: keepalive probes after 10 s without a byte, and 20 s for anything unanswered (a
    test's shorter limit, set for a connect, is used only by that connect's connection)."""
    monkeypatch.delenv("TEVO_TCP_TEST_SILENCE_MS", raising=False)
    await connected(fake_device)
    monkeypatch.setenv("TEVO_TCP_TEST_SILENCE_MS", "2000")
    await connected(fake_device)
    await fake_device.wait_for(lambda: len(fake_device.connections) == 2, what="the second connection")
    found = sockets_to(fake_device.port)
    options = set()
    for s in found:
        with s:
            options.add((s.getsockopt(socket.SOL_SOCKET, socket.SO_KEEPALIVE) != 0,
                         s.getsockopt(socket.IPPROTO_TCP, socket.TCP_KEEPIDLE),
                         s.getsockopt(socket.IPPROTO_TCP, socket.TCP_USER_TIMEOUT)))
    assert options == {(True, 10, 20000), (True, 1, 2000)}


@pytest.mark.skipif(bool(_no_netns), reason=_no_netns or "network namespaces usable")
@pytest.mark.parametrize("in_flight", [False, True], ids=["streaming", "command in flight"])
def test_a_cap_that_vanishes_ends_the_connection_and_a_connect_connects_again(in_flight, monkeypatch):
    """The cap's link goes down without a byte of goodbye: the connection ends within the silence
    limit (2 s here, 20 s by default), whether it only waited for data (keepalive) or had a
    command unacknowledged (the user timeout: no probes go out then); its socket is closed and
    commands fail until a connect connects again."""
    import subprocess

    monkeypatch.setenv("TEVO_TCP_TEST_SILENCE_MS", "2000")
    host, cap = Namespace(), Namespace()
    dev = host_side = None
    try:
        host.link_to(cap, "10.77.0.1/24", "10.77.0.2/24")
        dev = cap.popen(sys.executable, ROOT / "tests" / "peers" / "fake_device.py", "--host", "10.77.0.2",
                        stdout=subprocess.PIPE, text=True)
        port = int(dev.stdout.readline())
        host_side = Browser(host, VANISHING_CAP.format(port=port, in_flight=in_flight))
        assert host_side.next("streaming")
        cap.run("ip", "link", "set", "tv1", "down")
        host_side.tell("down")
        # Without keepalive and the user timeout it never ends (or after about 15 minutes).
        assert host_side.next("ended", timeout=30) < 10
        assert host_side.next("command") == "Failed to send command to TCP server: No active connection"
        assert host_side.next("sockets_left") == 0
        ends = [m for name, m in host_side.elsewhere if name == TCP_LOG and m.startswith("Failed to read: ")]
        assert len(ends) == 1 and re.fullmatch(r"Failed to read: .+ \(os error \d+\)", ends[0]), ends
        cap.run("ip", "link", "set", "tv1", "up")
        # The host's neighbour entry of the cap failed while the link was down: forgotten, so the
        # connect asks for the cap's address anew instead of finding no route to it.
        host.run("ip", "neigh", "flush", "dev", "tv0")
        host_side.tell("up")
        assert isinstance(host_side.next("again", timeout=30), int)
        assert ("Connection already exists." not in
                [m for name, m in host_side.elsewhere if name == TCP_LOG])
    finally:
        for proc in (host_side, ):
            if proc:
                proc.kill()
        if dev:
            dev.kill()
            dev.wait(timeout=10)
        host.close()
        cap.close()


async def test_a_stream_follows_its_client_across_reconnects(fake_device):
    """A PyTcpStream is the client's, not one connection's: the end of a connection is not the end
    of the stream, which goes on with the client's next connection."""
    client = await connected(fake_device)
    stream = await client.get_data_stream()
    await fake_device.send(b"\x01")
    assert await stream.__anext__() == b"\x01"
    await fake_device.close_connections()
    await until_ended(client)
    await client.connect(new_parser())
    await fake_device.wait_for(lambda: fake_device.connections, what="the second connection")
    await fake_device.send(b"\x02")
    assert await asyncio.wait_for(stream.__anext__(), 10) == b"\x02"


async def test_a_cancelled_next_chunk_takes_nothing(fake_device):
    """A wait for the next chunk that times out takes none, as asyncio.Queue.get: under timeouts of
    1 to 5 ms, every counter the peer sends arrives exactly once, in order."""
    client = await connected(fake_device)
    stream = await client.get_data_stream()
    total = 20000

    async def send():
        for i in range(0, total, 10):
            await fake_device.send(struct.pack(">10I", *range(i, i + 10)))
            await asyncio.sleep(0.0005 * (i // 10 % 7))  # pauses of 0 to 3 ms

    sender = asyncio.create_task(send())
    got, timeouts, calls = bytearray(), 0, 0
    deadline = None
    while len(got) < 4 * total:
        if sender.done():
            deadline = deadline or asyncio.get_running_loop().time() + 10
            if asyncio.get_running_loop().time() > deadline:
                break
        calls += 1
        try:
            chunk = await asyncio.wait_for(stream.__anext__(), (1 + calls % 5) / 1000)
        except TimeoutError:
            timeouts += 1
            continue
        assert isinstance(chunk, bytes), chunk
        got += chunk
    await sender
    assert timeouts > 100, "the timeouts cut into waits"
    counters = list(struct.unpack(f">{len(got) // 4}I", got[:len(got) // 4 * 4]))
    assert len(got) == 4 * total and counters == list(range(total)), (
        f"{total - len(counters)} counters lost, first missing: "
        f"{next((i for i, c in enumerate(counters) if c != i), None)}")


FORKED_CHILDREN = """
import asyncio, gc, logging, os, subprocess, sys, time
sys.path[:0] = ["tests/peers", "tests/python"]
import tevo_proto_sdk as sdk
from tevo_proto_sdk import eeg_cap


class Seen(logging.Handler):  # no stream: a buffered file's lock held at a fork hangs any child
    texts = []

    def emit(self, record):
        Seen.texts.append(record.getMessage())


logging.getLogger("tevo_proto_sdk.utils.tcp_client").addHandler(Seen())
logging.getLogger("tevo_proto_sdk").setLevel(logging.INFO)
device = subprocess.Popen([sys.executable, "tests/peers/fake_device.py"], stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, text=True)
port = int(device.stdout.readline())
eeg_cap.set_eeg_buffer_cfg(100000)


async def start():
    parser = sdk.MessageParser("parent", sdk.MsgType.Halvard)
    await parser.start_message_stream()
    client = sdk.PyTcpClient("127.0.0.1", port)
    await client.connect(parser)
    await client.start_eeg_stream()
    return client


async def connect_anew():
    await client.connect(sdk.MessageParser("child", sdk.MsgType.Halvard))
    return await client.get_device_info()


def streaming():
    \"\"\"True when the parent's EEG rows keep coming.\"\"\"
    eeg_cap.get_eeg_buffer(1 << 20, True)
    for _ in range(100):
        time.sleep(0.05)
        if len(eeg_cap.get_eeg_buffer(1 << 20, False)) > 100:
            return True
    return False


parent = os.getpid()
try:
    client = asyncio.run(start())
    outcomes = [("before", streaming())]
    for how in ("drop", "exit", "connect"):
        pid = os.fork()
        if pid == 0:
            if how == "drop":
                del client
                gc.collect()
            elif how == "connect":
                # The inherited connection is the parent's: the child makes one of its own.
                Seen.texts.clear()
                asyncio.run(connect_anew())
                if "Connection already exists." in Seen.texts:
                    sys.exit(3)
            sys.exit(0)  # a normal exit: a client still held goes at finalization
        status = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
        outcomes.append((how, status, streaming()))
    ended = "Connection closed by peer." in Seen.texts
finally:
    if os.getpid() == parent:  # a child's exit passes here too
        device.terminate()
        device.wait()
print(outcomes, "ended" if ended else "open", flush=True)
"""


@pytest.mark.filterwarnings("ignore")
def test_a_forked_child_leaves_the_parent_s_connection_alone(run_python):
    """A child that drops its copy of a client, exits with it, or connects anew never ends the
    parent's connection: the parent's stream goes on after each child has exited."""
    proc = run_python(FORKED_CHILDREN, cwd=True)
    assert proc.stdout.strip() == str([("before", True), ("drop", 0, True), ("exit", 0, True),
                                       ("connect", 0, True)]) + " open"


FORK_DURING_A_WRITE = """
import asyncio, os, socket, sys, time
import tevo_proto_sdk as sdk

quiet = socket.socket()  # takes connections (its backlog) and never reads
quiet.bind(("127.0.0.1", 0))
quiet.listen(8)
port = quiet.getsockname()[1]


async def child(client):
    await client.connect(sdk.MessageParser("child", sdk.MsgType.Halvard))
    return await client.send_command(2, b"x")


async def main():
    client = sdk.PyTcpClient("127.0.0.1", port)
    await client.connect(sdk.MessageParser("parent", sdk.MsgType.Halvard))
    write = client.send_command(1, bytes(64 << 20))  # waits for a reader, holding the client
    await asyncio.sleep(0.2)
    pid = os.fork()
    if pid == 0:
        # That write's body never runs in the child: the child's calls must not wait for it.
        ok = asyncio.run(child(client)) == 2
        os._exit(0 if ok else 3)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status), write.done()
        await asyncio.sleep(0.01)
    os.kill(pid, 9)
    return "hung", write.done()


print(asyncio.run(main()), flush=True)
os._exit(0)  # the parent's write still waits
"""


@pytest.mark.filterwarnings("ignore")
def test_a_forked_child_does_not_wait_for_a_write_of_the_parent(run_python):
    assert run_python(FORK_DURING_A_WRITE).stdout.strip() == "(0, False)"


# A parser the parent routes is a new parser in a forked child: there its routing starts again,
# and a connection the child makes with it streams rows into the child's buffer.
FORK_A_ROUTED_PARSER = """
import asyncio, os, subprocess, sys, time
import tevo_proto_sdk as sdk
from tevo_proto_sdk import eeg_cap

device = subprocess.Popen([sys.executable, "tests/peers/fake_device.py"], stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, text=True)
port = int(device.stdout.readline())
parser = sdk.MessageParser("cap", sdk.MsgType.Halvard)


async def start():
    await parser.start_message_stream()


async def child():
    await parser.start_message_stream()
    client = sdk.PyTcpClient("127.0.0.1", port)
    await client.connect(parser)
    await client.start_eeg_stream()
    rows = 0
    for _ in range(200):
        await asyncio.sleep(0.025)
        rows += len(eeg_cap.get_eeg_buffer(1 << 20, True))
        if rows >= 500:
            break
    return rows


try:
    asyncio.run(start())
    pid = os.fork()
    if pid == 0:
        rows = asyncio.run(child())
        print("child rows", rows, flush=True)
        os._exit(0)
    status = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
finally:
    if pid != 0:
        device.terminate()
        device.wait()
print("child status", status, flush=True)
"""


@pytest.mark.filterwarnings("ignore")
def test_a_forked_child_routes_a_parser_the_parent_routed(run_python):
    out = run_python(FORK_A_ROUTED_PARSER, cwd=True).stdout.split("\n")
    rows = int(next(line for line in out if line.startswith("child rows")).split()[-1])
    assert rows >= 500, rows
    assert "child status 0" in out


async def test_the_device_answers_every_request_as_a_cap_does(fake_device, eeg_pb, routed, responses):
    client = await connected(fake_device, routed)
    cases = expected_requests(eeg_pb)
    ids = [await getattr(client, method)(*args) for method, args, _ in cases]
    await until(lambda: all(replied(responses, i) for i in ids), what="every reply")
    await client.stop_eeg_stream()
    replies = {}
    for text in list(responses):
        body = json.loads(text).get("Mcu2App", {})
        replies.setdefault(body.get("msgId"), body)
    got = dict(zip([method for method, _, _ in cases], [replies[i] for i in ids]))
    assert got["get_device_info"]["deviceInfo"]["model"] == "fake-cap"
    assert got["start_eeg_stream"]["eeg"] == {"mode": "EEG_MODE_NORMAL"}
    assert got["stop_eeg_stream"]["eeg"] == {}
    assert set(got["get_eeg_config"]["eeg"]) == {"config", "leadOff"}
    assert replies[ids[4]]["eeg"] == {"config": {"freq": "EEG_SR_500Hz", "gain": "EEG_GAIN_24", "source": "NORMAL"}}
    assert got["start_imu_stream"]["imu"] == {} and got["stop_imu_stream"]["imu"] == {}
    assert got["get_imu_config"]["imu"] == {"config": {"freq": "IMU_SR_50Hz"}}
    assert got["set_imu_config"]["imu"] == {"config": {"freq": "IMU_SR_100Hz"}}


# ---- lead-off check -------------------------------------------------------------------------------

def lead_off_requests(device):
    return [r.message for r in device.requests if r.message.eeg.HasField("lead_off")]


async def test_lead_off_loop_over_four_chips_then_stop_for_good(fake_device, device, routed, eeg_pb):
    results = []
    eeg_cap.set_imp_data_callback(lambda chip, values: results.append((chip, list(values))))
    client = await connected(fake_device, routed)

    msg_id = await client.start_leadoff_check(True, eeg_cap.LeadOffFreq.Ac31p2hz, eeg_cap.LeadOffCurrent.Cur6nA)
    stop, config = await fake_device.wait_requests(2)
    assert (stop.message.msg_id, config.message.msg_id) == (msg_id - 1, msg_id)
    assert stop.message == eeg_pb.AppMain(msg_id=msg_id - 1, eeg=eeg_pb.EegAcqRequest(enable=eeg_pb.BoolValue()))
    lead = config.message.eeg.lead_off
    assert (lead.chip, lead.ac_freq, lead.current) == (1, 3, 1)

    # The device streams lead-off data of each configured chip; each full window moves on.
    await until(lambda: len(results) >= 4, timeout=30, what="four chips")
    assert [chip for chip, _ in results[:4]] == [1, 2, 3, 4]
    assert all(len(values) == 32 for _, values in results)
    assert [int(m.eeg.lead_off.chip) for m in lead_off_requests(fake_device)[:4]] == [1, 2, 3, 4]

    await client.stop_leadoff_check()
    await fake_device.wait_for(lambda: "eeg" not in fake_device._tasks, what="the device to stop")
    sent = len(lead_off_requests(fake_device))
    seen = len(results)
    # Late lead-off data of every chip, a full window each: no chip is asked for any more and
    # nothing reaches Python.
    blocks = [frames.sample_block([0] * 32)] * 4
    late = b"".join(device.eeg_data(blocks, lead_off_chip=chip) for chip in (1, 2, 3, 4) for _ in range(70))
    await fake_device.send(late)
    marker = b"".join(device.imu(timestamp=999) for _ in range(1))
    await fake_device.send(marker)
    await until(lambda: any(r[0] == 999 for r in eeg_cap.get_imu_buffer(1 << 20, False)), what="routing")
    await asyncio.sleep(0.2)
    assert len(lead_off_requests(fake_device)) == sent
    assert len(results) == seen
    assert fake_device.bad_frames == []


async def test_the_next_chip_is_configured_only_after_the_impedance_callback_returned(fake_device, device, routed):
    """A looping check hands a chip's values to the callback, then configures the next chip: a
    callback that takes its time (here half a second) still finds the device on its chip."""
    calls = []

    def slow(chip, values):
        entered = len(lead_off_requests(fake_device))
        time.sleep(0.5)
        calls.append((chip, entered, len(lead_off_requests(fake_device))))

    client = await connected(fake_device)
    await client.start_leadoff_check(True, eeg_cap.LeadOffFreq.Ac31p2hz, eeg_cap.LeadOffCurrent.Cur6nA)
    await fake_device.wait_for(lambda: len(lead_off_requests(fake_device)) == 1, what="chip 1's configuration")
    eeg_cap.set_imp_data_callback(slow)
    try:
        block = frames.sample_block([1000] * 32)
        routed.receive_data(b"".join(device.eeg_data([block] * 4, lead_off_chip=1) for _ in range(63)))
        await fake_device.wait_for(lambda: len(lead_off_requests(fake_device)) == 2, what="chip 2's configuration")
        # Chip 2's configuration reached the device after the callback for chip 1 had returned.
        assert calls == [(1, 1, 1)]
        assert int(lead_off_requests(fake_device)[1].eeg.lead_off.chip) == 2
    finally:
        eeg_cap.set_imp_data_callback(lambda chip, values: None)
        await client.stop_leadoff_check()


async def test_lead_off_arguments_are_checked_before_anything_changes(fake_device):
    client = await connected(fake_device)
    first = await client.get_device_info()
    with pytest.raises(TypeError, match="argument 'freq'"):
        client.start_leadoff_check(True, 3, eeg_cap.LeadOffCurrent.Cur6nA)
    with pytest.raises(TypeError, match="argument 'loop_check'"):
        client.start_leadoff_check(1, eeg_cap.LeadOffFreq.Dc, eeg_cap.LeadOffCurrent.Cur6nA)
    assert await client.get_device_info() == first + 1


async def test_lead_off_closure_holds_the_client_weakly_and_logs_failed_sends(fake_device, device, routed, caplog):
    """The next chip's configuration is sent by a closure the impedance computation calls: its
    failures are logged at error level, and it never keeps a client (or its socket) alive."""
    def full_window(chip):
        block = frames.sample_block([1000] * 32)
        return b"".join(device.eeg_data([block] * 4, lead_off_chip=chip) for _ in range(63))

    async def window_done(chip):
        routed.receive_data(full_window(chip))
        marker = 5000 + chip
        routed.receive_data(device.imu(timestamp=marker))
        await until(lambda: any(r[0] == marker for r in eeg_cap.get_imu_buffer(1 << 20, False)), what="routing")

    client = await connected(fake_device)
    with caplog.at_level(logging.INFO, logger="tevo_proto_sdk"):
        sent = len(fake_device.requests)
        await client.start_leadoff_check(True, eeg_cap.LeadOffFreq.Dc, eeg_cap.LeadOffCurrent.Cur6nA)
        await fake_device.wait_requests(sent + 1)  # read by the device: it closes, not resets
        await fake_device.stop()  # the device goes away: the next chip's configuration cannot be sent
        await until(lambda: "Connection closed by peer." in records(caplog, TCP_LOG), what="the loop's end")
        await window_done(1)
        await until(lambda: records(caplog, CLIENT_LOG, logging.ERROR), what="the error record")
        assert records(caplog, CLIENT_LOG, logging.ERROR) == [
            "Failed to send lead-off configuration: No active connection"]

        # The process-wide closure still exists, but holds the client weakly: once the Python
        # object is gone, so is the client.
        del client
        gc.collect()
        await window_done(2)
        await until(lambda: len(records(caplog, CLIENT_LOG, logging.ERROR)) == 2, what="the second record")
        assert records(caplog, CLIENT_LOG, logging.ERROR)[1] == (
            "Failed to send lead-off configuration: the client is gone")


async def test_a_stream_outliving_its_client_reports_the_end_as_a_value(fake_device):
    """The client's chunk queue ends once the client is gone and its connection has ended."""
    client = await connected(fake_device)
    stream = await client.get_data_stream()
    await fake_device.send(b"\x05")
    assert await stream.__anext__() == b"\x05"
    del client
    gc.collect()
    await fake_device.send(b"\x06")  # the connection lives on without the client
    assert await stream.__anext__() == b"\x06"
    await fake_device.close_connections()
    for _ in range(2):  # every call after the end completes at once with the same kind of value
        end = await asyncio.wait_for(stream.__anext__(), 10)
        assert type(end) is RuntimeError and str(end) == "Stream ended unexpectedly"


async def test_the_next_chip_goes_over_the_client_of_the_last_started_check(fake_device, eeg_pb, device, routed):
    async with FakeDevice(eeg_pb) as second:
        first_client, second_client = await connected(fake_device), await connected(second)
        await first_client.start_leadoff_check(True, eeg_cap.LeadOffFreq.Dc, eeg_cap.LeadOffCurrent.Cur6nA)
        await second_client.start_leadoff_check(True, eeg_cap.LeadOffFreq.AcFdr4, eeg_cap.LeadOffCurrent.Cur24uA)
        # A full window of chip 1, routed: the check moves on to chip 2.
        block = frames.sample_block([1000] * 32)
        routed.receive_data(b"".join(device.eeg_data([block] * 4, lead_off_chip=1) for _ in range(63)))
        await second.wait_for(lambda: len(lead_off_requests(second)) == 2, what="chip 2's configuration")
        lead = lead_off_requests(second)[1].eeg.lead_off
        assert (lead.chip, lead.ac_freq, lead.current) == (2, 4, 4)
        assert [int(m.eeg.lead_off.chip) for m in lead_off_requests(fake_device)] == [1]
        await second_client.stop_leadoff_check()


# ---- floods of records a device can cause ----------------------------------------------------------

DATA_LOG = "tevo_proto_sdk.eeg_cap.data"
EEG_DATA_LOG = "tevo_proto_sdk.proto.eeg_cap.msg_builder"


def problems_of(caplog, logger):
    return [r for r in caplog.records if r.name == logger and r.levelno >= logging.WARNING]


def assert_held_to_the_budget(caplog, logger):
    """About 100 error and warning records a second on the logger, with one summary a second."""
    got = problems_of(caplog, logger)
    assert got, logger
    seconds = got[-1].created - got[0].created
    assert len(got) <= 110 * (seconds + 1), (logger, len(got), seconds)


async def flood_render_failures(dev, device, responses):
    """Replies the response callback cannot be given (an enum value no JSON name has), with
    valid replies among them: every valid one reaches the callback."""
    bad = device.pb.BleApp(msg_id=5)
    bad.wifi_status = 99
    bad = frames.frame(bad.SerializeToString(), src=frames.BLE)
    for i in range(40):
        await dev.send(bad * 500 + device.ble_reply(2000 + i))
    await until(lambda: sum('"msgId":20' in r for r in responses) >= 40, what="the valid replies")
    assert sorted(json.loads(r)["Ble2App"]["msgId"] for r in responses) == list(range(2000, 2040))


async def flood_sequence_gaps(dev, device, responses):
    """EEG samples whose sequence numbers jump at every frame: every sample still reaches the buffer."""
    eeg_cap.set_eeg_buffer_cfg(100000)
    data = b"".join(device.eeg_data([bytes(108)], first_seq=7 * i) for i in range(3000))
    for i in range(0, len(data), 65536):
        await dev.send(data[i:i + 65536])
    rows = await eeg_rows(3000)
    assert [r[0] for r in rows] == [7.0 * i for i in range(3000)]


async def flood_large_reads(dev, device, responses):
    """Reads of more than 40,000 bytes, one after another: junk, each piece ending in an IMU
    record, every one of which reaches the buffer."""
    for t in range(1000):
        record = device.imu(timestamp=t)
        await dev.send(bytes(40960 - len(record)) + record)
    rows = await imu_rows(1000)
    assert [r[0] for r in rows] == list(range(1000))


async def flood_invalid_lengths(dev, device, responses):
    """Sample blocks of another length than 108 bytes among valid ones, read out of the buffer by
    four threads at once (each row logs when it is converted): the valid rows convert as ever."""
    eeg_cap.set_eeg_buffer_cfg(100000)
    block = frames.sample_block(list(range(-16, 16)))
    total = 20000
    data = b"".join(device.eeg_data([block if i % 10 == 0 else bytes(107)], first_seq=i, config=(1, 1, 1))
                    for i in range(total))
    got, lock = [], threading.Lock()

    def read():
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            rows = eeg_cap.get_eeg_buffer(1000, False)
            with lock:
                got.extend(rows)
                if len(got) >= total:
                    return
            time.sleep(0.001)

    readers = [asyncio.to_thread(read) for _ in range(4)]
    for i in range(0, len(data), 65536):
        await dev.send(data[i:i + 65536])
    await asyncio.gather(*readers)
    assert sorted(r[0] for r in got) == list(range(total))
    assert all(r[1:] == pytest.approx(frames.microvolts(block, 1)) for r in got if r[0] % 10 == 0)
    assert all(len(r) == 1 for r in got if r[0] % 10)


@pytest.mark.parametrize("flood, logger", [
    (flood_render_failures, DATA_LOG),
    (flood_sequence_gaps, DATA_LOG),
    (flood_large_reads, TCP_LOG),
    (flood_invalid_lengths, EEG_DATA_LOG),
])
async def test_a_device_cannot_flood_a_logger(fake_device, device, routed, responses, caplog, flood, logger):
    """Every error and warning record a device's bytes can cause is held to about 100 a second for
    its source (a routing, a connection, the EEG buffer), then summed up in one "Suppressed "
    record on the same logger; the valid data among the flood arrives all the same."""
    caplog.set_level(logging.WARNING)
    client = await connected(fake_device, routed)
    await flood(fake_device, device, responses)
    assert_held_to_the_budget(caplog, logger)
    # Once its second is over, what was held back is reported at the source's next step.
    await asyncio.sleep(1.1)
    await fake_device.send(device.ble_reply(1) + device.eeg_data([bytes(108)], first_seq=0) + bytes(40960))

    def summarised():
        eeg_cap.get_eeg_buffer(1, False)  # the buffer's step: a row converted
        return any(r.getMessage().startswith("Suppressed ") for r in problems_of(caplog, logger))

    await until(summarised, what="the summary")
    assert_held_to_the_budget(caplog, logger)
    del client
