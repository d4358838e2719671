"""A fake EEG cap on TCP: an asyncio server that speaks the device's frame protocol.

It checks the CRC of every frame it receives and decodes each payload with the Python protobuf
classes (never with the module), keeps the requests for tests to look at, and acts on the commands
as a cap does: EEG and IMU streaming at the configured rate, lead-off data for the configured chip.
It answers every request as a cap does, with one MainApp under the request's msg_id that carries
what was asked for or changed: the device information, the EEG configuration, lead-off
configuration and acquisition mode in force, the IMU configuration in force (an empty `imu` for an
IMU start or stop). A request that asks nothing (a bare msg_id) gets no answer. Tests, the demo and
the benchmark all use this one device.

Run on its own, it serves until killed and prints its port:

    python tests/peers/fake_device.py [--host 127.0.0.1] [--port 0]
"""
import asyncio
import math
import pathlib
import socket
import struct
import sys
import time
from dataclasses import dataclass

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "python"))
import frames  # noqa: E402

HEADER_LEN = len(frames.PREFIX) + 5  # prefix, length (2), source, destination, reserved
EEG_RATES = {1: 250, 2: 500, 3: 1000, 4: 2000}  # EegSr number -> samples per second
IMU_RATES = {1: 50, 2: 100}  # ImuSr number -> samples per second
EEG_MODE_NONE, EEG_MODE_NORMAL, EEG_MODE_LEAD_OFF = 0, 1, 2
UV_PER_CODE = 9 / 2 ** 24 * 1e6  # at gain 1 (EegGain number 1)
# In lead-off mode the chip under test carries the excitation: a 31.2 Hz current (microamperes by
# Current number) through each electrode and the cap's 10 kilo-ohm series resistor.
LEAD_OFF_KOHM = [20.0 + ch % 8 for ch in range(32)]  # the fake's electrodes
LEAD_OFF_CURRENT_UA = {0: 0.006, 1: 0.006, 2: 0.024, 3: 6.0, 4: 24.0}
LEAD_OFF_HZ = 31.2


@dataclass
class Request:
    """One frame the device received: its modules and the decoded AppMain."""
    src: int
    dst: int
    payload: bytes
    message: object  # eeg_cap_pb2.AppMain


def eeg_codes(t):
    """32 channel codes at time t: 10 Hz alpha of 40 uV and 50 Hz mains of 15 uV, phases per channel."""
    out = []
    for ch in range(32):
        uv = 40 * math.sin(2 * math.pi * 10 * t + ch / 8) + 15 * math.sin(2 * math.pi * 50 * t + ch)
        out.append(round(uv / UV_PER_CODE))
    return out


