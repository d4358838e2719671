"""The interpreter's edges: exit with module threads busy, daemon threads, Ctrl-C, borrows shared
between threads, blocking callbacks, fork and failed allocations. Each case runs in a fresh
interpreter; cases whose failure was intermittent run several times."""
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from conftest import ROOT

PRELUDE = """
import asyncio, logging, os, signal, sys, threading, time
# Ctrl-C raises KeyboardInterrupt even when the test run was started with SIGINT ignored (a
# background job of a non-interactive shell), which a child inherits: Python then installs no
# handler of its own.
signal.signal(signal.SIGINT, signal.default_int_handler)
sys.path.insert(0, "tests/python")
import frames
import tevo_proto_sdk as sdk
from tevo_proto_sdk import eeg_cap

def reply(msg_id):  # BleApp{msg_id}: reaches the response callback
    body = bytes([8]) + bytes([msg_id]) if msg_id < 128 else bytes([8, msg_id & 0x7F | 0x80, msg_id >> 7])
    return frames.frame(body, src=frames.BLE)

def bad_crc(msg_id):  # logs "CRC verification failed" at error level
    f = bytearray(reply(msg_id))
    f[-1] ^= 0xFF
    return bytes(f)
"""


def script(body: str) -> str:
    return PRELUDE + textwrap.dedent(body)


def start(body: str, env: dict | None = None) -> subprocess.Popen:
    return subprocess.Popen([sys.executable, "-c", script(body)], cwd=ROOT, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env={**os.environ, **(env or {})})


def finish(proc: subprocess.Popen, timeout: float = 60) -> tuple:
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
        pytest.fail(f"the interpreter did not end:\n{out[-2000:]}\n{err[-3000:]}")
    return proc.returncode, out, err


def run(body: str, timeout: float = 60, env: dict | None = None) -> tuple:
    return finish(start(body, env), timeout)


# Idle delivery threads end after 5 s; tests of their ending ask for 0.5 s.
SHORT_IDLE = {"TEVO_DELIVERY_TEST_IDLE_END_MS": "500"}


def assert_clean(rc, out, err):
    assert rc == 0, f"exit status {rc}\n{out[-2000:]}\n{err[-3000:]}"
    for sign in ("terminate called", "Fatal Python error", "Segmentation", "Aborted", "Traceback"):
        assert sign not in err, err[-3000:]


