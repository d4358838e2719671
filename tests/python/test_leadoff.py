"""Lead-off impedance from Python: the values of a full window against an independent computation."""
import logging
import math
import random
import struct
import threading

import pytest

import frames
import tevo_proto_sdk as sdk
from support import records, routed_so_far, until
from tevo_proto_sdk import eeg_cap

SQRT2 = 1.4142135623730951
DATA_LOG = "tevo_proto_sdk.eeg_cap.data"


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def default_chain():
    return [eeg_cap.BandStopFilter(250, 49, 51), eeg_cap.BandStopFilter(250, 59, 61),
            eeg_cap.BandPassFilter(250, 30, 32)]


def reference_impedances(blocks, chip, current_ua=0.006, chains=None):
    """The chip's eight values from the window's blocks, computed here: decode with gain 1, run each
    channel through its chain of filter objects (by default the 50 Hz and 60 Hz notches then the
    30-32 Hz band-pass, fresh states, as after a reset of the banks), take the RMS and scale it."""
    offset = 8 * (chip - 1)
    chains = chains or [default_chain() for _ in range(8)]
    out = []
    for k in range(8):
        x = [frames.microvolts(b, 1)[offset + k] for b in blocks]
        for f in chains[k]:
            x = f.filter(x)
        s = -0.0
        for v in x:
            s += v * v
        rms = math.sqrt(s / len(x))
        out.append(f32(rms * SQRT2 / current_ua / 1000.0 + (-10.0)))
    return out


@pytest.fixture
async def impedances(fake_device):
    got, lock = [], threading.Lock()

    def keep(chip, values):
        with lock:
            got.append((chip, values))

    # The lead-off state is process-wide and outlives earlier tests' checks: a check that does not
    # loop, with the initial frequency and current, puts it back to what a new process starts with.
    client = sdk.PyTcpClient("127.0.0.1", fake_device.port)
    await client.connect(sdk.MessageParser("leadoff-reset", sdk.MsgType.Halvard))
    await client.start_leadoff_check(False, eeg_cap.LeadOffFreq.Ac31p2hz, eeg_cap.LeadOffCurrent.Cur6nA)
    eeg_cap.set_imp_data_callback(keep)
    eeg_cap.clear_imp_eeg_buffers()
    # Fresh filter states for every channel, as the reference starts from.
    eeg_cap.set_env_noise_filter_cfg(sdk.NoiseTypes.FIFTY_AND_SIXTY, 250)
    yield got
    eeg_cap.set_imp_data_callback(lambda chip, values: None)


def excitation_blocks(n, seed, silent=()):
    """Blocks carrying a 31.2 Hz excitation plus noise on every channel but the silent ones (0)."""
    rnd = random.Random(seed)
    blocks = []
    for i in range(n):
        t = i / 250.0
        codes = [int(20000 * (1 + ch / 8) * math.sin(2 * math.pi * 31.2 * t + ch) + rnd.randint(-300, 300))
                 for ch in range(32)]
        codes = [0 if ch in silent else c for ch, c in enumerate(codes)]
        blocks.append(frames.sample_block(codes, lead=(rnd.randint(0, 1 << 23),) * 4))
    return blocks


async def test_a_full_window_gives_the_values_computed_independently(routed, device, impedances):
    blocks = excitation_blocks(252, seed=1)
    # 62 messages of four blocks: 248 blocks, no computation yet.
    for m in range(62):
        routed.receive_data(device.eeg_data(blocks[4 * m:4 * m + 4], first_seq=4 * m, lead_off_chip=1))
    # A message of another chip changes nothing.
    routed.receive_data(device.eeg_data(blocks[:4], first_seq=0, lead_off_chip=2))
    routed.receive_data(device.ble_reply(1))
    # The 63rd message brings 252 blocks: the newest 250 are used.
    routed.receive_data(device.eeg_data(blocks[248:252], first_seq=248, lead_off_chip=1))
    await until(lambda: len(impedances) == 1, what="impedance callback")
    chip, values = impedances[0]
    assert chip == 1 and len(values) == 32
    assert values[:8] == reference_impedances(blocks[2:], chip=1)
    assert all(v > 0 for v in values[:8])


async def test_a_channel_without_lead_off_signal_reads_minus_10_kohm(routed, device, impedances):
    """What the README warns of: the value is the measured resistance less the 10 kOhm series
    resistor, so a silent input reads -10; chips not measured yet read 0."""
    blocks = excitation_blocks(252, seed=2, silent=range(4))
    for m in range(63):
        routed.receive_data(device.eeg_data(blocks[4 * m:4 * m + 4], first_seq=4 * m, lead_off_chip=1))
    await until(lambda: len(impedances) == 1, what="impedance callback")
    chip, values = impedances[0]
    assert chip == 1
    assert values[:4] == [-10.0] * 4 and all(v > 0 for v in values[4:8])
    assert values[8:] == [0.0] * 24


