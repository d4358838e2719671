"""mDNS discovery: eeg_cap.start_scan and stop_scan against Debian's python3-zeroconf as responder.

The tests share one network namespace; each runs a responder and browser scripts of its own there
(fresh processes: an empty cache), and kills them when it ends, so that nothing of theirs is heard
by the next test. A test that needs a namespace to itself (its port, its interfaces) makes its own."""
import subprocess
import time

import pytest

from netns import ROOT, SYSTEM_PYTHON, Browser, Namespace, Responder, namespaces_usable

TYPE = "_korvane-eeg._tcp.local."
LOGGER = "tevo_proto_sdk.utils.mdns"

_why_not = namespaces_usable()
needs_netns = pytest.mark.skipif(bool(_why_not), reason=_why_not or "network namespaces usable")


@pytest.fixture(scope="module")
def shared_netns():
    ns = Namespace()
    yield ns
    ns.close()


@pytest.fixture
def netns(shared_netns):
    return shared_netns


@pytest.fixture
def responder(netns):
    r = Responder(netns)
    yield r
    r.kill()


@pytest.fixture
def own_netns():
    ns = Namespace()
    yield ns
    ns.close()


@pytest.fixture
def browser(netns):
    """Starts browser scripts in the test's namespace; they are ended with the test."""
    started = []

    def start(body, ns=None):
        b = Browser(ns or netns, body)
        started.append(b)
        return b

    yield start
    for b in started:
        b.kill()


# ---- arguments (no network needed) ------------------------------------------------------------------

def test_arguments_are_checked_at_the_call():
    from tevo_proto_sdk import eeg_cap

    with pytest.raises(TypeError, match=r"^argument 'with_sn': "):
        eeg_cap.start_scan(5)
    with pytest.raises(TypeError, match=r"^argument 'with_sn': "):
        eeg_cap.start_scan(with_sn=b"A123")
    with pytest.raises(TypeError):
        eeg_cap.start_scan(None, None)
    with pytest.raises(TypeError):
        eeg_cap.start_scan(sn="A123")
    with pytest.raises(TypeError):
        eeg_cap.stop_scan(1)
    with pytest.raises(RuntimeError, match="no running event loop"):
        eeg_cap.start_scan()


# ---- finding a device -------------------------------------------------------------------------------

SCAN_ONCE = '''
async def main():
    say(result=await outcome(asyncio.wait_for(eeg_cap.start_scan({with_sn}), 50)))
asyncio.run(main())
'''


def scan_once(browser, with_sn=None):
    b = browser(SCAN_ONCE.format(with_sn=repr(with_sn)))
    result = b.next("result")
    b.finish()
    return b, result


@needs_netns
def test_first_device_found_with_its_records(responder, browser):
    responder.register("Cap A", 9000, ["127.0.0.1"], {"model": "M1", "sn": "A123"})
    b, result = scan_once(browser)
    assert result == ["ok", ["127.0.0.1", 9000]]
    info = b.messages("INFO")
    assert info[0] == "Starting mdns scan"
    assert "Resolved Address: 127.0.0.1" in info
    # no serial-number filter: model and serial number are not looked at
    assert not any(m.startswith(("Model: ", "SN: ")) for m in info)
    resolved = [m for m in b.messages("DEBUG") if "Resolved a new service" in m]
    assert resolved and resolved[0].endswith(
        f": Resolved a new service: \nCap A.{TYPE}\n host: cap-a.local.\n port: 9000")
    assert resolved[0].startswith("At ")


# A device that must be looked at and skipped (name, txt), then the one that must be chosen
# (name, port, txt), for `with_sn`. The second is published only once the first was skipped.
SN_CASES = {
    "value compared case-sensitively": (("Lower", {"sn": "a123"}), ("Upper", 9002, {"sn": "A123"}), "A123"),
    "key matched without case": (("Keyed", {"SN": "B999"}), ("Right", 9002, {"sn": "A123"}), "A123"),
    "no sn accepted": (("Other", {"sn": "B999"}), ("Plain", 9003, {}), "A123"),
    "empty value reads as empty": (("Other", {"sn": "x"}), ("Empty", 9004, {"sn": ""}), ""),
    "key without value reads as empty": (("Other", {"sn": "x"}), ("Bare", 9005, {"sn": None}), ""),
    "non-UTF-8 value reads as empty": (("Other", {"sn": "x"}), ("Raw", 9006, {"sn": {"hex": "fffe41"}}), ""),
}


