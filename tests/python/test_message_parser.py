"""MessageParser and MessageStream from Python: feeding bytes, starting the routing, class rules."""
import asyncio
import logging
import threading

import pytest

import frames
import tevo_proto_sdk as sdk
from support import eeg_rows, records, until
from tevo_proto_sdk import eeg_cap

PARSER_LOG = "tevo_proto_sdk.proto.msg_parser"


def test_class_shape():
    cls = sdk.MessageParser
    assert cls.__module__ == "builtins"
    assert cls.__text_signature__ == "(device_id, msg_type)"
    assert cls.__doc__ == ""
    assert cls.receive_data.__text_signature__ == "($self, data)"
    assert cls.start_message_stream.__text_signature__ == "($self)"
    assert cls.receive_data.__doc__ is None
    with pytest.raises(TypeError, match="^No constructor defined for MessageStream$"):
        sdk.MessageStream()
    for base in (sdk.MessageParser, sdk.MessageStream):
        with pytest.raises(TypeError):
            type("Sub", (base,), {})
    with pytest.raises(AttributeError):
        sdk.MessageParser("d", sdk.MsgType.Halvard).extra = 1


@pytest.mark.parametrize("args, kwargs, error, text", [
    ((), {}, TypeError, "missing 2 required positional arguments: 'device_id' and 'msg_type'"),
    (("d", 11), {}, TypeError, "argument 'msg_type': 'int' object cannot be converted to 'MsgType'"),
    (("d", eeg_cap.LeadOffChip.Chip1), {}, TypeError, "argument 'msg_type': 'LeadOffChip' object cannot"),
    ((b"d", sdk.MsgType.Halvard), {}, TypeError, "argument 'device_id': "),
    (("d",), {"msg_type": sdk.MsgType.Halvard, "x": 1}, TypeError, "unexpected keyword argument 'x'"),
])
def test_constructor_arguments(args, kwargs, error, text):
    with pytest.raises(error) as info:
        sdk.MessageParser(*args, **kwargs)
    assert text in str(info.value)


def test_receive_data_arguments_and_empty_input(caplog):
    p = sdk.MessageParser(device_id="d", msg_type=sdk.MsgType.Halvard)
    assert p.receive_data(b"") is None
    assert records(caplog, PARSER_LOG, logging.ERROR) == ["Data should not be empty"]
    with pytest.raises(TypeError, match="^argument 'data': 'str' object cannot be converted to 'bytes'$"):
        p.receive_data("text")
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'data'"):
        p.receive_data()
    assert p.receive_data(data=b"\x00") is None


ENUMS_LOG = "tevo_proto_sdk.proto.enums"
SOURCE_FILE = {PARSER_LOG: "src/proto/msg_parser.cpp", ENUMS_LOG: "src/proto/enums.cpp"}
GOOD = frames.frame(b"\x08\x01")
BAD_CRC = GOOD[:-1] + bytes([GOOD[-1] ^ 1])


def quillon_frame(payload):
    """A header version 1 frame of family 3."""
    body = b"KRVN\x01\x03" + len(payload).to_bytes(2, "little") + payload
    return body + frames.crc16(body).to_bytes(2, "little")


def proto_records(caplog):
    return [(r.name, r.levelno, r.getMessage(), r.pathname) for r in caplog.records
            if r.name.startswith("tevo_proto_sdk.proto")]


