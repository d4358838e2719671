"""The EEG cap's data: device setting enums, filters, sample buffers, signal processing,
callbacks, BLE requests and mDNS discovery.

Reach it as an attribute: `from tevo_proto_sdk import eeg_cap` (`import tevo_proto_sdk.eeg_cap`
fails). Everything here is process-wide, not per device: one EEG buffer, one IMU buffer, one set
of callbacks and filter histories, shared by every parser and connection.

Units: EEG values are microvolts; impedances kilo-ohms; frequencies and sampling rates Hz.

Threads: synchronous functions run on the calling thread. The callbacks set here are called on the
module's delivery threads, never on the event loop, and their exceptions are discarded silently:
hand the values to the loop with `loop.call_soon_threadsafe` and return quickly. A callback may
call any function of the module, setters included.
"""

import asyncio
from collections.abc import Callable
from typing import ClassVar, SupportsIndex, final

from . import DownsamplingOperations, NoiseTypes
from ._common import EnumMember, Samples

__all__ = [
    "EegSampleRate",
    "EegSignalGain",
    "EegSignalSource",
    "ImuSampleRate",
    "WiFiSecurity",
    "LeadOffChip",
    "LeadOffFreq",
    "LeadOffCurrent",
    "LowPassFilter",
    "HighPassFilter",
    "BandPassFilter",
    "BandStopFilter",
    "start_scan",
    "stop_scan",
    "set_eeg_buffer_cfg",
    "set_imu_buffer_cfg",
    "clear_eeg_buffer",
    "clear_imu_buffer",
    "clear_imp_eeg_buffers",
    "get_eeg_buffer",
    "get_imu_buffer",
    "parse_eeg_data",
    "calculate_fft_data",
    "apply_impendance_filter",
    "apply_downsampling",
    "set_env_noise_filter_cfg",
    "remove_env_noise",
    "set_msg_resp_callback",
    "set_eeg_data_callback",
    "set_imu_data_callback",
    "set_imp_data_callback",
    "get_ble_device_info",
    "get_wifi_config",
    "get_wifi_status",
    "set_ble_device_info",
    "set_wifi_config",
]

# ---- device settings --------------------------------------------------------------------------

@final
class EegSampleRate(EnumMember):
    """EEG samples per second, for `PyTcpClient.set_eeg_config`. Not callable."""

    SR_None: ClassVar[EegSampleRate]
    """0: not set."""
    SR_250Hz: ClassVar[EegSampleRate]
    """1"""
    SR_500Hz: ClassVar[EegSampleRate]
    """2"""
    SR_1000Hz: ClassVar[EegSampleRate]
    """3"""
    SR_2000Hz: ClassVar[EegSampleRate]
    """4"""

@final
class EegSignalGain(EnumMember):
    """Amplifier gain, for `PyTcpClient.set_eeg_config` and `parse_eeg_data`. The value is the
    position in the list, not the gain: `GAIN_4` is 3, `GAIN_24` is 7."""

    GAIN_NONE: ClassVar[EegSignalGain]
    """0: not set (samples convert as gain 6)."""
    GAIN_1: ClassVar[EegSignalGain]
    """1"""
    GAIN_2: ClassVar[EegSignalGain]
    """2"""
    GAIN_4: ClassVar[EegSignalGain]
    """3"""
    GAIN_6: ClassVar[EegSignalGain]
    """4"""
    GAIN_8: ClassVar[EegSignalGain]
    """5"""
    GAIN_12: ClassVar[EegSignalGain]
    """6"""
    GAIN_24: ClassVar[EegSignalGain]
    """7"""
    def __init__(self, value: SupportsIndex) -> None:
        """A new member object for `value` (-2**31 to 2**31-1): its low byte when below 8, else
        `GAIN_NONE` (so 257 gives `GAIN_1`). Equal to the class attribute, but not the same object.
        The only enum class that can be called."""

@final
class EegSignalSource(EnumMember):
    """Signal source of the inputs, for `PyTcpClient.set_eeg_config`. Not callable."""

    SIGNAL_NONE: ClassVar[EegSignalSource]
    """0: not set."""
    NORMAL: ClassVar[EegSignalSource]
    """1: the electrodes."""
    SHORTED: ClassVar[EegSignalSource]
    """2: inputs shorted."""
    MVDD: ClassVar[EegSignalSource]
    """3: supply measurement."""
    TEST_SIGNAL: ClassVar[EegSignalSource]
    """4: internal test signal."""

