#include "codec/name.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/wire_builder.hpp"

namespace dns {
namespace {

using test::makeName;
using test::nameFromWire;
using test::wireName;

// Bitwise CRC-32 (IEEE, reflected), written independently of the table-driven
// one in the library.
std::uint32_t referenceCrc32(std::span<const std::uint8_t> bytes) {
  std::uint32_t crc = 0xFFFFFFFFU;
  for (std::uint8_t b : bytes) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320U & (0U - (crc & 1)));
  }
  return ~crc;
}

std::uint64_t finalise(std::uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  return h;
}

std::uint64_t foldCrc(std::uint64_t h, std::uint32_t crc) { return (h ^ crc) * 0x517cc1b727220a95ULL; }

// A name of 15 labels of 9 bytes ("label-0X.") = 151 wire bytes, with upper-case letters.
DnsName longName(bool upper) {
  std::string dotted;
  for (int i = 0; i < 15; ++i) dotted += std::string(upper ? "LABEL-" : "label-") + char('a' + i) + "x.";
  return makeName(dotted);
}

TEST(DnsNameHash, KnownValues) {
  struct Case {
    const char* what;
    DnsName name;
    std::uint64_t hash;
  };
  const Case cases[] = {
      {"empty", DnsName{}, 0},
      {"root", DnsName::root(), 0x8edde9eb5820a6f9ULL},
      {"com", makeName("com"), 0x8c391611d71cfd1eULL},
      {"COM", makeName("COM"), 0x8c391611d71cfd1eULL},
      {"CoM", makeName("CoM"), 0x8c391611d71cfd1eULL},
  };
  for (const auto& c : cases) EXPECT_EQ(c.name.hash(), c.hash) << c.what;
}

TEST(DnsNameHash, LongNameIsHashedPer64ByteChunk) {
  const DnsName name = longName(false);
  ASSERT_GT(name.len, 128);
  const auto wire = name.wireBytes();
  std::uint64_t h = 0;
  for (std::size_t start = 0; start < wire.size(); start += 64) {
    h = foldCrc(h, referenceCrc32(wire.subspan(start, std::min<std::size_t>(64, wire.size() - start))));
  }
  EXPECT_EQ(name.hash(), finalise(h));
  EXPECT_NE(name.hash(), finalise(foldCrc(0, referenceCrc32(wire))));
}

// Names of one label of every length up to 70 bytes, filled from bytes at the
// edges of 'A'-'Z' (and the same with the top bit set), so that each kind of
// byte falls on every position of a word and in the tail: the hash is the
// reference CRC of the bytes lowered one at a time.
TEST(DnsNameHash, LowersOnlyAToZAtEveryPosition) {
  const std::uint8_t kinds[] = {'@', 'A', 'M', 'Z', '[', '`', 'a', 'z', '{', 0xC1, 0xDA, 0xE1, 0x7F, 0xFF, '-'};
  for (std::size_t length = 1; length <= 70; ++length) {
    for (std::size_t shift = 0; shift < std::size(kinds); ++shift) {
      std::vector<std::uint8_t> wire{static_cast<std::uint8_t>(length)};
      for (std::size_t i = 0; i < length; ++i) wire.push_back(kinds[(i + shift) % std::size(kinds)]);
      wire.push_back(0);
      std::vector<std::uint8_t> lowered = wire;
      for (std::uint8_t& b : lowered) b = (b >= 'A' && b <= 'Z') ? static_cast<std::uint8_t>(b | 0x20) : b;
      std::uint64_t h = 0;
      for (std::size_t start = 0; start < lowered.size(); start += 64) {
        const std::size_t n = std::min<std::size_t>(64, lowered.size() - start);
        h = foldCrc(h, referenceCrc32(std::span(lowered).subspan(start, n)));
      }
      EXPECT_EQ(nameFromWire(wire).hash(), finalise(h)) << "length " << length << ", shift " << shift;
    }
  }
}

TEST(DnsNameHash, IgnoresCaseAcrossChunks) {
  EXPECT_EQ(longName(true).hash(), longName(false).hash());
  EXPECT_NE(makeName("example.com").hash(), makeName("example.net").hash());
}

