"""The module as a user imports it: registration, docs, logging bridge."""
import json
import sys

import pytest

import tevo_proto_sdk as sdk

TOP_LEVEL = ["MsgType", "NoiseTypes", "DownsamplingOperations", "MessageParser", "MessageStream",
             "PyTcpClient", "PyTcpStream", "get_bytes", "ble", "eeg_cap"]

# Records go to a list; printed as JSON at the end of each snippet.
CAPTURE = """
import json, logging
records = []
class Keep(logging.Handler):
    def emit(self, r):
        records.append(dict(name=r.name, levelno=r.levelno, pathname=r.pathname, lineno=r.lineno,
                            msg=r.getMessage(), args=r.args, exc_info=r.exc_info))
logging.getLogger().addHandler(Keep())
def dump():
    print(json.dumps(records))
"""


def records_of(proc):
    return json.loads(proc.stdout.strip().splitlines()[-1])


def test_all_lists_the_top_level_names_in_order():
    registered = [n for n in TOP_LEVEL if hasattr(sdk, n)]
    assert sdk.__all__ == registered
    assert sdk.__all__[-2:] == ["ble", "eeg_cap"]
    assert sdk.__doc__ == ""
    assert sdk.ble.__name__ == "ble" and sdk.eeg_cap.__name__ == "eeg_cap"


def test_submodules_are_attributes_not_importable_paths():
    from tevo_proto_sdk import ble, eeg_cap  # noqa: F401
    with pytest.raises(ModuleNotFoundError):
        __import__("tevo_proto_sdk.ble")


def test_get_bytes():
    assert sdk.get_bytes() == "hello_python"
    assert sdk.get_bytes.__text_signature__ == "()"
    assert sdk.get_bytes.__doc__ is None
    assert sdk.get_bytes.__module__ == "tevo_proto_sdk"
    with pytest.raises(TypeError):
        sdk.get_bytes(1)


def test_version_record_and_reimport_yields_the_same_module(run_python):
    proc = run_python(CAPTURE + """
import logging, sys
logging.getLogger("tevo_proto_sdk.python.py_mod").setLevel(logging.INFO)
import tevo_proto_sdk as first
del sys.modules["tevo_proto_sdk"]
import tevo_proto_sdk as second
assert first is second
first.get_bytes()
dump()
""")
    recs = records_of(proc)
    assert [r["msg"] for r in recs] == ["tevo_proto_sdk version: 0.2.7", "data len: 108"]
    for r in recs:
        assert r["name"] == "tevo_proto_sdk.python.py_mod"
        assert r["levelno"] == 20
        assert r["pathname"] == "src/python/py_mod.cpp"
        assert r["lineno"] > 0
        assert r["args"] == [] and r["exc_info"] is None


@pytest.mark.parametrize("before, after, expect_info_after", [
    # A logger made more verbose after its first record stays as it was for the module.
    ("WARNING", "DEBUG", False),
    # One made quieter takes effect.
    ("DEBUG", "ERROR", False),
    ("INFO", "INFO", True),
])
def test_logger_level_is_cached_at_first_record(run_python, before, after, expect_info_after):
    proc = run_python(CAPTURE + f"""
import logging
log = logging.getLogger("tevo_proto_sdk.python.py_mod")
log.setLevel(logging.{before})
import tevo_proto_sdk
tevo_proto_sdk.get_bytes()
records.clear()
log.setLevel(logging.{after})
tevo_proto_sdk.get_bytes()
dump()
""")
    got = [r["msg"] for r in records_of(proc)]
    assert got == (["data len: 108"] if expect_info_after else [])


def test_no_record_below_debug_ever_arrives(run_python):
    proc = run_python(CAPTURE + """
import logging
logging.getLogger().setLevel(1)
import tevo_proto_sdk
tevo_proto_sdk.get_bytes()
dump()
""")
    recs = records_of(proc)
    assert recs and all(r["levelno"] >= 10 for r in recs)


def test_failed_logging_import_leaves_nothing_installed(run_python):
    proc = run_python(CAPTURE + """
import sys
saved = sys.modules["logging"]
sys.modules["logging"] = None
try:
    import tevo_proto_sdk
except BaseException as e:
    failure = (type(e).__name__, isinstance(e, Exception), str(e))
sys.modules["logging"] = saved
logging.getLogger().setLevel(logging.INFO)
import tevo_proto_sdk
print(json.dumps(failure))
dump()
""")
    lines = proc.stdout.strip().splitlines()
    name, is_exception, text = json.loads(lines[-2])
    assert not is_exception  # the internal error derives from BaseException
    assert text.startswith("Failed to initialize python logging")
    assert [r["msg"] for r in records_of(proc)] == ["tevo_proto_sdk version: 0.2.7"]


def test_logging_failure_never_leaves_an_exception_on_a_successful_call(run_python):
    proc = run_python(CAPTURE + """
import logging, sys
class Broken(logging.Handler):
    def emit(self, record):
        raise ValueError("handler broke")
logging.getLogger().setLevel(logging.INFO)
import tevo_proto_sdk
logging.getLogger().addHandler(Broken())
logging.raiseExceptions = True
unraisable = []
sys.unraisablehook = lambda u: unraisable.append(type(u.exc_value).__name__)
# Handler.handleError prints and swallows; a failing makeRecord is what escapes.
logging.getLogger("tevo_proto_sdk.python.py_mod").makeRecord = lambda *a: 1 / 0
assert tevo_proto_sdk.get_bytes() == "hello_python"
print(json.dumps(unraisable))
""")
    assert json.loads(proc.stdout.strip().splitlines()[-1]) == ["ZeroDivisionError"]


def test_import_in_a_second_interpreter_is_refused(run_python):
    pytest.importorskip("_testcapi")
    proc = run_python("""
import tevo_proto_sdk, _testcapi
code = "import tevo_proto_sdk"
rc = _testcapi.run_in_subinterp(code)
print(rc)
""", check=False)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "-1"
    assert "ImportError" in proc.stderr and "sub-interpreters" in proc.stderr


def test_import_starts_no_thread(run_python):
    proc = run_python("""
import threading, os
before = len(os.listdir("/proc/self/task"))
import tevo_proto_sdk
after = len(os.listdir("/proc/self/task"))
print(before, after)
""")
    before, after = map(int, proc.stdout.split())
    assert before == after
