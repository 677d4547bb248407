#!/usr/bin/env python3
"""A burst of cache misses against a running recursor, and the silent name
servers it goes to (standard library only; run by scripts/burst.sh).

    burst.py silent --port P ADDRESS...
        UDP sockets on ADDRESS:P that read every datagram and never answer: a
        name server that is down while its host is up (a closed port would
        answer with ICMP, which a resolver can act on at once).

    burst.py slow --port P --delay S ADDRESS...
        A name server on ADDRESS:P that answers every question (type A, AA
        set, 192.0.2.15) S seconds after it came: slow but healthy.

    burst.py stream --server ADDR:PORT --names FORMAT[,FORMAT...] --rate R
                    [--seconds S] [--label L]
        Asks FORMAT % i (type A), i = 0, 1, ..., R times a second (with
        several formats, one name of each at every step) until it is ended
        (SIGTERM) or S seconds have passed, then gives the replies 5 s more
        and prints, per format, how many were answered, with which codes
        (the share of NOERROR), the slowest, and how soon the replies that
        were not NOERROR came; with two formats, also how much later the
        first's name was answered than the second's asked at the same
        moment: a steady flow of new names beside a burst, or a load of its
        own.

    burst.py burst --server ADDR:PORT --names FORMAT --count N [options]
        Sends N queries (type A) for FORMAT % i, i = F .. F+N-1 (--first F,
        default 0), as fast as
        --senders processes can, over --sockets sockets (each query has an ID
        of its own on its socket), and waits for their replies. Meanwhile a second process asks
        --probe (a name; with %d in it, a new name each time) every
        --probe-every ms, and a third asks the HTTP endpoint (--http) and the
        control socket (--control) every quarter of a second. Prints one line
        per figure, each starting with --label.

A reply is matched to its query by socket and ID and counted only when it
echoes the query's question. Latencies run from the moment the query was
sent. Every process of the client polls with its own clock, so the figures
include what the client's CPUs add (pin it away from the server's).
"""
import argparse
import multiprocessing
import select
import signal
import socket
import statistics
import struct
import time

RCODE_NAMES = {0: "NOERROR", 1: "FORMERR", 2: "SERVFAIL", 3: "NXDOMAIN", 4: "NOTIMP", 5: "REFUSED"}
ENDPOINT_EVERY_S = 0.25
ENDPOINT_TIMEOUT_S = 2.0
RECEIVE_BUFFER = 4 << 20
PROBE_GOAL_S = 2.0  # a name asked beside a burst is answered within this  # asked for; the kernel caps it at net.core.rmem_max


def address(text):
    host, port = text.rsplit(":", 1)
    return host, int(port)


def question(name):
    """The question section for `name` A IN (RFC 1035 4.1.2)."""
    wire = b"".join(bytes([len(label)]) + label.encode() for label in name.rstrip(".").split("."))
    return wire + b"\x00" + struct.pack("!HH", 1, 1)


def query(query_id, wire_question):
    # ID, flags with RD set, one question (RFC 1035 4.1.1).
    return struct.pack("!HHHHHH", query_id, 0x0100, 1, 0, 0, 0) + wire_question


def reply_fields(data, wanted_question):
    """(ID, RCODE) of a reply that echoes `wanted_question`; None otherwise."""
    if len(data) < 12 + len(wanted_question) or not data[2] & 0x80:
        return None
    if data[12:12 + len(wanted_question)].lower() != wanted_question.lower():
        return None
    return struct.unpack("!H", data[:2])[0], data[3] & 0x0F


def udp_socket():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, RECEIVE_BUFFER)
    s.bind(("127.0.0.1", 0))
    s.setblocking(False)
    return s


def udp_drops(ports):
    """Datagrams the kernel dropped at the local UDP sockets bound to `ports`
    (the drops column of /proc/net/udp), summed."""
    total = 0
    with open("/proc/net/udp") as table:
        next(table)
        for line in table:
            fields = line.split()
            if int(fields[1].split(":")[1], 16) in ports:
                total += int(fields[12])
    return total


def receive_buffer_errors():
    """The machine's UDP RcvbufErrors (what `netstat -su` shows as receive
    buffer errors)."""
    with open("/proc/net/snmp") as snmp:
        rows = [line.split() for line in snmp if line.startswith("Udp:")]
    return int(rows[1][rows[0].index("RcvbufErrors")])


# ---------------------------------------------------------------------------
# silent name servers

