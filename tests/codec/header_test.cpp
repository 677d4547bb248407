#include "codec/header.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace dns {
namespace {

Header headerWith(std::uint8_t byte2, std::uint8_t byte3) {
  Header h;
  h.bytes[2] = byte2;
  h.bytes[3] = byte3;
  return h;
}

TEST(Header, ReadsFieldsInWireOrder) {
  const std::array<std::uint8_t, 14> wire{0xAB, 0xCD,  // ID
                                          0x85,        // QR, opcode 0, AA, RD
                                          0x83,        // RA, RCODE 3
                                          0x00, 0x01,  // QDCOUNT
                                          0x00, 0x02,  // ANCOUNT
                                          0x01, 0x00,  // NSCOUNT
                                          0xFF, 0xFE,  // ARCOUNT
                                          0x99, 0x99};  // beyond the header
  const Header h = Header::fromSlice(wire);
  EXPECT_EQ(h.id(), 0xABCD);
  EXPECT_TRUE(h.qr());
  EXPECT_TRUE(h.aa());
  EXPECT_FALSE(h.tc());
  EXPECT_TRUE(h.rd());
  EXPECT_EQ(h.rcode(), RCode::nx_domain);
  EXPECT_EQ(h.qdCount(), 1);
  EXPECT_EQ(h.anCount(), 2);
  EXPECT_EQ(h.nsCount(), 256);
  EXPECT_EQ(h.arCount(), 0xFFFE);
  EXPECT_EQ(h.totalRecordCount(), 2U + 256U + 0xFFFEU);
  EXPECT_EQ(Header::fromBytes(std::span<const std::uint8_t, 12>(wire.data(), 12)).bytes, h.bytes);
}

TEST(Header, FlagBitsAreIndependent) {
  struct Case {
    std::uint8_t byte2;
    bool qr, aa, tc, rd;
  };
  const Case cases[] = {
      {0x80, true, false, false, false},
      {0x04, false, true, false, false},
      {0x02, false, false, true, false},
      {0x01, false, false, false, true},
      {0x78, false, false, false, false},  // opcode bits only
  };
  for (const auto& c : cases) {
    const Header h = headerWith(c.byte2, 0);
    EXPECT_EQ(h.qr(), c.qr) << int(c.byte2);
    EXPECT_EQ(h.aa(), c.aa) << int(c.byte2);
    EXPECT_EQ(h.tc(), c.tc) << int(c.byte2);
    EXPECT_EQ(h.rd(), c.rd) << int(c.byte2);
  }
}

TEST(Header, SettersChangeOnlyTheirBits) {
  struct Case {
    const char* what;
    std::uint8_t byte2, byte3;
    void (*apply)(Header&);
    std::uint8_t want2, want3;
  };
  const Case cases[] = {
      {"setRcode keeps RA and CD", 0x00, 0x90, [](Header& h) { h.setRcode(RCode::serv_fail); }, 0x00, 0x92},
      {"setRcode replaces the old code", 0x00, 0x83, [](Header& h) { h.setRcode(RCode::no_error); }, 0x00, 0x80},
      {"setRcode of an extended code keeps the high nibble", 0x00, 0x90,
       [](Header& h) { h.setRcode(static_cast<RCode>(0x13)); }, 0x00, 0x93},
      {"setRd(false) clears bit 0 only", 0xFF, 0x00, [](Header& h) { h.setRd(false); }, 0xFE, 0x00},
      {"setRd(true) on a set bit", 0x01, 0x00, [](Header& h) { h.setRd(true); }, 0x01, 0x00},
      {"setRd(true) on a clear bit", 0x84, 0x00, [](Header& h) { h.setRd(true); }, 0x85, 0x00},
      {"setTc", 0x81, 0x00, [](Header& h) { h.setTc(); }, 0x83, 0x00},
      {"setRa", 0x00, 0x03, [](Header& h) { h.setRa(); }, 0x00, 0x83},
  };
  for (const auto& c : cases) {
    Header h = headerWith(c.byte2, c.byte3);
    c.apply(h);
    EXPECT_EQ(h.bytes[2], c.want2) << c.what;
    EXPECT_EQ(h.bytes[3], c.want3) << c.what;
  }
}

TEST(Header, TotalRecordCountDoesNotWrap) {
  Header h;
  for (std::size_t i = 6; i < 12; ++i) h.bytes[i] = 0xFF;
  EXPECT_EQ(h.totalRecordCount(), 3U * 65535U);
}

TEST(HeaderView, SettersChangeTheUnderlyingBuffer) {
  std::vector<std::uint8_t> message(20, 0);
  HeaderView view(message);
  view.setId(0x1234);
  view.setRd(true);
  view.setRcode(RCode::refused);
  EXPECT_EQ(message[0], 0x12);
  EXPECT_EQ(message[1], 0x34);
  EXPECT_EQ(message[2], 0x01);
  EXPECT_EQ(message[3], 0x05);
  EXPECT_EQ(view.copy().id(), 0x1234);
}

TEST(RecordHeader, FromSlice) {
  const std::vector<std::uint8_t> wire{0x00, 0x2E,              // RRSIG
                                       0x10, 0x00,              // class 4096 (as in OPT)
                                       0x80, 0x00, 0x01, 0x02,  // TTL
                                       0x01, 0x04};             // RDLENGTH 260
  const auto rh = RecordHeader::fromSlice(wire);
  ASSERT_TRUE(rh.has_value());
  EXPECT_EQ(rh->rtype, QType::rrsig);
  EXPECT_EQ(static_cast<std::uint16_t>(rh->rclass), 4096);
  EXPECT_EQ(rh->ttl, 0x80000102U);
  EXPECT_EQ(rh->rdlength, 260);

  const auto short_one = RecordHeader::fromSlice(std::span(wire).first(9));
  ASSERT_FALSE(short_one.has_value());
  EXPECT_EQ(short_one.error(), Error::PacketTooShort);
}

TEST(BigEndian, ReadHelpers) {
  const std::array<std::uint8_t, 4> bytes{0xDE, 0xAD, 0xBE, 0xEF};
  EXPECT_EQ(readU16(bytes), 0xDEAD);
  EXPECT_EQ(readU32(bytes), 0xDEADBEEFU);
}

// Each named flag reads and writes exactly its own bit (RFC 1035 4.1.1,
// RFC 4035 3.2); the expected bytes are written out by hand.
struct FlagCase {
  const char* name;
  void (*set)(Header&, bool);
  bool (*get)(const Header&);
  std::uint8_t byte2;
  std::uint8_t byte3;
};

class HeaderFlagTest : public ::testing::TestWithParam<FlagCase> {};

TEST_P(HeaderFlagTest, SetsAndClearsOnlyItsOwnBit) {
  const FlagCase& c = GetParam();
  Header header;
  c.set(header, true);
  EXPECT_EQ(header.bytes[2], c.byte2);
  EXPECT_EQ(header.bytes[3], c.byte3);
  EXPECT_TRUE(c.get(header));

  Header full;
  full.bytes[2] = 0xFF;
  full.bytes[3] = 0xFF;
  c.set(full, false);
  EXPECT_EQ(full.bytes[2], static_cast<std::uint8_t>(0xFF ^ c.byte2));
  EXPECT_EQ(full.bytes[3], static_cast<std::uint8_t>(0xFF ^ c.byte3));
  EXPECT_FALSE(c.get(full));
}

INSTANTIATE_TEST_SUITE_P(
    EveryFlag, HeaderFlagTest,
    ::testing::Values(
        FlagCase{"qr", [](Header& h, bool on) { h.setQr(on); }, [](const Header& h) { return h.qr(); }, 0x80, 0x00},
        FlagCase{"aa", [](Header& h, bool on) { h.setAa(on); }, [](const Header& h) { return h.aa(); }, 0x04, 0x00},
        FlagCase{"tc", [](Header& h, bool on) { h.setTc(on); }, [](const Header& h) { return h.tc(); }, 0x02, 0x00},
        FlagCase{"rd", [](Header& h, bool on) { h.setRd(on); }, [](const Header& h) { return h.rd(); }, 0x01, 0x00},
        FlagCase{"ra", [](Header& h, bool on) { h.setRa(on); }, [](const Header& h) { return h.ra(); }, 0x00, 0x80},
        FlagCase{"ad", [](Header& h, bool on) { h.setAd(on); }, [](const Header& h) { return h.ad(); }, 0x00, 0x20},
        FlagCase{"cd", [](Header& h, bool on) { h.setCd(on); }, [](const Header& h) { return h.cd(); }, 0x00, 0x10}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HeaderFlags, OpcodeAndRcodeKeepTheOtherBits) {
  Header header;
  header.bytes[2] = 0x87;  // QR, AA, TC, RD
  header.bytes[3] = 0xB0;  // RA, AD, CD
  header.setOpcode(Opcode::notify);
  header.setRcode(RCode::refused);
  EXPECT_EQ(header.bytes[2], 0xA7);  // opcode 4 in bits 3-6
  EXPECT_EQ(header.bytes[3], 0xB5);
  EXPECT_EQ(header.opcode(), Opcode::notify);
  EXPECT_EQ(header.rcode(), RCode::refused);
}

}  // namespace
}  // namespace dns