@needs_netns
@pytest.mark.parametrize("case", SN_CASES)
def test_serial_number_rules(responder, browser, case):
    (skipped, skipped_txt), (name, port, txt), with_sn = SN_CASES[case]
    responder.register(skipped, 9001, ["127.0.0.1"], {"model": "M1", **skipped_txt})
    b = browser(SCAN_ONCE.format(with_sn=repr(with_sn)))
    skipped_sn = "SN: " + next(iter(skipped_txt.values()))
    while skipped_sn not in b.messages("INFO"):
        b.next("record")
    responder.register(name, port, ["127.0.0.1"], {"model": "M2", **txt})
    assert b.next("result") == ["ok", ["127.0.0.1", port]]
    b.finish()
    info = b.messages("INFO")
    assert "Model: M1" in info and "Model: M2" in info
    if "sn" in txt:
        assert info[-1] == f"SN: {with_sn}"


@needs_netns
def test_text_from_the_network_is_shown_on_one_line(responder, browser):
    responder.register("Cap E", 9007, ["127.0.0.1"], {"model": "evil\nERROR forged\x1b[31m", "sn": "E1"})
    b = browser(SCAN_ONCE.format(with_sn=repr("E1")))
    assert b.next("result") == ["ok", ["127.0.0.1", 9007]]
    b.finish()
    assert "Model: evil\\nERROR forged\\u{1b}[31m" in b.messages("INFO")
    # (the resolved-service record has line breaks of its own, never the peer's)
    assert not any("\nERROR forged" in m or "\x1b" in m for m in b.messages())


@needs_netns
@pytest.mark.parametrize("addresses, chosen", [
    (["fd00::5", "127.0.0.1"], "127.0.0.1"),      # IPv4 first, whatever the order heard
    (["FD00:0:0:0:0:0:0:5"], "fd00::5"),          # the RFC 5952 text
    (["fe80::1", "fd00::7"], "fd00::7"),          # link-local IPv6 is never chosen
    # addresses that name no single device: unspecified, multicast, broadcast
    (["0.0.0.0", "224.0.0.1", "255.255.255.255", "::", "ff02::1", "fd00::9"], "fd00::9"),
    (["::", "ff02::1", "255.255.255.255", "10.1.2.3"], "10.1.2.3"),
    # an IPv4-mapped address is judged by its IPv4 address
    (["::ffff:0.0.0.0", "::ffff:224.0.0.1", "::ffff:255.255.255.255", "::ffff:10.1.2.4"], "::ffff:10.1.2.4"),
    (["::ffff:0.0.0.0", "fd00::9", "::ffff:255.255.255.255"], "fd00::9"),
])
def test_address_choice(responder, browser, addresses, chosen):
    responder.register("Cap A", 9000, addresses)
    _, result = scan_once(browser)
    assert result == ["ok", [chosen, 9000]]


UNUSABLE = ["fe80::1", "0.0.0.0", "224.0.0.1", "255.255.255.255", "::", "ff02::1",
            "::ffff:0.0.0.0", "::ffff:224.0.0.1", "::ffff:255.255.255.255"]


@needs_netns
@pytest.mark.parametrize("unusable", [UNUSABLE[:1], UNUSABLE], ids=["link-local", "every kind"])
def test_unusable_addresses_are_logged_and_skipped_until_a_usable_one_comes(responder, browser, unusable):
    responder.register("Cap A", 9000, unusable, {"sn": "A123"})
    b = browser('''
async def main():
    task = asyncio.ensure_future(eeg_cap.start_scan())
    say(result=await outcome(asyncio.wait_for(task, 50)))
asyncio.run(main())
''')
    deadline_warning = f"No address found for service: Cap A.{TYPE}"
    while deadline_warning not in b.messages("WARNING"):
        b.next("record")
    # each of them logged, before the warning
    first = b.messages().index(deadline_warning)
    assert {f"Resolved Address: {a}" for a in unusable} <= set(b.messages()[:first])
    responder.update("Cap A", 9000, [*unusable, "127.0.0.1"], {"sn": "A123"})
    assert b.next("result") == ["ok", ["127.0.0.1", 9000]]
    b.finish()


