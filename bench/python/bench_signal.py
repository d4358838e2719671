"""Side by side: the module's signal processing against scipy and numpy, in one run.

    python bench/python/bench_signal.py [--quick]

Every case times both sides on the same input in the same process and prints the best time per
call and the ratio (module / reference; below 1 means the module is faster). Both sides start from
a Python list, since that is what the module's callers hold; the reference rows marked "array"
start from a ready numpy array (the reference's best case, no conversion). The "in place" rows
give both sides the same input type (list, numpy float64 array, array('d')) and the same output
type (a list): the module reads float64 buffers without a Python float per element.
"""
import argparse
import array
import timeit

import numpy as np
import scipy.signal as ss

import tevo_proto_sdk as sdk
from tevo_proto_sdk import eeg_cap


def best(fn, repeat):
    timer = timeit.Timer(fn)
    number, _ = timer.autorange()
    return min(timer.repeat(repeat=repeat, number=number)) / number


def row(name, ours, ref, ref_name):
    ratio = ours / ref
    print(f"{name:<34} {ours * 1e6:>12.1f} {ref * 1e6:>12.1f}   {ratio:>6.2f}  {ref_name}")


def numpy_spectrum(data, fs):
    """The same result with numpy: both lists of the bins between 0 and 80 Hz."""
    n = len(data)
    freqs = np.fft.fftfreq(n, 1.0 / fs)
    amps = np.abs(np.fft.fft(data)) / (fs * 0.5)
    keep = (freqs > 0.0) & (freqs < 80.0)
    return freqs[keep].tolist(), amps[keep].tolist()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="fewer repeats")
    repeat = 2 if parser.parse_args().quick else 5
    rng = np.random.default_rng(1)

    print(f"{'case':<34} {'module us':>12} {'reference us':>12}   {'ratio':>6}  reference")

    # Filters: a fresh object per call on both sides (lfilter keeps no state between calls).
    designs = [
        ("LowPassFilter(250, 10)", lambda: eeg_cap.LowPassFilter(250, 10), ss.butter(2, 10, "low", fs=250)),
        ("BandPassFilter(250, 30, 32)", lambda: eeg_cap.BandPassFilter(250, 30, 32),
         ss.butter(2, [30, 32], "bandpass", fs=250)),
        ("BandStopFilter(250, 49, 51)", lambda: eeg_cap.BandStopFilter(250, 49, 51),
         ss.butter(2, [49, 51], "bandstop", fs=250)),
    ]
    for n in (250, 10**6):
        arr = rng.normal(0, 50, n)
        data = arr.tolist()
        for name, make, (b, a) in designs:
            f = make()
            ours = best(lambda: f.filter(data), repeat)
            row(f"{name} n={n}", ours, best(lambda: ss.lfilter(b, a, data), repeat), "lfilter(list)")
            row(f"{name} n={n}", ours, best(lambda: ss.lfilter(b, a, arr), repeat), "lfilter(array)")

    # The same input types on both sides, lists out on both sides.
    n = 10**6
    arr = rng.normal(0, 50, n)
    inputs = [("list", arr.tolist()), ("ndarray", arr), ("array('d')", array.array("d", arr.tolist()))]
    b, a = designs[0][2]
    for kind, data in inputs:
        f = designs[0][1]()
        row(f"LowPass.filter {kind} n={n}", best(lambda: f.filter(data), repeat),
            best(lambda: ss.lfilter(b, a, data).tolist(), repeat), f"lfilter({kind}).tolist()")
    for kind, data in inputs:
        row(f"calculate_fft_data {kind} n=65536", best(lambda: eeg_cap.calculate_fft_data(data[:65536], 250.0), repeat),
            best(lambda: numpy_spectrum(data[:65536], 250.0), repeat), f"numpy, same result ({kind})")
    for kind, data in inputs:
        row(f"apply_downsampling Mean {kind} w=4", best(lambda: eeg_cap.apply_downsampling(data, 4, sdk.DownsamplingOperations.Mean), repeat),
            best(lambda: np.asarray(data).reshape(-1, 4).mean(axis=1).tolist(), repeat), f"numpy reshape ({kind}).tolist()")

    # Spectrum: the module's whole call against the transform alone, and against numpy making the
    # same two lists (the output lists cost as much as the transform when many bins are kept).
    for n in (250, 251, 1000, 4999, 65536, 99991):
        arr = rng.normal(0, 50, n)
        data = arr.tolist()
        ours = best(lambda: eeg_cap.calculate_fft_data(data, 250.0), repeat)
        row(f"calculate_fft_data n={n}", ours, best(lambda: np.fft.fft(data), repeat), "numpy.fft.fft(list)")
        row(f"calculate_fft_data n={n}", ours, best(lambda: np.fft.fft(arr), repeat), "numpy.fft.fft(array)")
        row(f"calculate_fft_data n={n}", ours, best(lambda: numpy_spectrum(data, 250.0), repeat),
            "numpy, same result (list)")

    # Downsampling: reshape and reduce.
    n = 10**6
    arr = rng.normal(0, 50, n)
    data = arr.tolist()
    ops = sdk.DownsamplingOperations
    reducers = [  # enum members are not hashable: a list of pairs
        (ops.Mean, lambda m: m.mean(axis=1)),
        (ops.Median, lambda m: np.median(m, axis=1)),
        (ops.Max, lambda m: m.max(axis=1)),
        (ops.Sum, lambda m: m.sum(axis=1)),
        (ops.Extremes, lambda m: np.stack([m.min(axis=1), m.max(axis=1)], axis=1).ravel()),
    ]
    for w in (4, 250):
        for op, reduce in reducers:
            ours = best(lambda: eeg_cap.apply_downsampling(data, w, op), repeat)
            k = len(data) // w * w
            ref_list = best(lambda: reduce(np.asarray(data)[:k].reshape(-1, w)), repeat)
            ref_arr = best(lambda: reduce(arr[:k].reshape(-1, w)), repeat)
            name = repr(op).split(".")[1]
            row(f"apply_downsampling {name} w={w}", ours, ref_list, "numpy reshape (list)")
            row(f"apply_downsampling {name} w={w}", ours, ref_arr, "numpy reshape (array)")



if __name__ == "__main__":
    main()
