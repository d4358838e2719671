"""The awaitable bridge around its loop: futures are completed on the thread of the loop that made
them, in order behind what their body logged, whatever thread runs the loop; loops that take turns
on a thread, loops that close before a completion, cancellations racing completions, forks, and
loops that cannot watch a descriptor. The peers are real sockets on loopback."""
import asyncio
import gc
import logging
import os
import selectors
import socket
import subprocess
import sys
import textwrap
import threading
import time
import weakref

import pytest

import tevo_proto_sdk as sdk
import frames
from conftest import ROOT
from support import until

TCP_LOG = "tevo_proto_sdk.utils.tcp_client"
CLIENT_LOG = "tevo_proto_sdk.python.py_tcp_client"
BIG = 16 << 20  # more than both socket buffers hold: a write of it waits for the peer


def new_parser(name="bridge"):
    return sdk.MessageParser(name, sdk.MsgType.Halvard)


class Sink:
    """An asyncio server on the running loop that keeps every byte it reads (one connection)."""

    async def start(self):
        self.got = bytearray()
        self.writers = []
        self.tasks = []
        self.server = await asyncio.start_server(self._take, "127.0.0.1", 0)
        self.port = self.server.sockets[0].getsockname()[1]
        return self

    async def _take(self, reader, writer):
        self.tasks.append(asyncio.current_task())
        self.writers.append(writer)
        while data := await reader.read(1 << 20):
            self.got.extend(data)

    async def close(self):
        self.server.close()
        for w in self.writers:
            w.close()
        await asyncio.gather(*self.tasks, return_exceptions=True)


async def call(make):
    """Awaits make() (a call that returns an awaitable): the call is made on the running loop."""
    return await make()


def on(loop, make):
    return loop.run_until_complete(call(make))


def start_runtime():
    """The runtime's own descriptors exist before a test counts them."""
    try:
        asyncio.run(call(lambda: sdk.PyTcpClient("127.0.0.1", 1).send_command(1, b"")))
    except RuntimeError:  # no connection: the awaitable ran all the same
        pass


def eventfds():
    n = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            n += os.readlink(f"/proc/self/fd/{fd}") == "anon_inode:[eventfd]"
        except OSError:
            pass
    return n


def settled_eventfds(timeout=10.0):
    """The count once the connections of earlier tests have ended (each is read by a thread that
    waits on an eventfd of its own): unchanged for a while."""
    deadline = time.monotonic() + timeout
    n = eventfds()
    while time.monotonic() < deadline:
        time.sleep(0.1)
        m = eventfds()
        if m == n:
            break
        n = m
    return n


def eventfds_once(expected, timeout=10.0):
    """The count once it is `expected` (a connection's thread ends shortly after its end was seen),
    or after `timeout`."""
    deadline = time.monotonic() + timeout
    while eventfds() != expected and time.monotonic() < deadline:
        time.sleep(0.01)
    return eventfds()


def strict(loop):
    """Debug mode (a future set from another thread than the loop's raises) and every error the loop
    reports kept."""
    loop.set_debug(True)
    loop.slow_callback_duration = 60  # a loaded machine is not what is checked
    errors = []
    loop.set_exception_handler(lambda _, context: errors.append(context))
    return errors


# ---- loops and threads ----------------------------------------------------------------------------

def commands_on_own_loop(k):
    """In a thread of its own: a loop, a peer, a client; commands one by one and all at once, a write
    that waits for the peer, and a raw stream read back. Returns what went wrong (nothing)."""

    async def main():
        errors = strict(asyncio.get_running_loop())
        sink = await Sink().start()
        client = sdk.PyTcpClient("127.0.0.1", sink.port)
        assert await client.connect(new_parser(f"loop{k}")) == ()
        stream = await client.get_data_stream()
        one_by_one = [await client.send_command(i, bytes([k, i])) for i in range(100)]
        at_once = await asyncio.gather(*(client.send_command(100 + i, bytes([k])) for i in range(100)))
        waited = await client.send_command(7, bytes(BIG))
        await until(lambda: len(sink.got) == 200 + 100 + BIG, what="every byte at the peer")
        await until(lambda: sink.writers, what="the peer's writer")
        sink.writers[0].write(bytes([k]) * 3)
        echoed = await stream.__anext__()
        await sink.close()
        wrong = []
        if one_by_one != list(range(100)) or at_once != list(range(100, 200)) or waited != 7:
            wrong.append(f"results {one_by_one[:3]} {at_once[:3]} {waited}")
        if bytes(sink.got[:200]) != b"".join(bytes([k, i]) for i in range(100)):
            wrong.append("bytes out of order")
        if echoed != bytes([k]) * 3:
            wrong.append(f"stream read {echoed!r}")
        wrong += [str(e.get("message")) + repr(e.get("exception")) for e in errors]
        return wrong

    return asyncio.run(main())


