#include "codec/reader.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/wire_builder.hpp"

namespace dns {
namespace {

using test::PacketBuilder;
using test::wireName;

std::vector<std::uint8_t> bytesOf(const DnsName& name) {
  return {name.wireBytes().begin(), name.wireBytes().end()};
}

// 12 filler bytes standing in for a header, so offsets match real messages.
PacketBuilder afterHeader() { return std::move(PacketBuilder().zeros(12)); }

// A packet with "example.com" at 12 followed by a chain of `links` pointers,
// each pointing at the previous one; the last pointer's offset is returned.
std::pair<std::vector<std::uint8_t>, std::size_t> pointerChain(int links) {
  PacketBuilder p = afterHeader();
  p.name("example.com");
  std::size_t target = 12;
  for (int i = 0; i < links; ++i) {
    const std::size_t here = p.size();
    p.pointer(static_cast<std::uint16_t>(target));
    target = here;
  }
  return {p.bytes(), target};
}

// Labels of 63 bytes ('a') and one final label of `last` bytes, terminated.
std::vector<std::uint8_t> nameOfLength(std::size_t labels63, std::size_t last) {
  PacketBuilder p;
  for (std::size_t i = 0; i < labels63; ++i) p.u8(63).raw(std::vector<std::uint8_t>(63, 'a'));
  if (last > 0) p.u8(static_cast<std::uint8_t>(last)).raw(std::vector<std::uint8_t>(last, 'b'));
  return p.u8(0).bytes();
}

struct DecodeCase {
  const char* what;
  std::vector<std::uint8_t> packet;
  std::size_t start;
  std::size_t min_offset;
  // Expected outcome: an error, or the consumed count and the name's wire bytes.
  std::optional<Error> error;
  std::size_t consumed = 0;
  std::vector<std::uint8_t> wire = {};
};

std::vector<DecodeCase> decodeCases() {
  std::vector<DecodeCase> cases;
  cases.push_back({"root", {0}, 0, 0, std::nullopt, 1, {0}});
  cases.push_back({"plain name keeps case", PacketBuilder().name("WwW.Example.com").bytes(), 0, 0, std::nullopt, 17,
                   wireName("WwW.Example.com")});
  {
    auto p = afterHeader().name("zone.test").pointer(12).bytes();
    cases.push_back({"pointer only", p, 23, 12, std::nullopt, 2, wireName("zone.test")});
  }
  {
    auto p = afterHeader().name("zone.test").labels("www").pointer(12).bytes();
    cases.push_back({"labels then pointer", p, 23, 12, std::nullopt, 6, wireName("www.zone.test")});
  }
  {
    // "zone.test" at 12, "mail" + pointer to "test" (17) at 23, then a pointer to 23.
    auto p = afterHeader().name("zone.test").labels("mail").pointer(17).pointer(23).bytes();
    cases.push_back({"pointer to a name ending in a pointer", p, 30, 12, std::nullopt, 2, wireName("mail.test")});
  }
  {
    auto p = afterHeader().name("a").pointer(15).bytes();
    cases.push_back({"pointer to itself", p, 15, 12, Error::InvalidCompressionPointer});
  }
  {
    auto p = afterHeader().pointer(14).name("a").bytes();
    cases.push_back({"forward pointer", p, 12, 12, Error::InvalidCompressionPointer});
  }
  {
    // 12: pointer to 14; 14: pointer to 12. The first is forward, so the loop is caught there.
    auto p = afterHeader().pointer(14).pointer(12).bytes();
    cases.push_back({"two-pointer loop", p, 14, 12, Error::InvalidCompressionPointer});
  }
  {
    auto p = PacketBuilder().u16(0).name("x").zeros(9).pointer(2).bytes();
    cases.push_back({"pointer into the header", p, 14, 12, Error::InvalidCompressionPointer});
    cases.push_back({"same pointer without min_offset", p, 14, 0, std::nullopt, 2, wireName("x")});
  }
  {
    auto p = afterHeader().name("x").pointer(11).bytes();
    cases.push_back({"pointer to offset 11", p, 15, 12, Error::InvalidCompressionPointer});
  }
  {
    auto [p, last] = pointerChain(16);
    cases.push_back({"16 chained pointers", p, last, 12, std::nullopt, 2, wireName("example.com")});
  }
  {
    auto [p, last] = pointerChain(17);
    cases.push_back({"17 chained pointers", p, last, 12, Error::CompressionLoop});
  }
  {
    auto p = PacketBuilder().u8(63).raw(std::vector<std::uint8_t>(63, 'x')).u8(0).bytes();
    cases.push_back({"63-byte label", p, 0, 0, std::nullopt, 65, p});
  }
  cases.push_back({"label type 01", {0x40, 0}, 0, 0, Error::InvalidLabelType});
  cases.push_back({"label type 10", {0x80, 0}, 0, 0, Error::InvalidLabelType});
  cases.push_back({"label type 10 after a label", {1, 'a', 0xBF, 0}, 0, 0, Error::InvalidLabelType});
  {
    auto p = nameOfLength(3, 62);  // 3*64 + 63 = 255 bytes before the terminator
    cases.push_back({"255 bytes before the terminator", p, 0, 0, Error::NameTooLong});
  }
  {
    auto p = nameOfLength(3, 61);  // 254 bytes plus the terminator
    cases.push_back({"254 bytes plus the terminator", p, 0, 0, std::nullopt, 255, p});
  }
  {
    // A 63-byte label that would take the name past 255 bytes.
    auto p = nameOfLength(4, 0);
    cases.push_back({"overlong by a whole label", p, 0, 0, Error::NameTooLong});
    auto truncated = std::vector<std::uint8_t>(p.begin(), p.begin() + 200 + 10);
    cases.push_back({"truncated overlong label", truncated, 0, 0, Error::PacketTooShort});
  }
  {
    // Labels reached through pointers count towards the 255-byte limit too.
    PacketBuilder p = afterHeader();
    for (int i = 0; i < 3; ++i) p.u8(63).raw(std::vector<std::uint8_t>(63, 'a'));
    p.u8(0);
    const std::size_t start = p.size();
    p.u8(63).raw(std::vector<std::uint8_t>(63, 'c')).pointer(12);
    cases.push_back({"overlong through a pointer", p.bytes(), start, 12, Error::NameTooLong});
  }
  cases.push_back({"pointer as the last byte", {0, 0xC0}, 1, 0, Error::PacketTooShort});
  cases.push_back({"label runs past the end", {3, 'a', 'b'}, 0, 0, Error::PacketTooShort});
  cases.push_back({"no terminator", {1, 'a'}, 0, 0, Error::PacketTooShort});
  cases.push_back({"start at the end", {0}, 1, 0, Error::PacketTooShort});
  cases.push_back({"start beyond the end", {0}, 5, 0, Error::PacketTooShort});
  cases.push_back({"empty packet", {}, 0, 0, Error::PacketTooShort});
  return cases;
}

TEST(NameDecoding, Table) {
  for (const auto& c : decodeCases()) {
    const auto decoded = DnsName::fromPacket(c.packet, c.start, c.min_offset);
    if (c.error) {
      ASSERT_FALSE(decoded.has_value()) << c.what;
      EXPECT_EQ(decoded.error(), *c.error) << c.what;
      continue;
    }
    ASSERT_TRUE(decoded.has_value()) << c.what << ": " << errorName(decoded.error());
    EXPECT_EQ(decoded->consumed, c.consumed) << c.what;
    EXPECT_EQ(bytesOf(decoded->name), c.wire) << c.what;
  }
}

TEST(NameDecoding, ReaderMovesPastTheNameOnlyOnSuccess) {
  for (const auto& c : decodeCases()) {
    PacketReader reader(c.packet, c.start, c.min_offset);
    const auto name = reader.readName();
    EXPECT_EQ(reader.pos(), name.has_value() ? c.start + c.consumed : c.start) << c.what;
  }
}

TEST(NameDecoding, StorageBeyondTheNameIsZero) {
  // A long name decoded first must not leak into a later, shorter one.
  const auto packet = afterHeader().name("a").bytes();
  const auto decoded = DnsName::fromPacket(packet, 12, 12);
  ASSERT_TRUE(decoded.has_value());
  for (std::size_t i = decoded->name.len; i < decoded->name.storage.size(); ++i) EXPECT_EQ(decoded->name.storage[i], 0);
}

struct ReadCase {
  const char* what;
  std::size_t packet_size;
  std::size_t pos;
  std::function<bool(PacketReader&)> read;  // true when the read succeeded
  bool ok;
  std::size_t pos_after;
};

TEST(PacketReader, BoundsAndPositions) {
  auto u8 = [](PacketReader& r) { return r.readU8().has_value(); };
  auto u16 = [](PacketReader& r) { return r.readU16().has_value(); };
  auto u32 = [](PacketReader& r) { return r.readU32().has_value(); };
  auto ipv4 = [](PacketReader& r) { return r.readIPv4().has_value(); };
  auto ipv6 = [](PacketReader& r) { return r.readIPv6().has_value(); };
  auto blob = [](std::size_t n) { return [n](PacketReader& r) { return r.readBlob(n).has_value(); }; };
  auto skip = [](std::size_t n) { return [n](PacketReader& r) { return r.skip(n).has_value(); }; };
  auto record = [](PacketReader& r) { return r.readRecordHeader().has_value(); };
  const ReadCase cases[] = {
      {"u8", 1, 0, u8, true, 1},
      {"u8 at the end", 1, 1, u8, false, 1},
      {"u16", 2, 0, u16, true, 2},
      {"u16 with one byte left", 3, 2, u16, false, 2},
      {"u32", 4, 0, u32, true, 4},
      {"u32 with three bytes left", 5, 2, u32, false, 2},
      {"ipv4", 4, 0, ipv4, true, 4},
      {"ipv4 short", 3, 0, ipv4, false, 0},
      {"ipv6", 20, 4, ipv6, true, 20},
      {"ipv6 short", 20, 5, ipv6, false, 5},
      {"blob(0) at the end", 3, 3, blob(0), true, 3},
      {"blob of the rest", 10, 3, blob(7), true, 10},
      {"blob one too many", 10, 3, blob(8), false, 3},
      {"blob of a huge length", 10, 3, blob(SIZE_MAX), false, 3},
      {"skip", 10, 3, skip(7), true, 10},
      {"skip too far", 10, 3, skip(8), false, 3},
      {"record header", 10, 0, record, true, 10},
      {"record header of 9 bytes", 10, 1, record, false, 1},
      {"position beyond the end", 4, 9, u8, false, 9},
      {"blob(0) beyond the end", 4, 9, blob(0), false, 9},
  };
  for (const auto& c : cases) {
    const std::vector<std::uint8_t> packet(c.packet_size, 0x5A);
    PacketReader reader(packet, c.pos);
    EXPECT_EQ(c.read(reader), c.ok) << c.what;
    EXPECT_EQ(reader.pos(), c.pos_after) << c.what;
  }
}

TEST(PacketReader, ReadsValuesInWireOrder) {
  const auto packet = PacketBuilder()
                          .u8(0xFE)
                          .u16(0xBEEF)
                          .u32(0x01020304)
                          .raw({192, 0, 2, 1})
                          .raw({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x53})
                          .u16(16).u16(1).u32(3600).u16(3)  // record header: TXT IN 3600 RDLENGTH 3
                          .raw({'a', 'b', 'c'})
                          .bytes();
  PacketReader r(packet);
  EXPECT_EQ(r.readU8().value(), 0xFE);
  EXPECT_EQ(r.readU16().value(), 0xBEEF);
  EXPECT_EQ(r.readU32().value(), 0x01020304U);
  EXPECT_EQ(r.readIPv4().value(), (std::array<std::uint8_t, 4>{192, 0, 2, 1}));
  EXPECT_EQ(r.readIPv6().value()[15], 0x53);
  const RecordHeader rh = r.readRecordHeader().value();
  EXPECT_EQ(rh.rtype, QType::txt);
  EXPECT_EQ(rh.rclass, QClass::in);
  EXPECT_EQ(rh.ttl, 3600U);
  EXPECT_EQ(rh.rdlength, 3);
  EXPECT_EQ(r.remaining(), 3U);
  const auto blob = r.readBlob(3).value();
  EXPECT_EQ(blob.data(), packet.data() + packet.size() - 3);  // a view, not a copy
  EXPECT_EQ(r.remaining(), 0U);
}

TEST(PacketReader, ReadsNamesOneAfterAnother) {
  // Question "zone.test", then owners "www" + pointer and a bare pointer.
  const auto packet = afterHeader().name("zone.test").u16(1).labels("www").pointer(12).pointer(25).u8(0x77).bytes();
  PacketReader r(packet, 12, 12);
  EXPECT_EQ(bytesOf(r.readName().value()), wireName("zone.test"));
  EXPECT_EQ(r.readU16().value(), 1);
  EXPECT_EQ(bytesOf(r.readName().value()), wireName("www.zone.test"));
  EXPECT_EQ(bytesOf(r.readName().value()), wireName("www.zone.test"));
  EXPECT_EQ(r.readU8().value(), 0x77);
}

}  // namespace
}  // namespace dns
