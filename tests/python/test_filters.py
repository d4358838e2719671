"""The four filter classes of eeg_cap: designs against scipy.signal.butter, outputs against
scipy.signal.lfilter with the state carried between blocks, exact values where the formulas fix
the bits, argument handling and borrows."""
import array
import math

import numpy as np
import pytest
import scipy.signal as ss

from tevo_proto_sdk import eeg_cap

LowPassFilter = eeg_cap.LowPassFilter
HighPassFilter = eeg_cap.HighPassFilter
BandPassFilter = eeg_cap.BandPassFilter
BandStopFilter = eeg_cap.BandStopFilter

FIELDS = {
    LowPassFilter: ["a", "d1", "d2", "w0", "w1", "w2"],
    HighPassFilter: ["a", "d1", "d2", "w0", "w1", "w2"],
    BandPassFilter: ["a", "d1", "d2", "d3", "d4", "w0", "w1", "w2", "w3", "w4"],
    BandStopFilter: ["a", "d1", "d2", "d3", "d4", "w0", "w1", "w2", "w3", "w4", "r", "s"],
}


def transfer(f):
    """(b, a) of a filter object, in scipy's form."""
    if isinstance(f, LowPassFilter):
        return [f.a, 2 * f.a, f.a], [1.0, -f.d1, -f.d2]
    if isinstance(f, HighPassFilter):
        return [f.a, -2 * f.a, f.a], [1.0, -f.d1, -f.d2]
    den = [1.0, -f.d1, -f.d2, -f.d3, -f.d4]
    if isinstance(f, BandPassFilter):
        return [f.a, 0.0, -2 * f.a, 0.0, f.a], den
    return [f.a, -f.a * f.r, f.a * f.s, -f.a * f.r, f.a], den


# (our object, scipy's design of the same filter)
DESIGNS = [
    (lambda: LowPassFilter(250, 10), lambda: ss.butter(2, 10, "low", fs=250)),
    (lambda: LowPassFilter(1000, 200), lambda: ss.butter(2, 200, "low", fs=1000)),
    (lambda: HighPassFilter(250, 1), lambda: ss.butter(2, 1, "high", fs=250)),
    (lambda: HighPassFilter(500, 30), lambda: ss.butter(2, 30, "high", fs=500)),
    (lambda: BandPassFilter(250, 30, 32), lambda: ss.butter(2, [30, 32], "bandpass", fs=250)),
    (lambda: BandPassFilter(1000, 1, 40), lambda: ss.butter(2, [1, 40], "bandpass", fs=1000)),
    (lambda: BandStopFilter(250, 49, 51), lambda: ss.butter(2, [49, 51], "bandstop", fs=250)),
    (lambda: BandStopFilter(500, 59, 61), lambda: ss.butter(2, [59, 61], "bandstop", fs=500)),
]


@pytest.mark.parametrize("ours, theirs", DESIGNS)
def test_designs_equal_scipy_butterworth(ours, theirs):
    b, a = transfer(ours())
    sb, sa = theirs()
    np.testing.assert_allclose(b, sb, rtol=1e-12, atol=1e-15)
    np.testing.assert_allclose(a, sa, rtol=1e-12, atol=1e-14)


@pytest.mark.parametrize("ours, theirs", DESIGNS)
def test_blocks_equal_lfilter_with_carried_state(ours, theirs):
    rng = np.random.default_rng(7)
    x = rng.normal(0.0, 50.0, 3000)
    f = ours()
    b, a = transfer(f)
    zi = np.zeros(len(a) - 1)
    got, want = [], []
    for block in np.array_split(x, [1, 250, 251, 900, 2000]):
        got += f.filter(block.tolist())
        y, zi = ss.lfilter(b, a, block, zi=zi)
        want += list(y)
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-9 * np.max(np.abs(want)))
    # and scipy's own coefficients give the same outputs up to the design's rounding
    sb, sa = theirs()
    np.testing.assert_allclose(got, ss.lfilter(sb, sa, x), rtol=0, atol=1e-7 * np.max(np.abs(want)))


def test_documented_coefficients_are_exact():
    bp = BandPassFilter(250, 30, 32)
    assert [bp.a, bp.d1, bp.d2, bp.d3, bp.d4] == [0.0006098547187172994, 2.7964657478512747,
                                                  -3.884593764626521, 2.6987861370297814,
                                                  -0.9313816821269026]
    bs = BandStopFilter(250, 49, 51)
    assert [bs.a, bs.d1, bs.d2, bs.d3, bs.d4, bs.r, bs.s] == [
        0.965080986344734, 1.214493479318978, -2.2978033419137995, 1.1720716293477162,
        -0.9313816821269026, 1.2364584643335808, 2.382207383505539]
    assert all(getattr(bs, w) == 0.0 for w in ["w0", "w1", "w2", "w3", "w4"])


