"""Interpreter exit while the module's threads are busy: no crash, no hang."""
import pytest

EXIT_WHILE_ROUTING = """
import asyncio, logging, sys, threading
sys.path.insert(0, "tests/python")
logging.basicConfig(level=logging.DEBUG, stream=open("/dev/null", "w"))
import frames
import tevo_proto_sdk as sdk
from tevo_proto_sdk import eeg_cap

replies = []
def on_reply(text):
    replies.append(text)
    eeg_cap.get_eeg_buffer(10, False)   # a callback that calls back in, on a worker thread

eeg_cap.set_msg_resp_callback(on_reply)
reply = frames.frame(bytes([8, 7]), src=frames.BLE)  # BleApp{msg_id: 7}

async def main():
    parsers = [sdk.MessageParser(f"d{i}", sdk.MsgType.Halvard) for i in range(4)]
    for p in parsers:
        await p.start_message_stream()
    for _ in range(200):
        for p in parsers:
            p.receive_data(reply * 50)
    while len(replies) < 1000:
        await asyncio.sleep(0.001)
    # Leave with thousands of replies and log records still queued on the runtime's threads.
    {mode}

asyncio.run(main())
print("left main", flush=True)
"""


@pytest.mark.parametrize("mode", ["return", "sys.exit(0)", "pending = asyncio.get_running_loop().create_future()"
                                  "; asyncio.get_running_loop().call_later(0.01, pending.set_result, None)"
                                  "; await pending"])
def test_exit_with_routing_loops_and_callbacks_running(run_python, mode):
    for _ in range(3):
        proc = run_python(EXIT_WHILE_ROUTING.replace("{mode}", mode), check=False, cwd=True)
        assert proc.returncode == 0, proc.stderr[-3000:]
        assert "Fatal" not in proc.stderr and "Traceback" not in proc.stderr, proc.stderr[-3000:]