@pytest.mark.parametrize("family, data, expected", [
    ("Halvard", b"\x01\x02\x03" + GOOD,
     [(PARSER_LOG, logging.WARNING, "Found header at index: 3, unexpected_data: [... (3 bytes)]")]),
    ("Halvard", bytes(20),
     [(PARSER_LOG, logging.WARNING,
       "Proto header is mismatch, drop the message, buffer: [... (20 bytes)]"),
      (PARSER_LOG, logging.WARNING, "header_prefix: [75, 82, 86, 78, 2, 11]")]),
    ("Halvard", BAD_CRC,
     [(PARSER_LOG, logging.ERROR, "CRC16 verification failed, expected: A51E, calculated: A41E, "
                                  "expected_length: 15, buffer: [4b, 52, 56, 4e, 02, 0b, 02, 00, 00, 02, 00, "
                                  "... (15 bytes)]"),
      (PARSER_LOG, logging.ERROR, "CRC verification failed")]),
    ("Halvard", frames.frame(b"\x1a\x05\x08\x01"),
     [(ENUMS_LOG, logging.ERROR,
       "Decoding error for type tevo_proto_sdk::generated::eeg_cap_proto::MainApp: [... (4 bytes)]"),
      (PARSER_LOG, logging.ERROR, 'Failed to parse message, error: DecodingError(DecodeError { description: '
                                  '"buffer underflow", stack: [("MainApp", "eeg")] })')]),
    ("Halvard", frames.frame(b"", frames.BLE, frames.MCU),
     [(PARSER_LOG, logging.ERROR, "Failed to parse message, error: InvalidModule(Halvard, 1, 0)")]),
    ("Quillon", quillon_frame(b"\x08\x01"),
     [(PARSER_LOG, logging.ERROR, "Failed to parse message, error: UnknownProtoType(Quillon)")]),
])
def test_failure_records_reach_python_logging(family, data, expected, caplog):
    """What a user's logging sees of bad input: logger, level, exact text and the emitting file."""
    p = sdk.MessageParser("d", getattr(sdk.MsgType, family))
    caplog.clear()
    p.receive_data(data)
    assert proto_records(caplog) == [(name, level, text, SOURCE_FILE[name]) for name, level, text in expected]


def test_hostile_stream_records_show_at_most_a_header(caplog):
    """Fake headers that each claim a 64 KB frame: a CRC failure names the frame, but a record
    shows only a header's worth of its bytes and its length, and so does a dump of junk."""
    p = sdk.MessageParser("d", sdk.MsgType.Halvard)
    fake = b"KRVN\x02\x0b\xff\xff"
    caplog.clear()
    p.receive_data(fake * 20000)
    p.receive_data(b"\x00" * 1000)
    texts = [r.getMessage() for r in caplog.records if r.name == PARSER_LOG]
    crc = [t for t in texts if t.startswith("CRC16 verification failed")]
    assert crc
    shown = "4b, 52, 56, 4e, 02, 0b, ff, ff, 4b, 52, 56"
    assert all(t.endswith(", expected_length: 65548, buffer: [" + shown + ", ... (65548 bytes)]") for t in crc)
    assert max(len(t) for t in texts) < 500


def test_a_few_damaged_frames_get_every_record(caplog):
    p = sdk.MessageParser("d", sdk.MsgType.Halvard)
    caplog.clear()
    for _ in range(30):
        p.receive_data(BAD_CRC + GOOD)
    errors = records(caplog, PARSER_LOG, logging.ERROR)
    assert len(errors) == 60
    assert errors.count("CRC verification failed") == 30
    assert not [r for r in caplog.records if r.getMessage().startswith("Suppressed ")]


def test_damaged_input_cannot_flood_default_logging(run_python):
    """With no logging configuration, error and warning records go to standard error, one line each:
    2 MB of fake headers (two records each) used to print some 400,000 lines. Now a parser hands on
    100 records a second and sums up the rest in one "Suppressed " warning, once its second is over."""
    proc = run_python("""
        import sys, time
        import tevo_proto_sdk as sdk
        p = sdk.MessageParser("d", sdk.MsgType.Halvard)
        flood = b"KRVN\\x02\\x0b\\xff\\xff" * (2 * 1024 * 1024 // 8)
        started = time.monotonic()
        for at in range(0, len(flood), 65536):
            p.receive_data(flood[at:at + 65536])
        print(time.monotonic() - started)
        sys.stderr.write("--- flood fed\\n")
        time.sleep(1.1)
        p.receive_data(b"\\x00")
    """)
    seconds = float(proc.stdout.split()[0])
    during, after = proc.stderr.split("--- flood fed\n")
    lines = during.splitlines()
    assert 100 <= len(lines) <= 101 * (int(seconds) + 1)
    (summary,) = after.splitlines()
    assert summary.startswith("Suppressed ")
    assert summary.endswith(" error and warning records (at most 100 a second are logged)")
    held = int(summary.split()[1]) + sum(int(line.split()[1]) for line in lines if line.startswith("Suppressed "))
    assert held > 100_000