def test_low_pass_design_follows_the_formulas_bit_for_bit():
    fs, fl = 250.0, 10.0
    c = math.tan((fl * 3.141592653589793) / fs)
    t = (c + c) * 0.7071067811865475
    q = c * c
    s = (q + t) + 1
    f = LowPassFilter(fs, fl)
    assert (f.a, f.d1, f.d2) == (q / s, ((1 - q) + (1 - q)) / s, -((q - t) + 1) / s)
    assert HighPassFilter(fs, fl).a == 1 / s


def test_impulse_and_state_fields():
    f = LowPassFilter(250, 10)
    y = f.filter([1, 0, 0])
    assert y[0] == f.a
    assert y[1] == f.a * (f.d1 + 2)
    assert f.w0 == f.w1 and f.w2 == f.d1


@pytest.mark.parametrize("make", [lambda: LowPassFilter(250, 10), lambda: HighPassFilter(250, 1),
                                  lambda: BandPassFilter(250, 30, 32), lambda: BandStopFilter(250, 49, 51)])
def test_split_calls_equal_one_call_exactly(make):
    x = [3.0, -1.5, 7.25, 0.0, 12.0, -8.0, 1e-3]
    whole = make().filter(x)
    f = make()
    before = [getattr(f, n) for n in FIELDS[type(f)]]
    assert f.filter([]) == []
    assert [getattr(f, n) for n in FIELDS[type(f)]] == before
    parts = f.filter(x[:2]) + f.filter(x[2:3]) + f.filter(x[3:])
    assert parts == whole


def test_any_sequence_of_numbers_and_the_caller_object_is_untouched():
    class Seq:
        def __len__(self):
            return 3

        def __getitem__(self, i):
            if i >= 3:
                raise IndexError
            return [1, 2.5, True][i]

    class Num:
        def __float__(self):
            return 2.5

    ref = LowPassFilter(250, 10).filter([1.0, 2.5, 1.0])
    data = [1, 2.5, 1]
    for seq in [data, (1, 2.5, 1), array.array("d", [1, 2.5, 1]), np.array([1, 2.5, 1]), Seq(),
                [1, Num(), 1.0]]:
        out = LowPassFilter(250, 10).filter(seq)
        assert type(out) is list and all(type(v) is float for v in out)
        assert out == ref
    assert data == [1, 2.5, 1]
    assert LowPassFilter(250, 10).filter(iter=range(3)) == LowPassFilter(250, 10).filter([0, 1, 2])


def test_conversion_failure_leaves_the_state_unchanged():
    f, g = BandStopFilter(250, 49, 51), BandStopFilter(250, 49, 51)
    f.filter([1, 2, 3])
    g.filter([1, 2, 3])
    with pytest.raises(TypeError, match=r"^argument 'iter': "):
        f.filter([4, 5, "six"])
    with pytest.raises(TypeError, match=r"^argument 'iter': a str is not taken as a sequence"):
        f.filter("123")
    with pytest.raises(TypeError, match=r"^argument 'iter': "):
        f.filter(5)
    assert f.filter([7, 8]) == g.filter([7, 8])


def test_reentrant_use_is_refused():
    f = LowPassFilter(250, 10)

    class Sneaky:
        def __init__(self, action):
            self.action = action

        def __float__(self):
            self.action()
            return 1.0

    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        f.filter([Sneaky(lambda: f.filter([1.0]))])
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        f.filter([Sneaky(lambda: f.a)])
    # nothing was stepped
    assert f.w1 == 0.0 and f.filter([1.0]) == LowPassFilter(250, 10).filter([1.0])


@pytest.mark.parametrize("cls", [BandPassFilter, BandStopFilter])
@pytest.mark.parametrize("fl, fu", [(32, 32), (40, 30), (math.nan, 32), (30, math.nan)])
def test_band_edges_must_be_ordered(cls, fl, fu):
    with pytest.raises(ValueError) as err:
        cls(250, fl, fu)
    assert str(err.value) == "ERROR: Lower half-power frequency is smaller than higher half-power frequency"


RATE_TEXT = "fs must be finite and positive"
CUT_OFF_TEXT = "cut-off frequencies must be finite and between 0 and fs/2 (both excluded)"
BAND_TEXT = "ERROR: Lower half-power frequency is smaller than higher half-power frequency"


