#!/usr/bin/env python3
"""Hostile questions at a steady rate while a cached name is timed.

Every --probe-every ms the probe name is asked from one socket; --rate times
a second a hostile question goes out from one of --sockets sockets (so that
the daemon's serving threads all get their share), each a new name of the
--names patterns in turn ("%d" is replaced by a counter; a pattern without it
is asked as it is). Prints the probe's latencies (the worst included, a probe
without a reply within --timeout counting as lost) and the hostile replies'
codes and AD flags.

  signature_flood.py --server 127.0.0.1:5300 --probe www.good. \
      --names "q%d.collide.,q%d.big.,q%d.bigexp.,q%d.fan-glue.,q%d.dsflood." --seconds 30
"""
import argparse
import random
import select
import socket
import struct
import time

TYPES = {"A": 1, "DNSKEY": 48}


def query(qid, name, qtype):
    header = struct.pack(">HHHHHH", qid, 0x0100, 1, 0, 0, 1)
    wire = b"".join(bytes([len(label)]) + label.encode() for label in name.rstrip(".").split(".")) + b"\0"
    # EDNS with the DO bit, as a validating client asks.
    opt = b"\0" + struct.pack(">HHIH", 41, 1232, 0x8000, 0)
    return header + wire + struct.pack(">HH", qtype, 1) + opt


def percentile(values, fraction):
    if not values:
        return float("nan")
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--probe", required=True)
    parser.add_argument("--probe-every", type=float, default=5.0, help="ms")
    parser.add_argument("--names", required=True)
    parser.add_argument("--rate", type=float, default=20.0, help="hostile questions a second")
    parser.add_argument("--seconds", type=float, default=30.0)
    parser.add_argument("--sockets", type=int, default=32)
    parser.add_argument("--timeout", type=float, default=2.0, help="s")
    parser.add_argument("--label", default="")
    args = parser.parse_args()
    host, port = args.server.rsplit(":", 1)
    server = (host, int(port))

    probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    probe.connect(server)
    hostile = []
    for _ in range(args.sockets):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.connect(server)
        hostile.append(s)
    patterns = []
    for item in args.names.split(","):
        name, _, qtype = item.partition(":")
        patterns.append((name, TYPES[qtype or "A"]))

    start = time.monotonic()
    end = start + args.seconds
    probe_sent = {}   # id -> time sent
    probe_latency = []
    hostile_sent = {}  # (socket index, id) -> time sent
    codes = {}
    next_probe = start
    next_hostile = start
    counter = random.randrange(1 << 20)
    qid = 0
    while True:
        now = time.monotonic()
        if now >= end and not probe_sent and not hostile_sent:
            break
        if now >= end + args.timeout:
            break
        while now < end and next_probe <= now:
            qid = (qid + 1) & 0xFFFF
            probe.send(query(qid, args.probe, 1))
            probe_sent[qid] = time.monotonic()
            next_probe += args.probe_every / 1000.0
        while now < end and next_hostile <= now:
            counter += 1
            name, qtype = patterns[counter % len(patterns)]
            index = counter % len(hostile)
            hid = counter & 0xFFFF
            hostile[index].send(query(hid, name.replace("%d", str(counter)), qtype))
            hostile_sent[(index, hid)] = (time.monotonic(), name)
            next_hostile += 1.0 / args.rate
        # Lost probes and hostile questions.
        for pid, sent in list(probe_sent.items()):
            if now - sent > args.timeout:
                del probe_sent[pid]
                probe_latency.append(float("inf"))
        for key, (sent, name) in list(hostile_sent.items()):
            if now - sent > args.timeout:
                del hostile_sent[key]
                codes[(name, "no reply")] = codes.get((name, "no reply"), 0) + 1
        wait = max(0.0, min(next_probe, next_hostile, now + 0.05) - time.monotonic())
        readable, _, _ = select.select([probe] + hostile, [], [], wait)
        for s in readable:
            try:
                data = s.recv(65535)
            except OSError:
                continue
            received = time.monotonic()
            if len(data) < 4:
                continue
            rid = struct.unpack(">H", data[:2])[0]
            if s is probe:
                sent = probe_sent.pop(rid, None)
                if sent is not None:
                    probe_latency.append((received - sent) * 1000.0)
                continue
            entry = hostile_sent.pop((hostile.index(s), rid), None)
            if entry is None:
                continue
            rcode = data[3] & 0x0F
            ad = " AD" if data[3] & 0x20 else ""
            key = (entry[1], {0: "NOERROR", 2: "SERVFAIL", 3: "NXDOMAIN"}.get(rcode, str(rcode)) + ad)
            codes[key] = codes.get(key, 0) + 1

    answered = [v for v in probe_latency if v != float("inf")]
    lost = len(probe_latency) - len(answered)
    print(f"{args.label}probe {args.probe} every {args.probe_every:g} ms: {len(probe_latency)} asked, {lost} lost "
          f"(no reply in {args.timeout:g} s); latency ms: median {percentile(answered, 0.5):.2f}, "
          f"p99 {percentile(answered, 0.99):.2f}, p99.9 {percentile(answered, 0.999):.2f}, "
          f"worst {max(answered) if answered else float('nan'):.2f}")
    for (name, code), count in sorted(codes.items()):
        print(f"{args.label}hostile {name}: {code} x{count}")


if __name__ == "__main__":
    main()