@final
class ImuSampleRate(EnumMember):
    """IMU samples per second, for `PyTcpClient.set_imu_config`. Not callable. Note the spelling
    `SR_NONE` (`EegSampleRate` has `SR_None`)."""

    SR_NONE: ClassVar[ImuSampleRate]
    """0: not set."""
    SR_50Hz: ClassVar[ImuSampleRate]
    """1"""
    SR_100Hz: ClassVar[ImuSampleRate]
    """2"""

@final
class WiFiSecurity(EnumMember):
    """Wi-Fi security, for `set_wifi_config`. Not callable."""

    SECURITY_NONE: ClassVar[WiFiSecurity]
    """0"""
    SECURITY_OPEN: ClassVar[WiFiSecurity]
    """1"""
    SECURITY_WPA2_MIXED_PSK: ClassVar[WiFiSecurity]
    """2"""

@final
class LeadOffChip(EnumMember):
    """Acquisition chip of eight channels: chip c holds channels 8*(c-1) to 8*(c-1)+7. The
    impedance callback receives the chip as a plain int, which compares equal to these members.
    Not callable. Its member `None` (0) cannot be written as an attribute in Python: use
    `getattr(LeadOffChip, "None")`."""

    Chip1: ClassVar[LeadOffChip]
    """1: channels 0 to 7."""
    Chip2: ClassVar[LeadOffChip]
    """2: channels 8 to 15."""
    Chip3: ClassVar[LeadOffChip]
    """3: channels 16 to 23."""
    Chip4: ClassVar[LeadOffChip]
    """4: channels 24 to 31."""

@final
class LeadOffFreq(EnumMember):
    """Lead-off excitation, for `PyTcpClient.start_leadoff_check`. Not callable. Its member `None`
    (0) is reached with `getattr(LeadOffFreq, "None")`."""

    Dc: ClassVar[LeadOffFreq]
    """1: direct current."""
    Ac7p8hz: ClassVar[LeadOffFreq]
    """2: alternating current at 7.8 Hz."""
    Ac31p2hz: ClassVar[LeadOffFreq]
    """3: alternating current at 31.2 Hz (the impedance computation filters 30-32 Hz)."""
    AcFdr4: ClassVar[LeadOffFreq]
    """4: the device's fourth excitation setting."""

@final
class LeadOffCurrent(EnumMember):
    """Lead-off excitation current, for `PyTcpClient.start_leadoff_check`; it also scales the
    computed impedances. Not callable. Its member `None` (0, computed as 6 nA) is reached with
    `getattr(LeadOffCurrent, "None")`."""

    Cur6nA: ClassVar[LeadOffCurrent]
    """1: 6 nA."""
    Cur24nA: ClassVar[LeadOffCurrent]
    """2: 24 nA."""
    Cur6uA: ClassVar[LeadOffCurrent]
    """3: 6 uA."""
    Cur24uA: ClassVar[LeadOffCurrent]
    """4: 24 uA."""

# ---- filters ----------------------------------------------------------------------------------

class _SecondOrderFilter:
    """Coefficients and state of a second-order filter, read-only."""

    def filter(self, iter: Samples) -> list[float]:
        """Filter `iter` (same unit out as in), advancing the delay line; a new list."""

    @property
    def a(self) -> float:
        """Output gain."""
    @property
    def d1(self) -> float:
        """Feedback coefficient of the newest delayed value."""
    @property
    def d2(self) -> float:
        """Feedback coefficient of the second delayed value."""
    @property
    def w0(self) -> float:
        """Intermediate value of the most recent sample."""
    @property
    def w1(self) -> float:
        """Delay line, newest value."""
    @property
    def w2(self) -> float:
        """Delay line, second value."""

class _FourthOrderFilter:
    """Coefficients and state of a fourth-order filter, read-only."""

    def filter(self, iter: Samples) -> list[float]:
        """Filter `iter` (same unit out as in), advancing the delay line; a new list."""

    @property
    def a(self) -> float:
        """Output gain."""
    @property
    def d1(self) -> float:
        """Feedback coefficients, `d1` for the newest delayed value."""
    @property
    def d2(self) -> float: ...
    @property
    def d3(self) -> float: ...
    @property
    def d4(self) -> float: ...
    @property
    def w0(self) -> float:
        """Intermediate value of the most recent sample."""
    @property
    def w1(self) -> float:
        """Delay line, `w1` the newest value."""
    @property
    def w2(self) -> float: ...
    @property
    def w3(self) -> float: ...
    @property
    def w4(self) -> float: ...

