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
     [(PARSER_LOG, logging.WARNING, "Found header at index: 3, unexpected_data: [1, 2, 3]")]),
    ("Halvard", bytes(20),
     [(PARSER_LOG, logging.WARNING,
       "Proto header is mismatch, drop the message, buffer: [" + ", ".join(["00"] * 20) + "]"),
      (PARSER_LOG, logging.WARNING, "header_prefix: [75, 82, 86, 78, 2, 11]")]),
    ("Halvard", BAD_CRC,
     [(PARSER_LOG, logging.ERROR, "CRC16 verification failed, expected: A51E, calculated: A41E, "
                                  "expected_length: 15, buffer: [4b, 52, 56, 4e, 02, 0b, 02, 00, 00, 02, 00, 08, "
                                  "01, 1e, a5]"),
      (PARSER_LOG, logging.ERROR, "CRC verification failed")]),
    ("Halvard", frames.frame(b"\x1a\x05\x08\x01"),
     [(ENUMS_LOG, logging.ERROR,
       "Decoding error for type tevo_proto_sdk::generated::eeg_cap_proto::MainApp: [26, 5, 8, 1]"),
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


def test_hostile_stream_records_show_at_most_64_bytes(caplog):
    """Fake headers that each claim a 64 KB frame: every CRC failure names the frame, but a record
    shows only its first 64 bytes and its length, and so does a dump of junk."""
    p = sdk.MessageParser("d", sdk.MsgType.Halvard)
    fake = b"KRVN\x02\x0b\xff\xff"
    caplog.clear()
    p.receive_data(fake * 20000)
    p.receive_data(b"\x00" * 1000)
    texts = [r.getMessage() for r in caplog.records if r.name == PARSER_LOG]
    crc = [t for t in texts if t.startswith("CRC16 verification failed")]
    assert len(crc) > 1000
    shown = ", ".join(["4b, 52, 56, 4e, 02, 0b, ff, ff"] * 8)
    assert all(t.endswith(", expected_length: 65548, buffer: [" + shown + ", ... (65548 bytes)]") for t in crc)
    assert max(len(t) for t in texts) < 500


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


async def test_cancelled_start_is_clean(clean_buffers):
    p = sdk.MessageParser("d", sdk.MsgType.Halvard)
    fut = p.start_message_stream()
    fut.cancel()
    with pytest.raises(asyncio.CancelledError):
        await fut
    await p.start_message_stream()


async def test_routing_loop_drains_after_the_python_object_is_gone(clean_buffers, device):
    p = sdk.MessageParser("d", sdk.MsgType.Halvard)
    await p.start_message_stream()
    p.receive_data(device.eeg_data([bytes(108)] * 3, first_seq=40))
    del p
    rows = await eeg_rows(3)
    assert [r[0] for r in rows] == [40.0, 41.0, 42.0]