def test_loops_in_many_threads_each_get_their_own_completions():
    results = {}

    def run(k):
        try:
            results[k] = commands_on_own_loop(k)
        except BaseException as e:  # reported below, with the thread that failed
            results[k] = [repr(e)]

    threads = [threading.Thread(target=run, args=(k,)) for k in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert results == {k: [] for k in range(6)}


def test_loops_taking_turns_on_one_thread_register_one_wakeup_each_until_closed():
    srv = socket.create_server(("127.0.0.1", 0))
    client = sdk.PyTcpClient("127.0.0.1", srv.getsockname()[1])
    start_runtime()
    before = settled_eventfds()
    loops = [asyncio.new_event_loop() for _ in range(3)]
    try:
        for loop in loops:
            strict(loop)
        on(loops[0], lambda: client.connect(new_parser()))
        peer, _ = srv.accept()
        reading = 1  # the connection's receive thread waits on one of its own
        for turn in range(4):
            for n, loop in enumerate(loops):
                assert on(loop, lambda: client.send_command(10 * turn + n, bytes([turn, n]))) == 10 * turn + n
        assert eventfds() == before + len(loops) + reading
        got = bytearray()
        while len(got) < 2 * 4 * len(loops):
            got += peer.recv(1 << 16)
        assert bytes(got) == b"".join(bytes([t, n]) for t in range(4) for n in range(len(loops)))
    finally:
        for loop in loops:
            loop.close()
    assert eventfds() == before + reading
    peer.close()
    srv.close()


# ---- a loop that closes before the completion ------------------------------------------------------

@pytest.mark.parametrize("peer_reads", ["before the loop closes", "after the loop closed"])
def test_a_loop_closed_before_a_completion_releases_the_future(peer_reads):
    """The write waits for the peer; its completion comes while the loop is stopped (it waits in the
    loop's queue, which the close hands back) or after the loop closed. Either way the future is
    released (nothing leaks, nothing is reported) and the thread goes on with another loop."""
    srv = socket.create_server(("127.0.0.1", 0))
    client = sdk.PyTcpClient("127.0.0.1", srv.getsockname()[1])
    loop = asyncio.new_event_loop()
    errors = strict(loop)
    on(loop, lambda: client.connect(new_parser()))
    peer, _ = srv.accept()

    async def start():
        return client.send_command(3, bytes(BIG))

    fut = loop.run_until_complete(start())
    assert not fut.done()
    watch = weakref.ref(fut)
    del fut

    def read_all():
        n = 0
        while n < BIG:
            n += len(peer.recv(1 << 20))

    if peer_reads == "before the loop closes":
        read_all()
        time.sleep(0.2)  # the completion most likely waits in the loop's queue by now
        loop.close()
    else:
        loop.close()
        read_all()
    deadline = time.monotonic() + 30
    while watch() is not None and time.monotonic() < deadline:
        gc.collect()
        time.sleep(0.01)
    assert watch() is None, "the future of a closed loop was never released"
    assert errors == []

    assert asyncio.run(call(lambda: client.send_command(4, b"on"))) == 4
    assert peer.recv(2) == b"on"
    peer.close()
    srv.close()


# ---- cancellation racing completion ---------------------------------------------------------------

async def test_cancellations_racing_completions_report_nothing(monkeypatch):
    errors = strict(asyncio.get_running_loop())
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)
    sink = await Sink().start()
    client = sdk.PyTcpClient("127.0.0.1", sink.port)
    await client.connect(new_parser())
    stream = await client.get_data_stream()
    await until(lambda: sink.writers, what="the peer's writer")

    # Commands that complete in their first step: their completion is queued before the cancel.
    for i in range(300):
        fut = client.send_command(i, b"c")
        if i % 3 == 0:
            fut.cancel()
        elif i % 3 == 1:
            asyncio.get_running_loop().call_soon(fut.cancel)
        for _ in range(i % 4):
            await asyncio.sleep(0)
        await asyncio.wait([fut])
        assert fut.cancelled() or fut.result() == i

    # Reads whose data arrives while they are cancelled, a few loop turns after they started. At
    # most 100 x 100 chunks go unread: fewer than the 16384 the stream holds, so it never lags.
    def feed():
        for _ in range(100):
            sink.writers[0].write(b"d")

    for i in range(200):
        fut = stream.__anext__()
        asyncio.get_running_loop().call_soon(feed if i % 2 else (lambda: None))
        for _ in range(i % 5):
            await asyncio.sleep(0)
        fut.cancel()
        await asyncio.wait([fut])
        assert fut.cancelled() or set(fut.result()) == {ord("d")}
    # The stream still works after all that.
    sink.writers[0].write(b"end")
    tail = b""
    while not tail.endswith(b"end"):
        tail += await stream.__anext__()
    await sink.close()
    assert errors == []
    assert unraisable == []