def wait_for_line(proc: subprocess.Popen, line: str, timeout: float = 60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        got = proc.stdout.readline()
        if got.strip() == line:
            return
        if not got and proc.poll() is not None:
            break
    proc.kill()
    pytest.fail(f"never printed {line!r}: {proc.stderr.read()[-3000:]}")


# ---- exit ---------------------------------------------------------------------------------------

DAEMON_FEEDER = """
log = open(os.devnull, "w")
handler = logging.StreamHandler(log)  # a file write lets go of the interpreter lock
logging.basicConfig(level=logging.DEBUG, handlers=[handler])
parser = sdk.MessageParser("daemon", sdk.MsgType.Halvard)
chunk = (reply(1) * 3 + bad_crc(2)) * 20

def feed():
    while True:
        parser.receive_data(chunk)

for _ in range(4):
    threading.Thread(target=feed, daemon=True).start()
time.sleep(0.2)
print("leaving", flush=True)
"""


def test_exit_with_daemon_threads_inside_calls_that_log():
    for _ in range(5):
        rc, out, err = run(DAEMON_FEEDER)
        assert_clean(rc, out, err)
        assert "leaving" in out


SLOW_CALLBACK = """
entered = threading.Event()
def on_reply(text):
    entered.set()
    time.sleep(1.5)
    print("callback finished", flush=True)

eeg_cap.set_msg_resp_callback(on_reply)

async def main():
    parser = sdk.MessageParser("d", sdk.MsgType.Halvard)
    await parser.start_message_stream()
    parser.receive_data(reply(1))
    while not entered.is_set():  # the callback is running when main returns
        await asyncio.sleep(0.01)

asyncio.run(main())
print("left main", flush=True)
"""


def test_exit_waits_for_a_running_callback():
    rc, out, err = run(SLOW_CALLBACK)
    assert_clean(rc, out, err)
    assert out.splitlines() == ["left main", "callback finished"]


STUCK_CALLBACK = """
never, entered = threading.Event(), threading.Event()
def on_reply(text):
    entered.set()
    never.wait()

eeg_cap.set_msg_resp_callback(on_reply)

async def main():
    parser = sdk.MessageParser("d", sdk.MsgType.Halvard)
    await parser.start_message_stream()
    parser.receive_data(reply(1))
    while not entered.is_set():
        await asyncio.sleep(0.01)

asyncio.run(main())
print("left main", flush=True)
"""


def test_ctrl_c_ends_the_wait_for_a_callback_that_never_returns():
    proc = start(STUCK_CALLBACK)
    wait_for_line(proc, "left main")
    time.sleep(0.3)  # in the exit hook's wait by now
    proc.send_signal(signal.SIGINT)
    rc, out, err = finish(proc, timeout=30)
    assert rc >= 0, f"ended by signal {-rc}: {err[-3000:]}"
    assert "Fatal Python error" not in err and "Segmentation" not in err, err[-3000:]
    assert "KeyboardInterrupt" in err


HOOK_BEFORE_IMPORT = """
import atexit, asyncio

def hook():
    import tevo_proto_sdk as sdk
    async def use():
        parser = sdk.MessageParser("late", sdk.MsgType.Halvard)
        try:
            await asyncio.wait_for(parser.start_message_stream(), 20)
            print("completed", flush=True)
        except RuntimeError as e:
            print("refused:", e, flush=True)
    asyncio.run(use())

atexit.register(hook)  # runs after the module's own exit hook
import tevo_proto_sdk
"""


def test_an_awaitable_in_an_exit_hook_fails_at_once_with_the_reason():
    proc = subprocess.run([sys.executable, "-c", HOOK_BEFORE_IMPORT], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert proc.stdout.strip() == ("refused: tevo_proto_sdk cannot start an awaitable operation: "
                                   "the interpreter is shutting down")


# ---- threads and signals --------------------------------------------------------------------------

SHARED_PARSER = """
import io
handler = logging.StreamHandler(io.StringIO())
logging.basicConfig(level=logging.DEBUG, handlers=[handler])
got, lock = [], threading.Lock()
def on_reply(text):
    with lock:
        got.append(text)
eeg_cap.set_msg_resp_callback(on_reply)
refused = []

async def main():
    parser = sdk.MessageParser("shared", sdk.MsgType.Halvard)
    await parser.start_message_stream()

    def feed(t):
        for i in range(1500):
            try:
                parser.receive_data(reply(t) + bad_crc(9))  # a record on every call
            except RuntimeError as e:
                refused.append(str(e))

    threads = [threading.Thread(target=feed, args=(t + 1,)) for t in range(4)]
    for t in threads:
        t.start()
    while any(t.is_alive() for t in threads):
        await asyncio.sleep(0.01)
    for _ in range(6000):
        if len(got) == 6000:
            break
        await asyncio.sleep(0.01)

asyncio.run(main())
print(len(refused), len(got), flush=True)
"""


def test_threads_sharing_a_parser_are_never_refused():
    rc, out, err = run(SHARED_PARSER, timeout=120)
    assert_clean(rc, out, err)
    assert out.split() == ["0", "6000"]


# Awaitables started on a parser (and its stream) while another thread feeds it: the loop's Python
# code that starting an awaitable runs never runs under the parser's borrow.
STARTING_WHILE_FEEDING = """
sys.setswitchinterval(1e-5)
refused = []

async def main():
    parser = sdk.MessageParser("shared", sdk.MsgType.Halvard)
    stop = threading.Event()
    def feed():
        while not stop.is_set():
            try:
                parser.receive_data(reply(1))
            except RuntimeError as e:
                refused.append(str(e))
    thread = threading.Thread(target=feed)
    thread.start()
    for _ in range(2000):
        await parser.start_message_stream()
    stop.set()
    thread.join()

asyncio.run(main())
print(len(refused), sorted(set(refused)), flush=True)
"""


def test_starting_a_stream_while_another_thread_feeds_the_parser_refuses_nothing():
    rc, out, err = run(STARTING_WHILE_FEEDING, timeout=120)
    assert_clean(rc, out, err)
    assert out.strip() == "0 []"


INTERRUPTING_HANDLER = """
class Interrupting(logging.Handler):
    def __init__(self, make):
        super().__init__()
        self.make, self.calls = make, 0
    def emit(self, record):
        self.calls += 1
        self.make()

got = []
eeg_cap.set_msg_resp_callback(got.append)

def ctrl_c():
    signal.raise_signal(signal.SIGINT)  # Python's own handler: KeyboardInterrupt in this thread
    time.sleep(0.01)

def leave():
    raise SystemExit(3)

# The routing runs on a loop of another thread: the main thread keeps Python's SIGINT handler.
loop = asyncio.new_event_loop()
threading.Thread(target=loop.run_forever, daemon=True).start()
parser = sdk.MessageParser("d", sdk.MsgType.Halvard)
async def start():
    await parser.start_message_stream()
asyncio.run_coroutine_threadsafe(start(), loop).result(timeout=30)

log = logging.getLogger("tevo_proto_sdk.proto.msg_parser")
for name, make in (("KeyboardInterrupt", ctrl_c), ("SystemExit", leave)):
    handler = Interrupting(make)
    log.addHandler(handler)
    before = len(got)
    try:
        # Ten failing frames (twenty records), then a good one: the call's work is done before it raises.
        parser.receive_data(bad_crc(1) * 10 + reply(5))
        print(name, "not raised")
    except BaseException as e:
        print(type(e).__name__, "raised, records handled:", "few" if handler.calls < 5 else handler.calls)
    finally:
        log.removeHandler(handler)
    deadline = time.monotonic() + 30
    while len(got) == before and time.monotonic() < deadline:
        time.sleep(0.01)
print(len(got), "replies routed", flush=True)
"""


def test_interrupt_raised_by_a_logging_handler_reaches_the_caller():
    rc, out, err = run(INTERRUPTING_HANDLER)
    assert_clean(rc, out, err)
    assert out.splitlines() == ["KeyboardInterrupt raised, records handled: few",
                                "SystemExit raised, records handled: few", "2 replies routed"]


BLOCKING_CALLBACKS = """
parsers_n, replies_n = 16, 20
done, lock = [], threading.Lock()

async def main():
    loop = asyncio.get_running_loop()

    async def another_awaitable():
        await sdk.MessageParser("inner", sdk.MsgType.Halvard).start_message_stream()

    def blocking(text):
        # Waits, on the delivery thread, for another awaitable of the module.
        asyncio.run_coroutine_threadsafe(another_awaitable(), loop).result(timeout=60)
        with lock:
            done.append(text)

    eeg_cap.set_msg_resp_callback(blocking)
    parsers = [sdk.MessageParser(f"p{i}", sdk.MsgType.Halvard) for i in range(parsers_n)]
    for p in parsers:
        await p.start_message_stream()
    for i in range(replies_n):
        for p in parsers:
            p.receive_data(reply(i + 1))
    for _ in range(12000):
        if len(done) == parsers_n * replies_n:
            break
        await asyncio.sleep(0.005)

asyncio.run(main())
print(len(done), flush=True)
"""


def test_blocking_callbacks_stall_neither_routing_nor_awaitables():
    rc, out, err = run(BLOCKING_CALLBACKS, timeout=120)
    assert_clean(rc, out, err)
    assert out.split() == ["320"]


# More callbacks blocked at once than any number of threads fixed in advance: the callbacks of
# another parser and the awaitables still go on. Once they return, no thread added meanwhile
# stays while a slow trickle of replies goes on.
MANY_BLOCKED = """
import json
blocked_n = 8 * (os.cpu_count() or 1) + 40
release, lock = threading.Event(), threading.Lock()
entered, other = [], []

def native_threads():
    return len(os.listdir("/proc/self/task"))

def on_reply(text):
    if json.loads(text)["Ble2App"]["msgId"] == 1:
        with lock:
            other.append(text)
        return
    with lock:
        entered.append(text)
    release.wait()

async def until(cond, what):
    for _ in range(24000):
        if cond():
            return
        await asyncio.sleep(0.005)
    raise SystemExit(f"never: {what} ({len(entered)} entered)")

async def main():
    eeg_cap.set_msg_resp_callback(on_reply)
    parsers = [sdk.MessageParser(f"p{i}", sdk.MsgType.Halvard) for i in range(blocked_n + 1)]
    for p in parsers:
        await p.start_message_stream()
    base = native_threads()
    for p in parsers[1:]:
        p.receive_data(reply(2))
    await until(lambda: len(entered) == blocked_n, "every callback blocked")
    parsers[0].receive_data(reply(1))
    await until(lambda: len(other) == 1, "another parser's callback")
    await sdk.MessageParser("late", sdk.MsgType.Halvard).start_message_stream()
    release.set()
    # One reply every 0.1 s for a while (past the idle time of 0.5 s): the threads the burst added
    # end all the same.
    for i in range(25):
        parsers[0].receive_data(reply(1))
        await asyncio.sleep(0.1)
    await until(lambda: len(other) == 26, "the trickle")
    left = native_threads()
    print("blocked", len(entered) == blocked_n, "ended", left - base < 8, flush=True)

asyncio.run(main())
"""


def test_any_number_of_blocked_callbacks_and_idle_threads_end():
    rc, out, err = run(MANY_BLOCKED, timeout=180, env=SHORT_IDLE)
    assert_clean(rc, out, err)
    assert out.strip() == "blocked True ended True"


# ---- fork ---------------------------------------------------------------------------------------

FORKING = """
got = []
eeg_cap.set_msg_resp_callback(got.append)

async def route_one(name):
    parser = sdk.MessageParser(name, sdk.MsgType.Halvard)
    await parser.start_message_stream()
    before = len(got)
    parser.receive_data(reply(7))
    for _ in range(2000):
        if len(got) > before:
            return True
        await asyncio.sleep(0.005)
    return False

assert asyncio.run(route_one("parent"))

# Forks happen while the parent routes and delivers: sections in flight at the fork must not
# count in the child.
busy = sdk.MessageParser("busy", sdk.MsgType.Halvard)
async def start_busy():
    await busy.start_message_stream()
asyncio.run(start_busy())
stop = threading.Event()
def keep_busy():
    while not stop.is_set():
        busy.receive_data(reply(3) * 20 + bad_crc(4))
threading.Thread(target=keep_busy, daemon=True).start()

class Counting(logging.Handler):  # no stream: a buffered file's lock held at a fork hangs any child
    count = 0
    def emit(self, record):
        Counting.count += 1
logging.getLogger().addHandler(Counting())
logging.getLogger().setLevel(logging.DEBUG)

children = []
for i in range(20):
    pid = os.fork()
    if pid == 0:
        routed = asyncio.run(route_one(f"child{i}"))
        sys.exit(0 if routed else 5)  # a normal exit: exit hooks included
    children.append(pid)

deadline = time.monotonic() + 60
statuses = {}
while children and time.monotonic() < deadline:
    for pid in list(children):
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            statuses[pid] = os.waitstatus_to_exitcode(status)
            children.remove(pid)
    time.sleep(0.01)
for pid in children:
    os.kill(pid, signal.SIGKILL)
stop.set()
print(sorted(statuses.values()), len(children), "hung", flush=True)
"""


@pytest.mark.filterwarnings("ignore")
def test_forked_children_route_and_exit():
    rc, out, err = run(FORKING, timeout=120)
    assert rc == 0, err[-3000:]
    assert out.strip() == str([0] * 20) + " 0 hung"


# Children that use what the parent's threads were using at the fork: the parser queue a worker
# routes from, the EEG buffer a worker appends to. Neither waits for a lock the parent held.
FORK_WHILE_FEEDING = """
eeg = bytes.fromhex("{eeg}")
busy = sdk.MessageParser("busy", sdk.MsgType.Halvard)
async def start_busy():
    await busy.start_message_stream()
asyncio.run(start_busy())
stop = threading.Event()
def keep_busy():
    while not stop.is_set():
        busy.receive_data((reply(3) + eeg) * 10)
threading.Thread(target=keep_busy, daemon=True).start()
time.sleep(0.2)

children = []
for i in range(20):
    pid = os.fork()
    if pid == 0:
        busy.receive_data(reply(4) + eeg)
        eeg_cap.get_eeg_buffer(10, False)
        eeg_cap.clear_eeg_buffer()
        del busy
        os._exit(0)
    children.append(pid)
    time.sleep(0.01)

deadline = time.monotonic() + 60
statuses = []
while children and time.monotonic() < deadline:
    for pid in list(children):
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            statuses.append(os.waitstatus_to_exitcode(status))
            children.remove(pid)
    time.sleep(0.01)
for pid in children:
    os.kill(pid, signal.SIGKILL)
stop.set()
print(statuses, len(children), "hung", flush=True)
"""


@pytest.mark.filterwarnings("ignore")
def test_forked_children_use_the_queues_and_buffers_the_parent_was_using(device):
    eeg = device.eeg_data([bytes(range(108))] * 4)
    for _ in range(3):
        rc, out, err = run(FORK_WHILE_FEEDING.replace("{eeg}", eeg.hex()), timeout=120)
        assert rc == 0, err[-3000:]
        assert out.strip() == str([0] * 20) + " 0 hung"


# A callback that forks: the child is the callback's thread alone, and ends once the callback
# returns, as a Python thread that forked would; the parent goes on delivering.
FORK_IN_A_CALLBACK = """
children, got = [], []
def on_reply(text):
    got.append(text)
    if len(got) > 3:
        return
    pid = os.fork()
    if pid == 0:
        os.write(1, b"child returns\\n")
        return
    children.append(pid)

eeg_cap.set_msg_resp_callback(on_reply)

async def main():
    parser = sdk.MessageParser("d", sdk.MsgType.Halvard)
    await parser.start_message_stream()
    for i in range(6):
        parser.receive_data(reply(i + 1))
    while len(got) < 6:
        await asyncio.sleep(0.01)
    statuses = []
    for pid in children:
        deadline = time.monotonic() + 30
        while True:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                statuses.append(os.waitstatus_to_exitcode(status))
                break
            if time.monotonic() > deadline:
                os.kill(pid, signal.SIGKILL)
                statuses.append("hung")
                break
            await asyncio.sleep(0.01)
    return statuses

print(asyncio.run(main()), flush=True)
"""


@pytest.mark.filterwarnings("ignore")
def test_a_child_forked_by_a_callback_ends_when_the_callback_returns():
    rc, out, err = run(FORK_IN_A_CALLBACK, timeout=120)
    assert_clean(rc, out, err)
    assert out.splitlines() == ["child returns"] * 3 + ["[0, 0, 0]"]


# Records of many producers held up at once by a logging handler that blocks: more delivery
# threads start, and once the handler lets go, those the burst added end while a trickle of
# records goes on.
BURST_THEN_TRICKLE = """
release, stuck, lock = threading.Event(), [], threading.Lock()

class Blocking(logging.Handler):
    def handle(self, record):  # without the handler's lock: every record can be held at once
        if record.getMessage().startswith("Connecting to") and not release.is_set():
            with lock:
                stuck.append(record)
            release.wait()

tcp = logging.getLogger("tevo_proto_sdk.utils.tcp_client")
tcp.setLevel(logging.INFO)
tcp.addHandler(Blocking())

def native_threads():
    return len(os.listdir("/proc/self/task"))

async def until(cond, what):
    for _ in range(12000):
        if cond():
            return
        await asyncio.sleep(0.005)
    raise SystemExit(f"never: {what}")

async def refused():  # a closed port: the connect fails after its record
    try:
        await sdk.PyTcpClient("127.0.0.1", 1).connect(sdk.MessageParser("d", sdk.MsgType.Halvard))
    except RuntimeError:
        pass

async def main():
    release.set()
    await refused()  # the runtime and one delivery thread are there now
    await asyncio.sleep(0.2)
    base = native_threads()
    release.clear()
    burst = [asyncio.ensure_future(refused()) for _ in range(40)]
    await until(lambda: len(stuck) == 40, "every record held up")
    peak = native_threads()
    release.set()
    await asyncio.gather(*burst)
    for _ in range(25):  # past the idle time of 0.5 s
        await refused()
        await asyncio.sleep(0.1)
    left = native_threads()
    print("added", peak - base >= 30, "ended", left - base < 8, flush=True)

asyncio.run(main())
"""


def test_delivery_threads_a_burst_added_end_while_a_trickle_goes_on():
    rc, out, err = run(BURST_THEN_TRICKLE, timeout=120, env=SHORT_IDLE)
    assert_clean(rc, out, err)
    assert out.strip() == "added True ended True"


# ---- bounded queues ---------------------------------------------------------------------------------

# A hostile cap sends fake headers as fast as TCP takes them, with logging set up as the README
# shows: the receive loop reads no further than Python takes the records, so memory stays flat,
# and every valid frame among the junk is delivered.
FLOOD = """
import socket
logging.basicConfig(level=logging.INFO, stream=open(os.devnull, "w"))
valid_n, junk = 50, b"KRVN\\x02\\x0b\\xff\\xff\\x00\\x00\\x00" * 2000
got = []
eeg_cap.set_msg_resp_callback(got.append)

def rss():
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmRSS:"))

listener = socket.create_server(("127.0.0.1", 0))
def flood():
    conn, _ = listener.accept()
    deadline = time.monotonic() + 4
    sent = 0
    while sent < valid_n or time.monotonic() < deadline:
        conn.sendall(junk + (reply(sent % 100 + 1) if sent < valid_n else b""))
        sent += 1
    conn.close()
threading.Thread(target=flood, daemon=True).start()

async def main():
    parser = sdk.MessageParser("flooded", sdk.MsgType.Halvard)
    await parser.start_message_stream()
    client = sdk.PyTcpClient("127.0.0.1", listener.getsockname()[1])
    before = rss()
    await client.connect(parser)
    peak = before
    while len(got) < valid_n:
        peak = max(peak, rss())
        await asyncio.sleep(0.05)
    for _ in range(40):
        peak = max(peak, rss())
        await asyncio.sleep(0.05)
    print(len(got), (peak - before) < (256 << 20), (peak - before) >> 20, flush=True)

asyncio.run(main())
"""


def test_a_flood_of_fake_headers_keeps_memory_bounded_and_delivers_every_valid_frame():
    rc, out, err = run(FLOOD, timeout=180)
    assert_clean(rc, out, err)
    assert out.split()[:2] == ["50", "True"], out


# ---- allocation failure ---------------------------------------------------------------------------

ADDRESS_LIMIT = """
import resource

def address_space():
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize:"))

size = 1_400_000_000
big_bytes = bytes(size)
big_text = "a" * size
resource.setrlimit(resource.RLIMIT_AS, (address_space() + 400_000_000,) * 2)
# A quiet parser: its records about 1.4 GB of junk are not what is measured here.
logging.getLogger("tevo_proto_sdk.proto.msg_parser").setLevel(logging.CRITICAL)

outcomes = []
for name, call in (("device_id", lambda: sdk.MessageParser(big_text, sdk.MsgType.Halvard)),
                   ("parse_eeg_data", lambda: eeg_cap.parse_eeg_data(big_bytes, eeg_cap.EegSignalGain.GAIN_6)),
                   ("receive_data", lambda: sdk.MessageParser("d", sdk.MsgType.Halvard).receive_data(big_bytes))):
    try:
        call()
        outcomes.append(f"{name}: ok")
    except MemoryError:
        outcomes.append(f"{name}: MemoryError")
    except Exception as e:
        outcomes.append(f"{name}: {type(e).__name__}")
print(*outcomes, sep="\\n", flush=True)
"""


def test_failed_allocation_raises_memory_error_and_bytes_are_not_copied():
    rc, out, err = run(ADDRESS_LIMIT, timeout=120)
    assert_clean(rc, out, err)
    # The text is copied (and fails); the bytes are read in place.
    assert out.splitlines() == ["device_id: MemoryError", "parse_eeg_data: ok", "receive_data: ok"]
