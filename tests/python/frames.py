"""Frames of the EEG cap as a device sends them, built independently of the module."""
import struct

PREFIX = b"KRVN\x02\x0b"
MCU, BLE, APP = 0, 1, 2


def crc16(data: bytes) -> int:
    """CRC-16/MODBUS, bit by bit."""
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def frame(payload: bytes, src: int = MCU, dst: int = APP) -> bytes:
    head = PREFIX + struct.pack("<H", len(payload)) + bytes([src, dst, 0])
    body = head + payload
    return body + struct.pack("<H", crc16(body))


def sample_block(values, lead=(0, 0, 0, 0)) -> bytes:
    """108 bytes from 32 signed 24-bit channel codes; `lead` fills the four leading words."""
    assert len(values) == 32
    out = bytearray()
    for chip in range(4):
        out += (lead[chip] & 0xFFFFFF).to_bytes(3, "big")
        for v in values[chip * 8:(chip + 1) * 8]:
            out += (v & 0xFFFFFF).to_bytes(3, "big")
    return bytes(out)


GAIN_FACTORS = {1: 1, 2: 2, 3: 4, 4: 6, 5: 8, 6: 12, 7: 24}


def microvolts(block: bytes, gain: int) -> list:
    """The reference conversion of a 108-byte block."""
    factor = GAIN_FACTORS.get(gain, 6)
    scale = (9 / factor) * 2.0 ** -24
    out = []
    for group in range(36):
        if group % 9 == 0:
            continue
        v = int.from_bytes(block[group * 3:group * 3 + 3], "big", signed=True)
        out.append((v * scale) * 1000000)
    return out


# Raw protobuf pieces, for payloads of any size the schema's encoder would not make on purpose.
def varint(v: int) -> bytes:
    out = bytearray()
    while True:
        b, v = v & 0x7F, v >> 7
        out.append(b | 0x80 if v else b)
        if not v:
            return bytes(out)


def field(num: int, wire: int, payload: bytes) -> bytes:
    """A field of wire type 0 (payload: a varint's bytes) or 2 (length-delimited)."""
    return varint(num << 3 | wire) + (varint(len(payload)) + payload if wire == 2 else payload)


def eeg_frame(seq: int, size: int) -> bytes:
    """MainApp{msg_id: 7, eeg{data{sample_1{timestamp: seq, data: `size` zero bytes}}}}."""
    sample = field(1, 0, varint(seq)) + field(2, 2, bytes(size))
    return frame(field(1, 0, varint(7)) + field(3, 2, field(2, 2, field(1, 2, sample))))


def ble_reply(msg_id: int) -> bytes:
    """BleApp{msg_id}: routed to the message-response callback."""
    return frame(field(1, 0, varint(msg_id)), src=BLE)