@needs_netns
def test_device_that_appears_after_the_scan_started(responder, browser):
    b = browser('''
async def main():
    task = asyncio.ensure_future(eeg_cap.start_scan())
    await asyncio.sleep(0.2)
    say(scanning=True)
    say(result=await outcome(asyncio.wait_for(task, 50)))
asyncio.run(main())
''')
    b.next("scanning")
    time.sleep(1.5)  # the first queries go unanswered
    # not announced: only a repeated query finds it
    responder.register("Late Cap", 9100, ["127.0.0.1"], quiet=True)
    assert b.next("result") == ["ok", ["127.0.0.1", 9100]]
    b.finish()


@needs_netns
def test_second_interface(browser):
    """Browser and responder in two namespaces joined by a veth pair: no loopback between them."""
    near, far = Namespace(), Namespace()
    try:
        near.link_to(far, "10.77.0.1/24", "10.77.0.2/24")
        r = Responder(far)
        try:
            r.register("Far Cap", 9200, ["10.77.0.2"])
            b = browser(SCAN_ONCE.format(with_sn="None"), ns=near)
            assert b.next("result") == ["ok", ["10.77.0.2", 9200]]
            b.finish()
        finally:
            r.close()
    finally:
        near.close()
        far.close()


# ---- stopping, cancelling, waiting for the lock -----------------------------------------------------

@needs_netns
def test_stop_ends_a_pending_scan_and_a_later_scan_works_again(responder, browser):
    responder.register("Cap A", 9000, ["127.0.0.1"], {"sn": "A123"})
    b = browser('''
async def main():
    pending = asyncio.ensure_future(eeg_cap.start_scan("nobody"))
    await asyncio.sleep(0.5)
    say(stopped=await outcome(asyncio.wait_for(eeg_cap.stop_scan(), 30)))
    say(pending=await outcome(asyncio.wait_for(pending, 30)))
    say(again=await outcome(asyncio.wait_for(eeg_cap.start_scan("A123"), 50)))
    say(stopped_twice=await outcome(asyncio.wait_for(eeg_cap.stop_scan(), 30)))
    say(stopped_thrice=await outcome(asyncio.wait_for(eeg_cap.stop_scan(), 30)))
asyncio.run(main())
''')
    assert b.next("stopped") == ["ok", []]
    assert b.next("pending") == ["RuntimeError", "Failed to scan for mDNS service: No service found"]
    assert b.next("again") == ["ok", ["127.0.0.1", 9000]]
    assert b.next("stopped_twice") == ["ok", []]
    assert b.next("stopped_thrice") == ["ok", []]
    b.finish()
    msgs = b.messages()
    assert "SN: A123" in msgs and "Stopping mdns scan" in msgs and "SearchStopped" in msgs
    assert not b.messages("WARNING")


@needs_netns
def test_stop_before_any_scan(responder, browser):
    responder.register("Cap A", 9000, ["127.0.0.1"])
    b = browser('''
async def main():
    say(stopped=await outcome(asyncio.wait_for(eeg_cap.stop_scan(), 30)))
    say(result=await outcome(asyncio.wait_for(eeg_cap.start_scan(), 50)))
asyncio.run(main())
''')
    assert b.next("stopped") == ["ok", []]
    assert b.next("result") == ["ok", ["127.0.0.1", 9000]]
    b.finish()


@needs_netns
def test_cancelled_scan_frees_the_lock_for_a_waiting_one(responder, browser):
    responder.register("Cap A", 9000, ["127.0.0.1"], {"sn": "A123"})
    b = browser('''
async def main():
    first = asyncio.ensure_future(eeg_cap.start_scan("nobody"))
    await asyncio.sleep(0.1)
    second = asyncio.ensure_future(eeg_cap.start_scan())
    await asyncio.sleep(1)
    # the device answered long ago, but the second scan waits for the first one's lock
    say(waiting=not second.done() and not first.done())
    first.cancel()
    say(first=await outcome(first))
    say(second=await outcome(asyncio.wait_for(second, 50)))
asyncio.run(main())
''')
    assert b.next("waiting") is True
    assert b.next("first") == ["CancelledError", ""]
    assert b.next("second") == ["ok", ["127.0.0.1", 9000]]
    b.finish()


@needs_netns
def test_removed_service_is_reported(responder, browser):
    responder.register("Cap A", 9000, ["127.0.0.1"], {"sn": "B999"})
    b = browser('''
async def main():
    pending = asyncio.ensure_future(eeg_cap.start_scan("A123"))
    await pending
asyncio.run(main())
''')
    while "SN: B999" not in b.messages():
        b.next("record")
    responder.unregister("Cap A")
    removed = f'ServiceRemoved("{TYPE}", "Cap A.{TYPE}")'
    while not any(m.endswith(removed) for m in b.messages("DEBUG")):
        b.next("record")


