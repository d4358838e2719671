"""Work with a 32-channel EEG cap from asyncio Python.

Threads: every synchronous function runs on the calling thread and keeps the interpreter lock for
its whole run. Every awaitable function must be called on a thread whose asyncio event loop is
running; it returns an `asyncio.Future` of that loop at once and its work starts on the module's
own worker threads right away, whether or not the future is awaited. Cancelling the future stops
the work at its next waiting point. Callbacks (`ble.set_*_callback`, `eeg_cap.set_*_callback`) are
called on the module's delivery threads, never on the event loop: hand results to the loop with
`loop.call_soon_threadsafe`.

Logging: records go to the Python loggers named "tevo_proto_sdk.<component>" (for example
"tevo_proto_sdk.proto.msg_parser"). Each logger's level is read once, at its first record, so set
up logging before the import. The module adds no handlers and sets no levels.

`ble` and `eeg_cap` are attributes of this module, not importable submodules:
`from tevo_proto_sdk import eeg_cap` works, `import tevo_proto_sdk.eeg_cap` does not.
"""

import asyncio
from typing import ClassVar, Self, final

from . import _ble as ble
from . import _eeg_cap as eeg_cap
from ._common import EnumMember

__all__ = [
    "MsgType",
    "NoiseTypes",
    "DownsamplingOperations",
    "MessageParser",
    "MessageStream",
    "PyTcpClient",
    "PyTcpStream",
    "get_bytes",
    "ble",
    "eeg_cap",
]

@final
class MsgType(EnumMember):
    """Device family: selects the frame layout a `MessageParser` cuts. `Halvard` is the EEG cap,
    the only family whose messages are decoded; frames of the others are checked and dropped.
    Not callable: use the members."""

    Vantor: ClassVar[MsgType]
    """0"""
    Pelmar: ClassVar[MsgType]
    """1"""
    Quillon: ClassVar[MsgType]
    """3"""
    QuillonV1_5: ClassVar[MsgType]
    """4"""
    Tessaly: ClassVar[MsgType]
    """5"""
    TessalyV2: ClassVar[MsgType]
    """6"""
    Drovik: ClassVar[MsgType]
    """2"""
    Sefra: ClassVar[MsgType]
    """7"""
    TAV: ClassVar[MsgType]
    """8"""
    Wolmet: ClassVar[MsgType]
    """9"""
    Fenrow: ClassVar[MsgType]
    """10"""
    Halvard: ClassVar[MsgType]
    """11: the EEG cap."""
    Ostrel: ClassVar[MsgType]
    """12"""
    Lumeth: ClassVar[MsgType]
    """13"""
    Cantrel: ClassVar[MsgType]
    """15 (there is no 14)"""
    Zephane: ClassVar[MsgType]
    """16"""

@final
class NoiseTypes(EnumMember):
    """Mains frequency removed by `eeg_cap.remove_env_noise` and by the impedance computation;
    chosen with `eeg_cap.set_env_noise_filter_cfg`. Not callable: use the members."""

    FIFTY: ClassVar[NoiseTypes]
    """0: a 49-51 Hz notch."""
    SIXTY: ClassVar[NoiseTypes]
    """1: a 59-61 Hz notch."""
    FIFTY_AND_SIXTY: ClassVar[NoiseTypes]
    """2: both notches, 50 Hz first (the default)."""

@final
class DownsamplingOperations(EnumMember):
    """What `eeg_cap.apply_downsampling` makes of each window. Not callable: use the members."""

    Mean: ClassVar[DownsamplingOperations]
    """0: arithmetic mean."""
    Median: ClassVar[DownsamplingOperations]
    """1: median (mean of the two middle values for an even window)."""
    Max: ClassVar[DownsamplingOperations]
    """2: largest value."""
    Min: ClassVar[DownsamplingOperations]
    """3: smallest value."""
    Sum: ClassVar[DownsamplingOperations]
    """4: sum."""
    First: ClassVar[DownsamplingOperations]
    """5: first sample of the window."""
    Last: ClassVar[DownsamplingOperations]
    """6: last sample of the window."""
    Extremes: ClassVar[DownsamplingOperations]
    """7: two values per window, the smallest then the largest."""

