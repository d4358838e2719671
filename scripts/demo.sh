#!/usr/bin/env bash
# Sets everything up, builds and installs the module into .venv/3.12, and runs the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-2} \
  .venv/3.12/bin/python -m pip install -q --no-build-isolation --force-reinstall --no-deps .
exec .venv/3.12/bin/python examples/demo.py "$@"
