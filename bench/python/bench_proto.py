"""Side by side: our protobuf decode and JSON against the Python protobuf package on the same payloads.

    python bench/python/bench_proto.py build/bench/bench/cpp/bench_proto

Runs the Google Benchmark binary bench_proto (built with -DTEVO_BUILD_BENCH=ON, Release) for the
C++ figures and times the Python protobuf package (classes compiled from proto/eeg_cap.proto with
grpc_tools.protoc) on the same two messages: an EEG data MainApp with four 108-byte samples and an
IMU sample MainApp. Prints nanoseconds per message and the ratio Python / ours.
"""
import argparse
import importlib
import json
import pathlib
import subprocess
import sys
import tempfile
import timeit
import zlib

from google.protobuf import json_format

ROOT = pathlib.Path(__file__).resolve().parents[2]


def load_classes(tmp):
    from grpc_tools import protoc

    proto_dir = ROOT / "proto"
    rc = protoc.main(["protoc", f"-I{proto_dir}", f"--python_out={tmp}", str(proto_dir / "eeg_cap.proto")])
    if rc != 0:
        sys.exit("protoc failed on proto/eeg_cap.proto")
    sys.path.insert(0, tmp)
    return importlib.import_module("eeg_cap_pb2")


def eeg_message(pb):
    """Built exactly as eeg_data_message() in tests/cpp/proto_fixtures.hpp."""
    m = pb.MainApp(msg_id=4242)
    data = m.eeg.data
    for s, sample in enumerate([data.sample_1, data.sample_2, data.sample_3, data.sample_4]):
        sample.timestamp = 1_000_000 + 4 * s
        sample.data = bytes((s * 31 + i * 7) & 0xFF for i in range(108))
    data.freq = pb.EEG_SR_250Hz
    data.gain = pb.EEG_GAIN_24
    return m


def imu_message(pb):
    """Built exactly as imu_data_message() in tests/cpp/proto_fixtures.hpp."""
    m = pb.MainApp(msg_id=77)
    d = m.imu.data
    d.timestamp = 123456
    for reading, (x, y, z, kind) in zip(
            [d.accel, d.gyro, d.mag],
            [(0.01, -0.98, 9.81, pb.RAW_DATA), (1.5, -2.25, 0.125, pb.CALIBRATED_DATA),
             (-31.4, 12.5, 40.0, pb.RAW_DATA)]):
        reading.cord_x, reading.cord_y, reading.cord_z, reading.type = x, y, z, kind
    d.acc_coefficient = 0.000598
    d.gyro_coefficient = 0.0609756
    d.mag_coefficient = 0.15
    d.freq = pb.IMU_SR_100Hz
    return m


def best_ns(fn, repeat):
    timer = timeit.Timer(fn)
    number, _ = timer.autorange()
    return min(timer.repeat(repeat=repeat, number=number)) / number * 1e9


def cpp_figures(binary, min_time):
    out = subprocess.run([binary, "--benchmark_format=json", f"--benchmark_min_time={min_time}",
                          "--benchmark_filter=BM_(Decode|Json|DecodeJson|CopyPayload)/"],
                         capture_output=True, text=True, check=True).stdout
    figures = {}
    for b in json.loads(out)["benchmarks"]:
        scale = {"ns": 1, "us": 1e3, "ms": 1e6}[b["time_unit"]]
        figures[b["name"]] = (b["cpu_time"] * scale, b)
    return figures


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("bench_binary", help="path of the bench_proto executable")
    ap.add_argument("--repeat", type=int, default=5, help="timing repeats for Python (best is kept)")
    ap.add_argument("--min-time", default="0.5", help="--benchmark_min_time for the C++ binary")
    args = ap.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        pb = load_classes(tmp)
        cpp = cpp_figures(args.bench_binary, args.min_time)
        rows = []
        for case, make in (("eeg", eeg_message), ("imu", imu_message)):
            msg = make(pb)
            payload = msg.SerializeToString()
            _, info = cpp[f"BM_Decode/{case}"]
            if len(payload) != info["payload_bytes"] or zlib.crc32(payload) != info["payload_crc"]:
                sys.exit(f"{case}: the Python payload differs from the C++ one")
            parse = lambda: pb.MainApp.FromString(payload)  # noqa: E731
            decoded = parse()
            to_json = lambda: json_format.MessageToJson(decoded, indent=None)  # noqa: E731
            both = lambda: json_format.MessageToJson(pb.MainApp.FromString(payload), indent=None)  # noqa: E731
            py = {"Decode": best_ns(parse, args.repeat), "Json": best_ns(to_json, args.repeat),
                  "DecodeJson": best_ns(both, args.repeat)}
            for op in ("Decode", "Json", "DecodeJson"):
                ours = cpp[f"BM_{op}/{case}"][0]
                rows.append((f"{op.lower()} {case} ({len(payload)} B)", ours, py[op], py[op] / ours))
            rows.append((f"memcpy {case} (reference)", cpp[f"BM_CopyPayload/{case}"][0], None, None))

    print(f"{'case':<28}{'ours ns':>12}{'python ns':>14}{'python/ours':>14}")
    for name, ours, py, ratio in rows:
        py_text = f"{py:14.0f}" if py is not None else f"{'-':>14}"
        ratio_text = f"{ratio:14.1f}" if ratio is not None else f"{'-':>14}"
        print(f"{name:<28}{ours:12.0f}{py_text}{ratio_text}")
    import google.protobuf
    from google.protobuf.internal import api_implementation
    print(f"python protobuf {google.protobuf.__version__} ({api_implementation.Type()} backend), "
          f"CPython {sys.version.split()[0]}")


if __name__ == "__main__":
    main()
