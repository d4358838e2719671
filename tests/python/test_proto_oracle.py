"""Our protobuf codec against the Python protobuf package, both reading proto/eeg_cap.proto's schema.

The native tool tests/cpp/tools/proto_oracle.cpp encodes, decodes and renders with our codec; the
Python classes come from the .proto, compiled here with grpc_tools.protoc. Checked both ways:
random messages of ours read back field by field in Python (and Python writes the same bytes), and
random messages of Python's read back field by field in ours. Our JSON is compared with json_format
wherever the two renderings agree; where they differ by design the difference itself is checked:

- an enum number the schema does not list: json_format writes the number, ours fails with
  "Invalid variant N" for the first such field;
- a float -0.0: json_format writes it, ours leaves it out (it equals the default 0.0);
- NaN and infinities: json_format writes "NaN", "Infinity", "-Infinity", ours null;
- on the wire, Python writes a float -0.0, ours does not.
"""
import json
import math
import random
import struct
import subprocess

import pytest
from google.protobuf import json_format
from google.protobuf.descriptor import FieldDescriptor as FD


MESSAGES = [
    "BoolValue", "UInt32Value", "EegConfig", "EegLeadOffConfig", "EegSample", "EegData",
    "EegAcqRequest", "EegAcqResponse", "Xyz", "ImuCalibrationConfig", "ImuConfig", "ImuValue",
    "ImuData", "ImuAcqRequest", "ImuAcqResponse", "OtaData", "OtaConfig", "OtaConfigResp",
    "WpaConfig", "WiFiConfig", "DeviceInfoConfig", "DeviceInfo", "AppMain", "MainApp", "AppBle",
    "BleApp",
]
TOP_LEVEL = ["AppMain", "MainApp", "AppBle", "BleApp"]


@pytest.fixture(scope="module")
def pb(eeg_pb):
    """The Python classes of proto/eeg_cap.proto."""
    return eeg_pb


@pytest.fixture
def oracle(native_tool):
    tool = native_tool("proto_oracle")

    def run(commands):
        res = subprocess.run([tool], input="".join(c + "\n" for c in commands), capture_output=True,
                             text=True, timeout=120, check=True)
        lines = res.stdout.splitlines()
        assert len(lines) == len(commands)
        return [json.loads(line) for line in lines]

    return run


# ---- dumps: every field by schema name, floats as bit patterns, strings and bytes as hex ---------

def f32_bits(v):
    return struct.unpack("<I", struct.pack("<f", v))[0]


def py_dump(msg):
    out = {}
    for f in msg.DESCRIPTOR.fields:
        v = getattr(msg, f.name)
        if f.type == FD.TYPE_MESSAGE:
            out[f.name] = py_dump(v) if msg.HasField(f.name) else None
        elif f.type == FD.TYPE_FLOAT:
            out[f.name] = f32_bits(v)
        elif f.type == FD.TYPE_STRING:
            out[f.name] = v.encode().hex()
        elif f.type == FD.TYPE_BYTES:
            out[f.name] = v.hex()
        else:
            out[f.name] = v
    return out


def normalise(dump, desc, zero_sign):
    """NaN payloads are not compared; with zero_sign False, -0.0 equals 0.0."""
    out = {}
    for f in desc.fields:
        v = dump[f.name]
        if f.type == FD.TYPE_MESSAGE and v is not None:
            v = normalise(v, f.message_type, zero_sign)
        elif f.type == FD.TYPE_FLOAT:
            x = struct.unpack("<f", struct.pack("<I", v))[0]
            if math.isnan(x):
                v = "nan"
            elif x == 0 and not zero_sign:
                v = 0
        out[f.name] = v
    return out


def has_negative_zero(msg):
    for f, v in msg.ListFields():
        if f.type == FD.TYPE_MESSAGE and has_negative_zero(v):
            return True
        if f.type == FD.TYPE_FLOAT and v == 0 and math.copysign(1, v) < 0:
            return True
    return False


# ---- JSON comparison -----------------------------------------------------------------------------

