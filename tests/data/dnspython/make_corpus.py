#!/usr/bin/python3
"""Builds wire-format DNS responses with dnspython, one per record type.

For every record type that dnspython can build from presentation text, one
response message is written to <TYPE>.bin (compressed, as dnspython sends it),
and manifest.txt lists every answer record, in the order of the message, with
its uncompressed RDATA as dnspython encodes it, so the codec can be checked
against another implementation record by record.

Names inside the RDATA of one record never share a suffix label with each
other, so an encoder writing a record on its own has nothing to compress
against and must reproduce the uncompressed bytes exactly. Nor do they share a
suffix of another letter case with the owner www.example.com: dnspython would
compress against it and the message would lose the letter case.

The private-use types ALIAS and LUA and the empty non-terminal marker (type 0)
are unknown to dnspython; their messages carry RDATA given in the generic form.

Run with Debian's python3-dnspython:  /usr/bin/python3 make_corpus.py [outdir]
"""
import base64
import os
import sys

import dns.message
import dns.rdata
import dns.rdataclass
import dns.rdatatype
import dns.rrset

KEY_B64 = ("AwEAAa96jeuknZlaeSrvyAJj6ZHv28hhOKkx3rLGXVaC6rXTsDc449/cidltpkyGwCJN"
           "nOAlFNKF2jBosZBU5eeHspaQWOmOElZsjICMQMC3aeHbGiShvZsx4wMYSjH8e7Vrhbu6"
           "irwCzVBApESjbUdpWWmEnhathWu1jo+siFUiRAAxm9qyJNg/wOZqqzL/dL/q8PkcRU5o"
           "UKEpUge71M3ej2/7CPqpdVwuMoTvoB+ZOT4YeGyxMvHmbrxlFzGOHOijtzN+u1TQNatX"
           "2XBuzZNQ1K+s2CXkPIZo7s6JgZyvaBevYtxPvYLw4z9mR7K2vaF18UYH9Z9GNUUeayff"
           "KC73PYc=")
SIG_B64 = "oJB1W6WNGv+ldvQ3WDG0MQkg5IEhjRip8WTrPYGv07h108dUKGMeDPKijVCHX3DDKdfb+v6oB9wfuh3DTJXUAfI/M0zmO/zz8bW0Rznl8O3tGNazPwQKkRN20XPXV6nwwfoXmJQbsLNrLfkGJ5D6fwFm8nN+6pBzeDQfsS3Ap3o="
DIGEST_HEX = "E06D44B80B8F1D39A95C0B0D7C65D08458E880409BBC683457104237C7F8EC8D"

