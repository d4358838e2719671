#!/usr/bin/env bash
# Installs every system package the build and the tests need, then a virtual environment per
# supported CPython with the test packages and the build's CMake (Debian 12's own is too old).
# Safe to run again: it only adds what is missing.
#   scripts/setup.sh        every supported CPython, each required (what the tests need)
#   scripts/setup.sh --one  only the first supported CPython found (enough to build and test)
#   scripts/setup.sh --demo as --one, with only the packages of requirements-demo.txt (what
#                           ./scripts/demo.sh needs: no test, benchmark or type-check packages)
# Progress goes to standard error; the last line on standard output is each version set up.
set -euo pipefail
cd "$(dirname "$0")/.."
exec 3>&1 1>&2

SUPPORTED_PYTHONS=(3.12 3.13)

SYSTEM_PACKAGES=(
  build-essential ninja-build pkg-config
  libasio-dev libdbus-1-dev libgtest-dev libbenchmark-dev
  clang libclang-rt-14-dev llvm
  dbus-daemon python3 python3-dbus python3-dbusmock python3-zeroconf python3-gi
  iproute2 util-linux
)

say() { printf 'setup: %s\n' "$*"; }

one=false
requirements=requirements-test.txt
case "${1:-}" in
  "") ;;
  --one) one=true ;;
  --demo) one=true; requirements=requirements-demo.txt ;;
  *) echo "usage: $0 [--one | --demo]" >&2; exit 2 ;;
esac

missing=()
for p in "${SYSTEM_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  say "installing system packages with apt-get (a few minutes): ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The interpreter of a CPython version: pyenv's newest patch release, else pythonX.Y on the PATH.
find_python() {
  local version=$1 full
  if command -v pyenv >/dev/null 2>&1; then
    full=$(pyenv versions --bare | grep -E "^${version//./\\.}(\.[0-9]+)?$" | sort -V | tail -n 1 || true)
    if [ -n "$full" ]; then echo "$(pyenv root)/versions/$full/bin/python"; return; fi
  fi
  command -v "python$version" || true
}

versions=()
for version in "${SUPPORTED_PYTHONS[@]}"; do
  if [ -x ".venv/$version/bin/python" ] || [ -n "$(find_python "$version")" ]; then
    versions+=("$version")
    $one && break
  elif ! $one; then
    echo "python$version not found: the tests need every supported CPython (${SUPPORTED_PYTHONS[*]})." >&2
    echo "Install it, for example with pyenv; ./scripts/demo.sh needs only one of them." >&2
    exit 1
  fi
done
if ((${#versions[@]} == 0)); then
  echo "No supported CPython found: need one of ${SUPPORTED_PYTHONS[*]} (Debian 12's python3 is 3.11)." >&2
  echo "Install one, for example with pyenv, and run this again." >&2
  exit 1
fi

# One virtual environment per interpreter, under .venv/<version>.
for version in "${versions[@]}"; do
  venv=".venv/$version"
  if [ ! -x "$venv/bin/python" ]; then
    say "creating the virtual environment $venv"
    "$(find_python "$version")" -m venv "$venv"
  fi
  say "installing the Python packages of $requirements into $venv (a few minutes the first time)"
  # (Filters the noise of package indexes configured on some machines but absent.)
  "$venv/bin/python" -m pip install -q --upgrade pip 2> >(grep -v "neither a file nor a directory" >&2)
  "$venv/bin/python" -m pip install -q -r "$requirements" 2> >(grep -v "neither a file nor a directory" >&2)
done
echo "${versions[*]}" >&3