@final
class LowPassFilter(_SecondOrderFilter):
    """Second-order Butterworth low-pass. Keeps its delay line between calls: filtering a signal
    block by block gives the same result as one call. Raises ValueError, before any object exists,
    when `fs` is not finite and positive or a cut-off is not finite and strictly between 0 and
    fs/2."""

    def __init__(self, fs: float, fl: float) -> None:
        """`fs`: sampling rate, Hz; `fl`: cut-off, Hz, between 0 and fs/2."""

@final
class HighPassFilter(_SecondOrderFilter):
    """Second-order Butterworth high-pass; otherwise as `LowPassFilter`."""

    def __init__(self, fs: float, fu: float) -> None:
        """`fs`: sampling rate, Hz; `fu`: cut-off, Hz, between 0 and fs/2."""

@final
class BandPassFilter(_FourthOrderFilter):
    """Fourth-order Butterworth band-pass; otherwise as `LowPassFilter`."""

    def __init__(self, fs: float, fl: float, fu: float) -> None:
        """`fs`: sampling rate, Hz; `fl` < `fu`: the band edges, Hz, between 0 and fs/2.
        Raises ValueError when `fl` is not below `fu`, or an edge is outside (0, fs/2)."""

@final
class BandStopFilter(_FourthOrderFilter):
    """Fourth-order Butterworth band-stop (notch); otherwise as `LowPassFilter`."""

    def __init__(self, fs: float, fl: float, fu: float) -> None:
        """`fs`: sampling rate, Hz; `fl` < `fu`: the band edges, Hz, between 0 and fs/2.
        Raises ValueError when `fl` is not below `fu`, or an edge is outside (0, fs/2)."""

    @property
    def r(self) -> float:
        """Notch numerator coefficient of the first and third delayed values."""
    @property
    def s(self) -> float:
        """Notch numerator coefficient of the second delayed value."""

# ---- discovery --------------------------------------------------------------------------------

def start_scan(with_sn: str | None = None) -> asyncio.Future[tuple[str, int]]:
    """Browse the local network (mDNS, "_korvane-eeg._tcp.local.") and complete with
    (address, port) of the first cap found, ready for `PyTcpClient(address, port)`. With `with_sn`,
    only a cap whose serial number is exactly that text (or that advertises none) is taken. The
    address is IPv4 first, then IPv6 that is not link-local; unspecified, multicast and broadcast
    addresses are skipped, also as IPv4-mapped IPv6 addresses. mDNS answers are unauthenticated: check the device reached (its device
    information) where that matters. No time limit of its own: wrap it in `asyncio.wait_for`;
    cancelling it ends the scan. Raises RuntimeError "Failed to scan for mDNS service: " followed
    by the reason."""

def stop_scan() -> asyncio.Future[tuple[()]]:
    """Stop browsing (a pending `start_scan` fails with "No service found") and shut the discovery
    service down; a later `start_scan` starts it again. Completes with `()`."""

# ---- sample buffers ---------------------------------------------------------------------------

def set_eeg_buffer_cfg(eeg_buffer_len: int) -> None:
    """Keep at most `eeg_buffer_len` EEG rows (default 1000), dropping the oldest; applies from
    the next arriving message on."""

def set_imu_buffer_cfg(imu_buffer_len: int) -> None:
    """Keep at most `imu_buffer_len` IMU rows (default 1000), dropping the oldest; applies from the
    next arriving message on."""

def clear_eeg_buffer() -> None:
    """Drop every buffered EEG row."""

def clear_imu_buffer() -> None:
    """Drop every buffered IMU row."""

def clear_imp_eeg_buffers() -> None:
    """Drop the lead-off sample blocks collected so far for each chip (the impedance values stay)."""

def get_eeg_buffer(take: int, clean: bool) -> list[list[float]]:
    """Take the newest `take` EEG rows out of the buffer, oldest first. `clean` True also drops
    every older row; False leaves the older rows for a later call, which would then return them
    after the newer ones were already read. To read every row once and in order, pass a `take` at
    least the buffer length (default 1000) and read before that many have arrived.

    A row is [sequence number, then 32 channel values in microvolts], channel 8*(chip-1)+k at
    index 1+8*(chip-1)+k, converted with the gain the device reported last (gain 6 before any
    configuration report); a block of unexpected length gives [sequence number] alone. A change of
    the device's EEG configuration empties the buffer."""

def get_imu_buffer(take: int, clean: bool) -> list[list[float]]:
    """Take the newest `take` IMU rows, oldest first; `take` and `clean` as for `get_eeg_buffer`.
    A row is [timestamp, then x, y, z of the accelerometer, gyroscope and magnetometer, each
    only when the device sent it], values as the device reports them: 1, 4, 7 or 10 entries."""

def parse_eeg_data(data: bytes, gain: EegSignalGain) -> list[float]:
    """Decode one raw 108-byte sample block into 32 microvolt values with `gain`; any other length
    gives an empty list (and an error record)."""

