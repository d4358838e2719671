#!/usr/bin/env bash
# Runs every benchmark, each side by side with its reference in the same run: the C++ ones
# (Google Benchmark) and the Python ones against scipy, numpy and the protobuf package.
set -euo pipefail
cd "$(dirname "$0")/.."
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-2}
scripts/setup.sh
# The CMake that scripts/setup.sh installed into the virtual environment (Debian 12's own is older
# than the build needs).
CMAKE="$PWD/.venv/3.12/bin/cmake"
"$CMAKE" -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTEVO_BUILD_BENCH=ON -DTEVO_BUILD_PYTHON=ON \
  -DPython3_EXECUTABLE="$PWD/.venv/3.12/bin/python" > /dev/null
"$CMAKE" --build build/bench
py() { PYTHONPATH="$PWD/build/bench" .venv/3.12/bin/python "$@"; }

echo "== logging: dropped and delivered records"
py bench/python/bench_logging.py build/bench/bench/cpp/bench_log
echo; echo "== frame parser against memcpy and the CRC-16 alone, and on hostile streams beside the valid one"
build/bench/bench/cpp/bench_frame_parser
echo; echo "== damaged input against valid frames, Python's default logging"
py bench/python/bench_damaged_input.py
echo; echo "== resident memory after large messages, peers choosing sizes and idle parsers, each beside its reference"
py bench/python/bench_memory.py
echo; echo "== protobuf decode and JSON against the Python protobuf package"
py bench/python/bench_proto.py build/bench/bench/cpp/bench_proto
echo; echo "== signal processing against scipy and numpy"
py bench/python/bench_signal.py "$@"
echo; echo "== device bytes to the EEG buffer, and reading it"
py bench/python/bench_eeg.py
echo; echo "== BLE notifications through the fake BlueZ into the module against python-dbus alone"
py bench/python/bench_ble.py
echo; echo "== callback latency: delivery threads against a reference build whose routing worker called Python"
# The reference is the last commit before Python work moved to the module's delivery threads.
ref=${TEVO_CALLBACK_REFERENCE:-3661ae7}
rm -rf build/bench-ref-src && mkdir -p build/bench-ref-src
git archive "$ref" | tar -x -C build/bench-ref-src
"$CMAKE" -S build/bench-ref-src -B build/bench-ref -G Ninja -DCMAKE_BUILD_TYPE=Release -DTEVO_BUILD_PYTHON=ON \
  -DPython3_EXECUTABLE="$PWD/.venv/3.12/bin/python" > /dev/null
"$CMAKE" --build build/bench-ref --target tevo_proto_sdk
.venv/3.12/bin/python bench/python/bench_callbacks.py build/bench build/bench-ref
echo; echo "== TCP link: loopback socket to the EEG buffer against a C++ reader, streaming CPU against a blocking-recv thread, a command's round trip against asyncio"
py bench/python/bench_tcp.py build/bench/bench/cpp/tcp_read_reference
echo; echo "== mDNS discovery against the python3-zeroconf browser (in a network namespace)"
py bench/python/bench_mdns.py