def first_unlisted_enum(msg):
    """The first enum number outside its table, in field-number order, depth first."""
    for f in msg.DESCRIPTOR.fields:  # declaration order is field-number order in this schema
        if f.type == FD.TYPE_MESSAGE:
            if msg.HasField(f.name):
                found = first_unlisted_enum(getattr(msg, f.name))
                if found is not None:
                    return found
        elif f.type == FD.TYPE_ENUM:
            v = getattr(msg, f.name)
            if v != 0 and v not in f.enum_type.values_by_number:
                return v
    return None


def expected_json(theirs):
    """json_format's object with the documented differences applied."""
    if isinstance(theirs, list):  # object as ordered pairs
        out = []
        for k, v in theirs:
            if isinstance(v, float) and v == 0 and math.copysign(1, v) < 0:
                continue  # ours leaves -0.0 out
            if v in ("NaN", "Infinity", "-Infinity"):
                v = None
            out.append((k, expected_json(v)))
        return out
    return theirs


def assert_same_json(ours, theirs, path="$"):
    if isinstance(theirs, list):
        assert isinstance(ours, list), path
        assert [k for k, _ in ours] == [k for k, _ in theirs], path
        for (k, a), (_, b) in zip(ours, theirs):
            assert_same_json(a, b, f"{path}.{k}")
    elif isinstance(theirs, float) or isinstance(ours, float):
        assert f32_bits(ours) == f32_bits(theirs), (path, ours, theirs)
    else:
        assert ours == theirs, path
        assert type(ours) is type(theirs), path


def check_json(result, msg):
    unlisted = first_unlisted_enum(msg)
    if unlisted is not None:
        assert result["json"] is None
        assert result["json_error"] == f"Invalid variant {unlisted}"
        return
    assert result["json_error"] is None
    ours = json.loads(result["json"], object_pairs_hook=list)
    theirs = json.loads(json_format.MessageToJson(msg, indent=None), object_pairs_hook=list)
    assert_same_json(ours, expected_json(theirs))


# ---- Python's random messages --------------------------------------------------------------------

def random_text(rng):
    chars = []
    for _ in range(rng.randrange(13)):
        kind = rng.randrange(5)
        if kind == 0:
            chars.append(chr(rng.randrange(0x20)))
        elif kind == 1:
            chars.append(chr(rng.choice([rng.randrange(0x80, 0xD800), rng.randrange(0xE000, 0x110000)])))
        else:
            chars.append(chr(rng.randrange(0x20, 0x7F)))
    return "".join(chars)


def random_float(rng):
    kind = rng.randrange(8)
    if kind == 0:
        return rng.choice([0.0, -0.0, math.nan, math.inf, -math.inf])
    if kind == 1:
        return rng.randrange(-1000, 1001) / 8
    bits = rng.getrandbits(32)
    if (bits & 0x7F800000) == 0x7F800000:
        bits &= 0xBFFFFFFF
    return struct.unpack("<f", struct.pack("<I", bits))[0]


def random_fill(msg, rng, depth=0):
    for f in msg.DESCRIPTOR.fields:
        if f.type == FD.TYPE_MESSAGE:
            if rng.random() < (0.7 if depth == 0 else 0.55):
                getattr(msg, f.name).SetInParent()
                random_fill(getattr(msg, f.name), rng, depth + 1)
        elif f.type == FD.TYPE_UINT32:
            setattr(msg, f.name, rng.choice([0, rng.randrange(128), 0xFFFFFFFF, rng.getrandbits(32)]))
        elif f.type == FD.TYPE_ENUM:
            n = len(f.enum_type.values)
            v = rng.choice([0, rng.randrange(n), rng.randrange(n),
                            rng.choice([n + rng.randrange(1000), -rng.randrange(1, 2**31)])])
            setattr(msg, f.name, v)
        elif f.type == FD.TYPE_BOOL:
            setattr(msg, f.name, rng.random() < 0.5)
        elif f.type == FD.TYPE_FLOAT:
            setattr(msg, f.name, random_float(rng))
        elif f.type == FD.TYPE_STRING:
            setattr(msg, f.name, random_text(rng) if rng.random() < 0.75 else "")
        elif f.type == FD.TYPE_BYTES:
            setattr(msg, f.name, rng.randbytes(rng.randrange(40)) if rng.random() < 0.75 else b"")
        else:
            raise AssertionError(f"field type {f.type} not in the schema")