# ---- signal processing ------------------------------------------------------------------------

def calculate_fft_data(data: Samples, fs: float) -> tuple[list[float], list[float]]:
    """Amplitude spectrum of one block: (frequencies in Hz, amplitudes), the bins strictly between
    0 and 80 Hz, spaced fs/len(data). No window, no mean removal. Amplitudes are |X| / (fs/2), so
    they scale with the block length: a sine of amplitude A on a bin reads A * len(data) / fs (a
    40 uV sine reads 40 for one second of samples, 80 for two). Raises ValueError for an `fs` that
    is not finite and positive."""

def apply_impendance_filter(data: Samples, channel: int) -> list[float]:
    """Run `data` through channel `channel`'s (0 to 31) 30-32 Hz band-pass, the same filter
    history the impedance computation uses; a new list. Raises ValueError for a channel above 31,
    a NaN or infinite sample, or samples whose results would not be finite (the history is then
    left as it was). (The name is spelled so.)"""

def apply_downsampling(
    data: Samples, window_size: int, operation: DownsamplingOperations
) -> list[float]:
    """One value per whole window of `window_size` samples (two for `Extremes`); samples that do
    not fill a last window are ignored. Raises ValueError for a window size of 0."""

def set_env_noise_filter_cfg(noise_type: NoiseTypes, fs: float) -> None:
    """Choose the mains frequency that `remove_env_noise` and the impedance computation remove, and
    redesign every channel's notch and band-pass filters for sampling rate `fs` (Hz; default 250),
    resetting their histories. Raises ValueError for an `fs` that is not finite and positive."""

def remove_env_noise(data: Samples, channel: int) -> list[float]:
    """Remove mains noise from `data` with channel `channel`'s (0 to 31) notch filters; consecutive
    calls on one channel continue one filter history. A new list. Raises ValueError for a channel
    above 31, a NaN or infinite sample, or samples whose results would not be finite (the history
    is then left as it was)."""

# ---- callbacks --------------------------------------------------------------------------------

def set_msg_resp_callback(func: Callable[[str], object]) -> None:
    """Call `func(text)` for every routed device message that is not EEG or IMU data or lead-off
    data: replies to requests, configuration reports, device information, as one JSON str such as
    '{"Mcu2App":{"msgId":7,...}}'. Called on a delivery thread; exceptions are discarded. Replaces
    the callback set before; passing None does not unset it (later calls then fail silently)."""

def set_eeg_data_callback(func: Callable[..., object]) -> None:
    """Stores `func`, which is never called: read EEG data with `get_eeg_buffer`."""

def set_imu_data_callback(func: Callable[..., object]) -> None:
    """Stores `func`, which is never called: read IMU data with `get_imu_buffer`."""

def set_imp_data_callback(func: Callable[[int, list[float]], object]) -> None:
    """Call `func(chip, impedances)` each time a lead-off check has computed a chip: `chip` 1 to 4
    (compare with `LeadOffChip`), `impedances` all 32 channels in kilo-ohms (0 for chips not
    computed yet). Called on a delivery thread; exceptions are discarded.
    `PyTcpClient.stop_leadoff_check` empties this slot."""

# ---- requests to the cap's BLE module -------------------------------------------------------

def get_ble_device_info(id: str) -> asyncio.Future[int]:
    """Ask the cap connected over BLE for its device information. `id` is the device's full
    object path: "/org/bluez/" followed by the id the BLE callbacks report. Completes with the
    request's message id once written; the reply arrives through the parser fed with the received
    data, on the `set_msg_resp_callback` callback. A failed write is only logged; a request too
    large for a frame fails with ValueError, sends nothing and takes no message id."""

def get_wifi_config(id: str) -> asyncio.Future[int]:
    """Ask for the Wi-Fi configuration; `id` and the result as for `get_ble_device_info`."""

def get_wifi_status(id: str) -> asyncio.Future[int]:
    """Ask for the Wi-Fi status; `id` and the result as for `get_ble_device_info`."""

def set_ble_device_info(id: str, model: str, sn: str) -> asyncio.Future[int]:
    """Write the model and serial number texts; `id` and the result as for `get_ble_device_info`."""

def set_wifi_config(
    id: str, enable: bool, security: WiFiSecurity, ssid: str, password: str
) -> asyncio.Future[int]:
    """Write the Wi-Fi configuration: `security`, `ssid` and `password` (sent unchanged, masked in
    the log), and `enable` as the 40 MHz band flag. `id` and the result as for
    `get_ble_device_info`."""

