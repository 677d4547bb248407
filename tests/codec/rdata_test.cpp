// The RData union: type-code mapping, opaque types, the size limit at commit,
// owned values, and agreement with another implementation (dnspython).
#include "codec/rdata.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "codec/reader.hpp"
#include "codec/record.hpp"
#include "support/rdata_wire.hpp"
#include "codec/writer.hpp"

namespace dns {
namespace {

using rdtest::Bytes;
using rdtest::owned;

// Reads RDATA of `code` from zeros: every typed layout accepts that (names are
// the root, counts and lengths are 0); LOC needs exactly 16 bytes.
Result<RData> readZeros(std::uint16_t code) {
  static const Bytes packet(12 + 32, 0);
  const std::uint16_t rdlength = code == 29 ? 16 : 24;
  return rdtest::readRdata(static_cast<QType>(code), packet, 12, rdlength).rdata;
}

template <class T>
void expectTyped(std::uint16_t code) {
  SCOPED_TRACE(code);
  const Result<RData> rdata = readZeros(code);
  ASSERT_TRUE(rdata.has_value()) << errorName(rdata.error());
  EXPECT_TRUE(rdata->is<T>());
  EXPECT_EQ(std::to_underlying(rdata->rtype()), code);
}

TEST(RDataMapping, NamedTypeCodesSelectTheirVariant) {
  expectTyped<A>(1);
  expectTyped<NS>(2);
  expectTyped<CNAME>(5);
  expectTyped<SOA>(6);
  expectTyped<MB>(7);
  expectTyped<MG>(8);
  expectTyped<MR>(9);
  expectTyped<PTR>(12);
  expectTyped<MX>(15);
  expectTyped<TXT>(16);
  expectTyped<SIG>(24);
  expectTyped<KEY>(25);
  expectTyped<AAAA>(28);
  expectTyped<LOC>(29);
  expectTyped<SRV>(33);
  expectTyped<CERT>(37);
  expectTyped<DNAME>(39);
  expectTyped<APL>(42);
  expectTyped<DS>(43);
  expectTyped<IPSECKEY>(45);
  expectTyped<RRSIG>(46);
  expectTyped<NSEC>(47);
  expectTyped<DNSKEY>(48);
  expectTyped<NSEC3>(50);
  expectTyped<NSEC3PARAM>(51);
  expectTyped<CDS>(59);
  expectTyped<CDNSKEY>(60);
  expectTyped<CSYNC>(62);
  expectTyped<ZONEMD>(63);
  expectTyped<SVCB>(64);
  expectTyped<HTTPS>(65);
  expectTyped<DLV>(32769);
  expectTyped<ALIAS>(65401);
}

// Codes without a variant keep their RDATA opaque and are written back byte
// for byte, OPT included.
TEST(RDataMapping, OtherCodesAreUnknown) {
  const Bytes data = {0x00, 0x0a, 0x00, 0x02, 0xc0, 0x0c, 0x41};  // looks like anything, even a pointer
  const Bytes packet = rdtest::cat({rdtest::header(0, 0, 0, 0), data});
  for (std::uint16_t code : {3,   4,   41,  57,  104, 105, 106, 107,   108,   109,   249,
                             251, 252, 253, 254, 255, 258, 999, 32768, 65400, 65403, 65535}) {
    SCOPED_TRACE(code);
    const auto got = rdtest::readRdata(static_cast<QType>(code), packet, 12, static_cast<std::uint16_t>(data.size()));
    ASSERT_TRUE(got.rdata.has_value());
    const auto* unknown = got.rdata->get<RData::Unknown>();
    ASSERT_NE(unknown, nullptr);
    EXPECT_EQ(std::to_underlying(unknown->rtype), code);
    EXPECT_EQ(Bytes(unknown->data.begin(), unknown->data.end()), data);
    EXPECT_EQ(got.consumed, data.size());
    EXPECT_EQ(rdtest::encodeRdata(*got.rdata, test::makeName("example.com")), data);
  }
}

TEST(RDataMapping, UnknownRdataPastMessageEnd) {
  const Bytes packet = rdtest::cat({rdtest::header(0, 0, 0, 0), {1, 2, 3}});
  EXPECT_EQ(rdtest::readRdata(static_cast<QType>(999), packet, 12, 4).rdata.error(), Error::PacketTooShort);
}

TEST(RDataEquality, ComparesAlternativeTypeCodeAndContent) {
  EXPECT_EQ((RData{DS{1, 8, 2, owned({1, 2})}}), (RData{DS{1, 8, 2, owned({1, 2})}}));
  EXPECT_NE((RData{DS{1, 8, 2, owned({1, 2})}}), (RData{CDS{{1, 8, 2, owned({1, 2})}}}));
  EXPECT_NE((RData{RData::Unknown{static_cast<QType>(999), {}}}), (RData{RData::Unknown{static_cast<QType>(998), {}}}));
  // Names compare byte for byte: a decoded value must come back identical.
  EXPECT_NE((RData{NS{test::makeName("a.example")}}), (RData{NS{test::makeName("A.example")}}));
}

// The writer, not writeTo, enforces the 65535-byte RDATA limit.
TEST(RDataWrite, OversizeDataFailsAtCommit) {
  const Bytes big(65536, 0x61);
  for (std::size_t size : {65535u, 65536u}) {
    SCOPED_TRACE(size);
    auto pw = PacketWriter::init(DnsName::root(), QType::txt, QClass::in);
    ASSERT_TRUE(pw.has_value());
    const std::size_t before = pw->size();
    ASSERT_TRUE(pw->startRecord(DnsName::root(), QType::txt, QClass::in, 0, Section::answer).has_value());
    const RData txt{TXT{ByteSlice(std::span(big.data(), size))}};
    ASSERT_TRUE(txt.writeTo(*pw).has_value());
    const VoidResult committed = pw->commit();
    if (size == 65535) {
      EXPECT_TRUE(committed.has_value());
      EXPECT_EQ(pw->getHeader().anCount(), 1);
    } else {
      ASSERT_FALSE(committed.has_value());
      EXPECT_EQ(committed.error(), Error::RdataTooLong);
      pw->rollback();
      EXPECT_EQ(pw->size(), before);
      EXPECT_EQ(pw->getHeader().anCount(), 0);
    }
  }
}

TEST(RDataOwned, DeinitOwnedReleasesEveryByteField) {
  RData nsec3{NSEC3{1, 0, 0, owned({1, 2}), owned({3, 4}), owned({5, 6})}};
  const RData copy = nsec3;
  nsec3.deinitOwned();
  const NSEC3& released = *nsec3.get<NSEC3>();
  EXPECT_TRUE(released.salt.empty());
  EXPECT_TRUE(released.next_hashed.empty());
  EXPECT_TRUE(released.type_bitmaps.empty());
  EXPECT_EQ(released.iterations, 0);
  // The copy shared the bytes and still holds them.
  EXPECT_EQ(copy, (RData{NSEC3{1, 0, 0, owned({1, 2}), owned({3, 4}), owned({5, 6})}}));

  RData a{A{{1, 2, 3, 4}}};
  a.deinitOwned();  // nothing to release
  EXPECT_EQ(a, (RData{A{{1, 2, 3, 4}}}));
}

// A type may bring its own codec instead of a layout; the generic functions
// that RData dispatches to use it.
struct OwnCodec {
  std::uint8_t first = 0;
  ByteSlice rest;

