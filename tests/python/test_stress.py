"""Routing at full speed while Python threads read the buffers and a callback calls back in."""
import asyncio
import random
import threading
import time

import tevo_proto_sdk as sdk
from support import until
from tevo_proto_sdk import eeg_cap


async def test_every_block_is_returned_exactly_once_under_concurrency(clean_buffers, device):
    messages = 5000  # four blocks each
    eeg_cap.set_eeg_buffer_cfg(10 ** 7)  # nothing is trimmed away: every block must come back
    parser = sdk.MessageParser("stress", sdk.MsgType.Halvard)
    await parser.start_message_stream()

    replies = []

    def on_reply(text):
        # Calls back into the module from the worker thread that delivers.
        eeg_cap.set_msg_resp_callback(on_reply)
        eeg_cap.set_imp_data_callback(None)
        eeg_cap.get_imu_buffer(5, False)
        eeg_cap.clear_imp_eeg_buffers()
        replies.append(text)

    eeg_cap.set_msg_resp_callback(on_reply)

    stream = bytearray()
    for m in range(messages):
        stream += device.eeg_data([bytes([m % 251]) * 108] * 4, first_seq=4 * m)
        if m % 50 == 0:
            stream += device.ble_reply(m) + device.imu(timestamp=m, accel=(1, 2, 3))

    rows, lock, stop = [], threading.Lock(), threading.Event()

    def reader(seed):
        rnd = random.Random(seed)
        while not stop.is_set():
            got = eeg_cap.get_eeg_buffer(rnd.randint(1, 64), False)
            if rnd.random() < 0.2:
                eeg_cap.clear_imu_buffer()
            with lock:
                rows.extend(got)
            time.sleep(0)

    def feeder():
        rnd = random.Random(7)
        i = 0
        while i < len(stream):
            n = rnd.randint(1, 4096)
            parser.receive_data(bytes(stream[i:i + n]))
            i += n

    threads = [threading.Thread(target=reader, args=(s,)) for s in range(3)]
    for t in threads:
        t.start()
    feed = threading.Thread(target=feeder)
    feed.start()
    try:
        await until(lambda: not feed.is_alive(), timeout=120, what="the feeder")
        await until(lambda: len(replies) == messages // 50, timeout=120, what="all replies")

        def drained():
            with lock:
                rows.extend(eeg_cap.get_eeg_buffer(1 << 30, False))
                return len(rows) >= 4 * messages

        await until(drained, timeout=120, what="all blocks")
    finally:
        stop.set()
        for t in threads:
            t.join()
    seqs = sorted(int(r[0]) for r in rows)
    assert seqs == list(range(4 * messages))
    eeg_cap.set_msg_resp_callback(None)