def silent(args):
    sockets = []
    for host in args.addresses:
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, RECEIVE_BUFFER)
        s.bind((host, args.port))
        s.setblocking(False)
        sockets.append(s)
    poller = select.epoll()
    for s in sockets:
        poller.register(s.fileno(), select.EPOLLIN)
    by_fd = {s.fileno(): s for s in sockets}
    while True:
        for fd, _ in poller.poll():
            try:
                while True:
                    by_fd[fd].recv(4096)
            except BlockingIOError:
                pass


def slow(args):
    sockets = []
    for host in args.addresses:
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((host, args.port))
        s.setblocking(False)
        sockets.append(s)
    by_fd = {s.fileno(): s for s in sockets}
    poller = select.epoll()
    for s in sockets:
        poller.register(s.fileno(), select.EPOLLIN)
    due = []  # (time to answer, socket, reply, peer), in order of arrival
    while True:
        timeout = max(0.0, due[0][0] - time.monotonic()) if due else -1
        for fd, _ in poller.poll(timeout):
            try:
                while True:
                    data, peer = by_fd[fd].recvfrom(4096)
                    if len(data) >= 12:
                        due.append((time.monotonic() + args.delay, by_fd[fd], answer(data), peer))
            except BlockingIOError:
                pass
        while due and due[0][0] <= time.monotonic():
            _, s, reply, peer = due.pop(0)
            s.sendto(reply, peer)


def answer(data):
    """The reply to a query: its ID and question, QR and AA set, one A record
    (RFC 1035 4.1); any OPT record of the query is left out."""
    end = 12
    while end < len(data) and data[end] != 0:
        end += data[end] + 1
    wire_question = data[12:end + 5]
    header = struct.pack("!HHHHHH", struct.unpack("!H", data[:2])[0], 0x8400, 1, 1, 0, 0)
    record = b"\xc0\x0c" + struct.pack("!HHIH", 1, 1, 60, 4) + bytes([192, 0, 2, 15])
    return header + wire_question + record


# ---------------------------------------------------------------------------
# the probe: one name (or a new one each time) on a fixed schedule

def probe(server, name_format, every_s, stop, results, seconds=None, catch_up=False):
    """Asks a name of each comma-separated format every `every_s` until
    `stop` is set (or `seconds` have passed); puts per format: asked,
    latencies, reply codes, the late and the failed replies, and each step's
    latency (unanswered ones are missing). Steps the client was too busy to
    take in time are taken one at a time between reads of the replies, or
    with `catch_up` all at once (up to a second behind), so that the rate
    holds."""
    formats = name_format.split(",")
    s = udp_socket()
    sent = {}  # ID -> (time sent, question, format, step)
    per = [{"asked": 0, "latencies": [], "rcodes": {}, "late": [], "failed": [], "by_step": {}} for _ in formats]
    step = 0
    started = next_at = time.monotonic()
    until_s = started + seconds if seconds else None

    def drain():
        while True:
            try:
                data = s.recv(4096)
            except BlockingIOError:
                return
            query_id = struct.unpack("!H", data[:2])[0] if len(data) >= 2 else None
            if query_id not in sent:
                continue
            fields = reply_fields(data, sent[query_id][1])
            if fields is None:
                continue
            sent_at, _, k, at_step = sent.pop(query_id)
            r = per[k]
            latency = time.monotonic() - sent_at
            r["latencies"].append(latency)
            r["by_step"][at_step] = latency
            if latency > PROBE_GOAL_S:
                r["late"].append((sent_at - started, latency))
            r["rcodes"][fields[1]] = r["rcodes"].get(fields[1], 0) + 1
            if fields[1] != 0:
                r["failed"].append((sent_at - started, latency))

    query_count = 0
    while not stop.is_set() and (until_s is None or time.monotonic() < until_s):
        now = time.monotonic()
        if catch_up:
            next_at = max(next_at, now - 1.0)
        while now >= next_at:
            for k, fmt in enumerate(formats):
                name = fmt % step if "%d" in fmt else fmt
                q = question(name)
                query_id = query_count & 0xFFFF
                query_count += 1
                s.sendto(query(query_id, q), server)
                sent[query_id] = (time.monotonic(), q, k, step)
                per[k]["asked"] += 1
            step += 1
            if not catch_up:
                next_at = max(next_at + every_s, now)
                break
            next_at += every_s
        select.select([s], [], [], max(0.0, min(next_at - time.monotonic(), 0.05)))
        drain()
    # The last probes get the time the program has to answer any question.
    until = time.monotonic() + 5.0
    while sent and time.monotonic() < until:
        select.select([s], [], [], 0.05)
        drain()
    for r in per:
        r["steps"] = step
    results.put(per[0] if len(per) == 1 else {"formats": per})


