"""The EEG and IMU buffers as Python drains them."""
import pytest

import frames
from support import routed_so_far
from tevo_proto_sdk import eeg_cap

ZERO = bytes(108)


async def fill(routed, device, responses, seqs):
    for i in range(0, len(seqs), 4):
        routed.receive_data(device.eeg_data([ZERO] * len(seqs[i:i + 4]), first_seq=seqs[i]))
    await routed_so_far(routed, device, responses)


async def test_takes_the_newest_and_leaves_or_cleans_the_rest(routed, device, responses):
    await fill(routed, device, responses, [10, 11, 12, 13, 14])
    assert eeg_cap.get_eeg_buffer(0, False) == []
    assert [r[0] for r in eeg_cap.get_eeg_buffer(2, False)] == [13.0, 14.0]
    assert [r[0] for r in eeg_cap.get_eeg_buffer(take=2, clean=True)] == [11.0, 12.0]
    assert eeg_cap.get_eeg_buffer(10, False) == []

    await fill(routed, device, responses, [20, 21, 22])
    assert eeg_cap.get_eeg_buffer(0, True) == []  # takes nothing, empties the buffer
    assert eeg_cap.get_eeg_buffer(10, False) == []

    await fill(routed, device, responses, [30, 31, 32])
    assert [r[0] for r in eeg_cap.get_eeg_buffer(1000, False)] == [30.0, 31.0, 32.0]


async def test_limits_apply_at_the_next_append(routed, device, responses):
    await fill(routed, device, responses, list(range(100, 120)))
    eeg_cap.set_eeg_buffer_cfg(10)
    # No trim yet: 20 rows are there; the newest 5 leave, 100 to 114 stay.
    assert [r[0] for r in eeg_cap.get_eeg_buffer(5, False)] == [115.0, 116.0, 117.0, 118.0, 119.0]
    await fill(routed, device, responses, [120])
    assert [r[0] for r in eeg_cap.get_eeg_buffer(5000, False)] == [float(s) for s in [*range(106, 115), 120]]
    eeg_cap.set_eeg_buffer_cfg(eeg_buffer_len=0)
    await fill(routed, device, responses, [121, 122])
    assert eeg_cap.get_eeg_buffer(5000, False) == []


async def test_blocks_of_another_length_give_one_entry_rows(routed, device, responses, caplog):
    routed.receive_data(device.eeg_data([bytes(107), ZERO], first_seq=7))
    await routed_so_far(routed, device, responses)
    rows = eeg_cap.get_eeg_buffer(10, True)
    assert rows[0] == [7.0] and len(rows[1]) == 33
    assert "Invalid data length: 107" in [r.getMessage() for r in caplog.records]


async def test_imu_buffer_limit_and_clear(routed, device, responses):
    eeg_cap.set_imu_buffer_cfg(2)
    for t in (1, 2, 3):
        routed.receive_data(device.imu(timestamp=t, accel=(0, 0, 1)))
    await routed_so_far(routed, device, responses)
    assert [r[0] for r in eeg_cap.get_imu_buffer(10, False)] == [2.0, 3.0]
    routed.receive_data(device.imu(timestamp=4))
    await routed_so_far(routed, device, responses)
    eeg_cap.clear_imu_buffer()
    assert eeg_cap.get_imu_buffer(10, True) == []