async def test_the_window_is_emptied_after_a_computation_and_by_clear(routed, device, impedances, responses):
    blocks = excitation_blocks(250, seed=2)

    async def feed(count, first_seq):
        for m in range(0, count, 2):
            routed.receive_data(device.eeg_data(blocks[m:m + 2], first_seq=first_seq + m, lead_off_chip=1))
        await routed_so_far(routed, device, responses)

    await feed(250, 1000)
    assert len(impedances) == 1
    await feed(248, 2000)  # the window was emptied: 248 new blocks are not enough
    assert len(impedances) == 1
    eeg_cap.clear_imp_eeg_buffers()
    await feed(248, 3000)  # nor after a clear
    assert len(impedances) == 1
    await feed(2, 3248)
    assert len(impedances) == 2
    assert impedances[1][1][8:] == impedances[0][1][8:]  # other chips' values untouched


@pytest.mark.parametrize("noise_type, fs, notches", [
    (sdk.NoiseTypes.SIXTY, 500, [(59, 61)]),
    (sdk.NoiseTypes.FIFTY, 250, [(49, 51)]),
    (sdk.NoiseTypes.FIFTY_AND_SIXTY, 1000, [(49, 51), (59, 61)]),
])
async def test_the_computation_runs_through_the_configured_banks(routed, device, impedances, noise_type, fs,
                                                                 notches):
    """The impedance path shares the banks with Python: it applies only the configured notches,
    designed for the configured rate, and continues a channel's history that Python advanced."""
    try:
        eeg_cap.set_env_noise_filter_cfg(noise_type, fs)
        pre = [float(v) for v in range(-20, 20)]
        eeg_cap.apply_impendance_filter(pre, 3)  # channel 3 of chip 1
        chains = []
        for k in range(8):
            band_pass = eeg_cap.BandPassFilter(fs, 30, 32)
            if k == 3:
                band_pass.filter(pre)
            chains.append([eeg_cap.BandStopFilter(fs, lo, hi) for lo, hi in notches] + [band_pass])
        blocks = excitation_blocks(250, seed=3)
        for m in range(0, 250, 2):
            routed.receive_data(device.eeg_data(blocks[m:m + 2], first_seq=m, lead_off_chip=1))
        await until(lambda: len(impedances) == 1, what="impedance callback")
        assert impedances[0][1][:8] == reference_impedances(blocks, chip=1, chains=chains)
    finally:
        eeg_cap.set_env_noise_filter_cfg(sdk.NoiseTypes.FIFTY_AND_SIXTY, 250)


async def test_a_window_whose_impedances_would_not_be_finite_is_dropped_and_changes_no_bank(
        routed, device, impedances, responses, caplog):
    """A bank history that Python filled with values near the largest double, then a peer's window:
    the impedance used to be infinite and the banks of the whole chip advanced by it."""
    caplog.set_level(logging.WARNING, logger=DATA_LOG)
    eeg_cap.apply_impendance_filter([1e300], 3)  # finite, and taken: channel 3 of chip 1
    chains = [default_chain() for _ in range(8)]
    chains[3][2].filter([1e300])
    blocks = excitation_blocks(250, seed=4)
    for m in range(0, 250, 2):
        routed.receive_data(device.eeg_data(blocks[m:m + 2], first_seq=m, lead_off_chip=1))
    await routed_so_far(routed, device, responses)
    assert impedances == []
    assert records(caplog, DATA_LOG, logging.WARNING) == [
        "Dropped the lead-off window of Chip1, seqNum from 0 to 249: its impedances would not be finite"]
    # No channel of the chip moved: each goes on as filter objects that never saw the window.
    probe = [float(v) for v in range(-30, 30)]
    for k in range(8):
        want = chains[k][1].filter(chains[k][0].filter(probe))
        assert eeg_cap.remove_env_noise(probe, k) == want
        assert eeg_cap.apply_impendance_filter(probe, k) == chains[k][2].filter(probe)
    # The dropped window is gone; once the history is sound again the next window gives values.
    eeg_cap.set_env_noise_filter_cfg(sdk.NoiseTypes.FIFTY_AND_SIXTY, 250)
    for m in range(0, 250, 2):
        routed.receive_data(device.eeg_data(blocks[m:m + 2], first_seq=1000 + m, lead_off_chip=1))
    await until(lambda: len(impedances) == 1, what="impedance callback")
    assert impedances[0][1][:8] == reference_impedances(blocks, chip=1)


def test_clear_imp_eeg_buffers_takes_no_arguments():
    assert eeg_cap.clear_imp_eeg_buffers() is None
    with pytest.raises(TypeError):
        eeg_cap.clear_imp_eeg_buffers(1)
