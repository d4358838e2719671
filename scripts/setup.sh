#!/usr/bin/env bash
# Installs every system package the build and the tests need, then a virtual environment per
# supported CPython with the test packages. Safe to run again: it only adds what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

SYSTEM_PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libasio-dev libdbus-1-dev libgtest-dev libbenchmark-dev
  clang libclang-rt-14-dev llvm
  dbus-daemon python3 python3-dbus python3-dbusmock python3-zeroconf python3-gi
  iproute2 util-linux
)

missing=()
for p in "${SYSTEM_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# One virtual environment per supported interpreter, under .venv/<version>.
for version in 3.12 3.13; do
  venv=".venv/$version"
  if [ ! -x "$venv/bin/python" ]; then
    py=""
    if command -v pyenv >/dev/null 2>&1; then
      full=$(pyenv versions --bare | grep -E "^${version//./\\.}(\.[0-9]+)?$" | sort -V | tail -n 1 || true)
      [ -n "$full" ] && py="$(pyenv root)/versions/$full/bin/python"
    fi
    [ -n "$py" ] || py=$(command -v "python$version" || true)
    if [ -z "$py" ]; then echo "python$version not found" >&2; exit 1; fi
    "$py" -m venv "$venv"
  fi
  # (Filters the noise of package indexes configured on some machines but absent.)
  "$venv/bin/python" -m pip install -q --upgrade pip 2> >(grep -v "neither a file nor a directory" >&2)
  "$venv/bin/python" -m pip install -q -r requirements-test.txt 2> >(grep -v "neither a file nor a directory" >&2)
done