def test_rows_before_any_configuration_use_gain_6(run_python):
    """A fresh process: the device has reported no configuration yet."""
    proc = run_python("""
import asyncio, sys
sys.path.insert(0, "tests/python")
import frames
import tevo_proto_sdk as sdk
from tevo_proto_sdk import eeg_cap
from grpc_tools import protoc
import importlib, tempfile
d = tempfile.mkdtemp()
protoc.main(["protoc", "-Iproto", f"--python_out={d}", "proto/eeg_cap.proto"])
sys.path.insert(0, d)
pb = importlib.import_module("eeg_cap_pb2")
block = frames.sample_block(list(range(-16, 16)))
async def main():
    p = sdk.MessageParser("d", sdk.MsgType.Halvard)
    await p.start_message_stream()
    m = pb.MainApp()
    m.eeg.data.sample_1.timestamp = 1
    m.eeg.data.sample_1.data = block
    p.receive_data(frames.frame(m.SerializeToString()))
    for _ in range(2000):
        rows = eeg_cap.get_eeg_buffer(1, True)
        if rows:
            return rows[0]
        await asyncio.sleep(0.002)
row = asyncio.run(main())
print(row[1:] == frames.microvolts(block, 4) == frames.microvolts(block, 0))
""", cwd=True)
    assert proc.stdout.strip() == "True"


@pytest.mark.parametrize("call, error, text", [
    (lambda: eeg_cap.get_eeg_buffer(-1, False), OverflowError, "out of range integral type conversion attempted"),
    (lambda: eeg_cap.get_eeg_buffer(2**64, False), OverflowError, "out of range integral type conversion attempted"),
    (lambda: eeg_cap.get_eeg_buffer(1, 1), TypeError, "argument 'clean': 'int' object cannot be converted to 'bool'"),
    (lambda: eeg_cap.get_eeg_buffer(1.0, True), TypeError, "argument 'take': "),
    (lambda: eeg_cap.get_imu_buffer(1), TypeError, "get_imu_buffer() missing 1 required positional argument: 'clean'"),
    (lambda: eeg_cap.set_eeg_buffer_cfg(-5), OverflowError, "out of range integral type conversion attempted"),
    (lambda: eeg_cap.set_imu_buffer_cfg(imu_buffer_len="5"), TypeError, "argument 'imu_buffer_len': "),
    (lambda: eeg_cap.clear_eeg_buffer(1), TypeError, "takes no arguments"),
    (lambda: eeg_cap.get_eeg_buffer(take=5, clean=False, x=1), TypeError, "unexpected keyword argument 'x'"),
])
def test_argument_errors(call, error, text):
    with pytest.raises(error) as info:
        call()
    assert text in str(info.value)
    if error is OverflowError:
        assert str(info.value) == text


def test_a_forked_child_logs_its_own_invalid_rows(run_python):
    """The buffer's budget of "Invalid data length" records starts afresh in a forked child: the
    parent spent it a moment before the fork, and the child's rows are still reported."""
    proc = run_python("""
        import asyncio, logging, os, sys
        sys.path.insert(0, "tests/python")
        import frames
        import tevo_proto_sdk as sdk
        from tevo_proto_sdk import eeg_cap

        def field(number, body):  # a length-delimited protobuf field
            return bytes([number << 3 | 2, len(body)]) + body

        def short_block(seq):  # MainApp { msg_id: 1, eeg { data { sample_1 { seq, 107 bytes } } } }
            sample = bytes([8, seq & 0x7F]) + field(2, bytes(107))
            return frames.frame(bytes([8, 1]) + field(3, field(2, field(1, sample))))

        invalid = []
        class Count(logging.Handler):
            def emit(self, r):
                if r.getMessage().startswith("Invalid data length"):
                    invalid.append(r)
        logging.getLogger("tevo_proto_sdk.proto.eeg_cap.msg_builder").addHandler(Count())

        async def read_rows(n):
            parser = sdk.MessageParser("cap", sdk.MsgType.Halvard)
            await parser.start_message_stream()
            parser.receive_data(b"".join(short_block(i) for i in range(n)))
            got = 0
            while got < n:
                got += len(eeg_cap.get_eeg_buffer(1000, False))
                await asyncio.sleep(0.001)

        asyncio.run(read_rows(300))
        parent = len(invalid)
        pid = os.fork()
        if pid == 0:
            invalid.clear()
            asyncio.run(read_rows(50))
            os._exit(len(invalid))
        print(parent, os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]), flush=True)
    """, cwd=True)
    assert proc.stdout.split() == ["100", "50"]
