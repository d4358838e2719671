"""eeg_cap.parse_eeg_data: one 108-byte sample block to 32 microvolt values."""
import logging

import pytest

from tevo_proto_sdk import eeg_cap

Gain = eeg_cap.EegSignalGain


def block(channel_values=None, status=b"\x00\x00\x00"):
    """A sample block: four chips, each a 3-byte status word and eight 3-byte channel values."""
    values = channel_values or {}
    out = bytearray()
    for chip in range(4):
        out += status
        for k in range(chip * 8 + 1, chip * 8 + 9):
            out += values.get(k, b"\x00\x00\x00")
    return bytes(out)


@pytest.mark.parametrize("gain, raw, microvolts", [
    (Gain.GAIN_1, b"\x00\x00\x01", 0.5364418029785156),
    (Gain.GAIN_1, b"\xff\xff\xff", -0.5364418029785156),
    (Gain.GAIN_1, b"\x7f\xff\xff", 4499999.463558197),
    (Gain.GAIN_1, b"\x80\x00\x00", -4500000.0),
    (Gain.GAIN_6, b"\x00\x01\x00", 22.88818359375),
    (Gain.GAIN_24, b"\x80\x00\x00", -187500.0),
    (Gain.GAIN_NONE, b"\x00\x01\x00", 22.88818359375),  # no gain set: counted as gain 6
    (Gain(263), b"\x80\x00\x00", -187500.0),              # a constructed member works like the attribute
])
def test_exact_microvolts(gain, raw, microvolts):
    for channel in (1, 9, 24, 32):
        values = eeg_cap.parse_eeg_data(block({channel: raw}), gain)
        assert type(values) is list and len(values) == 32
        assert all(type(v) is float for v in values)
        assert values[channel - 1] == microvolts
        assert values[:channel - 1] + values[channel:] == [0.0] * 31


def test_status_words_never_reach_the_output():
    data = {k: bytes([k, 2 * k, 255 - k]) for k in range(1, 33)}
    assert eeg_cap.parse_eeg_data(block(data, b"\xa5\x5a\xff"), Gain.GAIN_8) == \
        eeg_cap.parse_eeg_data(block(data), Gain.GAIN_8)


def test_keywords_and_zero_block():
    assert eeg_cap.parse_eeg_data(data=bytes(108), gain=Gain.GAIN_12) == [0.0] * 32


@pytest.mark.parametrize("length", [0, 107, 111])
def test_bad_length_gives_empty_list_and_an_error_record(length, caplog):
    caplog.set_level(logging.DEBUG)
    assert eeg_cap.parse_eeg_data(bytes(length), Gain.GAIN_1) == []
    records = [r for r in caplog.records if r.name == "tevo_proto_sdk.proto.eeg_cap.msg_builder"]
    assert [(r.levelno, r.getMessage()) for r in records] == [(logging.ERROR, f"Invalid data length: {length}")]
    assert records[0].pathname == "src/proto/eeg_cap/msg_builder.cpp"


@pytest.mark.parametrize("args, kwargs, error, text", [
    ((bytes(108), 1), {}, TypeError, "argument 'gain': "),
    ((bytes(108), eeg_cap.EegSampleRate.SR_250Hz), {}, TypeError, "argument 'gain': "),
    ((bytearray(108), Gain.GAIN_1), {}, TypeError, "argument 'data': "),
    (("x" * 108, Gain.GAIN_1), {}, TypeError, "argument 'data': "),
    ((bytes(108),), {}, TypeError, "parse_eeg_data() missing 1 required positional argument: 'gain'"),
    ((bytes(108), Gain.GAIN_1, 1), {}, TypeError, "parse_eeg_data() takes 2 positional arguments but 3 were given"),
    ((), {"data": bytes(108), "gain": Gain.GAIN_1, "fs": 1}, TypeError,
     "parse_eeg_data() got an unexpected keyword argument 'fs'"),
])
def test_argument_errors(args, kwargs, error, text):
    with pytest.raises(error) as info:
        eeg_cap.parse_eeg_data(*args, **kwargs)
    assert str(info.value).startswith(text)


def test_signature_and_place_in_the_submodule():
    assert eeg_cap.parse_eeg_data.__text_signature__ == "(data, gain)"
    assert eeg_cap.parse_eeg_data.__doc__ is None
    names = eeg_cap.__all__
    assert "parse_eeg_data" in names
    assert names.index("parse_eeg_data") > names.index("LeadOffCurrent")
