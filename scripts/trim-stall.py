#!/usr/bin/env python3
"""Bursts of cache misses, each followed by a quiet spell, against a running
recursor whose cache is full, while a cached name is asked on a fixed
schedule from many sockets (standard library only; run by
scripts/trim-stall.sh).

    trim-stall.py --server ADDR:PORT --names FORMAT --probe NAME [options]

Burst k sends --misses queries for new names (FORMAT % (k, i)) as burst.py
does and waits for their replies; then the quiet spell: --quiet seconds with
nothing but the probe. The probe asks NAME every --probe-every ms, from
--probe-sockets sockets in turn (each query has an ID of its own, so the
probes go to every serving socket). Prints, per spell and over all of them,
how many probes were answered and their latencies: median, 99.9th
percentile and worst; and the same for the probes sent during the bursts.
A probe belongs to the spell in which it was sent.
"""
import argparse
import multiprocessing
import os
import select
import statistics
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import burst as b  # noqa: E402  (burst.py of this directory)


def probe(server, name, every_s, socket_count, stop, results):
    sockets = [b.udp_socket() for _ in range(socket_count)]
    by_fd = {s.fileno(): s for s in sockets}
    poller = select.epoll()
    for s in sockets:
        poller.register(s.fileno(), select.EPOLLIN)
    wire = b.question(name)
    sent = {}  # (socket fd, ID) -> time sent
    answered = []  # (time sent, latency)
    unanswered = []  # time sent
    asked = 0
    next_at = time.monotonic()

    def drain(timeout):
        for fd, _ in poller.poll(timeout):
            while True:
                try:
                    data = by_fd[fd].recv(4096)
                except BlockingIOError:
                    break
                now = time.monotonic()
                fields = b.reply_fields(data, wire)
                if fields is None or (fd, fields[0]) not in sent:
                    continue
                at = sent.pop((fd, fields[0]))
                answered.append((at, now - at))

    while not stop.is_set():
        now = time.monotonic()
        if now >= next_at:
            s = sockets[asked % socket_count]
            query_id = (asked // socket_count) & 0xFFFF
            sent.pop((s.fileno(), query_id), None)
            s.sendto(b.query(query_id, wire), server)
            sent[(s.fileno(), query_id)] = time.monotonic()
            asked += 1
            next_at = max(next_at + every_s, now)
        drain(max(0.0, min(next_at - time.monotonic(), 0.05)))
    until = time.monotonic() + 2.0
    while sent and time.monotonic() < until:
        drain(0.05)
    unanswered = sorted(sent.values())
    results.put({"answered": answered, "unanswered": unanswered})


def figures(latencies_ms):
    if not latencies_ms:
        return "none answered"
    ordered = sorted(latencies_ms)
    p999 = ordered[min(len(ordered) - 1, int(len(ordered) * 0.999))]
    return (f"median {statistics.median(ordered):.2f} ms, 99.9th percentile {p999:.2f} ms,"
            f" worst {ordered[-1]:.2f} ms")


def in_spells(samples, spells):
    return [latency * 1000 for at, latency in samples if any(start <= at < end for start, end in spells)]


def unanswered_in(times, spells):
    return sum(1 for at in times if any(start <= at < end for start, end in spells))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--server", required=True, help="ADDR:PORT of the recursor")
    parser.add_argument("--names", required=True, help="name format with two %%d (burst, index)")
    parser.add_argument("--probe", required=True, help="the cached name")
    parser.add_argument("--bursts", type=int, default=6)
    parser.add_argument("--misses", type=int, default=20000, help="new names a burst asks")
    parser.add_argument("--quiet", type=float, default=8.0, help="seconds of quiet after each burst")
    parser.add_argument("--sockets", type=int, default=200, help="client sockets of a burst")
    parser.add_argument("--probe-every", type=float, default=5.0, help="milliseconds")
    parser.add_argument("--probe-sockets", type=int, default=16)
    parser.add_argument("--samples", help="file to write every answered probe to: the time it was sent"
                        " (CLOCK_MONOTONIC seconds, as perf record -k CLOCK_MONOTONIC stamps events), its latency"
                        " in ms, and quiet or burst")
    args = parser.parse_args()

    server = b.address(args.server)
    stop = multiprocessing.Event()
    results = multiprocessing.Queue()
    prober = multiprocessing.Process(target=probe, args=(server, args.probe, args.probe_every / 1000.0,
                                                         args.probe_sockets, stop, results))
    prober.start()
    time.sleep(0.5)  # the probe runs before the first burst
    bursts, quiets = [], []
    for k in range(args.bursts):
        started = time.monotonic()
        burst = b.Burst(server, args.names.replace("%d", str(k), 1), 0, args.misses, args.sockets)
        burst.run(wait_s=10.0, linger_s=0.0)
        ended = time.monotonic()
        rcodes = b.rcode_text(burst.rcodes)
        print(f"burst {k + 1}: {args.misses} new names answered {burst.answered} in {ended - started:.1f} s;"
              f" reply codes: {rcodes}", flush=True)
        bursts.append((started, ended))
        time.sleep(args.quiet)
        quiets.append((ended, time.monotonic()))
    stop.set()
    report = results.get()
    prober.join()

    answered, unanswered = report["answered"], report["unanswered"]
    if args.samples:
        with open(args.samples, "w") as out:
            for at, latency in answered:
                spell = "quiet" if in_spells([(at, latency)], quiets) else "burst"
                out.write(f"{at:.6f} {latency * 1000:.3f} {spell}\n")
    for k, spell in enumerate(quiets):
        print(f"quiet spell {k + 1}: probe {figures(in_spells(answered, [spell]))};"
              f" unanswered {unanswered_in(unanswered, [spell])}")
    print(f"all quiet spells: {len(in_spells(answered, quiets))} probes answered,"
          f" {unanswered_in(unanswered, quiets)} unanswered; {figures(in_spells(answered, quiets))}")
    print(f"all bursts: {len(in_spells(answered, bursts))} probes answered,"
          f" {unanswered_in(unanswered, bursts)} unanswered; {figures(in_spells(answered, bursts))}")


if __name__ == "__main__":
    main()