def rounds(name):
    return 150 if name in TOP_LEVEL else 25


# ---- tests ---------------------------------------------------------------------------------------

KINDS = {
    FD.TYPE_UINT32: "uint32", FD.TYPE_BOOL: "bool", FD.TYPE_FLOAT: "float", FD.TYPE_ENUM: "enum",
    FD.TYPE_STRING: "string", FD.TYPE_BYTES: "bytes", FD.TYPE_MESSAGE: "message",
}


def label(f):
    return "repeated" if f.is_repeated else "required" if f.is_required else "optional"


def proto_schema(pb):
    """proto/eeg_cap.proto as the codec's tables state it: fields by number with their schema name,
    JSON name, kind and the short name of their enum or message; enum value names by number."""
    messages, enums = {}, {}

    def enum(e):
        names = {v.number: v.name for v in e.values}
        assert sorted(names) == list(range(len(names))), e.name  # the tables index names by number
        enums[e.name] = [names[n] for n in range(len(names))]

    for m in pb.DESCRIPTOR.message_types_by_name.values():
        assert not m.nested_types, m.name
        for e in m.enum_types:
            enum(e)
        fields = []
        for f in sorted(m.fields, key=lambda f: f.number):
            # The codec knows singular fields without explicit presence only.
            assert label(f) == "optional" and f.containing_oneof is None, f.full_name
            assert f.type in KINDS, f.full_name
            target = f.enum_type or f.message_type
            fields.append({"number": f.number, "name": f.name, "json_name": f.json_name,
                           "kind": KINDS[f.type], "type": target.name if target else None})
        messages[m.name] = fields
    for e in pb.DESCRIPTOR.enum_types_by_name.values():
        enum(e)
    return {"messages": messages, "enums": enums}


def describe_file(file):
    """Everything a descriptor says of the schema's messages and enums, as plain values."""
    def enum(e):
        return e.full_name, [(v.name, v.number) for v in e.values]

    return {
        "package": file.package,
        "enums": [enum(e) for e in file.enum_types_by_name.values()],
        "messages": [
            (m.full_name, [enum(e) for e in m.enum_types],
             [(f.name, f.number, f.type, label(f), f.json_name, f.has_presence,
               (f.enum_type or f.message_type).full_name if f.enum_type or f.message_type else None)
              for f in m.fields])
            for m in file.message_types_by_name.values()],
    }


def test_the_schema_reader_without_protoc_gives_what_protoc_gives(pb):
    """The demo installs no grpc_tools: its classes come from eeg_pb's own reader of the .proto."""
    import eeg_pb

    read = eeg_pb.from_schema(eeg_pb.read_schema(eeg_pb.PROTO.read_text()))
    assert describe_file(read.DESCRIPTOR) == describe_file(pb.DESCRIPTOR)
    msg = pb.AppMain(msg_id=7, eeg=pb.EegAcqRequest(config=pb.EegConfig(freq=pb.EEG_SR_500Hz)))
    assert read.AppMain.FromString(msg.SerializeToString()) == read.AppMain(
        msg_id=7, eeg=read.EegAcqRequest(config=read.EegConfig(freq=read.EEG_SR_500Hz)))
    assert read.BleApp.CONN_FAIL == pb.BleApp.CONN_FAIL


def test_codec_tables_are_the_proto_schema(pb, oracle):
    """Every message, field number, name, JSON name, type and label, and every enum value name of
    the .proto stands the same in the field tables the module encodes, decodes and renders with."""
    (ours,) = oracle(["schema"])
    for fields in ours["messages"].values():
        for f in fields:
            # Debug text names a field that is a reserved word in escaped-identifier form.
            f["name"] = f["name"].removeprefix("r#")
    expected = proto_schema(pb)
    assert ours["enums"] == expected["enums"]
    assert sorted(ours["messages"]) == sorted(expected["messages"])
    for name, fields in expected["messages"].items():
        assert ours["messages"][name] == fields, name
    assert sorted(MESSAGES) == sorted(expected["messages"])


