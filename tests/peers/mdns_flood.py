"""A hostile neighbour for the discovery tests: floods the mDNS group with garbage and with answers
for services that do not exist (never resolvable: PTR records only, long TTLs, fresh names).

    python3 mdns_flood.py PACKETS

Sends from port 5353 like a responder, on loopback, inside the test's network namespace."""
import os
import random
import socket
import struct
import sys

TYPE = "_korvane-eeg._tcp.local."


def name(text):
    out = b""
    for label in text.rstrip(".").split("."):
        out += bytes([len(label)]) + label.encode()
    return out + b"\0"


def fake_answers(start, count):
    body = b""
    for i in range(start, start + count):
        target = name(f"Fake {i}.{TYPE}")
        body += name(TYPE) + struct.pack("!HHIH", 12, 1, 4500, len(target)) + target
    return struct.pack("!HHHHHH", 0, 0x8400, 0, count, 0, 0) + body


def main():
    packets = int(sys.argv[1])
    rng = random.Random(7)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    s.bind(("", 5353))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("127.0.0.1"))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 255)
    for n in range(packets):
        if n % 2:
            packet = fake_answers(n * 40, 40)
        else:  # a response header with counts that lie, then junk, pointers and all
            packet = struct.pack("!HHHHHH", 0, 0x8400, 0, 65535, 65535, 65535) + os.urandom(rng.randrange(0, 600))
        s.sendto(packet, ("224.0.0.251", 5353))
    print("done", flush=True)


if __name__ == "__main__":
    main()