# ---- fork -----------------------------------------------------------------------------------------

FORK_DURING_A_LOOP = """
import asyncio, os, sys, time
import tevo_proto_sdk as sdk

async def commands(tag):
    got = bytearray()
    async def take(reader, writer):
        while data := await reader.read(1 << 20):
            got.extend(data)
    server = await asyncio.start_server(take, "127.0.0.1", 0)
    client = sdk.PyTcpClient("127.0.0.1", server.sockets[0].getsockname()[1])
    await client.connect(sdk.MessageParser(tag, sdk.MsgType.Halvard))
    ids = [await client.send_command(i, b"ab") for i in range(50)]
    waited = await client.send_command(99, bytes(8 << 20))  # completed from a worker
    while len(got) < 100 + (8 << 20):
        await asyncio.sleep(0.01)
    server.close()
    return ids == list(range(50)) and waited == 99

async def main():
    assert await commands("parent, before")  # this loop has its wake-up registered now
    statuses = []
    for i in range(3):
        pid = os.fork()
        if pid == 0:
            # The child runs inside the parent's loop's frames: that loop is not its own. A new
            # loop of its own completes awaitables; its exit leaves the parent's loop untouched.
            ok = asyncio.run(commands(f"child {i}"))
            sys.stdout.flush()
            os._exit(0 if ok else 3)
        assert await commands(f"parent, child {i} alive")
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                statuses.append(os.waitstatus_to_exitcode(status))
                break
            await asyncio.sleep(0.01)
        else:
            os.kill(pid, 9)
            statuses.append("hung")
    assert await commands("parent, after")
    return statuses

print(asyncio.run(main()), flush=True)
"""


@pytest.mark.filterwarnings("ignore")
def test_awaitables_complete_in_children_forked_while_a_loop_runs_and_in_the_parent():
    proc = subprocess.run([sys.executable, "-c", FORK_DURING_A_LOOP], capture_output=True, text=True,
                          timeout=180, cwd=ROOT)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert proc.stdout.strip() == "[0, 0, 0]", proc.stderr[-3000:]


# ---- loops that cannot watch a descriptor ---------------------------------------------------------

class NoReaders(asyncio.SelectorEventLoop):
    def add_reader(self, *args):
        raise NotImplementedError


def test_a_loop_without_add_reader_completes_the_thread_safe_way():
    start_runtime()
    loop = NoReaders()
    errors = strict(loop)
    before = settled_eventfds()

    async def main():
        sink = await Sink().start()
        client = sdk.PyTcpClient("127.0.0.1", sink.port)
        await client.connect(new_parser())
        ids = [await client.send_command(i, b"x") for i in range(20)]
        waited = await client.send_command(20, bytes(BIG))
        with pytest.raises(RuntimeError, match="No active connection"):
            await sdk.PyTcpClient("127.0.0.1", 1).send_command(1, b"x")
        await until(lambda: len(sink.got) == 20 + BIG, what="every byte")
        await sink.close()
        return ids + [waited]

    try:
        assert loop.run_until_complete(main()) == list(range(21))
        assert eventfds_once(before) == before
    finally:
        loop.close()
    assert errors == []