TEST(DnsNameEql, Table) {
  struct Case {
    const char* what;
    DnsName a;
    DnsName b;
    bool equal;
  };
  const Case cases[] = {
      {"two empty names", DnsName{}, DnsName{}, true},
      {"empty and root", DnsName{}, DnsName::root(), false},
      {"root and root", DnsName::root(), DnsName::root(), true},
      {"case differs", makeName("Host.Example.COM"), makeName("host.example.com"), true},
      {"same bytes", makeName("a.b"), makeName("a.b"), true},
      {"different lengths", makeName("a.b"), makeName("a.bc"), false},
      {"same length, other label", makeName("a.b"), makeName("a.c"), false},
      {"0xC1 against 0xE1", nameFromWire(std::vector<std::uint8_t>{1, 0xC1, 0}),
       nameFromWire(std::vector<std::uint8_t>{1, 0xE1, 0}), false},
      {"'@' against '`' (outside A-Z)", makeName("@"), makeName("`"), false},
      {"'[' against '{' (outside A-Z)", makeName("["), makeName("{"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a.eql(c.b), c.equal) << c.what;
    EXPECT_EQ(c.b.eql(c.a), c.equal) << c.what;
    if (c.equal) {
      EXPECT_EQ(c.a.hash(), c.b.hash()) << c.what;
    }
  }
}

TEST(DnsNameEql, IgnoresBytesPastLength) {
  DnsName a = makeName("a.b");
  DnsName b = makeName("a.b");
  b.storage[100] = 0x55;
  EXPECT_TRUE(a.eql(b));
  EXPECT_EQ(a.hash(), b.hash());
}

TEST(DnsNameIsPartOf, Table) {
  // One label "ab\x04test": the wire suffix matches "test." but not on a label boundary.
  const DnsName fake_suffix = nameFromWire(std::vector<std::uint8_t>{7, 'a', 'b', 4, 't', 'e', 's', 't', 0});
  struct Case {
    const char* what;
    DnsName child;
    DnsName zone;
    bool part;
  };
  const Case cases[] = {
      {"name below root", makeName("www.example.com"), DnsName::root(), true},
      {"root in root", DnsName::root(), DnsName::root(), true},
      {"empty child", DnsName{}, makeName("com"), false},
      {"empty child, root zone", DnsName{}, DnsName::root(), false},
      {"empty zone", makeName("com"), DnsName{}, false},
      {"name and itself", makeName("zone.test"), makeName("zone.test"), true},
      {"other zone", makeName("host.zone.test"), makeName("one.test"), false},
      {"suffix not on a label boundary", fake_suffix, makeName("test"), false},
      {"label merely ends like the zone", makeName("xtest"), makeName("test"), false},
      {"case differs", makeName("HOST.Zone.TEST"), makeName("zone.test"), true},
      {"deep child", makeName("a.b.c.zone.test"), makeName("zone.test"), true},
      {"zone longer than child", makeName("test"), makeName("zone.test"), false},
      {"root not in a zone", DnsName::root(), makeName("test"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.child.isPartOf(c.zone), c.part) << c.what;
}

TEST(DnsNameChopOff, WalksToTheRoot) {
  DnsName name = makeName("a.bc.def");
  const std::vector<std::vector<std::uint8_t>> steps = {wireName("bc.def"), wireName("def"), wireName(".")};
  for (const auto& expected : steps) {
    ASSERT_TRUE(name.chopOff());
    EXPECT_EQ(std::vector<std::uint8_t>(name.wireBytes().begin(), name.wireBytes().end()), expected);
  }
  EXPECT_TRUE(name.isRoot());
  EXPECT_FALSE(name.chopOff());
  EXPECT_TRUE(name.isRoot());
}

TEST(DnsNameChopOff, EmptyNameStaysEmpty) {
  DnsName name;
  EXPECT_FALSE(name.chopOff());
  EXPECT_TRUE(name.isEmpty());
}

TEST(DnsNameRoot, IsOneZeroByte) {
  const DnsName root = DnsName::root();
  EXPECT_EQ(root.len, 1);
  EXPECT_TRUE(root.isRoot());
  EXPECT_FALSE(root.isEmpty());
  for (std::uint8_t b : root.storage) EXPECT_EQ(b, 0);
  EXPECT_TRUE(DnsName{}.isEmpty());
  EXPECT_FALSE(DnsName{}.isRoot());
}

TEST(DnsNameMakeLowerCase, FoldsOnlyAsciiLetters) {
  // Length bytes 0x41 are impossible; use bytes just around the 'A'..'Z' range.
  DnsName name = nameFromWire(std::vector<std::uint8_t>{6, '@', 'A', 'Z', '[', 0xC1, 'q', 2, 'M', 'x', 0});
  name.makeLowerCase();
  const std::vector<std::uint8_t> expected{6, '@', 'a', 'z', '[', 0xC1, 'q', 2, 'm', 'x', 0};
  EXPECT_EQ(std::vector<std::uint8_t>(name.wireBytes().begin(), name.wireBytes().end()), expected);
}

TEST(DnsToLower, RangeBoundaries) {
  struct Case {
    std::uint8_t in, out;
  };
  const Case cases[] = {{'@', '@'}, {'A', 'a'}, {'Z', 'z'}, {'[', '['}, {'a', 'a'}, {0xC1, 0xC1}, {0x00, 0x00}, {63, 63}};
  for (const auto& c : cases) EXPECT_EQ(dnsToLower(c.in), c.out) << int(c.in);
}

}  // namespace
}  // namespace dns