PASSWORD = "Zq8#vLp2!mWx7&kRb4$yTn6@cHd9"  # 28 bytes


def password_forms():
    """The password as a record could show it, whole or in part: text, decimal and hex lists."""
    raw = PASSWORD.encode()
    for i in range(len(raw) - 2):
        part = raw[i:i + 3]
        yield part.decode()
        yield ", ".join(str(b) for b in part)
        yield ", ".join(f"{b:02x}" for b in part)


def wifi_config_reply(eeg_pb):
    reply = eeg_pb.BleApp(msg_id=8)
    reply.wifi_config.wpa_config.ssid = "lab"
    reply.wifi_config.wpa_config.password = PASSWORD
    return reply.SerializeToString()


def damaged_wifi_replies(eeg_pb):
    """A Wi-Fi configuration reply with any one byte changed, and with payloads that no longer
    decode (the checksum then still holds)."""
    good = frames.frame(wifi_config_reply(eeg_pb), src=frames.BLE)
    for i in range(len(good)):
        yield f"byte {i} changed", good[:i] + bytes([good[i] ^ 0x5A]) + good[i + 1:]
    payload = wifi_config_reply(eeg_pb)
    for name, bad in [("cut short", payload[:-1]), ("a zero tag after it", payload + b"\x00"),
                      ("a length too long", payload[:1] + bytes([payload[1] + 5]) + payload[2:])]:
        yield name, frames.frame(bad, src=frames.BLE)
    yield "after junk", b"\x01\x02" + good[1:] + frames.frame(b"\x08\x01")
    # Its first notification lost (the module drops the oldest ones when the callbacks fall behind):
    # the parser meets the reply from its middle, before another frame or with nothing after it.
    for lost in range(1, len(good)):
        yield f"first {lost} bytes lost, a frame after it", good[lost:] + frames.frame(b"\x08\x01")
        yield f"first {lost} bytes lost", good[lost:]


def test_the_wifi_password_never_reaches_a_record(eeg_pb, caplog):
    caplog.set_level(1)  # every level, trace included
    for name, data in damaged_wifi_replies(eeg_pb):
        p = sdk.MessageParser("d", sdk.MsgType.Halvard)
        caplog.clear()
        for piece in (data, b"\x00" * 40):  # and whatever waits in the buffer is dropped
            p.receive_data(piece)
        texts = [r.getMessage() for r in caplog.records]
        for text in texts:
            for form in password_forms():
                assert form not in text, (name, text)


def test_construction_record_reaches_python_logging(caplog):
    sdk.MessageParser("d", sdk.MsgType.Fenrow)
    assert proto_records(caplog) == [
        (PARSER_LOG, logging.DEBUG, "ParserType: Fenrow, Project ID: 0xa, Header version: 0, "
                                    "header_prefix: [75, 118, 82, 84]", SOURCE_FILE[PARSER_LOG])]


def test_start_message_stream_needs_a_running_loop():
    p = sdk.MessageParser("d", sdk.MsgType.Halvard)
    with pytest.raises(RuntimeError, match="no running event loop"):
        p.start_message_stream()


def test_records_of_receive_data_reach_handlers_after_the_parser_is_released(caplog):
    """No Python code runs while the parser is borrowed: a logging handler runs once receive_data's
    work is done, so it may use the parser itself."""
    p = sdk.MessageParser("d", sdk.MsgType.Halvard)
    outcomes = []

    class Reenter(logging.Handler):
        def emit(self, record):
            if outcomes:
                return  # once is enough: the nested call logs as well
            outcomes.append(record.getMessage())
            for call in (lambda: p.receive_data(b"x"), lambda: p.start_message_stream()):
                try:
                    call()
                    outcomes.append("ok")
                except RuntimeError as e:
                    outcomes.append(str(e))

    handler = Reenter()
    logging.getLogger(PARSER_LOG).addHandler(handler)
    try:
        p.receive_data(b"")
    finally:
        logging.getLogger(PARSER_LOG).removeHandler(handler)
    # start_message_stream still needs a running loop; it is not refused for a borrow.
    assert outcomes == ["Data should not be empty", "ok", "no running event loop"]