# ---- how completions reach the loop ---------------------------------------------------------------

class WatchedSelector(selectors.DefaultSelector):
    """Counts the wake-ups of the module's completion reader."""

    def __init__(self):
        super().__init__()
        self.completion_wakeups = 0

    def select(self, timeout=None):
        ready = super().select(timeout)
        for key, _ in ready:
            reader = key.data[0]
            if reader is not None and getattr(reader._callback, "__name__", "") == "_tevo_proto_sdk_completions":
                self.completion_wakeups += 1
        return ready


class WatchedLoop(asyncio.SelectorEventLoop):
    """Counts the completions handed to it from other threads the thread-safe way."""

    def __init__(self):
        self.selector = WatchedSelector()
        super().__init__(self.selector)
        self.threadsafe_completions = 0

    def call_soon_threadsafe(self, callback, *args, **kwargs):
        if getattr(callback, "__name__", "") == "_deliver":
            self.threadsafe_completions += 1
        return super().call_soon_threadsafe(callback, *args, **kwargs)


def test_completions_reach_the_loop_s_thread_without_a_wakeup_when_made_there_and_with_one_otherwise():
    """A command that ends in its call is done when it returns and wakes nothing; a command that waits
    for the peer and a connect whose later steps logged (slowly: its records are still on their way
    when it ends) each wake the loop once, behind their records; nothing goes the thread-safe way."""
    loop = WatchedLoop()
    errors = strict(loop)
    handler = SlowHandler()
    loggers = [logging.getLogger(TCP_LOG), logging.getLogger(CLIENT_LOG)]

    async def main():
        sink = await Sink().start()
        client = sdk.PyTcpClient("127.0.0.1", sink.port)
        await client.connect(new_parser())
        counts = {}

        async def counted(what, make):
            before = loop.selector.completion_wakeups, loop.threadsafe_completions
            result = await make()
            counts.setdefault(what, []).append(
                (loop.selector.completion_wakeups - before[0], loop.threadsafe_completions - before[1]))
            return result

        def done_at_return(i):
            fut = client.send_command(i, b"x")
            counts.setdefault("done when returned", []).append(fut.done())
            return fut

        for i in range(20):
            assert await counted("in its call", lambda: done_at_return(i)) == i
        assert await counted("waits for the peer", lambda: client.send_command(99, bytes(BIG))) == 99
        for lg in loggers:
            lg.addHandler(handler)
        try:
            for _ in range(10):
                handler.seen.clear()
                other = sdk.PyTcpClient("127.0.0.1", sink.port)
                assert await counted("logged on the runtime", lambda: other.connect(new_parser())) == ()
                assert handler.seen == [f"Connecting to 127.0.0.1:{sink.port}", "tcp enable_listening",
                                        "Starting receive tcp data"]
        finally:
            for lg in loggers:
                lg.removeHandler(handler)
        await until(lambda: len(sink.got) == 20 + BIG, what="every byte at the peer")
        await sink.close()
        return counts

    try:
        counts = loop.run_until_complete(main())
    finally:
        loop.close()
    assert counts == {"in its call": [(0, 0)] * 20, "done when returned": [True] * 20,
                      "waits for the peer": [(1, 0)], "logged on the runtime": [(1, 0)] * 10}
    assert errors == []


async def test_a_cancelled_command_waiting_for_its_client_stops_there():
    """The second command waits for the first, whose write waits for the peer: cancelled, it never
    sends its bytes; the client goes on."""
    srv = socket.create_server(("127.0.0.1", 0))
    client = sdk.PyTcpClient("127.0.0.1", srv.getsockname()[1])
    await client.connect(new_parser())
    peer, _ = srv.accept()
    first = client.send_command(1, bytes(BIG))
    second = client.send_command(2, b"second")
    await asyncio.sleep(0.05)
    assert not first.done() and not second.done()
    second.cancel()
    with pytest.raises(asyncio.CancelledError):
        await second

    def read(n):
        got = bytearray()
        while len(got) < n:
            got += peer.recv(1 << 20)
        return bytes(got)

    reading = asyncio.get_running_loop().run_in_executor(None, read, BIG + len(b"third"))
    assert await first == 1
    assert await client.send_command(3, b"third") == 3
    got = await reading
    assert got[BIG:] == b"third"
    peer.setblocking(False)
    with pytest.raises(BlockingIOError):
        peer.recv(1)  # nothing after
    peer.close()
    srv.close()


