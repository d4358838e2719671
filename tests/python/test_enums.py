"""Enum classes: members, repr, int, comparison, hashing, the one constructor."""
import pytest

import tevo_proto_sdk as sdk
from tevo_proto_sdk import ble, eeg_cap

ENUMS = [
    (sdk.MsgType, [("Vantor", 0), ("Pelmar", 1), ("Quillon", 3), ("QuillonV1_5", 4), ("Tessaly", 5),
                   ("TessalyV2", 6), ("Drovik", 2), ("Sefra", 7), ("TAV", 8), ("Wolmet", 9),
                   ("Fenrow", 10), ("Halvard", 11), ("Ostrel", 12), ("Lumeth", 13), ("Cantrel", 15),
                   ("Zephane", 16)]),
    (sdk.NoiseTypes, [("FIFTY", 0), ("SIXTY", 1), ("FIFTY_AND_SIXTY", 2)]),
    (sdk.DownsamplingOperations, [("Mean", 0), ("Median", 1), ("Max", 2), ("Min", 3), ("Sum", 4),
                                  ("First", 5), ("Last", 6), ("Extremes", 7)]),
    (eeg_cap.EegSampleRate, [("SR_None", 0), ("SR_250Hz", 1), ("SR_500Hz", 2), ("SR_1000Hz", 3),
                             ("SR_2000Hz", 4)]),
    (eeg_cap.EegSignalGain, [("GAIN_NONE", 0), ("GAIN_1", 1), ("GAIN_2", 2), ("GAIN_4", 3),
                             ("GAIN_6", 4), ("GAIN_8", 5), ("GAIN_12", 6), ("GAIN_24", 7)]),
    (eeg_cap.EegSignalSource, [("SIGNAL_NONE", 0), ("NORMAL", 1), ("SHORTED", 2), ("MVDD", 3),
                               ("TEST_SIGNAL", 4)]),
    (eeg_cap.ImuSampleRate, [("SR_NONE", 0), ("SR_50Hz", 1), ("SR_100Hz", 2)]),
    (eeg_cap.WiFiSecurity, [("SECURITY_NONE", 0), ("SECURITY_OPEN", 1), ("SECURITY_WPA2_MIXED_PSK", 2)]),
    (eeg_cap.LeadOffChip, [("None", 0), ("Chip1", 1), ("Chip2", 2), ("Chip3", 3), ("Chip4", 4)]),
    (eeg_cap.LeadOffFreq, [("None", 0), ("Dc", 1), ("Ac7p8hz", 2), ("Ac31p2hz", 3), ("AcFdr4", 4)]),
    (eeg_cap.LeadOffCurrent, [("None", 0), ("Cur6nA", 1), ("Cur24nA", 2), ("Cur6uA", 3), ("Cur24uA", 4)]),
    (ble.CentralAdapterState, [("Unknown", 0), ("PoweredOn", 1), ("PoweredOff", 2)]),
    (ble.ConnectionState, [("Connecting", 0), ("Connected", 1), ("Disconnecting", 2), ("Disconnected", 3)]),
]


@pytest.mark.parametrize("cls, members", ENUMS, ids=[c.__name__ for c, _ in ENUMS])
def test_members_in_declaration_order(cls, members):
    declared = [name for name in vars(cls) if name in dict(members)]
    assert declared == [name for name, _ in members]
    for name, value in members:
        member = getattr(cls, name)
        assert member is getattr(cls, name)
        assert repr(member) == str(member) == f"{cls.__name__}.{name}"
        assert int(member) == value
        assert member == value and value == member and not (member != value)
    assert cls.__module__ == "builtins"
    assert cls.__doc__ is None or cls is eeg_cap.EegSignalGain


@pytest.mark.parametrize("other, equal", [
    (1, True), (True, True), (1.0, False), ("Chip1", False), (257, False), (-1, False),
    (eeg_cap.LeadOffFreq.Dc, False), (eeg_cap.LeadOffChip.Chip1, True), (eeg_cap.LeadOffChip.Chip2, False),
])
def test_equality(other, equal):
    chip1 = eeg_cap.LeadOffChip.Chip1
    assert (chip1 == other) is equal
    assert (other == chip1) is equal
    assert (chip1 != other) is (not equal)


