"""The eeg_cap callback slots: any object is stored; failures stay inside the delivery."""
import json
import threading

import pytest

from support import check_callback_setter, routed_quietly, routed_so_far, until
from tevo_proto_sdk import eeg_cap

SETTERS = [eeg_cap.set_msg_resp_callback, eeg_cap.set_eeg_data_callback, eeg_cap.set_imu_data_callback,
           eeg_cap.set_imp_data_callback]


@pytest.mark.parametrize("setter", SETTERS, ids=lambda s: s.__name__)
def test_setters_take_any_object(setter):
    assert setter.__text_signature__ == "(func)"
    check_callback_setter(setter)


async def test_failing_and_uncallable_callbacks_stay_silent(routed, device, caplog):
    got, failed = [], []

    def failing(text):
        failed.append(text)
        raise ValueError("callback broke")

    for cb in (None, 17, failing):
        eeg_cap.set_msg_resp_callback(cb)
        routed.receive_data(device.ble_reply(5))
        await routed_quietly(routed, device)
    assert len(failed) == 1
    eeg_cap.set_msg_resp_callback(got.append)
    routed.receive_data(device.ble_reply(6))
    await until(lambda: got)
    assert [json.loads(t) for t in got] == [{"Ble2App": {"msgId": 6}}]
    assert not [r for r in caplog.records if r.levelname == "ERROR"]


async def test_eeg_and_imu_data_callbacks_are_never_called(routed, device, responses):
    called = []
    eeg_cap.set_eeg_data_callback(lambda *a: called.append(a))
    eeg_cap.set_imu_data_callback(lambda *a: called.append(a))
    routed.receive_data(device.eeg_data([bytes(108)] * 4, first_seq=1) + device.imu(3, accel=(1, 2, 3)))
    await routed_so_far(routed, device, responses)
    assert called == []
    eeg_cap.clear_eeg_buffer()
    eeg_cap.clear_imu_buffer()


async def test_a_callback_may_call_back_into_the_module(routed, device):
    """Setters and buffer reads from inside a delivery neither block nor fail."""
    done = threading.Event()
    seen = []

    def reenter(text):
        eeg_cap.set_msg_resp_callback(reenter)  # replaces the slot while it is being delivered
        eeg_cap.set_imp_data_callback(None)
        seen.append((len(eeg_cap.get_eeg_buffer(10, False)), json.loads(text)["Ble2App"]["msgId"]))
        if len(seen) == 3:
            done.set()

    eeg_cap.set_msg_resp_callback(reenter)
    for i in range(3):
        routed.receive_data(device.ble_reply(i + 1))
    await until(done.is_set)
    assert [m for _, m in seen] == [1, 2, 3]
    eeg_cap.set_msg_resp_callback(None)


async def test_records_and_callbacks_of_a_parser_reach_python_in_the_order_produced(routed, device):
    """Each routed reply logs "Received message: ..." and then calls back: across many replies and
    two parsers, each parser's records and callbacks interleave exactly in that order."""
    import logging
    import re

    import tevo_proto_sdk as sdk

    events, lock = [], threading.Lock()

    class Keep(logging.Handler):
        def emit(self, record):
            with lock:
                events.append(("record", int(re.search(r"msg_id: (\d+)", record.getMessage())[1])))

    def on_reply(text):
        with lock:
            events.append(("callback", json.loads(text)["Ble2App"]["msgId"]))

    other = sdk.MessageParser("other", sdk.MsgType.Halvard)
    await other.start_message_stream()
    log = logging.getLogger("tevo_proto_sdk.eeg_cap.data")
    handler = Keep()
    log.addHandler(handler)
    eeg_cap.set_msg_resp_callback(on_reply)
    try:
        for i in range(1, 101):
            routed.receive_data(device.ble_reply(i))
            other.receive_data(device.ble_reply(1000 + i))
        await until(lambda: len(events) == 400, what="all records and callbacks")
    finally:
        log.removeHandler(handler)
        eeg_cap.set_msg_resp_callback(None)
    for first in (1, 1001):
        ids = range(first, first + 100)
        assert [e for e in events if e[1] in ids] == [(kind, i) for i in ids for kind in ("record", "callback")]
