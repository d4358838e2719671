#!/usr/bin/env bash
# Sets up one supported CPython with only what the demo needs, builds and installs the module into
# its virtual environment, and runs the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
version=$(scripts/setup.sh --demo)
py=".venv/$version/bin/python"
echo "demo: building the module and installing it into .venv/$version (a few minutes on 2 cores)"
CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-2} \
  "$py" -m pip install -q --no-build-isolation --force-reinstall --no-deps .
echo "demo: running examples/demo.py with CPython $version"
exec "$py" examples/demo.py "$@"