# Designs that cannot work are refused before an object exists: unchecked, LowPassFilter(250, 200)
# gives outputs up to 1e177 and LowPassFilter(0, 10) NaN. The rate is checked first, then the
# order of the band edges (its own text), then each edge's range.
@pytest.mark.parametrize("make, text", [
    (lambda: LowPassFilter(250, 200), CUT_OFF_TEXT),
    (lambda: LowPassFilter(250, 125), CUT_OFF_TEXT),
    (lambda: LowPassFilter(250, 0), CUT_OFF_TEXT),
    (lambda: LowPassFilter(250, -10), CUT_OFF_TEXT),
    (lambda: LowPassFilter(250, math.inf), CUT_OFF_TEXT),
    (lambda: LowPassFilter(250, math.nan), CUT_OFF_TEXT),
    (lambda: LowPassFilter(0, 10), RATE_TEXT),
    (lambda: LowPassFilter(-250, 10), RATE_TEXT),
    (lambda: HighPassFilter(math.inf, 1), RATE_TEXT),
    (lambda: HighPassFilter(math.nan, 1), RATE_TEXT),
    (lambda: HighPassFilter(250, 130), CUT_OFF_TEXT),
    (lambda: BandPassFilter(0, 30, 32), RATE_TEXT),
    (lambda: BandPassFilter(0, 32, 30), RATE_TEXT),
    (lambda: BandPassFilter(250, 130, 120), BAND_TEXT),
    (lambda: BandPassFilter(250, 100, 130), CUT_OFF_TEXT),
    (lambda: BandStopFilter(250, 0, 51), CUT_OFF_TEXT),
    (lambda: BandStopFilter(250, -math.inf, 51), CUT_OFF_TEXT),
    (lambda: BandStopFilter(250, 49, math.inf), CUT_OFF_TEXT),
    (lambda: BandStopFilter(100, 59, 61), CUT_OFF_TEXT),
])
def test_designs_that_cannot_work_are_refused(make, text):
    with pytest.raises(ValueError) as err:
        make()
    assert str(err.value) == text


def test_designs_near_the_limits_are_stable():
    for f in [LowPassFilter(250, 124.9), HighPassFilter(250, 0.01), BandPassFilter(250, 0.01, 124.9),
              BandStopFilter(250, 0.5, 124.5)]:
        y = f.filter([1.0] + [0.0] * 5000)
        assert all(math.isfinite(v) and abs(v) < 10 for v in y)


def test_constructor_arguments():
    assert BandStopFilter(fs=250, fl=49, fu=51).d1 == BandStopFilter(250, 49, 51).d1
    assert LowPassFilter(250, fl=10).a == LowPassFilter(250.0, 10.0).a

    class Index:
        def __index__(self):
            return 250

    assert LowPassFilter(Index(), 10).a == LowPassFilter(250, 10).a
    with pytest.raises(TypeError, match=r"^argument 'fs': must be real number, not str$"):
        LowPassFilter("250", 10)
    with pytest.raises(TypeError, match=r"^argument 'fu': "):
        HighPassFilter(250, None)
    with pytest.raises(TypeError):
        BandPassFilter(250, 30)
    with pytest.raises(TypeError):
        LowPassFilter(250, 10, fu=3)


def test_class_shape():
    assert LowPassFilter.__text_signature__ == "(fs, fl)"
    assert HighPassFilter.__text_signature__ == "(fs, fu)"
    assert BandPassFilter.__text_signature__ == "(fs, fl, fu)"
    assert BandStopFilter.__text_signature__ == "(fs, fl, fu)"
    for cls, fields in FIELDS.items():
        assert cls.filter.__text_signature__ == "($self, iter)"
        attrs = [k for k, v in vars(cls).items() if not k.startswith("__")]
        assert attrs == ["filter"] + fields
        # each a getter descriptor with its name and an empty doc
        assert all(vars(cls)[n].__name__ == n and vars(cls)[n].__doc__ == "" for n in fields)
        obj = cls(250, 30, 32) if cls in (BandPassFilter, BandStopFilter) else cls(250, 10)
        assert all(type(getattr(obj, n)) is float for n in fields)
        with pytest.raises(AttributeError):
            obj.a = 1.0
        with pytest.raises(AttributeError):
            obj.extra = 1.0


@pytest.mark.parametrize("call, text", [
    (lambda f: f.filter(), "BandStopFilter.filter() missing 1 required positional argument: 'iter'"),
    (lambda f: f.filter([1], [2]), "BandStopFilter.filter() takes 1 positional argument but 2 were given"),
    (lambda f: f.filter(x=[1]), "BandStopFilter.filter() got an unexpected keyword argument 'x'"),
    (lambda f: f.filter([1], iter=[2]), "BandStopFilter.filter() got multiple values for argument 'iter'"),
    (lambda f: f.filter({1.0}), "argument 'iter': 'set' object cannot be converted to 'Sequence'"),
    (lambda f: BandStopFilter(), "BandStopFilter() missing 3 required positional arguments: 'fs', 'fl', and 'fu'"),
    (lambda f: BandStopFilter(1, 2, fs=3), "BandStopFilter() got multiple values for argument 'fs'"),
    (lambda f: LowPassFilter(1, 2, 3), "LowPassFilter() takes 2 positional arguments but 3 were given"),
])
def test_call_errors_name_the_class_and_method(call, text):
    f = BandStopFilter(250, 49, 51)
    with pytest.raises(TypeError) as info:
        call(f)
    assert str(info.value) == text
    assert f.w1 == 0.0  # nothing was stepped
