"""A hostile neighbour for the discovery tests: floods the mDNS group with answers for caps that do
not exist.

    python3 mdns_flood.py PACKETS
        garbage and bare names: responses whose counts lie, and PTR records only (never resolvable),
        long TTLs, fresh names; as fast as it can, then "done"
    python3 mdns_flood.py services RATE [PER_PACKET [ADDRESS]]
        fake caps that resolve: each packet announces PER_PACKET (1) fresh services, with SRV, TXT
        (a serial number of their own) and an A record of ADDRESS (127.0.0.1; 0.0.0.0 names no
        device), RATE packets a second until killed; says "flooding" after the first packet

Sends from port 5353 like a responder, on loopback, inside the test's network namespace."""
import os
import random
import socket
import struct
import sys
import time

TYPE = "_korvane-eeg._tcp.local."
CLASS_IN, FLUSH = 1, 0x8000


def name(text):
    out = b""
    for label in text.rstrip(".").split("."):
        out += bytes([len(label)]) + label.encode()
    return out + b"\0"


def record(owner, rtype, ttl, data, flush=False):
    return name(owner) + struct.pack("!HHIH", rtype, CLASS_IN | (FLUSH if flush else 0), ttl, len(data)) + data


def fake_answers(start, count):
    body = b""
    for i in range(start, start + count):
        body += record(TYPE, 12, 4500, name(f"Fake {i}.{TYPE}"))
    return struct.pack("!HHHHHH", 0, 0x8400, 0, count, 0, 0) + body


def fake_caps(start, count, address="127.0.0.1"):
    """Whole announcements, as a responder sends them: PTR, SRV, TXT and A."""
    body = b""
    for i in range(start, start + count):
        instance, host = f"Fake Cap {i}.{TYPE}", f"fake-{i}.local."
        txt = b"".join(bytes([len(s)]) + s for s in (b"model=M0", f"sn=F{i}".encode()))
        body += record(TYPE, 12, 4500, name(instance))
        body += record(instance, 33, 120, struct.pack("!HHH", 0, 0, 9000) + name(host), flush=True)
        body += record(instance, 16, 4500, txt, flush=True)
        body += record(host, 1, 120, socket.inet_aton(address), flush=True)
    return struct.pack("!HHHHHH", 0, 0x8400, 0, 4 * count, 0, 0) + body


def sender():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    s.bind(("", 5353))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("127.0.0.1"))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 255)
    return s


def garbage(packets):
    rng = random.Random(7)
    s = sender()
    for n in range(packets):
        if n % 2:
            packet = fake_answers(n * 40, 40)
        else:  # a response header with counts that lie, then junk, pointers and all
            packet = struct.pack("!HHHHHH", 0, 0x8400, 0, 65535, 65535, 65535) + os.urandom(rng.randrange(0, 600))
        s.sendto(packet, ("224.0.0.251", 5353))
    print("done", flush=True)


def services(rate, per_packet, address):
    s = sender()
    gap = 1.0 / rate
    next_at = time.monotonic()
    n = 0
    while True:
        s.sendto(fake_caps(n * per_packet, per_packet, address), ("224.0.0.251", 5353))
        if n == 0:
            print("flooding", flush=True)
        n += 1
        next_at += gap
        time.sleep(max(0.0, next_at - time.monotonic()))


if __name__ == "__main__":
    if sys.argv[1] == "services":
        services(float(sys.argv[2]), int(sys.argv[3]) if len(sys.argv) > 3 else 1,
                 sys.argv[4] if len(sys.argv) > 4 else "127.0.0.1")
    else:
        garbage(int(sys.argv[1]))