# ---- process edges --------------------------------------------------------------------------------

@needs_netns
def test_exit_with_a_scan_pending(responder, browser):
    responder.register("Cap A", 9000, ["127.0.0.1"], {"sn": "B999"})
    b = browser('''
async def main():
    asyncio.ensure_future(eeg_cap.start_scan("nobody"))  # never awaited, never cancelled
    await asyncio.sleep(0.5)
    say(exiting=True)
asyncio.new_event_loop().run_until_complete(main())
''')
    assert b.next("exiting") is True
    b.finish(timeout=30)  # exits cleanly, its scan still waiting


@needs_netns
def test_forked_child_scans_with_a_service_of_its_own(responder, browser):
    responder.register("Cap A", 9000, ["127.0.0.1"])
    b = browser('''
import os
async def scan():
    return await outcome(asyncio.wait_for(eeg_cap.start_scan(), 50))
say(parent=asyncio.run(scan()))
pid = os.fork()
if pid == 0:
    say(child=asyncio.run(scan()))
    os._exit(0)
say(child_status=os.waitpid(pid, 0)[1])
''')
    assert b.next("parent") == ["ok", ["127.0.0.1", 9000]]
    assert b.next("child") == ["ok", ["127.0.0.1", 9000]]
    assert b.next("child_status") == 0
    b.finish()


@needs_netns
def test_a_flood_of_garbage_and_fake_services(netns, responder, browser):
    """The device is still found, and the browser's memory stays bounded."""
    b = browser('''
def rss_kb():
    with open("/proc/self/status") as f:
        return int(next(l for l in f if l.startswith("VmRSS")).split()[1])
async def main():
    say(before=rss_kb())
    scan = asyncio.ensure_future(eeg_cap.start_scan("A123"))
    await asyncio.sleep(0.5)
    say(scanning=True)
    say(result=await outcome(asyncio.wait_for(scan, 120)))
    say(after=rss_kb())
asyncio.run(main())
''')
    before = b.next("before")
    b.next("scanning")
    flood = netns.popen(SYSTEM_PYTHON, ROOT / "tests" / "peers" / "mdns_flood.py", "20000",
                        stdout=subprocess.PIPE, text=True)
    try:
        assert flood.stdout.readline().strip() == "done"
    finally:
        flood.kill()
        flood.wait(timeout=10)
    responder.register("Real Cap", 9400, ["127.0.0.1"], {"sn": "A123"})
    assert b.next("result") == ["ok", ["127.0.0.1", 9400]]
    after = b.next("after")
    b.finish()
    assert any("ServiceFound" in m and "Fake " in m for m in b.messages("DEBUG"))  # the flood was heard
    # the browser's own records go to the discovery's logger
    assert any(m.startswith("Dropped a malformed mDNS message from 127.0.0.1: ") for m in b.messages("DEBUG"))
    # 400000 fake services were announced: kept, they would take hundreds of megabytes
    assert after - before < 64 * 1024


@needs_netns
def test_browser_that_cannot_start_fails_the_scan_and_a_later_one_tries_again(own_netns, browser):
    b = browser(ns=own_netns, body='''
import socket
holder = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
holder.bind(("0.0.0.0", 5353))  # no address reuse: nobody else can bind the port now
async def main():
    say(blocked=await outcome(asyncio.wait_for(eeg_cap.start_scan(), 30)))
    holder.close()
    say(closed=True)
    say(free=await outcome(asyncio.wait_for(eeg_cap.start_scan(), 50)))
asyncio.run(main())
''')
    kind, text = b.next("blocked")
    assert kind == "TaskError" and text.startswith("Failed to create the mDNS browser: bind 0.0.0.0:5353: ")
    assert b.next("closed") is True
    r = Responder(own_netns)
    try:
        r.register("Cap A", 9000, ["127.0.0.1"])
        assert b.next("free") == ["ok", ["127.0.0.1", 9000]]
        b.finish()
    finally:
        r.close()


# ---- a flood of fake caps that resolve --------------------------------------------------------------

def flood_of_caps(ns, rate, per_packet, address="127.0.0.1"):
    """Starts tests/peers/mdns_flood.py announcing fresh fake caps; returns it once it floods."""
    flood = ns.popen(SYSTEM_PYTHON, ROOT / "tests" / "peers" / "mdns_flood.py", "services", str(rate),
                     str(per_packet), address, stdout=subprocess.PIPE, text=True)
    assert flood.stdout.readline().strip() == "flooding"
    return flood