def test_ordering_hashing_and_index_are_refused():
    c = eeg_cap.LeadOffChip
    for op in (lambda: c.Chip1 < c.Chip2, lambda: c.Chip1 >= 1, lambda: sorted([c.Chip2, c.Chip1]),
               lambda: hash(ble.ConnectionState.Connected), lambda: {ble.ConnectionState.Connected},
               lambda: range(eeg_cap.EegSampleRate.SR_2000Hz), lambda: [0, 1][c.Chip1]):
        with pytest.raises(TypeError):
            op()


def test_enum_classes_have_no_constructor_but_gain():
    for cls, _ in ENUMS:
        if cls is eeg_cap.EegSignalGain:
            continue
        with pytest.raises(TypeError, match=f"^No constructor defined for {cls.__name__}$"):
            cls()
        with pytest.raises(TypeError, match=f"^No constructor defined for {cls.__name__}$"):
            cls(1)


def test_members_take_no_attributes_and_classes_no_subclasses():
    with pytest.raises(AttributeError):
        sdk.MsgType.Halvard.extra = 1
    with pytest.raises(TypeError):
        type("Sub", (sdk.MsgType,), {})


@pytest.mark.parametrize("change", ["set", "delete", "set a new name"])
@pytest.mark.parametrize("cls, members", ENUMS, ids=[c.__name__ for c, _ in ENUMS])
def test_enum_classes_are_read_only(cls, members, change):
    """Members stay the same objects for the life of the process: `MsgType.Halvard = 5` and
    `del NoiseTypes.FIFTY` used to succeed."""
    before = {name: getattr(cls, name) for name, _ in members}
    for name in [n for n, _ in members] if change != "set a new name" else ["Extra"]:
        pattern = f"^cannot set '{name}' attribute of immutable type '(builtins\\.)?{cls.__name__}'$"
        with pytest.raises(TypeError, match=pattern):
            if change == "delete":
                delattr(cls, name)
            else:
                setattr(cls, name, 5)
    assert {name: getattr(cls, name) for name, _ in members} == before
    assert all(getattr(cls, name) is member for name, member in before.items())
    assert not hasattr(cls, "Extra")


@pytest.mark.parametrize("value, member", [
    (0, "GAIN_NONE"), (1, "GAIN_1"), (3, "GAIN_4"), (7, "GAIN_24"), (8, "GAIN_NONE"), (255, "GAIN_NONE"),
    (257, "GAIN_1"), (263, "GAIN_24"), (-1, "GAIN_NONE"), (-255, "GAIN_1"), (-256, "GAIN_NONE"),
    (True, "GAIN_1"), (2**31 - 1, "GAIN_NONE"), (-2**31, "GAIN_NONE"),
])
def test_gain_constructor_takes_the_low_byte(value, member):
    made = eeg_cap.EegSignalGain(value)
    assert made == getattr(eeg_cap.EegSignalGain, member)
    assert made is not getattr(eeg_cap.EegSignalGain, member)
    assert eeg_cap.EegSignalGain(value=value) == made


def test_gain_constructor_errors():
    g = eeg_cap.EegSignalGain
    assert g.__text_signature__ == "(value)" and g.__doc__ == ""
    for bad in (2**31, -2**31 - 1, 2**70):
        with pytest.raises(OverflowError, match="^out of range integral type conversion attempted$"):
            g(bad)
    for bad in (1.5, "1", None, eeg_cap.LeadOffChip.Chip1):
        with pytest.raises(TypeError, match="^argument 'value': "):
            g(bad)
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'value'"):
        g()
    with pytest.raises(TypeError, match="takes 1 positional argument but 2 were given"):
        g(1, 2)
    with pytest.raises(TypeError, match="unexpected keyword argument 'gain'"):
        g(gain=1)
    with pytest.raises(TypeError, match="multiple values for argument 'value'"):
        g(1, value=1)
