// Canonical RDATA, canonical order and the signed data of RFC 4034 sections
// 3.1.8.1 and 6, with expected bytes built by hand.
#include "dnssec/canonical.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "support/wire_builder.hpp"

namespace dns {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::makeName;
using test::PacketBuilder;

DnsRecord recordOf(std::string_view owner, RData rdata, std::uint32_t ttl = 300) {
  return DnsRecord{.name = makeName(owner), .rtype = rdata.rtype(), .rclass = QClass::in, .ttl = ttl,
                   .section = Section::answer, .rdata = std::move(rdata)};
}

ByteSlice slice(const Bytes& bytes) { return ByteSlice(std::span<const std::uint8_t>(bytes)); }

struct RdataCase {
  const char* name;
  RData rdata;
  Bytes expected;
};
void PrintTo(const RdataCase& c, std::ostream* os) { *os << c.name; }

class CanonicalRdataTest : public ::testing::TestWithParam<RdataCase> {};

TEST_P(CanonicalRdataTest, MatchesHandBuiltBytes) {
  auto wire = serializeRData(recordOf("x.example", GetParam().rdata));
  ASSERT_TRUE(wire) << errorName(wire.error());
  EXPECT_EQ(*wire, GetParam().expected);
}

const Bytes kKeyBytes{0xAB, 'A', 'b', 0x80};
const Bytes kTxtBytes{3, 'A', 'b', 'C'};
const Bytes kNsecBitmap{0, 1, 0x40};
const Bytes kSvcParams{0, 1, 0, 2, 'h', '2'};

INSTANTIATE_TEST_SUITE_P(
    Types, CanonicalRdataTest,
    ::testing::Values(
        RdataCase{"a", RData{A{{192, 0, 2, 1}}}, {192, 0, 2, 1}},
        RdataCase{"ns_lower_cased", RData{NS{makeName("NS1.Example.COM")}}, PacketBuilder().name("ns1.example.com").bytes()},
        RdataCase{"cname_lower_cased", RData{CNAME{makeName("WWW.Example")}}, PacketBuilder().name("www.example").bytes()},
        RdataCase{"mx_lower_cased", RData{MX{.preference = 10, .exchange = makeName("Mail.Example")}},
                  PacketBuilder().u16(10).name("mail.example").bytes()},
        // The two names share a suffix: both are written in full.
        RdataCase{"soa_uncompressed_and_lower_cased",
                  RData{SOA{.mname = makeName("NS.Example"), .rname = makeName("Host.Example"), .serial = 1,
                            .refresh = 2, .retry = 3, .expire = 4, .minimum = 5}},
                  PacketBuilder().name("ns.example").name("host.example").u32(1).u32(2).u32(3).u32(4).u32(5).bytes()},
        RdataCase{"txt_keeps_case_and_length_bytes", RData{TXT{slice(kTxtBytes)}}, kTxtBytes},
        RdataCase{"dnskey_bytes_as_held", RData{DNSKEY{.flags = 257, .protocol = 3, .algorithm = 8, .public_key = slice(kKeyBytes)}},
                  PacketBuilder().u16(257).u8(3).u8(8).raw(kKeyBytes).bytes()},
        RdataCase{"ds_bytes_as_held", RData{DS{.keytag = 7, .algorithm = 13, .digest_type = 2, .digest = slice(kKeyBytes)}},
                  PacketBuilder().u16(7).u8(13).u8(2).raw(kKeyBytes).bytes()},
        // RFC 6840 5.1: NSEC left the list of types whose names are lower-cased.
        RdataCase{"nsec_next_name_keeps_case", RData{NSEC{.next_name = makeName("B.Example"), .type_bitmaps = slice(kNsecBitmap)}},
                  PacketBuilder().name("B.Example").raw(kNsecBitmap).bytes()},
        RdataCase{"srv_target_lower_cased",
                  RData{SRV{.priority = 1, .weight = 2, .port = 53, .target = makeName("Target.Example")}},
                  PacketBuilder().u16(1).u16(2).u16(53).name("target.example").bytes()},
        RdataCase{"https_target_keeps_case",
                  RData{HTTPS{SVCB{.priority = 1, .target = makeName("Target.Example"), .params = slice(kSvcParams)}}},
                  PacketBuilder().u16(1).name("Target.Example").raw(kSvcParams).bytes()},
        // MINFO's names are compressible in messages; never here.
        RdataCase{"minfo_uncompressed_and_lower_cased",
                  RData{MINFO{.rmailbx = makeName("A.Example"), .emailbx = makeName("B.Example")}},
                  PacketBuilder().name("a.example").name("b.example").bytes()},
        // Bytes 0x80 and above are never folded.
        RdataCase{"high_bytes_kept", RData{CNAME{test::nameFromWire(Bytes{2, 0xC1, 'Q', 0})}}, Bytes{2, 0xC1, 'q', 0}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CanonicalOrder, PrefixSortsFirstAndAbsenceBeforeZero) {
  EXPECT_TRUE(CanonicalRRset::rdataLess(Bytes{1, 2}, Bytes{1, 2, 0}));
  EXPECT_FALSE(CanonicalRRset::rdataLess(Bytes{1, 2, 0}, Bytes{1, 2}));
  EXPECT_TRUE(CanonicalRRset::rdataLess(Bytes{1, 2, 0xFF}, Bytes{1, 3}));
  EXPECT_TRUE(CanonicalRRset::rdataLess(Bytes{0x7F}, Bytes{0x80})) << "bytes compare unsigned";
}

std::vector<DnsRecord> addressRRset(std::size_t count) {
  std::vector<DnsRecord> records;
  for (std::size_t i = 0; i < count; ++i) {
    // 10.0.0.x in a scrambled order, with one duplicate pair.
    const auto x = static_cast<std::uint8_t>((i * 7 + 3) % 11);
    records.push_back(recordOf("a.example", RData{A{{10, 0, x, static_cast<std::uint8_t>(i % 2)}}}));
  }
  return records;
}

std::vector<Bytes> orderedRdata(const CanonicalRRset& rrset) {
  std::vector<Bytes> out;
  for (std::size_t index : rrset.order()) out.emplace_back(rrset.rdataWire(index).begin(), rrset.rdataWire(index).end());
  return out;
}

TEST(CanonicalOrder, AddressFastPathAndByteComparisonAgree) {
  for (std::size_t count : {std::size_t{8}, std::size_t{9}}) {
    const auto records = addressRRset(count);
    auto rrset = CanonicalRRset::init(records);
    ASSERT_TRUE(rrset);
    std::vector<Bytes> expected;
    for (const auto& r : records) expected.emplace_back(r.rdata.get<A>()->addr.begin(), r.rdata.get<A>()->addr.end());
    std::ranges::sort(expected);
    EXPECT_EQ(orderedRdata(*rrset), expected) << count << " records";
  }
}

TEST(CanonicalOrder, DuplicatesAreKeptInTheirOrder) {
  std::vector<DnsRecord> records{recordOf("a.example", RData{A{{10, 0, 0, 2}}}),
                                 recordOf("a.example", RData{A{{10, 0, 0, 1}}}),
                                 recordOf("a.example", RData{A{{10, 0, 0, 2}}})};
  auto rrset = CanonicalRRset::init(records);
  ASSERT_TRUE(rrset);
  EXPECT_EQ(std::vector<std::size_t>(rrset->order().begin(), rrset->order().end()), (std::vector<std::size_t>{1, 0, 2}));
}

TEST(CanonicalRRset, MismatchesAreNamedOwnerFirst) {
  EXPECT_EQ(CanonicalRRset::init({}).error(), Error::EmptyRRset);
  auto base = recordOf("a.example", RData{A{{10, 0, 0, 1}}});
  auto other = recordOf("b.example", RData{AAAA{}});
  EXPECT_EQ(CanonicalRRset::init(std::vector{base, other}).error(), Error::MixedNames);
  other.name = makeName("A.EXAMPLE");
  EXPECT_EQ(CanonicalRRset::init(std::vector{base, other}).error(), Error::MixedTypes);
  auto chaos = base;
  chaos.rclass = QClass{3};
  EXPECT_EQ(CanonicalRRset::init(std::vector{base, chaos}).error(), Error::MixedClasses);
}

// The RRSIG part: type A, algorithm 13, the given labels, original TTL 3600,
// expiration, inception, key tag, signer "example".
Bytes rrsigPart(std::uint8_t labels) {
  return PacketBuilder().u16(1).u8(13).u8(labels).u32(3600).u32(2000).u32(1000).u16(42).name("example").bytes();
}

Result<Bytes> signedData(const Bytes& part, const std::vector<DnsRecord>& records) {
  DNS_ASSIGN_OR_RETURN(CanonicalRRset rrset, CanonicalRRset::init(records));
  ByteBufferSink sink;
  DNS_RETURN_IF_ERROR(rrsetDigest(part, rrset, sink));
  return Bytes(sink.bytes().begin(), sink.bytes().end());
}

TEST(SignedData, CanonicalOwnersOrderAndTheOriginalTtl) {
  // Records arrive with their own TTLs, mixed case and out of order.
  std::vector<DnsRecord> records{recordOf("WWW.Example", RData{A{{10, 0, 0, 2}}}, 17),
                                 recordOf("www.example", RData{A{{10, 0, 0, 1}}}, 99)};
  auto data = signedData(rrsigPart(2), records);
  ASSERT_TRUE(data) << errorName(data.error());
  const Bytes expected = PacketBuilder()
                             .raw(rrsigPart(2))
                             .name("www.example").u16(1).u16(1).u32(3600).u16(4).raw({10, 0, 0, 1})
                             .name("www.example").u16(1).u16(1).u32(3600).u16(4).raw({10, 0, 0, 2})
                             .bytes();
  EXPECT_EQ(*data, expected);
}

TEST(SignedData, DuplicateRecordIsDigestedTwice) {
  std::vector<DnsRecord> records{recordOf("www.example", RData{A{{10, 0, 0, 1}}}),
                                 recordOf("www.example", RData{A{{10, 0, 0, 1}}})};
  auto data = signedData(rrsigPart(2), records);
  ASSERT_TRUE(data);
  const Bytes one = PacketBuilder().name("www.example").u16(1).u16(1).u32(3600).u16(4).raw({10, 0, 0, 1}).bytes();
  EXPECT_EQ(*data, PacketBuilder().raw(rrsigPart(2)).raw(one).raw(one).bytes());
}

TEST(SignedData, WildcardExpansionIsSignedUnderTheWildcardOwner) {
  // RFC 4035 section 5.3.2: an answer for a.b.example synthesised from
  // *.example carries labels 1.
  std::vector<DnsRecord> records{recordOf("A.b.Example", RData{A{{10, 0, 0, 1}}})};
  auto data = signedData(rrsigPart(1), records);
  ASSERT_TRUE(data) << errorName(data.error());
  EXPECT_EQ(*data, PacketBuilder().raw(rrsigPart(1)).name("*.example").u16(1).u16(1).u32(3600).u16(4)
                       .raw({10, 0, 0, 1}).bytes());
  // The wildcard owner itself (its "*" label not counted) is unchanged.
  records[0].name = makeName("*.example");
  data = signedData(rrsigPart(1), records);
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, PacketBuilder().raw(rrsigPart(1)).name("*.example").u16(1).u16(1).u32(3600).u16(4)
                       .raw({10, 0, 0, 1}).bytes());
}

TEST(SignedData, MalformedRrsigPartOrLabelsFieldIsInvalid) {
  std::vector<DnsRecord> records{recordOf("www.example", RData{A{{10, 0, 0, 1}}})};
  Bytes eighteen = rrsigPart(2);
  eighteen.resize(18);
  EXPECT_EQ(signedData(eighteen, records).error(), Error::InvalidRRSIG);
  Bytes long_label = rrsigPart(2);
  long_label[18] = 64;
  long_label.resize(18 + 66, 0);
  EXPECT_EQ(signedData(long_label, records).error(), Error::InvalidRRSIG);
  Bytes past_end = rrsigPart(2);
  past_end.pop_back();  // the signer's terminating zero byte
  EXPECT_EQ(signedData(past_end, records).error(), Error::InvalidRRSIG);
  EXPECT_EQ(signedData(rrsigPart(3), records).error(), Error::InvalidRRSIG) << "labels above the owner's count";
}

}  // namespace
}  // namespace dns