def test_field_names_and_order_match_the_proto(pb, oracle):
    results = oracle([f"decode {name} " for name in MESSAGES])
    for name, res in zip(MESSAGES, results):
        desc = getattr(pb, name).DESCRIPTOR
        assert res["ok"], name
        expected = [f.name for f in sorted(desc.fields, key=lambda f: f.number)]
        assert list(res["dump"]) == expected, name
        assert res["encoded"] == "" and res["json"] == "{}", name


@pytest.mark.parametrize("name", MESSAGES)
def test_ours_encodes_python_decodes(pb, oracle, name):
    cls = getattr(pb, name)
    n = rounds(name)
    results = oracle([f"random {name} {seed}" for seed in range(n)])
    for seed, res in enumerate(results):
        data = bytes.fromhex(res["encoded"])
        msg = cls.FromString(data)
        assert normalise(py_dump(msg), cls.DESCRIPTOR, False) == normalise(res["dump"], cls.DESCRIPTOR, False), seed
        assert msg.SerializeToString() == data, seed  # Python writes the same bytes
        check_json(res, msg)


@pytest.mark.parametrize("name", MESSAGES)
def test_python_encodes_ours_decodes(pb, oracle, name):
    cls = getattr(pb, name)
    rng = random.Random(f"oracle-{name}")
    msgs = []
    for _ in range(rounds(name)):
        msg = cls()
        random_fill(msg, rng)
        msgs.append(msg)
    results = oracle([f"decode {name} {m.SerializeToString().hex()}" for m in msgs])
    for i, (msg, res) in enumerate(zip(msgs, results)):
        assert res["ok"], (i, res.get("error"))
        assert normalise(res["dump"], cls.DESCRIPTOR, True) == normalise(py_dump(msg), cls.DESCRIPTOR, True), i
        again = cls.FromString(bytes.fromhex(res["encoded"]))
        assert normalise(py_dump(again), cls.DESCRIPTOR, False) == normalise(py_dump(msg), cls.DESCRIPTOR, False), i
        if not has_negative_zero(msg):
            assert bytes.fromhex(res["encoded"]) == msg.SerializeToString(), i
        check_json(res, msg)


def test_python_reads_our_worked_examples(pb, oracle):
    """The byte examples of the wire rules mean the same to Python."""
    stop = pb.AppMain(msg_id=1)
    stop.eeg.enable.value = False
    start = pb.AppMain(msg_id=1)
    start.eeg.enable.value = True
    start.eeg.mode = pb.EEG_MODE_NORMAL
    assert stop.SerializeToString().hex() == "08011a023200"
    assert start.SerializeToString().hex() == "08011a0632020801" "3801"
    results = oracle(["decode AppMain 08011a023200", "decode AppMain 08011a06320208013801",
                      "decode AppMain 0801100712020102" "1a023200"])
    assert results[0]["json"] == '{"msgId":1,"eeg":{"enable":{}}}'
    assert results[1]["json"] == '{"msgId":1,"eeg":{"enable":{"value":true},"mode":"EEG_MODE_NORMAL"}}'
    assert results[2]["dump"] == results[0]["dump"]  # unknown field 2 skipped
    assert results[2]["encoded"] == "08011a023200"


def test_debug_text_escapes_what_python_calls_unprintable(oracle):
    """Debug text escapes every character str.isprintable() refuses, and beyond those only marks."""
    import unicodedata

    if unicodedata.unidata_version != "15.0.0":
        pytest.skip(f"the escape table is built from Unicode 15.0.0, this Python has {unicodedata.unidata_version}")
    (res,) = oracle(["escaped"])
    escaped = set()
    for first, last in res["ranges"]:
        escaped.update(range(first, last + 1))
    for cp in range(0x110000):
        ch = chr(cp)
        category = unicodedata.category(ch)
        if not ch.isprintable():
            assert cp in escaped, hex(cp)
        elif cp in escaped:
            # printable but extending a grapheme: combining marks, and a few others marked so
            assert category in ("Mn", "Me", "Mc", "Lm"), (hex(cp), category)
        if category in ("Mn", "Me"):
            assert cp in escaped, hex(cp)