def generic(hex_bytes):
    """RFC 3597 generic presentation form of the given hex bytes."""
    data = hex_bytes.replace(" ", "")
    return "\\# %d %s" % (len(data) // 2, data)


# type -> list of RDATA presentation texts (owner www.example.com., class IN)
CASES = {
    "A": ["192.0.2.1", "198.51.100.255"],
    "AAAA": ["2001:db8::1", "::ffff:192.0.2.1"],
    "NS": ["ns1.example.com.", "NS2.Example.NET."],
    "CNAME": ["target.example.net."],
    "PTR": ["host.example.org."],
    "MX": ["10 mail.example.com.", "20 backup.example.net."],
    "SOA": ["ns1.example.net. hostmaster.example.org. 2026121401 7200 3600 1209600 300"],
    "SRV": ["0 5 5060 sip.example.net."],
    "LOC": ["52 22 23.000 N 4 53 32.000 E -2.00m 0.00m 10000m 10m",
            "42 21 54.500 N 71 06 18.300 W 24.00m 30m 100m 5m"],
    "CERT": ["PKIX 12345 RSASHA256 MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8A"],
    "IPSECKEY": ["10 0 2 . " + KEY_B64[:40],
                 "10 1 2 192.0.2.38 " + KEY_B64[:40],
                 "10 2 2 2001:db8::38 " + KEY_B64[:40],
                 "10 3 2 gateway.example.org. " + KEY_B64[:40]],
    "APL": ["1:192.168.32.0/21 !1:192.168.38.0/28", "2:2001:db8::/32"],
    "CSYNC": ["66 3 A NS AAAA"],
    "ZONEMD": ["2026121401 1 1 " + DIGEST_HEX + DIGEST_HEX[:32]],
    "TXT": ['"hello world" "second string"', '""', '"v=spf1 -all"'],
    "SPF": ['"v=spf1 ip4:192.0.2.0/24 -all"', '"v=spf1" " -all"'],
    "DNSKEY": ["257 3 8 " + KEY_B64, "256 3 13 " + SIG_B64[:88]],
    "CDNSKEY": ["257 3 8 " + KEY_B64],
    "DS": ["20326 8 2 " + DIGEST_HEX, "12345 13 4 " + DIGEST_HEX + DIGEST_HEX[:32]],
    "CDS": ["20326 8 2 " + DIGEST_HEX],
    "DLV": ["20326 8 2 " + DIGEST_HEX],
    "RRSIG": ["A 8 3 3600 20270101000000 20261201000000 12345 signer.example.org. " + SIG_B64],
    "NSEC": ["next.example.org. A NS SOA MX RRSIG NSEC DNSKEY TYPE1234"],
    "NSEC3": ["1 1 12 AABBCCDD 2T7B4G4VSA5SMI47K61MV5BV1A22BOJR A RRSIG",
              "1 0 0 - 2T7B4G4VSA5SMI47K61MV5BV1A22BOJR"],
    "NSEC3PARAM": ["1 0 12 AABBCCDD", "1 0 0 -"],
    "CAA": ['0 issue "ca.example.net"', '128 tbs "Unknown"', '128 iodef "mailto:security@example.net"'],
    "TLSA": ["3 1 1 " + DIGEST_HEX, "0 0 2 " + DIGEST_HEX + DIGEST_HEX[:32]],
    "SMIMEA": ["3 1 1 " + DIGEST_HEX],
    "SSHFP": ["4 2 " + DIGEST_HEX],
    "HINFO": ['"Generic PC" "Linux"', '"" ""'],
    "DNAME": ["example.net."],
    "RP": ["admin.example.org. info.example.net.", "Admin.Example.ORG. ."],
    "AFSDB": ["1 afsdb.example.net."],
    "KX": ["10 kx.example.net."],
    "NAPTR": ['100 10 "S" "SIP+D2U" "" _sip._udp.example.net.',
              '100 50 "U" "E2U+sip" "!^.*$!sip:info@example.net!" .'],
    "URI": ['10 1 "https://www.example.com/path"', '65535 0 "ftp://ftp.example.org/"'],
    "OPENPGPKEY": [KEY_B64],
    "DHCID": ["AAIBY2/AuCccgoJbsaxcQc9TUapptP69lOjxfNuVAA2kjEA="],
    "SVCB": ['1 svc.example.net. alpn="h2,h3" port=8443 ipv4hint=192.0.2.1',
             "0 alias.example.net."],
    "HTTPS": ['1 . alpn="h2" ipv6hint=2001:db8::1'],
    "TSIG": ["hmac-sha256.example.org. 1765700000 300 32 " + base64.b64encode(bytes(range(32))).decode() + " 4660 NOERROR 0",
             # no MAC, the highest 48-bit time, the server's time as other data
             'hmac-sha512.example.net. 281474976710655 65535 0 "" 48879 BADTIME 6 AABpPnIA'],
    # Types dnspython carries only in the generic form; it still builds their wire.
    "MB": [generic("04 6d61696c 07 6578616d706c65 03 6e6574 00")],
    "MG": [generic("04 6d61696c 07 6578616d706c65 03 6e6574 00")],
    "MR": [generic("04 6d61696c 07 6578616d706c65 03 6e6574 00")],
    "MINFO": [generic("05 61646d696e 07 6578616d706c65 03 6f7267 00"
                      "05 6572726f72 07 6578616d706c65 03 6e6574 00")],
    "KEY": [generic("0100 03 08 01020304")],
    # type covered A, algorithm 8, 2 labels, TTL 3600, expiration, inception,
    # key tag 12345, signer "signer.", signature
    "SIG": [generic("0001 08 02 00000e10 70000000 6f000000 3039 06 7369676e6572 00 0102")],
    # prefix length 64, 8 address bytes, prefix name "pre.example."; prefix
    # length 0, the whole address and no name; prefix length 128, only a name
    "A6": [generic("40 0000000000000001 03 707265 07 6578616d706c65 00"),
           generic("00 20010db8000000000000000000000002"),
           generic("80 03 707265 07 6578616d706c65 00")],
    # Private-use types and the empty non-terminal marker, in the generic form.
    "ALIAS": [generic("05 616c696173 07 6578616d706c65 03 6e6574 00")],
    # target type A, script text
    "LUA": [generic("0001" + "ifportup(443, {'192.0.2.1'})".encode().hex())],
    "ENT": [generic("")],
    # Types the codec keeps opaque.
    "EUI48": ["00-00-5e-00-53-2a"],
    "EUI64": ["00-00-5e-ef-10-00-00-2a"],
    "L32": ["10 10.1.2.0"],
    "L64": ["10 2001:0db8:1140:1000"],
    "LP": ["10 l64-subnet1.example.com."],
    "NID": ["10 0014:4fff:ff20:ee64"],
    "WKS": ["192.0.2.1 6 25 80"],
    "X25": ["311061700956"],
    "ISDN": ['"150862028003217" "004"'],
    "RT": ["10 relay.example.net."],
    "NSAP": ["0x47000580005a0000000001e133ffffff00016100"],
    "PX": ["10 map822.example.net. map400.example.org."],
    "GPOS": ["-32.6882 116.8652 10.0"],
    "HIP": ["2 200100107B1A74DF365639CC39F1D578 " + KEY_B64[:172] + " rvs.example.org."],
    "NINFO": ['"some info"'],
    "AMTRELAY": ["10 0 1 203.0.113.15"],
    "TKEY": ["gss-tsig. 1765700000 1765786400 3 0 AAECAw== AAEC"],
    "TYPE999": [generic("010203")],
}

# Types dnspython does not know by name: mnemonic -> type code.
PRIVATE_TYPES = {"ALIAS": 65401, "LUA": 65402, "ENT": 0}


def main():
    outdir = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    manifest = []
    for tname, texts in sorted(CASES.items()):
        rtype = dns.rdatatype.from_text("TYPE%d" % PRIVATE_TYPES[tname] if tname in PRIVATE_TYPES else tname)
        owner = dns.name.from_text("www.example.com.")
        query = dns.message.make_query(owner, rtype)
        query.id = 0x5EED  # a fixed ID, so that a rerun writes the same files
        response = dns.message.make_response(query)
        rrset = response.find_rrset(response.answer, owner, dns.rdataclass.IN, rtype, create=True)
        for text in texts:
            rd = dns.rdata.from_text(dns.rdataclass.IN, rtype, text)
            rrset.add(rd, ttl=3600)
        # Unshuffled, so that the records lie on the wire in the manifest's order.
        wire = response.to_wire(want_shuffle=False)
        fname = tname.replace("-", "_") + ".bin"
        with open(os.path.join(outdir, fname), "wb") as f:
            f.write(wire)
        for index, rd in enumerate(rrset):
            manifest.append(f"{fname} {index} {int(rtype)} {rd.to_wire().hex()}")
    with open(os.path.join(outdir, "manifest.txt"), "w") as f:
        f.write("# file answer-index type uncompressed-rdata-hex\n")
        f.write("\n".join(manifest) + "\n")
    print(f"wrote {len(CASES)} messages, {len(manifest)} records")


if __name__ == "__main__":
    main()
