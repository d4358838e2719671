"""Side by side: what a log record of the module costs when nobody wants it, when it is delivered,
and what Python's own logger.debug costs on a disabled logger.

    python bench/python/bench_logging.py build/bench/bench/cpp/bench_log

Each Python figure comes from a fresh interpreter, since the module reads a logger's level once, at
its first record. get_bytes() emits one info record on tevo_proto_sdk.python.py_mod:
- dropped: that logger was at WARNING at its first record, so the record is dropped by the cached
  level without taking the interpreter lock;
- delivered: the logger is at INFO with a handler that does nothing, so makeRecord and handle run;
- a builtin call of the same shape (len(())) is the floor of calling into any extension.
The C++ figures are the facility's own drops: above the maximum level (trace) and by the backend's
per-target level.
"""
import json
import subprocess
import sys

SNIPPETS = {
    "builtin call, len(()) (the floor)": ("", "len(())"),
    "get_bytes(), record dropped by the cached level": (
        "import logging; logging.getLogger('tevo_proto_sdk.python.py_mod').setLevel(logging.WARNING)\n"
        "import tevo_proto_sdk as sdk", "sdk.get_bytes()"),
    "get_bytes(), record delivered to a handler": (
        "import logging; log = logging.getLogger('tevo_proto_sdk.python.py_mod'); log.setLevel(logging.INFO)\n"
        "log.addHandler(logging.NullHandler()); log.propagate = False\n"
        "import tevo_proto_sdk as sdk", "sdk.get_bytes()"),
    "Python logger.debug on a disabled logger": (
        "import logging; log = logging.getLogger('x'); log.setLevel(logging.INFO)", "log.debug('data len: %d', 108)"),
}


def time_snippet(setup, stmt, number=200_000):
    code = (f"import timeit\n{setup}\n"
            f"print(min(timeit.repeat({stmt!r}, globals=globals(), number={number}, repeat=5)) / {number} * 1e9)")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    return float(out.stdout.strip().splitlines()[-1])


def main():
    rows = [(name, time_snippet(*s)) for name, s in SNIPPETS.items()]
    if len(sys.argv) > 1:
        res = subprocess.run([sys.argv[1], "--benchmark_format=json", "--benchmark_min_time=0.2"],
                             capture_output=True, text=True, check=True)
        for b in json.loads(res.stdout)["benchmarks"]:
            rows.append((f"C++ {b['name']}", b["real_time"]))
    width = max(len(n) for n, _ in rows)
    print(f"{'case':{width}}  ns per call")
    for name, ns in rows:
        print(f"{name:{width}}  {ns:10.1f}")


if __name__ == "__main__":
    main()