async def test_frames_in_one_byte_pieces_reach_the_buffer(routed, device):
    block = frames.sample_block([i * 1000 - 16000 for i in range(32)])
    stream = device.eeg_data([block] * 4, first_seq=500, config=(1, 1, 1))
    for i in range(len(stream)):
        routed.receive_data(stream[i:i + 1])
    rows = await eeg_rows(4)
    assert [r[0] for r in rows] == [500.0, 501.0, 502.0, 503.0]
    assert rows[0][1:] == frames.microvolts(block, 1)


async def test_one_routing_loop_per_parser(routed, device):
    # Further starts route nothing twice.
    await routed.start_message_stream()
    await routed.start_message_stream()
    routed.receive_data(device.eeg_data([bytes(108)] * 2, first_seq=10))
    rows = await eeg_rows(2)
    await asyncio.sleep(0.05)
    rows += eeg_cap.get_eeg_buffer(100, True)
    assert [r[0] for r in rows] == [10.0, 11.0]


async def test_messages_published_before_the_loop_subscribed_are_not_routed(clean_buffers, device):
    p = sdk.MessageParser("d", sdk.MsgType.Halvard)
    p.receive_data(device.eeg_data([bytes(108)], first_seq=1))
    await p.start_message_stream()
    p.receive_data(device.eeg_data([bytes(108)], first_seq=2))
    rows = await eeg_rows(1)
    await asyncio.sleep(0.05)
    assert [r[0] for r in rows + eeg_cap.get_eeg_buffer(10, True)] == [2.0]


async def test_a_start_cancelled_as_it_returns_leaves_the_parser_usable(clean_buffers, device):
    """A start that ended in its call is done when it returns, so the cancel may find it done."""
    p = sdk.MessageParser("d", sdk.MsgType.Halvard)
    fut = p.start_message_stream()
    fut.cancel()
    await asyncio.wait([fut])
    assert fut.cancelled() or fut.result() == ()
    await p.start_message_stream()
    p.receive_data(device.eeg_data([bytes(108)] * 2, first_seq=7))
    assert [r[0] for r in await eeg_rows(2)] == [7.0, 8.0]


async def test_routing_loop_drains_after_the_python_object_is_gone(clean_buffers, device):
    p = sdk.MessageParser("d", sdk.MsgType.Halvard)
    await p.start_message_stream()
    p.receive_data(device.eeg_data([bytes(108)] * 3, first_seq=40))
    del p
    rows = await eeg_rows(3)
    assert [r[0] for r in rows] == [40.0, 41.0, 42.0]


def test_messages_every_reader_has_read_are_released(run_python):
    """The parser's queue used to keep the newest 16,384 messages after they were routed (its own
    first subscription is never read): 3,000 messages of 60 KB stayed in use. Measured after
    malloc_trim, so only what is still in use counts, not what the allocator keeps."""
    out = run_python("""
        import asyncio, ctypes, sys
        sys.path.insert(0, "tests/python")
        import frames
        import tevo_proto_sdk as sdk
        from tevo_proto_sdk import eeg_cap

        def in_use_mb():
            ctypes.CDLL("libc.so.6").malloc_trim(0)
            with open("/proc/self/status") as f:
                return next(int(l.split()[1]) for l in f if l.startswith("VmRSS:")) / 1024

        async def main():
            eeg_cap.set_eeg_buffer_cfg(10)
            replies = []
            eeg_cap.set_msg_resp_callback(replies.append)
            parser = sdk.MessageParser("d", sdk.MsgType.Halvard)
            await parser.start_message_stream()
            big = frames.eeg_frame(1, 60 * 1024)
            marker = frames.ble_reply(9)
            before = in_use_mb()
            for batch in range(3):
                for _ in range(1000):
                    parser.receive_data(big)
                parser.receive_data(marker)
                while len(replies) < batch + 1:  # routed in order: the batch is through
                    await asyncio.sleep(0.001)
            eeg_cap.clear_eeg_buffer()
            print(in_use_mb() - before)
            eeg_cap.set_msg_resp_callback(None)

        asyncio.run(main())
    """, cwd=True)
    grown = float(out.stdout.split()[-1])
    assert grown < 60, f"{grown:.0f} MB still in use after 180 MB of messages were routed"
