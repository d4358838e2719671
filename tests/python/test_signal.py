"""The signal-processing functions of eeg_cap: spectrum against numpy.fft, downsampling against
numpy reductions and plain Python, and the process-wide filter banks against the filter classes
and scipy.signal.lfilter."""
import functools
import math

import numpy as np
import pytest
import scipy.signal as ss

import tevo_proto_sdk as sdk
from tevo_proto_sdk import eeg_cap

Op = sdk.DownsamplingOperations
NT = sdk.NoiseTypes


# ---- spectrum -------------------------------------------------------------------------------------

def expected_spectrum(x, fs):
    n = len(x)
    df = 1.0 / ((1.0 / fs) * n)
    amps = np.abs(np.fft.fft(np.asarray(x, dtype=float))) / (fs * 0.5)
    keep = [k for k in range(1, (n + 1) // 2) if 0.0 < k * df < 80.0]
    return [k * df for k in keep], [amps[k] for k in keep]


@pytest.mark.parametrize("n, fs", [(250, 250), (251, 250), (500, 250), (1000, 1000), (4999, 500),
                                   (1024, 100), (7, 50), (2, 250)])
def test_spectrum_equals_numpy_fft(n, fs):
    x = np.random.default_rng(n).normal(0, 30, n).tolist()
    freqs, amps = eeg_cap.calculate_fft_data(x, fs)
    want_f, want_a = expected_spectrum(x, fs)
    assert freqs == want_f  # the frequencies are fixed by the formula
    scale = math.sqrt(sum(v * v for v in x)) / (fs * 0.5)
    np.testing.assert_allclose(amps, want_a, rtol=0, atol=1e-13 * scale)


def test_spectrum_bins_and_amplitudes():
    freqs, amps = eeg_cap.calculate_fft_data([1.0] * 250, 250)
    assert freqs == [float(k) for k in range(1, 80)]
    assert max(amps) < 1e-12  # a constant block: nothing but the DC bin, which is never kept
    freqs, _ = eeg_cap.calculate_fft_data([0.0] * 500, fs=250)
    assert freqs[0] == 0.5 and freqs[-1] == 79.5 and len(freqs) == 159
    sine = [3 * math.sin(2 * math.pi * 10 * k / 250) for k in range(250)]
    freqs, amps = eeg_cap.calculate_fft_data(data=sine, fs=250)
    assert amps[freqs.index(10.0)] == pytest.approx(3.0, abs=1e-12)
    # odd length: bin (n - 1) / 2 is a positive frequency and kept when below 80 Hz
    freqs, _ = eeg_cap.calculate_fft_data([1.0, 2.0, 0.0, 5.0, 1.0], 100)
    assert freqs == [20.0, 40.0]


def test_spectrum_result_shape_and_short_input():
    result = eeg_cap.calculate_fft_data((1, 2, 3, 4), 8)
    assert type(result) is tuple and len(result) == 2
    assert all(type(part) is list for part in result)
    assert eeg_cap.calculate_fft_data([], 250) == ([], [])
    assert eeg_cap.calculate_fft_data([5.0], 250) == ([], [])
    _, amps = eeg_cap.calculate_fft_data([1.0, math.inf, 0.0, 0.0], 8)
    assert not math.isfinite(amps[0])


@pytest.mark.parametrize("fs", [0, -250.0, math.nan, math.inf])
def test_spectrum_rate_must_be_finite_and_positive(fs):
    with pytest.raises(ValueError, match="^fs must be finite and positive$"):
        eeg_cap.calculate_fft_data([1.0] * 10, fs)


def test_spectrum_argument_errors():
    data = [1.0, 2.0]
    with pytest.raises(TypeError, match=r"^argument 'data': a str is not taken"):
        eeg_cap.calculate_fft_data("12", 250)
    with pytest.raises(TypeError, match=r"^argument 'data': "):
        eeg_cap.calculate_fft_data([1, None], 250)
    with pytest.raises(TypeError, match=r"^argument 'fs': "):
        eeg_cap.calculate_fft_data(data, "250")
    with pytest.raises(TypeError):
        eeg_cap.calculate_fft_data(data)
    assert data == [1.0, 2.0]


# ---- downsampling ---------------------------------------------------------------------------------

def windows(data, w):
    return [data[i * w:(i + 1) * w] for i in range(len(data) // w)]


def py_sum(win, start):
    return functools.reduce(lambda acc, v: acc + v, win, start)


@pytest.mark.parametrize("w", [1, 2, 3, 4, 7, 250])
def test_downsampling_equals_reference_reductions(w):
    rng = np.random.default_rng(w)
    data = rng.normal(0, 100, 5 * w + w // 2).round(1).tolist()  # ties included
    arr = np.asarray(data[: len(data) // w * w]).reshape(-1, w)
    wins = windows(data, w)

    def run(op):
        out = eeg_cap.apply_downsampling(data, w, op)
        assert type(out) is list and all(type(v) is float for v in out)
        return out

    # left-to-right sums are exact; numpy's pairwise sums agree to rounding
    assert run(Op.Sum) == [py_sum(win, -0.0) for win in wins]
    assert run(Op.Mean) == [py_sum(win, 0.0) / w for win in wins]
    np.testing.assert_allclose(run(Op.Mean), arr.mean(axis=1), rtol=1e-12, atol=1e-12)
    assert run(Op.Max) == arr.max(axis=1).tolist()
    assert run(Op.Min) == arr.min(axis=1).tolist()
    assert run(Op.Median) == np.median(arr, axis=1).tolist()
    assert run(Op.First) == arr[:, 0].tolist()
    assert run(Op.Last) == arr[:, -1].tolist()
    assert run(Op.Extremes) == np.stack([arr.min(axis=1), arr.max(axis=1)], axis=1).ravel().tolist()


def test_downsampling_small_cases():
    ds = eeg_cap.apply_downsampling
    assert ds([1, 2, 3, 4, 5, 6, 7], 3, Op.Mean) == [2.0, 5.0]
    assert ds([3, 1, 2, 5, 4, 6], 3, Op.Extremes) == [1.0, 3.0, 4.0, 6.0]
    assert ds([4, 1, 3, 2], 4, Op.Median) == [2.5]
    assert ds([4, 1, 3], 3, Op.Median) == [3.0]
    assert ds([1, 2], 3, Op.Sum) == []
    assert ds([], 1, Op.Extremes) == []
    assert ds(data=(5, 6), window_size=1, operation=Op.Extremes) == [5.0, 5.0, 6.0, 6.0]
    for op in [Op.Mean, Op.Median, Op.Max, Op.Min, Op.Sum, Op.First, Op.Last]:
        assert ds([2.5, -1, 7], 1, op) == [2.5, -1.0, 7.0]
    # signed zeros: Max keeps the later of equal values, Min the earlier; Sum starts at -0.0
    assert math.copysign(1, ds([0.0, -0.0], 2, Op.Max)[0]) == -1
    assert math.copysign(1, ds([0.0, -0.0], 2, Op.Min)[0]) == 1
    assert math.copysign(1, ds([-0.0, -0.0], 2, Op.Sum)[0]) == -1
    assert math.copysign(1, ds([-0.0, -0.0], 2, Op.Mean)[0]) == 1


def test_downsampling_nan():
    data = [1.0, math.nan, 2.0, 7.0, 8.0, 9.0]
    ds = eeg_cap.apply_downsampling
    for op in [Op.Max, Op.Min]:
        out = ds(data, 3, op)
        assert math.isnan(out[0]) and not math.isnan(out[1])
    ext = ds(data, 3, Op.Extremes)
    assert math.isnan(ext[0]) and math.isnan(ext[1]) and ext[2:] == [7.0, 9.0]
    assert math.isnan(ds(data, 3, Op.Mean)[0]) and math.isnan(ds(data, 3, Op.Sum)[0])
    assert ds(data, 3, Op.First)[0] == 1.0
    med = ds(data, 3, Op.Median)[0]
    assert math.isnan(med) or med in (1.0, 2.0)


def test_downsampling_argument_errors():
    ds = eeg_cap.apply_downsampling
    data = [1, 2]
    with pytest.raises(ValueError, match="^window_size must be at least 1$"):
        ds(data, 0, Op.Sum)
    with pytest.raises(TypeError, match=r"^argument 'operation': "):
        ds(data, 2, 4)
    with pytest.raises(TypeError, match=r"^argument 'operation': "):
        ds(data, 2, NT.FIFTY)
    with pytest.raises(OverflowError, match="^out of range integral type conversion attempted$"):
        ds(data, -1, Op.Sum)
    with pytest.raises(TypeError, match=r"^argument 'window_size': "):
        ds(data, 2.0, Op.Sum)
    with pytest.raises(TypeError, match=r"^argument 'data': "):
        ds("12", 1, Op.Sum)
    assert ds(data, 2**64 - 1, Op.Sum) == []
    assert data == [1, 2]


# ---- filter banks ---------------------------------------------------------------------------------

def noise(n, seed):
    return np.random.default_rng(seed).normal(0, 80, n).tolist()


def test_banks_default_to_both_notches_at_250_hz(run_python):
    out = run_python("""
        from tevo_proto_sdk import eeg_cap
        x = [float((i * 37) % 101 - 50) for i in range(300)]
        want = eeg_cap.BandStopFilter(250, 59, 61).filter(eeg_cap.BandStopFilter(250, 49, 51).filter(x))
        print(eeg_cap.remove_env_noise(x, 0) == want)
        print(eeg_cap.apply_impendance_filter(x, 0) == eeg_cap.BandPassFilter(250, 30, 32).filter(x))
    """)
    assert out.stdout.split() == ["True", "True"]


@pytest.mark.parametrize("noise_type, fs", [(NT.FIFTY, 250), (NT.SIXTY, 500), (NT.FIFTY_AND_SIXTY, 1000)])
def test_banks_follow_the_configuration(noise_type, fs):
    assert eeg_cap.set_env_noise_filter_cfg(noise_type, fs) is None
    n50, n60 = eeg_cap.BandStopFilter(fs, 49, 51), eeg_cap.BandStopFilter(fs, 59, 61)
    bp = eeg_cap.BandPassFilter(fs, 30, 32)
    a, b = noise(100, 1), noise(60, 2)
    for block in (a, b):  # consecutive calls continue the channel's history
        if noise_type == NT.FIFTY:
            want = n50.filter(block)
        elif noise_type == NT.SIXTY:
            want = n60.filter(block)
        else:
            want = n60.filter(n50.filter(block))
        assert eeg_cap.remove_env_noise(block, 5) == want
        eeg_cap.remove_env_noise(noise(30, 3), 6)  # another channel changes nothing for 5
        assert eeg_cap.apply_impendance_filter(data=block, channel=5) == bp.filter(block)
    # a new configuration resets every delay line, whatever the noise type
    eeg_cap.set_env_noise_filter_cfg(noise_type=NT.SIXTY, fs=fs)
    assert eeg_cap.remove_env_noise(a, 5) == eeg_cap.BandStopFilter(fs, 59, 61).filter(a)
    assert eeg_cap.apply_impendance_filter(a, 5) == eeg_cap.BandPassFilter(fs, 30, 32).filter(a)


def test_banks_equal_lfilter_of_scipy_designs():
    eeg_cap.set_env_noise_filter_cfg(NT.FIFTY_AND_SIXTY, 250)
    x = noise(2000, 4)
    got = eeg_cap.remove_env_noise(x[:700], 9) + eeg_cap.remove_env_noise(x[700:], 9)
    b50, a50 = ss.butter(2, [49, 51], "bandstop", fs=250)
    b60, a60 = ss.butter(2, [59, 61], "bandstop", fs=250)
    want = ss.lfilter(b60, a60, ss.lfilter(b50, a50, x))
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-8 * np.max(np.abs(want)))


def test_bank_argument_errors_change_nothing():
    eeg_cap.set_env_noise_filter_cfg(NT.FIFTY, 250)
    ref = eeg_cap.BandStopFilter(250, 49, 51)
    x = noise(40, 5)
    assert eeg_cap.remove_env_noise(x, 31) == ref.filter(x)
    for bad in [32, 40, 2**64 - 1]:
        with pytest.raises(ValueError, match="^channel must be below 32$"):
            eeg_cap.remove_env_noise(x, bad)
        with pytest.raises(ValueError, match="^channel must be below 32$"):
            eeg_cap.apply_impendance_filter(x, bad)
    with pytest.raises(OverflowError, match="^out of range integral type conversion attempted$"):
        eeg_cap.remove_env_noise(x, -1)
    with pytest.raises(TypeError, match=r"^argument 'channel': "):
        eeg_cap.remove_env_noise(x, 1.0)
    with pytest.raises(TypeError, match=r"^argument 'data': "):
        eeg_cap.remove_env_noise([1, "x"], 31)
    for fs in [0, -1, math.nan, math.inf]:
        with pytest.raises(ValueError, match="^fs must be finite and positive$"):
            eeg_cap.set_env_noise_filter_cfg(NT.SIXTY, fs)
    with pytest.raises(TypeError, match=r"^argument 'noise_type': "):
        eeg_cap.set_env_noise_filter_cfg(1, 250)
    with pytest.raises(TypeError, match=r"^argument 'fs': "):
        eeg_cap.set_env_noise_filter_cfg(NT.SIXTY, None)
    # still FIFTY at 250 Hz, channel 31 continuing its history
    assert eeg_cap.remove_env_noise(x, 31) == ref.filter(x)
    assert eeg_cap.remove_env_noise([], 31) == []
    assert eeg_cap.remove_env_noise(x, 31) == ref.filter(x)


@pytest.mark.parametrize("noise_type, fs", [
    (NT.FIFTY, 100.0), (NT.FIFTY, 102.0), (NT.SIXTY, 60.0), (NT.SIXTY, 122.0), (NT.SIXTY, 110.0),
    (NT.FIFTY_AND_SIXTY, 120.0),
])
def test_a_rate_too_low_for_the_notch_is_refused_and_the_banks_stay(noise_type, fs):
    """At or above fs/2 a notch is unstable (FIFTY at 100 Hz turned a unit sine into 2.6e18)."""
    eeg_cap.set_env_noise_filter_cfg(NT.FIFTY_AND_SIXTY, 250)
    n50, n60 = eeg_cap.BandStopFilter(250, 49, 51), eeg_cap.BandStopFilter(250, 59, 61)
    bp = eeg_cap.BandPassFilter(250, 30, 32)
    a, b = noise(50, 7), noise(50, 8)
    assert eeg_cap.remove_env_noise(a, 12) == n60.filter(n50.filter(a))
    assert eeg_cap.apply_impendance_filter(a, 12) == bp.filter(a)
    with pytest.raises(ValueError, match=r"^fs is too low for the mains notch: fs must be above 102 for FIFTY "
                                         r"and above 122 for SIXTY or FIFTY_AND_SIXTY \(the notch's upper edge "
                                         r"must lie below fs/2\)$"):
        eeg_cap.set_env_noise_filter_cfg(noise_type, fs)
    # The previous configuration and every history go on.
    assert eeg_cap.remove_env_noise(b, 12) == n60.filter(n50.filter(b))
    assert eeg_cap.apply_impendance_filter(b, 12) == bp.filter(b)


@pytest.mark.parametrize("noise_type, fs", [(NT.FIFTY, 102.5), (NT.FIFTY, 120.0), (NT.SIXTY, 122.5),
                                            (NT.FIFTY_AND_SIXTY, 125.0)])
def test_the_lowest_rates_a_notch_works_at_are_taken(noise_type, fs):
    eeg_cap.set_env_noise_filter_cfg(noise_type, fs)
    t = [math.sin(2 * math.pi * 10 * i / fs) for i in range(2000)]
    assert max(abs(v) for v in eeg_cap.remove_env_noise(t, 0)) < 2
    eeg_cap.set_env_noise_filter_cfg(NT.FIFTY_AND_SIXTY, 250)


@pytest.mark.parametrize("bad", [math.nan, math.inf, -math.inf])
@pytest.mark.parametrize("name", ["remove_env_noise", "apply_impendance_filter"])
def test_non_finite_samples_are_refused_before_a_history_changes(name, bad):
    """One NaN used to make every later result of the channel, and its impedance, NaN."""
    eeg_cap.set_env_noise_filter_cfg(NT.FIFTY_AND_SIXTY, 250)
    n50, n60 = eeg_cap.BandStopFilter(250, 49, 51), eeg_cap.BandStopFilter(250, 59, 61)
    bp = eeg_cap.BandPassFilter(250, 30, 32)
    ref = {"remove_env_noise": lambda x: n60.filter(n50.filter(x)), "apply_impendance_filter": bp.filter}[name]
    op = getattr(eeg_cap, name)
    a, b = noise(40, 9), noise(40, 10)
    assert op(a, 0) == ref(a)
    data = b[:5] + [bad] + b[5:]
    with pytest.raises(ValueError, match=r"^data must hold finite numbers only \(no NaN or infinity\)$"):
        op(data, 0)
    assert op(b, 0) == ref(b)
    assert all(math.isfinite(v) for v in eeg_cap.remove_env_noise(b, 0) + eeg_cap.apply_impendance_filter(b, 0))


BIG = 1e308


def bank_chains(noise_type, fs=250):
    """Filter objects in the state of one channel's banks after a configuration: the chain each
    bank function runs a call through."""
    notches = {"FIFTY": [(49, 51)], "SIXTY": [(59, 61)], "FIFTY_AND_SIXTY": [(49, 51), (59, 61)]}
    return {"remove_env_noise": [eeg_cap.BandStopFilter(fs, lo, hi) for lo, hi in notches[repr(noise_type)[11:]]],
            "apply_impendance_filter": [eeg_cap.BandPassFilter(fs, 30, 32)]}


def through(chain, x):
    for f in chain:
        x = f.filter(x)
    return x


@pytest.mark.parametrize("noise_type", [NT.FIFTY, NT.SIXTY, NT.FIFTY_AND_SIXTY])
@pytest.mark.parametrize("name, data", [
    ("remove_env_noise", [BIG, -BIG, BIG]),  # the first sample's state meets the second: inf - inf
    ("remove_env_noise", [1.7e308] * 3),
    ("remove_env_noise", [-1.7e308, 0.0, 0.0, 0.0]),
    ("apply_impendance_filter", [BIG, -BIG, BIG]),
    ("apply_impendance_filter", [1.7e308] * 2),  # the band-pass gain (6e-4) keeps the outputs finite
    # Inside the pass band the history grows for a hundred samples before it overflows.
    ("apply_impendance_filter", [1e306 * math.sin(2 * math.pi * 31 * i / 250) for i in range(600)]),
])
def test_finite_samples_whose_results_would_not_be_finite_change_nothing(noise_type, name, data):
    """[1e308, -1e308, 1e308] used to return NaN and leave NaN in the channel for every later call,
    its impedance too."""
    eeg_cap.set_env_noise_filter_cfg(noise_type, 250)
    want, probe = bank_chains(noise_type), bank_chains(noise_type)
    op = getattr(eeg_cap, name)
    a, b = noise(40, 12), noise(40, 13)
    assert op(a, 7) == through(want[name], a)
    # The case is real: filter objects in the same state turn it into NaN or infinity.
    through(probe[name], a)
    assert not all(math.isfinite(v) for v in through(probe[name], data))
    with pytest.raises(ValueError, match=r"^data must give finite results only \(no NaN or infinity\)$"):
        op(data, 7)
    # Every bank of the channel goes on from where the last call that was taken left it.
    for fn, chain in want.items():
        assert getattr(eeg_cap, fn)(b, 7) == through(chain, b)
    eeg_cap.set_env_noise_filter_cfg(NT.FIFTY_AND_SIXTY, 250)


def test_after_the_reported_input_a_channel_answers_as_in_a_fresh_process(run_python):
    """The report: remove_env_noise([1e308, -1e308, 1e308], 6) returned NaN, and channel 6 gave
    NaN for every later call."""
    snippet = """
        from tevo_proto_sdk import eeg_cap
        refused = []
        for op in {ops}:
            try:
                op([1e308, -1e308, 1e308], 6)
            except ValueError as e:
                refused.append(str(e))
        x = [float((i * 37) % 101 - 50) for i in range(300)]
        print(refused, repr(eeg_cap.remove_env_noise(x, 6)), repr(eeg_cap.apply_impendance_filter(x, 6)))
    """
    after = run_python(snippet.format(ops="[eeg_cap.remove_env_noise, eeg_cap.apply_impendance_filter]"))
    fresh = run_python(snippet.format(ops="[]"))
    text = "data must give finite results only (no NaN or infinity)"
    assert after.stdout == fresh.stdout.replace("[]", repr([text, text]), 1)
    assert "nan" not in after.stdout


@pytest.mark.parametrize("name", ["remove_env_noise", "apply_impendance_filter"])
def test_large_samples_with_finite_results_are_taken(name):
    eeg_cap.set_env_noise_filter_cfg(NT.FIFTY_AND_SIXTY, 250)
    out = getattr(eeg_cap, name)([1e300, -1e300, 1e300], 8)
    assert all(math.isfinite(v) for v in out) and max(abs(v) for v in out) > 1e290
    eeg_cap.set_env_noise_filter_cfg(NT.FIFTY_AND_SIXTY, 250)


def test_function_signatures():
    for name, sig in [("calculate_fft_data", "(data, fs)"), ("apply_impendance_filter", "(data, channel)"),
                      ("apply_downsampling", "(data, window_size, operation)"),
                      ("set_env_noise_filter_cfg", "(noise_type, fs)"), ("remove_env_noise", "(data, channel)")]:
        assert getattr(eeg_cap, name).__text_signature__ == sig
    names = eeg_cap.__all__
    assert names[names.index("LeadOffCurrent") + 1:][:4] == ["LowPassFilter", "HighPassFilter",
                                                              "BandPassFilter", "BandStopFilter"]
    i = names.index("calculate_fft_data")
    assert names[i:i + 5] == ["calculate_fft_data", "apply_impendance_filter", "apply_downsampling",
                              "set_env_noise_filter_cfg", "remove_env_noise"]


class Huge:
    """A sequence claiming a length no memory holds."""

    def __init__(self, n):
        self.n = n

    def __len__(self):
        return self.n

    def __getitem__(self, i):
        return 1.0


@pytest.mark.parametrize("n", [2**59, 2**62])  # past the address space; past any vector
def test_impossible_lengths_raise_memory_error(n):
    with pytest.raises(MemoryError):
        eeg_cap.calculate_fft_data(Huge(n), 250)
    with pytest.raises(MemoryError):
        eeg_cap.apply_downsampling(Huge(n), 2, Op.Sum)
    with pytest.raises(MemoryError):
        eeg_cap.remove_env_noise(Huge(n), 0)
    with pytest.raises(MemoryError):
        eeg_cap.apply_impendance_filter(Huge(n), 0)
    f = eeg_cap.LowPassFilter(250, 10)
    with pytest.raises(MemoryError):
        f.filter(Huge(n))
    assert f.filter([1.0]) == eeg_cap.LowPassFilter(250, 10).filter([1.0])


# ---- float64 buffers are read in place --------------------------------------------------------------

class ElementWise:
    """The same items behind the plain sequence protocol: the element-by-element path."""

    def __init__(self, items):
        self.items = items

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        if not 0 <= i < len(self.items):
            raise IndexError(i)
        return self.items[i]


def outcome(fn, data):
    try:
        return ("ok", fn(data))
    except Exception as e:  # noqa: BLE001 - the error itself is compared
        return (type(e), str(e))


def same(a, b):
    if a[0] != "ok" or b[0] != "ok":
        return a == b
    return np.array_equal(np.asarray(a[1], dtype=float), np.asarray(b[1], dtype=float), equal_nan=True)


def buffer_inputs():
    import array
    x = np.random.default_rng(5).normal(0, 40, 1001)
    x[7] = math.nan
    x[8] = -0.0
    yield "float64", x
    yield "strided", x[::3]
    yield "reversed", x[::-1]
    yield "empty", np.zeros(0)
    yield "array('d')", array.array("d", x.tolist())
    yield "memoryview", memoryview(array.array("d", x[:50].tolist()))
    yield "float32", x.astype(np.float32)  # other item types take the element path
    yield "int64", np.arange(300, dtype=np.int64)
    yield "big-endian", x.astype(">f8")
    yield "2-D", x[:1000].reshape(10, 100)
    yield "2-D of one column", x[:10].reshape(10, 1)
    yield "bytes", bytes(range(40))
    yield "array('f')", array.array("f", [1.5, 2.5, -3.0])


CALLS = [
    ("LowPassFilter.filter", lambda d: eeg_cap.LowPassFilter(250, 10).filter(d)),
    ("BandStopFilter.filter", lambda d: eeg_cap.BandStopFilter(250, 49, 51).filter(d)),
    ("calculate_fft_data", lambda d: eeg_cap.calculate_fft_data(d, 250)),
    ("apply_downsampling Median", lambda d: eeg_cap.apply_downsampling(d, 4, Op.Median)),
    ("apply_downsampling Extremes", lambda d: eeg_cap.apply_downsampling(d, 5, Op.Extremes)),
]


@pytest.mark.parametrize("call_name, call", CALLS, ids=[c[0] for c in CALLS])
def test_buffers_give_the_results_and_errors_of_the_element_path(call_name, call):
    for kind, data in buffer_inputs():
        got = outcome(call, data)
        want = outcome(call, ElementWise(data))
        assert same(got, want), (call_name, kind, got, want)
    # the caller's buffer is never written
    x = np.arange(20, dtype=float)
    call(x)
    assert x.tolist() == list(range(20))


def test_bank_channels_read_buffers_like_lists():
    eeg_cap.set_env_noise_filter_cfg(NT.FIFTY, 250)
    x = np.random.default_rng(9).normal(0, 40, 500)
    a = eeg_cap.remove_env_noise(x, 5)
    eeg_cap.set_env_noise_filter_cfg(NT.FIFTY, 250)  # fresh delay lines
    b = eeg_cap.remove_env_noise(x.tolist(), 5)
    assert a == b
