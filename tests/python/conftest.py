"""Fixtures shared by every Python test."""
import os
import pathlib

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


def tools_dir() -> pathlib.Path:
    """Where the native test tools (tests/cpp/tools/*.cpp) were built."""
    return pathlib.Path(os.environ.get("TEVO_TOOLS_DIR", ROOT / "build" / "dev" / "tests" / "cpp"))


@pytest.fixture
def native_tool():
    """Path of a native test tool by name; fails when the tool was not built."""

    def find(name: str) -> pathlib.Path:
        path = tools_dir() / name
        if not path.exists():
            pytest.fail(f"native test tool {name} not built (looked in {tools_dir()})")
        return path

    return find


@pytest.fixture
def run_python():
    """Runs a Python snippet in a fresh interpreter (the module's process-wide state starts anew)
    and returns its standard output; fails with its standard error when it exits non-zero."""
    import subprocess
    import sys
    import textwrap

    def run(code: str, check: bool = True) -> subprocess.CompletedProcess:
        proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                              text=True, timeout=120)
        if check and proc.returncode != 0:
            pytest.fail(f"snippet failed ({proc.returncode}):\n{proc.stderr}")
        return proc

    return run