  static Result<OwnCodec> readFrom(PacketReader& reader, std::uint16_t rdlength) {
    DNS_ASSIGN_OR_RETURN(std::uint8_t first, reader.readU8());
    DNS_ASSIGN_OR_RETURN(auto rest, reader.readBlob(rdlength - 1u));
    return OwnCodec{first, rest};
  }
  VoidResult writeTo(PacketWriter& pw) const {
    DNS_RETURN_IF_ERROR(pw.writeU8(first));
    return pw.writeBlob(rest);
  }
  template <class F>
  void forEachBytes(F& f) {
    f(rest);
  }
  friend bool operator==(const OwnCodec&, const OwnCodec&) = default;
};

TEST(RDataFramework, TypesWithTheirOwnCodec) {
  const Bytes packet = rdtest::cat({rdtest::header(0, 0, 0, 0), {7, 8, 9}});
  PacketReader reader(packet, 12, 12);
  OwnCodec value;
  ASSERT_TRUE(rdata::readPayloadInto(value, reader, 3).has_value());
  EXPECT_TRUE(rdata::samePayload(value, OwnCodec{7, owned({8, 9})}));

  auto pw = PacketWriter::init(DnsName::root(), QType::a, QClass::in);
  ASSERT_TRUE(pw.has_value());
  const std::size_t before = pw->size();
  ASSERT_TRUE(rdata::writePayload(value, *pw).has_value());
  EXPECT_EQ(Bytes(pw->bytes().begin() + static_cast<std::ptrdiff_t>(before), pw->bytes().end()), (Bytes{7, 8, 9}));

  std::size_t slices = 0;
  rdata::forEachPayloadBytes(value, [&](ByteSlice& bytes) { slices += bytes.size(); });
  EXPECT_EQ(slices, 2u);
}

// dnspython's encoding of one record set per type (tests/data/dnspython): every
// record decodes, and every typed value is written back exactly as dnspython
// writes its RDATA uncompressed.
Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

Bytes fromHex(const std::string& hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// The corpus lists the records of each message in dnspython's set order, which
// need not be the order on the wire: a record matches any record of its message.
// dnspython compresses names against earlier names of another letter case
// (NS2.Example.COM points at example.com), so letters compare folded.
Bytes folded(Bytes bytes) {
  for (std::uint8_t& b : bytes) b = dnsToLower(b);
  return bytes;
}

TEST(RDataInterop, MatchesDnspythonEncoding) {
  const std::string dir = std::string(TEST_SOURCE_DIR) + "/data/dnspython/";
  std::ifstream manifest(dir + "manifest.txt");
  ASSERT_TRUE(manifest.is_open());
  std::map<std::string, std::vector<Bytes>> encodings;  // file -> its typed records, encoded
  std::size_t typed = 0;
  std::string line;
  while (std::getline(manifest, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string file, hex;
    std::size_t index = 0;
    unsigned type = 0;
    fields >> file >> index >> type >> hex;
    SCOPED_TRACE(line);
    if (!encodings.contains(file)) {
      const Bytes packet = readFile(dir + file);
      const auto message = DnsMessage::parse(packet);
      ASSERT_TRUE(message.has_value()) << errorName(message.error());
      std::vector<Bytes>& encoded = encodings[file];
      for (const DnsRecord& record : message->records) {
        EXPECT_EQ(std::to_underlying(record.rtype), type);
        if (record.rdata.is<RData::Unknown>()) continue;
        const auto bytes = rdtest::encodeRdata(record.rdata);
        ASSERT_TRUE(bytes.has_value()) << errorName(bytes.error());
        encoded.push_back(folded(*bytes));
      }
    }
    const std::vector<Bytes>& encoded = encodings[file];
    if (encoded.empty()) continue;  // a type the codec keeps opaque
    ++typed;
    EXPECT_NE(std::ranges::find(encoded, folded(fromHex(hex))), encoded.end())
        << "no record of " << file << " encodes as " << hex;
  }
  EXPECT_GE(typed, 40u);
}

}  // namespace
}  // namespace dns