# ---------------------------------------------------------------------------
# a steady flow of new names until ended

class Ended(Exception):
    pass


def stream(args):
    def end(signum, frame):
        raise Ended()

    stop = multiprocessing.Event()
    results = multiprocessing.Queue()
    asker = multiprocessing.Process(target=probe, args=(address(args.server), args.names, 1.0 / args.rate, stop,
                                                         results, args.seconds, True))
    asker.start()
    signal.signal(signal.SIGTERM, end)  # in this process only: the asker reports when stopped
    # Its report is read before it is joined: a large one fills the pipe,
    # and the asker cannot end until it is read.
    try:
        r = results.get()
    except Ended:
        stop.set()
        r = results.get()
    asker.join()
    formats = args.names.split(",")
    per = r["formats"] if "formats" in r else [r]
    for fmt, f in zip(formats, per):
        lat = sorted(f["latencies"])
        worst = f"slowest {lat[-1]:.3f} s, median {statistics.median(lat):.3f} s" if lat else "none answered"
        noerror = f["rcodes"].get(0, 0)
        share = f" ({100.0 * noerror / f['asked']:.1f}% NOERROR)" if f["asked"] else ""
        print(f"{args.label}: {fmt.replace('%d', '<n>')} {args.rate:g} a second: {len(lat)} of {f['asked']}"
              f" answered, {worst}; reply codes: {rcode_text(f['rcodes'])}{share}", flush=True)
        if f["failed"]:
            failed_ms = sorted(latency * 1000 for _, latency in f["failed"])
            print(f"{args.label}: {fmt.replace('%d', '<n>')}: {len(failed_ms)} not NOERROR, answered after"
                  f" {failed_ms[0]:.0f} ms at the soonest, {statistics.median(failed_ms):.0f} ms at the median,"
                  f" {failed_ms[-1]:.0f} ms at the latest", flush=True)
    if len(per) == 2:
        # Names asked at the same moment: how much later the first was
        # answered (an unanswered one counts as answered after 5 s).
        gaps = sorted(1000 * (per[0]["by_step"].get(i, 5.0) - per[1]["by_step"].get(i, 5.0))
                      for i in range(per[0]["steps"]))
        if gaps:
            print(f"{args.label}: {formats[0].replace('%d', '<n>')} answered later than"
                  f" {formats[1].replace('%d', '<n>')} asked at the same moment: at most {gaps[-1]:.0f} ms,"
                  f" median {statistics.median(gaps):.0f} ms; {sum(1 for g in gaps if g > 100)} of {len(gaps)}"
                  " more than 100 ms later", flush=True)


# ---------------------------------------------------------------------------
# the operations endpoints

def http_answers(endpoint):
    try:
        with socket.create_connection(endpoint, timeout=ENDPOINT_TIMEOUT_S) as s:
            s.sendall(b"GET /health HTTP/1.1\r\nHost: burst\r\nConnection: close\r\n\r\n")
            return s.recv(64).startswith(b"HTTP/1.1 200")
    except OSError:
        return False


def control_answers(path):
    try:
        with socket.socket(socket.AF_UNIX) as s:
            s.settimeout(ENDPOINT_TIMEOUT_S)
            s.connect(path)
            s.sendall(b"PING\n")
            return s.recv(64) == b"OK\n"
    except OSError:
        return False


def check_endpoints(http, control, stop, results):
    counts = {"http": [0, 0], "control": [0, 0]}  # asked, answered
    while not stop.is_set():
        if http:
            counts["http"][0] += 1
            counts["http"][1] += http_answers(address(http))
        if control:
            counts["control"][0] += 1
            counts["control"][1] += control_answers(control)
        stop.wait(ENDPOINT_EVERY_S)
    results.put(counts)


# ---------------------------------------------------------------------------
# the burst

