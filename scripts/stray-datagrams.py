#!/usr/bin/env python3
"""Stray DNS replies to random ephemeral ports of a loopback address, each
from a fresh socket (standard library only).

    stray-datagrams.py [--address 127.0.0.1] [--rate 2000] [--seconds 0]

What a busy machine does to a test suite: other programs' name servers answer
late, to ports their clients have since freed and a test has since bound.
Run it beside the test suite; a test whose client takes such a datagram for
the program's reply is a test that fails at random. --seconds 0 runs until
interrupted.
"""
import argparse
import random
import signal
import socket
import struct
import time

BATCH = 50  # datagrams sent between two looks at the clock


def ephemeral_ports():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low, high = (int(x) for x in f.read().split())
            return low, high
    except OSError:
        return 32768, 60999


def encoded_name(name):
    out = b""
    for label in name.split("."):
        out += bytes([len(label)]) + label.encode()
    return out + b"\x00"


def reply_shaped(rng):
    """A NOERROR answer (QR, RD, RA set) to a random ID with one A record."""
    name = encoded_name("stray-%d.elsewhere.example" % rng.randrange(1 << 20))
    header = struct.pack("!HHHHHH", rng.randrange(1 << 16), 0x8180, 1, 1, 0, 0)
    question = name + struct.pack("!HH", 1, 1)
    answer = b"\xc0\x0c" + struct.pack("!HHIH", 1, 1, 300, 4) + bytes([192, 0, 2, rng.randrange(256)])
    return header + question + answer


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--address", default="127.0.0.1")
    parser.add_argument("--rate", type=float, default=2000.0, help="datagrams a second")
    parser.add_argument("--seconds", type=float, default=0.0, help="0: until interrupted")
    args = parser.parse_args()

    # Stopped with SIGTERM (kill) as with Ctrl+C: the count is printed.
    signal.signal(signal.SIGTERM, signal.default_int_handler)
    rng = random.Random()
    low, high = ephemeral_ports()
    start = time.monotonic()
    sent = 0
    try:
        while args.seconds <= 0 or time.monotonic() - start < args.seconds:
            for _ in range(BATCH):
                with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                    try:
                        s.sendto(reply_shaped(rng), (args.address, rng.randint(low, high)))
                    except OSError:
                        pass  # ICMP from an earlier datagram, or a full buffer
                sent += 1
            ahead = sent / args.rate - (time.monotonic() - start)
            if ahead > 0:
                time.sleep(ahead)
    except KeyboardInterrupt:
        pass
    elapsed = time.monotonic() - start
    print("sent %d datagrams in %.1f s (%.0f a second)" % (sent, elapsed, sent / max(elapsed, 1e-9)))


if __name__ == "__main__":
    main()
