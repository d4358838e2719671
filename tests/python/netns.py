"""Network namespaces for the discovery tests and benchmark, and the mDNS responder in them.

Everything that multicasts runs inside a namespace of its own (loopback up and multicast-capable),
so nothing reaches the machine's real interfaces. A namespace lives as long as the sleeping process
that holds it; processes join it with nsenter.
"""
import json
import os
import pathlib
import queue
import subprocess
import sys
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
RESPONDER = ROOT / "tests" / "peers" / "mdns_responder.py"
SYSTEM_PYTHON = "/usr/bin/python3"  # Debian's, with python3-zeroconf


def namespaces_usable() -> str:
    """Empty when this process may create network namespaces, else the reason it may not."""
    try:
        proc = subprocess.run(["unshare", "--net", "true"], capture_output=True, text=True, timeout=30)
    except (OSError, subprocess.TimeoutExpired) as e:
        return f"unshare: {e}"
    return "" if proc.returncode == 0 else f"unshare --net failed: {proc.stderr.strip()}"


class Namespace:
    """A network namespace with loopback up and multicast-capable."""

    def __init__(self):
        own = os.readlink("/proc/self/ns/net")
        self.holder = subprocess.Popen(["unshare", "--net", "sleep", "infinity"])
        deadline = time.monotonic() + 10
        # unshare execs sleep once the namespace exists: wait until the holder is in it
        while os.readlink(f"/proc/{self.holder.pid}/ns/net") == own:
            if time.monotonic() > deadline or self.holder.poll() is not None:
                self.close()
                raise RuntimeError("network namespace not created")
            time.sleep(0.01)
        self.run("ip", "link", "set", "lo", "up")
        self.run("ip", "link", "set", "lo", "multicast", "on")

    def command(self, *args) -> list:
        return ["nsenter", f"--net=/proc/{self.holder.pid}/ns/net", "--", *map(str, args)]

    def run(self, *args):
        subprocess.run(self.command(*args), check=True, capture_output=True, timeout=30)

    def popen(self, *args, **kwargs) -> subprocess.Popen:
        return subprocess.Popen(self.command(*args), **kwargs)

    def link_to(self, other: "Namespace", address: str, other_address: str):
        """A veth pair from this namespace (tv0, `address`) to `other` (tv1, `other_address`),
        addresses with their prefix length (10.77.0.1/24)."""
        self.run("ip", "link", "add", "tv0", "type", "veth", "peer", "name", "tv1")
        self.run("ip", "link", "set", "tv1", "netns", str(other.holder.pid))
        self.run("ip", "addr", "add", address, "dev", "tv0")
        other.run("ip", "addr", "add", other_address, "dev", "tv1")
        self.run("ip", "link", "set", "tv0", "up")
        other.run("ip", "link", "set", "tv1", "up")

    def close(self):
        if self.holder.poll() is None:
            self.holder.kill()
        self.holder.wait(timeout=10)


class Responder:
    """Debian's python3-zeroconf publishing services in a namespace (tests/peers/mdns_responder.py)."""

    def __init__(self, ns: Namespace):
        self.proc = ns.popen(SYSTEM_PYTHON, RESPONDER, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             text=True)
        self._expect("ready")

    def _expect(self, want):
        line = self.proc.stdout.readline().strip()
        if line != want:
            self.close()
            raise RuntimeError(f"responder said {line!r}, expected {want!r}")

    def send(self, **cmd):
        self.proc.stdin.write(json.dumps(cmd) + "\n")
        self.proc.stdin.flush()
        self._expect("ok")

    def register(self, name, port, addresses=("127.0.0.1",), txt=None, quiet=False):
        self.send(op="register", name=name, port=port, addresses=list(addresses), txt=txt or {}, quiet=quiet)

    def update(self, name, port, addresses, txt=None):
        self.send(op="update", name=name, port=port, addresses=list(addresses), txt=txt or {})

    def unregister(self, name):
        self.send(op="unregister", name=name)

    def kill(self):
        """Ends it at once: no goodbyes, and none of its delayed answers to earlier queries (which
        a later browser in the namespace would hear)."""
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=10)

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
                self.proc.wait(timeout=15)
            except (OSError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait(timeout=10)


# The frame of a browser script: its records and results are printed as JSON lines as they come.
BROWSER_PRELUDE = '''
import asyncio, json, logging, sys, threading, time
_say_lock = threading.Lock()
def say(**kw):
    # records arrive on the module's delivery threads: one whole line at a time
    with _say_lock:
        sys.stdout.write(json.dumps(kw) + "\\n")
        sys.stdout.flush()
class _Records(logging.Handler):
    def emit(self, r):
        say(record=[r.levelname, r.getMessage()])
class _Elsewhere(logging.Handler):
    def emit(self, r):
        if r.name != "tevo_proto_sdk.utils.mdns":
            say(elsewhere=[r.name, r.getMessage()])
logging.getLogger("tevo_proto_sdk").setLevel(logging.DEBUG)
logging.getLogger("tevo_proto_sdk").addHandler(_Elsewhere())
logging.getLogger("tevo_proto_sdk.utils.mdns").addHandler(_Records())
from tevo_proto_sdk import eeg_cap
async def outcome(aw):
    try:
        return ["ok", list(await aw)]
    except BaseException as e:
        return [type(e).__name__, str(e)]
'''


class Browser:
    """A Python script using the module, run in a namespace; reads what it says."""

    def __init__(self, ns: Namespace, body: str):
        self.proc = ns.popen(sys.executable, "-c", BROWSER_PRELUDE + body, stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=ROOT)
        self.records = []
        self.elsewhere = []  # (logger, message) of the module's records on other loggers
        self._lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self._lines.put(line)
        self._lines.put(None)

    def next(self, key, timeout=60):
        """The next value said under `key`, keeping the records said meanwhile."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                line = self._lines.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                raise AssertionError(f"browser said no {key} in {timeout}s") from None
            if line is None:
                self.proc.wait(timeout=10)
                raise AssertionError(f"browser ended before saying {key}:\n{self.proc.stderr.read()}")
            said = json.loads(line)
            self._keep(said)
            if key in said:
                return said[key]

    def tell(self, line: str):
        """A line for the script's standard input."""
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def messages(self, level=None):
        return [m for lvl, m in self.records if level is None or lvl == level]

    def finish(self, timeout=60):
        """Waits for the script's end; the rest of its records are kept."""
        self.proc.wait(timeout=timeout)
        while (line := self._lines.get(timeout=10)) is not None:
            self._keep(json.loads(line))
        assert self.proc.returncode == 0, self.proc.stderr.read()
        # The discovery, its browser included, logs on its own logger only.
        assert not [r for r in self.elsewhere if r[0].startswith("tevo_proto_sdk.utils.")], self.elsewhere

    def _keep(self, said):
        if "record" in said:
            self.records.append(tuple(said["record"]))
        if "elsewhere" in said:
            self.elsewhere.append(tuple(said["elsewhere"]))

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=10)