class FakeDevice:
    """Serves any number of connections; what it streams goes to every open connection."""

    def __init__(self, pb, host="127.0.0.1", port=0, eeg_sr=4, gain=1, frame_pace=0.005, rcvbuf=None):
        self.pb = pb
        self.host, self.port = host, port
        self.eeg_sr, self.gain, self.source = eeg_sr, gain, 1
        self.eeg_mode = EEG_MODE_NONE
        self.lead_off = pb.EegLeadOffConfig()  # the lead-off configuration in force
        self.imu_sr = 1
        # When set, the receive buffer of every connection (set on the listening socket, so the
        # window is small from the first byte): the host's writes then fill the path quickly.
        self.rcvbuf = rcvbuf
        self.frame_pace = frame_pace  # seconds between bursts of due frames
        self.requests = []  # Request, in arrival order over all connections
        self.bad_frames = []  # (reason, bytes) of frames that failed the CRC or the decode
        self.received = bytearray()  # every byte received, for tests of the raw stream
        self.connections = []  # open (reader, writer) pairs
        self.accepted = 0
        self.eeg_seq = 0
        self.frames_sent = 0
        # When set, start_eeg_stream sends these bytes at once, as fast as the host takes them,
        # then a reply to the start request as the end marker (for throughput measurements).
        self.burst = None
        self._server = None
        self._tasks = {}  # name -> streaming task
        self._changed = asyncio.Condition()

    # ---- lifecycle ------------------------------------------------------------------------------

    async def start(self):
        listening = None
        if self.rcvbuf:
            family = socket.AF_INET6 if ":" in self.host else socket.AF_INET
            listening = socket.socket(family, socket.SOCK_STREAM)
            listening.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            listening.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, self.rcvbuf)
            listening.bind((self.host, self.port))
            self._server = await asyncio.start_server(self._serve, sock=listening)
        else:
            self._server = await asyncio.start_server(self._serve, self.host, self.port)
        self.port = self._server.sockets[0].getsockname()[1]
        return self

    async def stop(self):
        for name in list(self._tasks):
            self._stop_task(name)
        await self.close_connections()
        if self._server:
            self._server.close()
            await self._server.wait_closed()
            self._server = None

    async def __aenter__(self):
        return await self.start()

    async def __aexit__(self, *exc):
        await self.stop()

    async def close_connections(self):
        for _, writer in list(self.connections):
            writer.close()
        for _, writer in list(self.connections):
            try:
                await writer.wait_closed()
            except (ConnectionError, OSError):
                pass
        self.connections.clear()

    # ---- what tests look at ---------------------------------------------------------------------

    async def wait_for(self, condition, timeout=10.0, what="condition"):
        async with self._changed:
            try:
                await asyncio.wait_for(self._changed.wait_for(condition), timeout)
            except asyncio.TimeoutError:
                raise AssertionError(f"fake device: timed out waiting for {what}") from None

    async def wait_requests(self, n, timeout=10.0):
        """The first n requests, once they have arrived."""
        await self.wait_for(lambda: len(self.requests) >= n, timeout, f"{n} requests")
        return self.requests[:n]

    def pause_reading(self):
        """Stops reading every connection: the host's writes then fill the socket buffers."""
        for _, writer in self.connections:
            writer.transport.pause_reading()

    def resume_reading(self):
        for _, writer in self.connections:
            writer.transport.resume_reading()

    async def send(self, data):
        """Pushes raw bytes to every open connection."""
        for _, writer in list(self.connections):
            writer.write(data)
        for _, writer in list(self.connections):
            try:
                await writer.drain()
            except (ConnectionError, OSError):
                pass

    # ---- frames the cap sends -------------------------------------------------------------------

    def eeg_frame(self, lead_off_chip=0):
        """One MainApp with four samples, carrying the EEG configuration as the cap does."""
        pb = self.pb
        fs = EEG_RATES.get(self.eeg_sr, 2000)
        m = pb.MainApp(msg_id=self.frames_sent & 0xFFFFFFFF)
        m.eeg.config.freq, m.eeg.config.gain, m.eeg.config.source = self.eeg_sr, self.gain, self.source
        for i, sample in enumerate((m.eeg.data.sample_1, m.eeg.data.sample_2, m.eeg.data.sample_3,
                                    m.eeg.data.sample_4)):
            seq = (self.eeg_seq + i) & 0xFFFFFFFF
            sample.timestamp = seq
            codes = eeg_codes(seq / fs)
            if lead_off_chip:
                self._excite(codes, lead_off_chip, seq / fs)
            sample.data = frames.sample_block(codes)
        if lead_off_chip:
            m.eeg.data.lead_off_chip = lead_off_chip
        self.eeg_seq = (self.eeg_seq + 4) & 0xFFFFFFFF
        self.frames_sent += 1
        return frames.frame(m.SerializeToString())

    def _excite(self, codes, chip, t):
        current = LEAD_OFF_CURRENT_UA.get(int(self.lead_off.current), 0.006)
        wave = math.sin(2 * math.pi * LEAD_OFF_HZ * t)
        for ch in range(8 * (chip - 1), 8 * chip):
            codes[ch] += round((LEAD_OFF_KOHM[ch] + 10) * 1000 * current * wave / UV_PER_CODE)

    def imu_frame(self, timestamp):
        m = self.pb.MainApp(msg_id=3)
        m.imu.data.timestamp = timestamp
        m.imu.data.accel.cord_x, m.imu.data.accel.cord_y, m.imu.data.accel.cord_z = 0.0, 0.0, 9.81
        return frames.frame(m.SerializeToString())

    def device_info(self, out):
        out.model = "fake-cap"
        out.sn = "0001"

    # ---- the connection -------------------------------------------------------------------------

    async def _serve(self, reader, writer):
        pair = (reader, writer)
        self.connections.append(pair)
        self.accepted += 1
        await self._notify()
        buf = bytearray()
        try:
            while True:
                data = await reader.read(65536)
                if not data:
                    break
                self.received += data
                buf += data
                self._take_frames(buf)
                await self._notify()
        except (ConnectionError, OSError):
            pass
        finally:
            if pair in self.connections:
                self.connections.remove(pair)
            writer.close()
            await self._notify()

    def _take_frames(self, buf):
        while True:
            start = buf.find(frames.PREFIX)
            if start < 0:
                del buf[:max(0, len(buf) - len(frames.PREFIX) + 1)]
                return
            del buf[:start]
            if len(buf) < HEADER_LEN:
                return
            length = struct.unpack_from("<H", buf, len(frames.PREFIX))[0]
            total = HEADER_LEN + length + 2
            if len(buf) < total:
                return
            body, crc = bytes(buf[:total - 2]), struct.unpack_from("<H", buf, total - 2)[0]
            del buf[:total]
            if frames.crc16(body) != crc:
                self.bad_frames.append(("crc", body))
                continue
            src, dst = body[len(frames.PREFIX) + 2], body[len(frames.PREFIX) + 3]
            payload = body[HEADER_LEN:]
            try:
                msg = self.pb.AppMain.FromString(payload)
            except Exception as err:  # the decode failure is what the test reports
                self.bad_frames.append((f"decode: {err}", body))
                continue
            self.requests.append(Request(src, dst, payload, msg))
            self._act(msg)

    async def _notify(self):
        async with self._changed:
            self._changed.notify_all()

    # ---- acting on commands ---------------------------------------------------------------------

    def _act(self, msg):
        """Acts on one request and answers it with one MainApp under its msg_id."""
        reply = self.pb.MainApp(msg_id=msg.msg_id)
        answered = False
        if msg.HasField("device_info_req") and msg.device_info_req.value:
            self.device_info(reply.device_info)
            answered = True
        if msg.HasField("eeg"):
            answered |= self._act_eeg(msg.eeg, msg.msg_id, reply.eeg)
        if msg.HasField("imu"):
            answered |= self._act_imu(msg.imu, reply.imu)
        if answered:
            # Written before any frame of a stream the request started: the answer comes first.
            self._reply(frames.frame(reply.SerializeToString()))

    def _act_eeg(self, eeg, msg_id, out):
        answered = False
        if eeg.HasField("config"):
            c = eeg.config
            self.eeg_sr, self.gain = c.freq or self.eeg_sr, c.gain or self.gain
            self.source = c.source or self.source
        if eeg.HasField("lead_off"):
            self.lead_off.CopyFrom(eeg.lead_off)
            self.eeg_mode = EEG_MODE_LEAD_OFF
            self._stop_task("eeg")
            self._start_task("eeg", self._stream_eeg(lead_off_chip=int(eeg.lead_off.chip)))
            out.lead_off.CopyFrom(self.lead_off)
            answered = True
        elif eeg.HasField("enable"):
            self._stop_task("eeg")
            self.eeg_mode = EEG_MODE_NORMAL if eeg.enable.value else EEG_MODE_NONE
            if eeg.enable.value and self.burst:
                # The burst ends with its own answer to this request.
                self._start_task("eeg", self._send_burst(msg_id))
            else:
                if eeg.enable.value:
                    self._start_task("eeg", self._stream_eeg())
                answered = True
        if eeg.HasField("config") or (eeg.HasField("config_req") and eeg.config_req.value):
            out.config.freq, out.config.gain, out.config.source = self.eeg_sr, self.gain, self.source
            answered = True
        if eeg.HasField("lead_off_req") and eeg.lead_off_req.value:
            out.lead_off.CopyFrom(self.lead_off)
            answered = True
        if answered:
            out.mode = self.eeg_mode
            out.SetInParent()  # present even when the mode is EEG_MODE_NONE and nothing else is set
        return answered

    def _act_imu(self, imu, out):
        answered = False
        if imu.HasField("config"):
            self.imu_sr = imu.config.freq or self.imu_sr
        if imu.HasField("enable"):
            self._stop_task("imu")
            if imu.enable.value:
                self._start_task("imu", self._stream_imu())
            answered = True
        if imu.HasField("config") or (imu.HasField("config_req") and imu.config_req.value):
            out.config.freq = self.imu_sr
            answered = True
        if answered:
            out.SetInParent()
        return answered

    def _reply(self, data):
        for _, writer in self.connections:
            writer.write(data)

    def _start_task(self, name, coro):
        self._tasks[name] = asyncio.get_running_loop().create_task(coro)

    def _stop_task(self, name):
        task = self._tasks.pop(name, None)
        if task:
            task.cancel()

    async def _paced(self, rate, make):
        """Sends make() `rate` times a second, in bursts of the frames that are due."""
        t0, sent = time.monotonic(), 0
        while True:
            due = int((time.monotonic() - t0) * rate) - sent
            if due > 0:
                self._reply(b"".join(make() for _ in range(due)))
                sent += due
                for _, writer in list(self.connections):
                    try:
                        await writer.drain()
                    except (ConnectionError, OSError):
                        pass
            await asyncio.sleep(self.frame_pace)

    async def _stream_eeg(self, lead_off_chip=0):
        rate = EEG_RATES.get(self.eeg_sr, 2000) / 4  # four samples per frame
        await self._paced(rate, lambda: self.eeg_frame(lead_off_chip))

    async def _send_burst(self, msg_id):
        self._reply(self.burst + frames.frame(self.pb.BleApp(msg_id=msg_id).SerializeToString(), src=frames.BLE))
        for _, writer in list(self.connections):
            await writer.drain()

    async def _stream_imu(self):
        ts = iter(range(1 << 32))
        await self._paced(IMU_RATES.get(self.imu_sr, 50), lambda: self.imu_frame(next(ts)))


async def _main(argv):
    import argparse

    import eeg_pb

    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--burst", type=int, default=0, metavar="FRAMES",
                        help="answer start_eeg_stream with this many EEG frames at once, then a reply")
    args = parser.parse_args(argv)
    device = FakeDevice(eeg_pb.load(), args.host, args.port)
    if args.burst:
        device.burst = b"".join(device.eeg_frame() for _ in range(args.burst))
    await device.start()
    print(device.port, flush=True)
    await asyncio.Event().wait()


if __name__ == "__main__":
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
    try:
        asyncio.run(_main(sys.argv[1:]))
    except KeyboardInterrupt:
        pass