# ---- order --------------------------------------------------------------------------------------

class SlowHandler(logging.Handler):
    """Lets go of the interpreter lock in every record, as a handler writing a file does."""

    def __init__(self):
        super().__init__(logging.DEBUG)
        self.seen = []

    def emit(self, record):
        time.sleep(0.0005)
        text = record.getMessage()
        if text.startswith("Connecting to ") or text in ("tcp enable_listening", "Starting receive tcp data"):
            self.seen.append(text)  # not the late records of earlier tests' connections


async def test_a_body_s_records_from_every_step_reach_python_in_order_before_it_completes():
    """connect logs in its first step (run by the call itself), then on the runtime; all of it is
    there, in that order, when the awaitable completes."""
    handler = SlowHandler()
    loggers = [logging.getLogger(TCP_LOG), logging.getLogger(CLIENT_LOG)]
    for lg in loggers:
        lg.addHandler(handler)
    sink = await Sink().start()
    clients = []  # kept until the end: a closing connection logs too
    try:
        for _ in range(20):
            handler.seen.clear()
            clients.append(sdk.PyTcpClient("127.0.0.1", sink.port))
            assert await clients[-1].connect(new_parser()) == ()
            assert handler.seen == [f"Connecting to 127.0.0.1:{sink.port}", "tcp enable_listening",
                                    "Starting receive tcp data"]
    finally:
        for lg in loggers:
            lg.removeHandler(handler)
        await sink.close()


# ---- producers started by another ---------------------------------------------------------------

PARSER_LOG = "tevo_proto_sdk.proto.msg_parser"


class Order(logging.Handler):
    """Keeps the texts of chosen records in the order they reach Python; slow, as a file is."""

    def __init__(self, keep):
        super().__init__(logging.DEBUG)
        self.keep, self.seen = keep, []

    def emit(self, record):
        time.sleep(0.0002)
        text = record.getMessage()
        if self.keep(text):
            self.seen.append(text)


async def test_a_receive_loop_delivers_after_what_connect_logged_before_starting_it():
    """The cap sends a damaged frame as soon as it accepts: the parser's record of it comes from the
    receive loop that connect started, so after connect's own records."""
    damaged = bytearray(frames.frame(bytes([8, 7]), src=frames.BLE))
    damaged[-1] ^= 0xFF

    async def greet(reader, writer):
        writer.write(bytes(damaged))
        await reader.read()
        writer.close()

    server = await asyncio.start_server(greet, "127.0.0.1", 0)
    port = server.sockets[0].getsockname()[1]
    handler = Order(lambda t: t == "tcp enable_listening" or t.startswith("CRC verification failed"))
    loggers = [logging.getLogger(name) for name in (TCP_LOG, PARSER_LOG)]
    for lg in loggers:
        lg.addHandler(handler)
    clients = []
    try:
        for i in range(50):
            handler.seen.clear()
            clients.append(sdk.PyTcpClient("127.0.0.1", port))
            await clients[-1].connect(new_parser(f"greeted {i}"))
            await until(lambda: len(handler.seen) == 2, what="the damaged frame's record")
            assert handler.seen[0] == "tcp enable_listening", handler.seen
    finally:
        for lg in loggers:
            lg.removeHandler(handler)
        server.close()


async def test_a_listener_delivers_after_what_init_adapter_logged_before_starting_it(bluez):
    from tevo_proto_sdk import ble
    bluez.add_adapter("hci0")
    first = ("Central adapter initialized.", "Starting central event listener...")
    handler = Order(lambda t: t in first)
    lg = logging.getLogger("tevo_proto_sdk.ble.core")
    lg.addHandler(handler)
    try:
        for _ in range(50):
            handler.seen.clear()
            assert await ble.init_adapter() == ()
            await until(lambda: len(handler.seen) == 2, what="the listener's first record")
            assert handler.seen == list(first)
    finally:
        lg.removeHandler(handler)
        await ble.stop_scan()
