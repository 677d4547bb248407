#!/usr/bin/env python3
"""Writes a large zone file for load benchmarks (not kept in the repository).

    make-zone.py [--records N] [--origin NAME] OUTPUT

The zone holds one SOA and then N - 1 records spread evenly over the other
eight typed types (NS, A, AAAA, CNAME, PTR, MX, TXT, SRV), with relative
names, explicit and default TTLs, in a shape that both our loader and NSD's
nsd-checkzone accept: CNAME owners hold nothing else, NS records only at
delegation points without data below them.
"""
import argparse
import sys


def host_records(i):
    """The records of host group i: eight lines, one per type."""
    h = f"h{i}"
    a = f"10.{(i >> 16) & 255}.{(i >> 8) & 255}.{i & 255}"
    return [
        f"{h} 3600 IN A {a}",
        f"{h} IN AAAA 2001:db8:{(i >> 16) & 0xffff:x}:{i & 0xffff:x}::1",
        f"{h} MX {i % 50} mx{i % 1000}",
        f'{h} TXT "v=spf1 ip4:{a} -all" "host {i}"',
        f"_sip._tcp.{h} SRV 10 {i % 100} 5060 {h}",
        f"c{i} 300 CNAME {h}",
        f"p{i} PTR {h}.example.bench.",
        f"d{i} NS ns{i % 7}.provider.test.",
    ]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("output")
    parser.add_argument("--records", type=int, default=1_000_000)
    parser.add_argument("--origin", default="example.bench.")
    args = parser.parse_args()
    if args.records < 1:
        sys.exit("--records must be at least 1")
    with open(args.output, "w", encoding="ascii") as out:
        out.write(f"$ORIGIN {args.origin}\n$TTL 1h\n")
        out.write("@ IN SOA ns1.provider.test. hostmaster ( 2024010100 1h 15m 1w 1d )\n")
        written = 1
        i = 0
        while written < args.records:
            for line in host_records(i)[: args.records - written]:
                out.write(line + "\n")
                written += 1
            i += 1


if __name__ == "__main__":
    main()
