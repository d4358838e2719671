"""What a callback that blocks holds up, as the README says: later calls of its own kind from every
producer, and the awaitables whose bodies deliver that kind; other kinds of other producers go on.
A callback that waits for an awaitable delivering its own kind waits in vain. A callback that holds
up a parser's routing holds up the TCP connection feeding that parser: it reads no further until the
callback returned."""
import asyncio
import concurrent.futures
import json
import socket
import threading

import pytest

import tevo_proto_sdk as sdk
from ble_support import BLUEZ, quiet_callbacks
from bluez_peer import cap_gatt
from support import until
from tevo_proto_sdk import ble, eeg_cap

CONNECTING, CONNECTED = 0, 1


def short(path):
    return path[len(BLUEZ):]


async def test_a_blocked_connection_state_callback_holds_up_every_device_and_ble_connect(
        bluez, central, routed, device, responses):
    loop = asyncio.get_running_loop()
    entered, release = threading.Event(), threading.Event()
    states = []

    def on_state(dev_id, state):
        states.append((dev_id, state))
        if len(states) == 1:
            entered.set()
            release.wait(60)

    ble.set_connection_state_callback(on_state)
    a = bluez.add_device("hci0", "C0:FF:EE:00:00:01", gatt=cap_gatt())
    b = bluez.add_device("hci0", "C0:FF:EE:00:00:02", gatt=cap_gatt())
    try:
        first = ble.connect(a)
        assert await loop.run_in_executor(None, entered.wait, 30)
        second = ble.connect(b)
        # Another kind from another producer is not held up.
        routed.receive_data(device.ble_reply(5))
        await until(lambda: len(responses) == 1, what="the reply while a state callback blocks")
        await asyncio.sleep(0.5)
        # Neither connect completes while a state it delivered waits; no second state is called.
        assert not first.done() and not second.done()
        assert states == [(short(a), CONNECTING)]
    finally:
        release.set()
    await asyncio.wait_for(asyncio.gather(first, second), 60)
    for dev in (a, b):
        assert [s for i, s in states if i == short(dev)] == [CONNECTING, CONNECTED]
    await asyncio.gather(ble.disconnect(a), ble.disconnect(b))
    quiet_callbacks()


async def test_a_state_callback_that_awaits_ble_connect_waits_in_vain(bluez, central):
    loop = asyncio.get_running_loop()
    a = bluez.add_device("hci0", "C0:FF:EE:00:00:01", gatt=cap_gatt())
    b = bluez.add_device("hci0", "C0:FF:EE:00:00:02", gatt=cap_gatt())
    outcome, states = [], []

    async def connect_b():
        await ble.connect(b)

    def on_state(dev_id, state):
        states.append((dev_id, state))
        if (dev_id, state) == (short(a), CONNECTING):
            waited = asyncio.run_coroutine_threadsafe(connect_b(), loop)
            try:
                waited.result(timeout=2)  # connect(b) delivers a state: it cannot complete meanwhile
                outcome.append("completed")
            except concurrent.futures.TimeoutError:
                outcome.append("waited in vain")

    ble.set_connection_state_callback(on_state)
    await asyncio.wait_for(ble.connect(a), 60)
    await until(lambda: (short(b), CONNECTED) in states, 60, "b connected once the callback gave up")
    assert outcome == ["waited in vain"]
    await asyncio.gather(ble.disconnect(a), ble.disconnect(b))
    quiet_callbacks()


BLOCKER = 99  # the reply whose callback blocks when it is fed with receive_data


@pytest.mark.parametrize("blocked", ["the connection's first reply", "a reply fed with receive_data"])
async def test_a_blocked_message_callback_holds_up_the_tcp_connection_and_loses_nothing(
        routed, device, caplog, blocked):
    """The connection reads no further while the parser's routing is held up by a callback, of a
    message it read or of one fed to the same parser with receive_data: the cap is slowed by TCP
    itself, and the parser's queue (16384 messages) never overflows."""
    loop = asyncio.get_running_loop()
    n = 20000
    entered, release = threading.Event(), threading.Event()
    ids = []

    def on_reply(text):
        msg_id = json.loads(text)["Ble2App"]["msgId"]
        if msg_id == BLOCKER or (blocked == "the connection's first reply" and not ids):
            entered.set()
            release.wait(60)
        if msg_id != BLOCKER:
            ids.append(msg_id)

    eeg_cap.set_msg_resp_callback(on_reply)
    with socket.create_server(("127.0.0.1", 0)) as listener:
        client = sdk.PyTcpClient("127.0.0.1", listener.getsockname()[1])
        try:
            assert await client.connect(routed) == ()
            peer, _ = await loop.run_in_executor(None, listener.accept)
            with peer:
                if blocked == "a reply fed with receive_data":
                    routed.receive_data(device.ble_reply(BLOCKER))
                stream = b"".join(device.ble_reply(i % 90 + 1) for i in range(n))
                sent = loop.run_in_executor(None, peer.sendall, stream)
                assert await loop.run_in_executor(None, entered.wait, 30)
                await asyncio.sleep(0.5)  # ample for the whole stream to be read, were it read
                release.set()
                await sent
                await until(lambda: len(ids) == n, timeout=60, what="every reply")
        finally:
            release.set()
            eeg_cap.set_msg_resp_callback(None)
    assert ids == [i % 90 + 1 for i in range(n)]
    assert not [r for r in caplog.records if "fell behind" in r.getMessage()]
