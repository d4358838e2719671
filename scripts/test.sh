#!/usr/bin/env bash
# Runs every test: sets up what is missing, builds the module once (with the C++ tests and tools),
# runs the C++ tests, the same tests under ASan+UBSan, the concurrency tests under TSan, bounded
# fuzz runs, and pytest on every supported CPython against the installed module.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-2}
FUZZ_SECONDS=${FUZZ_SECONDS:-30}

step() { printf '\n==== %s (%s)\n' "$*" "$(date +%T)"; }

step "setup"
scripts/setup.sh
# The CMake that scripts/setup.sh installed into the virtual environment (Debian 12's own is older
# than the build needs); the wheel's build finds it there too.
CMAKE="$ROOT/.venv/3.12/bin/cmake"
CTEST="$ROOT/.venv/3.12/bin/ctest"

step "build the module with the C++ tests (one build serves the wheel, ctest and the tools)"
rm -rf dist
.venv/3.12/bin/python -m pip wheel . --no-build-isolation --no-deps -q -w dist \
  -C build-dir=build/wheel \
  -C cmake.build-type=RelWithDebInfo \
  -C cmake.define.TEVO_BUILD_TESTS=ON \
  -C cmake.define.TEVO_WERROR=ON

step "C++ tests"
"$CTEST" --test-dir build/wheel --output-on-failure -j2

step "C++ tests under ASan+UBSan, and the fuzz targets (clang)"
CC=clang CXX=clang++ "$CMAKE" -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DTEVO_BUILD_TESTS=ON -DTEVO_BUILD_FUZZ=ON -DTEVO_WERROR=ON \
  -DTEVO_SANITIZE=address,undefined,fuzzer-no-link > /dev/null
"$CMAKE" --build build/sanitize
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  "$CTEST" --test-dir build/sanitize --output-on-failure -j2

step "C++ concurrency tests under ThreadSanitizer (clang)"
CC=clang CXX=clang++ "$CMAKE" -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTEVO_BUILD_TESTS=ON -DTEVO_WERROR=ON -DTEVO_SANITIZE=thread > /dev/null
"$CMAKE" --build build/tsan --target tevo_concurrency_tests
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 build/tsan/tests/cpp/tevo_concurrency_tests

step "fuzz runs (${FUZZ_SECONDS}s each)"
for fuzzer in build/sanitize/tests/fuzz/fuzz_*; do
  [ -x "$fuzzer" ] || continue
  name=$(basename "$fuzzer")
  corpus="tests/fuzz/corpus/${name#fuzz_}"
  work=$(mktemp -d)
  seeds=()
  [ -d "$corpus" ] && seeds=("$corpus")
  echo "-- $name"
  "$fuzzer" -max_total_time="$FUZZ_SECONDS" -print_final_stats=1 -artifact_prefix="$work/" \
    "$work" "${seeds[@]}" 2>&1 | tail -n 3
  rm -rf "$work"
done

step "Python tests"
for version in 3.12 3.13; do
  py=".venv/$version/bin/python"
  "$py" -m pip install -q --force-reinstall --no-deps dist/*.whl
  echo "-- CPython $version"
  (cd /tmp && TEVO_TOOLS_DIR="$ROOT/build/wheel/tests/cpp" "$ROOT/$py" -m pytest -q -p no:cacheprovider \
     --rootdir "$ROOT" -c "$ROOT/pyproject.toml" "$ROOT/tests/python")
done

step "all tests passed"