def stop(proc):
    proc.kill()
    proc.wait(timeout=10)


# A scan after a first one that found a fake cap: its browse goes on, and the new reader is handed
# every fake cap resolved meanwhile at once, more than its queue holds.
AFTER_A_FIRST_SCAN = """
async def first_scan():
    say(first=await outcome(asyncio.wait_for(eeg_cap.start_scan(), 30)))
    await asyncio.sleep(1.5)
"""


@needs_netns
@pytest.mark.parametrize("rate, per_packet", [(100, 4), (200, 20)])
def test_real_cap_found_during_a_flood_of_fake_caps(netns, responder, browser, rate, per_packet):
    flood = flood_of_caps(netns, rate, per_packet)
    try:
        b = browser(AFTER_A_FIRST_SCAN + '''
async def main():
    await first_scan()
    scan = asyncio.ensure_future(eeg_cap.start_scan("A123"))
    await asyncio.sleep(0.5)
    say(scanning=True)
    say(result=await outcome(asyncio.wait_for(scan, 120)))
asyncio.run(main())
''')
        assert b.next("first") == ["ok", ["127.0.0.1", 9000]]
        b.next("scanning")
        responder.register("Real Cap", 9400, ["127.0.0.1"], {"sn": "A123"})
        assert b.next("result", timeout=60) == ["ok", ["127.0.0.1", 9400]]
    finally:
        stop(flood)
    b.finish()
    msgs = b.messages()
    assert any(m.startswith("SN: F") for m in msgs)  # the fakes were looked at
    assert any(m.endswith(" events") and ": missed " in m for m in msgs)  # the scan fell behind


@needs_netns
def test_a_flood_of_caps_without_an_address_cannot_flood_the_log(netns, responder, browser):
    """Every fake cap names only 0.0.0.0: each one's "No address found for service" warning used to
    go on (32,000 in 8 s). The browser's warnings are held to about 100 a second, summed up in one
    "Suppressed " record, and the real cap is found among them."""
    flood = flood_of_caps(netns, 1000, 4, "0.0.0.0")
    try:
        b = browser('''
warned = []
class _Warnings(logging.Handler):
    def emit(self, r):
        if r.levelno >= logging.WARNING:
            warned.append((r.created, r.getMessage()))
logging.getLogger("tevo_proto_sdk.utils.mdns").addHandler(_Warnings())
async def main():
    scan = asyncio.ensure_future(eeg_cap.start_scan("A123"))
    await asyncio.sleep(3)
    say(scanning=True)
    say(result=await outcome(asyncio.wait_for(scan, 120)))
    say(warned=warned)
asyncio.run(main())
''')
        b.next("scanning")
        responder.register("Real Cap", 9400, ["127.0.0.1"], {"sn": "A123"})
        assert b.next("result", timeout=60) == ["ok", ["127.0.0.1", 9400]]
    finally:
        stop(flood)
    warned = b.next("warned")
    b.finish()
    assert sum(m.startswith("No address found for service: Fake Cap ") for _, m in warned) >= 100
    seconds = warned[-1][0] - warned[0][0]
    assert len(warned) <= 110 * (seconds + 1), (len(warned), seconds)
    assert any(m.startswith("Suppressed ") for _, m in warned)


@needs_netns
def test_scan_during_a_flood_works_in_bounds_and_cancelled_leaves_the_process_idle(netns, browser):
    flood = flood_of_caps(netns, 100, 4)
    try:
        b = browser(AFTER_A_FIRST_SCAN + '''
import resource
def cpu():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime
async def main():
    await first_scan()
    before = cpu()
    scan = asyncio.ensure_future(eeg_cap.start_scan("nobody"))
    await asyncio.sleep(2)
    say(scanning_cpu=cpu() - before)
    scan.cancel()
    say(cancelled=await outcome(scan))
    await asyncio.sleep(1)  # the flood ends meanwhile
    before = cpu()
    await asyncio.sleep(2)
    say(idle_cpu=cpu() - before)
asyncio.run(main())
''')
        assert b.next("first") == ["ok", ["127.0.0.1", 9000]]
        # Two seconds of scanning: a scan that went round and round would take a core or more.
        assert b.next("scanning_cpu") < 1.5
        assert b.next("cancelled") == ["CancelledError", ""]
    finally:
        stop(flood)
    assert b.next("idle_cpu") < 1.0
    b.finish()