@final
class MessageParser:
    """One device's incremental frame parser.

    Feed it the device's bytes with `receive_data` (from BLE notifications; a `PyTcpClient`
    connected with this parser feeds a copy of it by itself). Decoded messages reach the EEG and IMU
    buffers and the callbacks of `eeg_cap` only after `start_message_stream()` has run.
    """

    def __init__(self, device_id: str, msg_type: MsgType) -> None:
        """`device_id`: any text naming the device (not checked); `msg_type`: the device family,
        `MsgType.Halvard` for the EEG cap."""

    def receive_data(self, data: bytes) -> None:
        """Parse `data` (bytes; wrap a `bytearray` from a BLE notification as `bytes(data)`), in
        pieces of any size: a frame split across calls is joined. Synchronous; never raises for the
        content: malformed frames and checksum failures are logged and dropped. Each decoded message
        is handed to the routing started by `start_message_stream`.

        Raises TypeError when `data` is not bytes; RuntimeError "Already borrowed" when called
        again from inside its own run (for example from a logging handler)."""

    def start_message_stream(self) -> asyncio.Future[tuple[()]]:
        """Start routing this parser's decoded messages: EEG samples and IMU records into the
        buffers of `eeg_cap`, lead-off data into the impedance computation, every other message as
        JSON text to the `eeg_cap.set_msg_resp_callback` callback. Completes with `()` once the
        routing runs; messages decoded before that are not routed. A second call on the same parser
        starts nothing more. Routing ends when the parser and every copy of it are gone."""

@final
class MessageStream:
    """Asynchronous iterator over decoded messages as JSON bytes. No function of the module returns
    one at present, and the class cannot be called."""

    def __aiter__(self) -> Self: ...
    def __anext__(self) -> asyncio.Future[bytes | RuntimeError]:
        """The next message as UTF-8 JSON bytes (`{"Halvard":{...}}`). A lag or the end of the
        queue is returned, not raised, as a RuntimeError object ("Lagged (n)" or "Stream ended
        unexpectedly"), so an `async for` over it never ends by itself."""

