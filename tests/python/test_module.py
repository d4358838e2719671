"""The module as a user imports it: registration, docs, logging bridge."""
import inspect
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


# ---- class glue, the same for every class -------------------------------------------------------

EEG_CAP_CLASSES = ["EegSampleRate", "EegSignalGain", "EegSignalSource", "ImuSampleRate", "WiFiSecurity",
                   "LeadOffChip", "LeadOffFreq", "LeadOffCurrent", "LowPassFilter", "HighPassFilter",
                   "BandPassFilter", "BandStopFilter"]
EEG_CAP_FUNCTIONS = [
    ("start_scan", "(with_sn=None)"), ("stop_scan", "()"),
    ("set_eeg_buffer_cfg", "(eeg_buffer_len)"), ("set_imu_buffer_cfg", "(imu_buffer_len)"),
    ("clear_eeg_buffer", "()"), ("clear_imu_buffer", "()"), ("clear_imp_eeg_buffers", "()"),
    ("get_eeg_buffer", "(take, clean)"), ("get_imu_buffer", "(take, clean)"),
    ("parse_eeg_data", "(data, gain)"), ("calculate_fft_data", "(data, fs)"),
    ("apply_impendance_filter", "(data, channel)"), ("apply_downsampling", "(data, window_size, operation)"),
    ("set_env_noise_filter_cfg", "(noise_type, fs)"), ("remove_env_noise", "(data, channel)"),
    ("set_msg_resp_callback", "(func)"), ("set_eeg_data_callback", "(func)"),
    ("set_imu_data_callback", "(func)"), ("set_imp_data_callback", "(func)"),
    ("get_ble_device_info", "(id)"), ("get_wifi_config", "(id)"), ("get_wifi_status", "(id)"),
    ("set_ble_device_info", "(id, model, sn)"), ("set_wifi_config", "(id, enable, security, ssid, password)"),
]
# Class name -> the argument list of its constructor (None: no constructor).
CONSTRUCTORS = {"MessageParser": "(device_id, msg_type)", "PyTcpClient": "(addr, port)",
                "EegSignalGain": "(value)", "LowPassFilter": "(fs, fl)", "HighPassFilter": "(fs, fu)",
                "BandPassFilter": "(fs, fl, fu)", "BandStopFilter": "(fs, fl, fu)"}


def every_class():
    for module in (sdk, sdk.ble, sdk.eeg_cap):
        for name in module.__all__:
            obj = getattr(module, name)
            if isinstance(obj, type):
                yield name, obj


def test_eeg_cap_registration_order_and_signatures():
    # the names not built yet are left out; the order of the rest is fixed
    built = [(n, s) for n, s in EEG_CAP_FUNCTIONS if hasattr(sdk.eeg_cap, n)]
    assert sdk.eeg_cap.__all__ == EEG_CAP_CLASSES + [n for n, _ in built]
    for name, sig in built:
        fn = getattr(sdk.eeg_cap, name)
        assert (fn.__name__, fn.__text_signature__, fn.__doc__) == (name, sig, None)


def test_every_class_follows_the_glue_rules():
    seen = dict(every_class())
    assert len(seen) == 5 + 2 + 12 + sum(hasattr(sdk, n) for n in ("PyTcpClient", "PyTcpStream"))
    for name, cls in seen.items():
        assert (cls.__name__, cls.__qualname__, cls.__module__) == (name, name, "builtins")
        if name in CONSTRUCTORS:
            assert (cls.__text_signature__, cls.__doc__) == (CONSTRUCTORS[name], "")
        else:
            assert cls.__doc__ is None
        # no __dict__, no weak references, no cyclic collection
        assert cls.__dictoffset__ == 0 and cls.__weakrefoffset__ == 0
        assert not cls.__flags__ & (1 << 14)  # Py_TPFLAGS_HAVE_GC
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})


# An instance of each class that has methods taking arguments.
INSTANCES = {
    "MessageParser": lambda: sdk.MessageParser("d", sdk.MsgType.Halvard),
    "PyTcpClient": lambda: sdk.PyTcpClient("127.0.0.1", 1),
    "LowPassFilter": lambda: sdk.eeg_cap.LowPassFilter(250, 10),
    "HighPassFilter": lambda: sdk.eeg_cap.HighPassFilter(250, 10),
    "BandPassFilter": lambda: sdk.eeg_cap.BandPassFilter(250, 1, 40),
    "BandStopFilter": lambda: sdk.eeg_cap.BandStopFilter(250, 49, 51),
}