class Burst:
    """One sender's share of the burst: queries first .. first + count - 1."""

    def __init__(self, server, name_format, first, count, socket_count):
        self.server = server
        self.sockets = [udp_socket() for _ in range(max(1, min(socket_count, count)))]
        self.by_fd = {s.fileno(): i for i, s in enumerate(self.sockets)}
        # Query i leaves from socket i % len(sockets) with ID i // len(sockets).
        n = len(self.sockets)
        self.questions = [question(name_format % (first + i)) for i in range(count)]
        self.datagrams = [query(i // n, q) for i, q in enumerate(self.questions)]
        self.sent_at = [0.0] * count
        self.replies = [0] * count
        self.latency = [None] * count
        self.rcodes = {}
        self.strays = 0  # replies matching no query sent
        self.answered = 0
        self.send_s = 0.0

    def query_of(self, socket_index, query_id):
        i = query_id * len(self.sockets) + socket_index
        return i if i < len(self.questions) else None

    def send(self, poller):
        n = len(self.sockets)
        started = time.monotonic()
        for i, datagram in enumerate(self.datagrams):
            s = self.sockets[i % n]
            while True:
                try:
                    s.sendto(datagram, self.server)
                    break
                except BlockingIOError:
                    select.select([], [s], [], 0.01)
            self.sent_at[i] = time.monotonic()
            if i % 1024 == 1023:
                self.receive(poller, 0)
        self.send_s = time.monotonic() - started

    def receive(self, poller, timeout):
        for fd, _ in poller.poll(timeout):
            socket_index = self.by_fd[fd]
            s = self.sockets[socket_index]
            while True:
                try:
                    data = s.recv(4096)
                except BlockingIOError:
                    break
                now = time.monotonic()
                i = self.query_of(socket_index, struct.unpack("!H", data[:2])[0]) if len(data) >= 2 else None
                fields = reply_fields(data, self.questions[i]) if i is not None and self.sent_at[i] else None
                if fields is None:
                    self.strays += 1
                    continue
                self.replies[i] += 1
                if self.replies[i] == 1:
                    self.answered += 1
                    self.latency[i] = now - self.sent_at[i]
                    self.rcodes[fields[1]] = self.rcodes.get(fields[1], 0) + 1

    def run(self, wait_s, linger_s):
        poller = select.epoll()
        for s in self.sockets:
            poller.register(s.fileno(), select.EPOLLIN)
        self.send(poller)
        last_sent = time.monotonic()
        while self.answered < len(self.questions) and time.monotonic() < last_sent + wait_s:
            self.receive(poller, 0.05)
        # A second reply to a datagram comes, if at all, soon after the first.
        until = time.monotonic() + linger_s
        while time.monotonic() < until:
            self.receive(poller, 0.05)

    def report(self):
        return {"replies": self.replies, "latency": self.latency, "rcodes": self.rcodes, "strays": self.strays,
                "send_s": self.send_s, "client_drops": udp_drops({s.getsockname()[1] for s in self.sockets})}


def send_share(server, args, first, count, ready, results):
    b = Burst(server, args.names, first, count, args.sockets // args.senders)
    ready.wait()
    b.run(args.wait, args.linger)
    results.put(b.report())


def merge(reports):
    total = {"replies": [], "latency": [], "rcodes": {}, "strays": 0, "send_s": 0.0, "client_drops": 0}
    for r in reports:
        total["replies"] += r["replies"]
        total["latency"] += r["latency"]
        for code, n in r["rcodes"].items():
            total["rcodes"][code] = total["rcodes"].get(code, 0) + n
        total["strays"] += r["strays"]
        total["send_s"] = max(total["send_s"], r["send_s"])
        total["client_drops"] += r["client_drops"]
    return total


def rcode_text(rcodes):
    return ", ".join(f"{RCODE_NAMES.get(code, code)} {count}" for code, count in sorted(rcodes.items())) or "none"


def burst(args):
    server = address(args.server)
    stop = multiprocessing.Event()
    ready = multiprocessing.Barrier(args.senders + 1)
    helper_results, burst_results = multiprocessing.Queue(), multiprocessing.Queue()
    helpers = [multiprocessing.Process(target=check_endpoints, args=(args.http, args.control, stop, helper_results))]
    if args.probe:
        helpers.append(multiprocessing.Process(
            target=probe, args=(server, args.probe, args.probe_every / 1000.0, stop, helper_results)))
    shares = [args.count // args.senders + (k < args.count % args.senders) for k in range(args.senders)]
    senders = [multiprocessing.Process(target=send_share, args=(server, args, args.first + sum(shares[:k]), shares[k], ready,
                                                                burst_results))
               for k in range(args.senders)]
    errors_before = receive_buffer_errors()
    server_drops_before = udp_drops({server[1]})
    for process in helpers + senders:
        process.start()
    time.sleep(0.2)  # the probes start before the burst
    ready.wait()
    b = merge([burst_results.get() for _ in senders])
    server_drops = udp_drops({server[1]}) - server_drops_before
    errors = receive_buffer_errors() - errors_before
    stop.set()
    reports = [helper_results.get() for _ in helpers]
    for process in helpers + senders:
        process.join()
    endpoints = next(r for r in reports if "http" in r)
    probes = next((r for r in reports if "asked" in r), None)

    label, count = args.label, args.count
    latencies = sorted(x for x in b["latency"] if x is not None)
    unanswered = sum(1 for r in b["replies"] if r == 0)
    print(f"{label}: sent in {b['send_s'] * 1000:.0f} ms by {args.senders} processes over {args.sockets} sockets")
    print(f"{label}: datagrams with no reply: {unanswered} of {count}")
    print(f"{label}: datagrams with more than one reply: {sum(1 for r in b['replies'] if r > 1)}"
          f" (replies matching no query: {b['strays']})")
    if latencies:
        late = sum(1 for x in latencies if x > args.reply_goal)
        print(f"{label}: slowest reply after sending: {latencies[-1]:.3f} s; median {statistics.median(latencies):.3f} s;"
              f" {late} after {args.reply_goal} s")
    print(f"{label}: reply codes: {rcode_text(b['rcodes'])}")
    print(f"{label}: UDP receive buffer errors: {errors} on the machine (netstat -su), "
          f"{server_drops} at recursor's listening sockets, {b['client_drops']} at the client's")
    if probes:
        lat_ms = sorted(x * 1000 for x in probes["latencies"])
        worst = f"worst {lat_ms[-1]:.1f} ms, median {statistics.median(lat_ms):.2f} ms" if lat_ms else "none answered"
        print(f"{label}: probe {args.probe.replace('%d', '<n>')} every {args.probe_every} ms: {len(lat_ms)} of"
              f" {probes['asked']} answered, {worst}; reply codes: {rcode_text(probes['rcodes'])}")
        if probes["late"]:
            when = ", ".join(f"+{at:.1f} s" for at, _ in probes["late"])
            print(f"{label}: probe: {len(probes['late'])} answered after {PROBE_GOAL_S:g} s, asked at {when}"
                  " after the first probe")
        if probes["failed"]:
            # A reply within a millisecond or so is a question refused at once
            # (no room left to wait), not a resolution that failed.
            when = ", ".join(f"{latency * 1000:.1f} ms (asked at +{at:.1f} s)" for at, latency in probes["failed"])
            print(f"{label}: probe: {len(probes['failed'])} not NOERROR, answered after {when}")
    for name, what in (("http", "HTTP endpoint (/health)"), ("control", "control socket (PING)")):
        asked, answered = endpoints[name]
        if asked:
            print(f"{label}: {what} answered {answered} of {asked} times during the burst")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest="command", required=True)
    s = commands.add_parser("silent")
    s.add_argument("--port", type=int, required=True)
    s.add_argument("addresses", nargs="+")
    w = commands.add_parser("slow")
    w.add_argument("--port", type=int, required=True)
    w.add_argument("--delay", type=float, required=True, help="seconds")
    w.add_argument("addresses", nargs="+")
    t = commands.add_parser("stream")
    t.add_argument("--server", required=True, help="ADDR:PORT of the recursor")
    t.add_argument("--names", required=True,
                   help="name format with %%d, e.g. s%%d.lagging.; several, comma-separated, are asked side by side")
    t.add_argument("--rate", type=float, required=True, help="names a second (of each format)")
    t.add_argument("--seconds", type=float, help="end after this long (default: when ended by SIGTERM)")
    t.add_argument("--label", default="stream")
    b = commands.add_parser("burst")
    b.add_argument("--server", required=True, help="ADDR:PORT of the recursor")
    b.add_argument("--names", required=True, help="name format with %%d, e.g. m%%d.dead.")
    b.add_argument("--count", type=int, required=True)
    b.add_argument("--first", type=int, default=0, help="the number of the first name")
    b.add_argument("--sockets", type=int, default=200, help="client sockets, shared out among the senders")
    b.add_argument("--senders", type=int, default=2, help="processes sending their shares of the burst at once")
    b.add_argument("--wait", type=float, default=15.0, help="seconds after the last send to wait for replies")
    b.add_argument("--linger", type=float, default=1.0, help="seconds to watch for further replies after that")
    b.add_argument("--reply-goal", type=float, default=4.5)
    b.add_argument("--probe", help="name asked meanwhile; with %%d a new name each time")
    b.add_argument("--probe-every", type=float, default=5.0, help="milliseconds")
    b.add_argument("--http", help="ADDR:PORT of the HTTP endpoint")
    b.add_argument("--control", help="path of the control socket")
    b.add_argument("--label", default="burst")
    args = parser.parse_args()
    {"silent": silent, "slow": slow, "stream": stream, "burst": burst}[args.command](args)


if __name__ == "__main__":
    main()