@final
class PyTcpClient:
    """A TCP connection to a device's main board, and the device commands.

    Every method returns an `asyncio.Future`; the request methods take their message id (an int
    from the process-wide counter, shared with the BLE requests) and log the request during the
    call itself, and complete with that id once the bytes are written. They do not wait for the
    reply: it arrives as JSON text on the `eeg_cap.set_msg_resp_callback` callback, carrying the
    same "msgId". A request without a connection fails with RuntimeError
    "Failed to send command to TCP server: No active connection". Cancelling a request abandons
    the wait, not the frame: one whose first bytes went out is still written whole.

    Nothing closes the connection from Python, not even dropping the object: it ends when the
    device closes it or a read or write on it fails (logged by `tevo_proto_sdk.utils.tcp_client`
    as "Connection closed by peer." or "Failed to read: ..."); later requests then fail as above,
    and `connect` connects again. In a forked child the parent's connection is not the child's:
    the child leaves it alone and connects anew.
    """

    def __init__(self, addr: str, port: int) -> None:
        """`addr`: an IPv4 or IPv6 address literal (no host names, no brackets, no port);
        `port`: 0 to 65535. Opens nothing and logs nothing. Raises ValueError for an address that
        is no IP literal, OverflowError for a port out of range."""

    def send_command(self, msg_id: int, data: bytes) -> asyncio.Future[int]:
        """Write `data` (a complete frame the caller built) unchanged; completes with `msg_id`
        (0 to 4294967295), which only serves as the result."""

    def connect(self, py_parser: MessageParser) -> asyncio.Future[tuple[()]]:
        """Connect and feed every received byte to a copy of `py_parser` (bytes the parser held
        unparsed are copied too; afterwards the two are independent). Completes with `()`, also
        when the connection already exists (logged as "Connection already exists."; `py_parser`
        is then fed too, unless a copy of it already is); raises RuntimeError
        "Failed to connect to TCP server: " followed by the error. No time limit of its own. The
        copies feed one connection and end with it: after the connection ended (the device closed
        it, a read or write failed, or the device answered nothing for about 20 s), `connect`
        connects again and parses the new connection from a clean state. Never waits for a
        command's write."""

    def get_data_stream(self) -> asyncio.Future[PyTcpStream]:
        """An iterator over the raw byte chunks received from now on, over every connection of
        this client (before `connect`: from the first byte). Never waits for a command's write."""

    def get_device_info(self) -> asyncio.Future[int]:
        """Ask the device for its device information; completes with the message id."""

    def start_leadoff_check(
        self, loop_check: bool, freq: eeg_cap.LeadOffFreq, current: eeg_cap.LeadOffCurrent
    ) -> asyncio.Future[int]:
        """Start an electrode impedance check at chip 1: resets the 32 impedance values to 0, sends
        a stop request and chip 1's lead-off configuration in one write, and completes with the id
        of the configuration request. Every 250 lead-off sample blocks of the chip under test give
        its 8 values, delivered with all 32 (kilo-ohms) to the `eeg_cap.set_imp_data_callback`
        callback; with `loop_check` True the check then moves on to the next chip (1, 2, 3, 4,
        1...) and sends its configuration over this client."""

    def stop_leadoff_check(self) -> asyncio.Future[int]:
        """Empty the impedance callback slot (set it again before the next check), end loop mode and
        send a stop request; completes with its message id."""

    def start_eeg_stream(self) -> asyncio.Future[int]:
        """Start EEG acquisition; the samples reach the EEG buffer of `eeg_cap` through the
        parser given to `connect`."""

    def stop_eeg_stream(self) -> asyncio.Future[int]:
        """Stop EEG acquisition."""

    def start_imu_stream(self) -> asyncio.Future[int]:
        """Start IMU acquisition; the records reach the IMU buffer of `eeg_cap`."""

    def stop_imu_stream(self) -> asyncio.Future[int]:
        """Stop IMU acquisition."""

    def get_eeg_config(self) -> asyncio.Future[int]:
        """Ask for the EEG configuration; the reply updates the tracked configuration (its gain
        converts the buffer to microvolts) and reaches the message-response callback."""

    def get_imu_config(self) -> asyncio.Future[int]:
        """Ask for the IMU configuration."""

    def set_eeg_config(
        self,
        fs: eeg_cap.EegSampleRate,
        gain: eeg_cap.EegSignalGain,
        signal: eeg_cap.EegSignalSource,
    ) -> asyncio.Future[int]:
        """Configure EEG acquisition. The same request also stops EEG acquisition: call
        `start_eeg_stream` again afterwards."""

    def set_imu_config(self, fs: eeg_cap.ImuSampleRate) -> asyncio.Future[int]:
        """Configure the IMU sample rate."""

@final
class PyTcpStream:
    """Asynchronous iterator over the raw byte chunks of a `PyTcpClient` (at most 40960 bytes
    each), made by `PyTcpClient.get_data_stream`. Not callable.

    It follows its client across reconnects: the end of a connection does not show in it (it then
    simply waits for the next connection's bytes). Notice a lost connection by the record
    "Connection closed by peer." (or "Failed to read: ...") of the logger
    `tevo_proto_sdk.utils.tcp_client`, or by requests failing with "No active connection"."""

    def __aiter__(self) -> Self: ...
    def __anext__(self) -> asyncio.Future[bytes | RuntimeError]:
        """The next chunk as bytes. A lag (more than 16384 chunks or 32 MiB unread), or the end
        of the client (the `PyTcpClient` gone and its last connection ended), is returned, not
        raised, as a RuntimeError object "Stream ended unexpectedly", so an `async for` over it
        never ends by itself. A chunk leaves the stream only with the call that returns it: a
        wait cut short (`asyncio.wait_for`) leaves it for the next call."""

def get_bytes() -> str:
    """Returns "hello_python" and logs "data len: 108": a check that the module answers."""