def every_callable():
    """(qualified name, callable) of each function, constructor and method with a text signature."""
    for module in (sdk, sdk.ble, sdk.eeg_cap):
        for name in module.__all__:
            obj = getattr(module, name)
            if not isinstance(obj, type):
                if getattr(obj, "__text_signature__", None) is not None:
                    yield name, obj
                continue
            if obj.__text_signature__ is not None:
                yield name, obj
            methods = [m for m, v in vars(obj).items()
                       if not m.startswith("__") and getattr(v, "__text_signature__", None) is not None]
            if methods:
                instance = INSTANCES[name]()
                for m in methods:
                    yield f"{name}.{m}", getattr(instance, m)


def quoted_list(names):
    quoted = [f"'{n}'" for n in names]
    return quoted[0] if len(quoted) == 1 else ", ".join(quoted[:-1]) + ("," if len(quoted) > 2 else "") \
        + " and " + quoted[-1]


def test_every_callable_parses_arguments_as_its_text_signature_says():
    """The errors of a call that does not fit name the callable as Python qualifies it and the
    parameters of its text signature, in order; only parameters without a default are required.
    Each call fails before the callable does anything."""
    checked = 0
    for qualname, fn in every_callable():
        params = list(inspect.signature(fn).parameters.values())
        if not params:
            continue  # no argument parsing of the module's own
        checked += 1
        n = len(params)
        cases = [((None,) * (n + 1), {},
                  f"{qualname}() takes {n} positional argument{'s' if n != 1 else ''} but {n + 1} were given"),
                 ((), {"not_a_parameter": None}, f"{qualname}() got an unexpected keyword argument 'not_a_parameter'")]
        cases += [((None,) * (i + 1), {p.name: None}, f"{qualname}() got multiple values for argument '{p.name}'")
                  for i, p in enumerate(params)]
        required = [p.name for p in params if p.default is p.empty]
        assert [p.name for p in params[:len(required)]] == required
        if required:
            cases.append(((), {}, f"{qualname}() missing {len(required)} required positional "
                                  f"argument{'s' if len(required) != 1 else ''}: {quoted_list(required)}"))
        for args, kwargs, message in cases:
            with pytest.raises(TypeError) as info:
                fn(*args, **kwargs)
            assert str(info.value) == message
    assert checked >= 40


def test_a_class_argument_of_another_class_names_both():
    f = sdk.eeg_cap.LowPassFilter(250, 10)
    with pytest.raises(TypeError) as info:
        sdk.eeg_cap.parse_eeg_data(bytes(108), f)
    assert str(info.value) == "argument 'gain': 'LowPassFilter' object cannot be converted to 'EegSignalGain'"
    with pytest.raises(TypeError) as info:
        sdk.eeg_cap.parse_eeg_data(gain=sdk.eeg_cap.EegSignalGain.GAIN_1, data=f)
    assert str(info.value) == "argument 'data': 'LowPassFilter' object cannot be converted to 'bytes'"


def no_argument_callables():
    """Every function and method of the module that takes no argument, with the name its errors use."""
    from tevo_proto_sdk import ble, eeg_cap

    instances = {sdk.PyTcpClient: sdk.PyTcpClient("127.0.0.1", 9), sdk.MessageParser: sdk.MessageParser("d", sdk.MsgType.Halvard)}
    found = []
    for mod in (sdk, eeg_cap, ble):
        for name in mod.__all__:
            obj = getattr(mod, name)
            if isinstance(obj, type):
                for attr, member in vars(obj).items():
                    if getattr(member, "__text_signature__", None) == "($self)":
                        found.append((getattr(instances[obj], attr), f"{obj.__name__}.{attr}()"))
            elif callable(obj) and obj.__text_signature__ == "()":
                found.append((obj, f"{name}()"))
    return found


def test_callables_without_arguments_refuse_them_by_their_own_name():
    """The name is the function's ("clear_eeg_buffer()", not "eeg_cap.clear_eeg_buffer()") or the
    class's and the method's."""
    found = no_argument_callables()
    assert sorted(name for _, name in found) == sorted([
        "get_bytes()", "clear_eeg_buffer()", "clear_imu_buffer()", "clear_imp_eeg_buffers()", "stop_scan()",
        "init_adapter()", "stop_scan()", "MessageParser.start_message_stream()", "PyTcpClient.get_data_stream()",
        "PyTcpClient.get_device_info()", "PyTcpClient.stop_leadoff_check()", "PyTcpClient.start_eeg_stream()",
        "PyTcpClient.stop_eeg_stream()", "PyTcpClient.start_imu_stream()", "PyTcpClient.stop_imu_stream()",
        "PyTcpClient.get_eeg_config()", "PyTcpClient.get_imu_config()"])
    for fn, name in found:
        for args, kwargs, text in [((1,), {}, f"{name} takes no arguments (1 given)"),
                                   ((1, 2), {}, f"{name} takes no arguments (2 given)"),
                                   ((), {"x": 1}, f"{name} takes no keyword arguments")]:
            with pytest.raises(TypeError) as info:
                fn(*args, **kwargs)
            assert str(info.value) == text
