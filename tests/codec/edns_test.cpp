// EDNS(0): reading the OPT record of a message, writing one, payload clamping.
#include "codec/edns.hpp"

#include <gtest/gtest.h>

#include "support/rdata_wire.hpp"

namespace dns {
namespace {

using rdtest::Bytes;
using rdtest::cat;
using rdtest::header;
using test::wireName;

// An OPT record: owner, type 41, CLASS = payload size, TTL, RDLENGTH, options.
Bytes optRecord(const Bytes& owner, std::uint16_t payload, std::uint32_t ttl, const Bytes& options = {}) {
  const auto len = static_cast<std::uint16_t>(options.size());
  return cat(
      {owner,
       {0x00, 0x29,  // type OPT
        static_cast<std::uint8_t>(payload >> 8), static_cast<std::uint8_t>(payload),
        static_cast<std::uint8_t>(ttl >> 24), static_cast<std::uint8_t>(ttl >> 16), static_cast<std::uint8_t>(ttl >> 8),
        static_cast<std::uint8_t>(ttl), static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)},
       options});
}

const Bytes kRoot = {0};
const Bytes kQuestion = cat({wireName("example.com"), {0x00, 0x01, 0x00, 0x01}});
// A root-owned A record, for filling the other sections.
const Bytes kARecord = {0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 4, 192, 0, 2, 1};

DnsMessage parsed(const Bytes& packet) {
  auto message = DnsMessage::parse(packet);
  EXPECT_TRUE(message.has_value()) << errorName(message.error());
  return std::move(message).value_or(DnsMessage{});
}

TEST(EdnsParse, FieldsOfTheOptRecord) {
  const Bytes cookie_option = {0x00, 0x0a, 0x00, 0x08, 1, 2, 3, 4, 5, 6, 7, 8};  // COOKIE, 8 bytes
  const Bytes packet = cat({header(1, 1, 0, 1), kQuestion, kARecord, optRecord(kRoot, 100, 0x01008000, cookie_option)});
  const DnsMessage message = parsed(packet);
  const auto info = EdnsInfo::parseEdnsInfo(message);
  ASSERT_TRUE(info.has_value());
  ASSERT_TRUE(info->has_value());
  EXPECT_EQ((*info)->udp_payload_size, 100);  // not clamped here
  EXPECT_EQ(clampUdpPayloadSize((*info)->udp_payload_size), 512);
  EXPECT_EQ((*info)->ext_rcode, 1);
  EXPECT_EQ((*info)->version, 0);
  EXPECT_TRUE((*info)->dnssec_ok);
  EXPECT_EQ(Bytes((*info)->options_data.begin(), (*info)->options_data.end()), cookie_option);
  EXPECT_EQ((*info)->options_data.data(), packet.data() + packet.size() - cookie_option.size());  // a view
}

TEST(EdnsParse, VersionAndFlagsApart) {
  const DnsMessage message = parsed(cat({header(0, 0, 0, 1), optRecord(kRoot, 4096, 0xff057fff)}));
  const auto info = EdnsInfo::fromQuery(message);
  ASSERT_TRUE(info.has_value() && info->has_value());
  EXPECT_EQ((*info)->ext_rcode, 0xff);
  EXPECT_EQ((*info)->version, 5);
  EXPECT_FALSE((*info)->dnssec_ok);
  EXPECT_TRUE((*info)->options_data.empty());
}

TEST(EdnsParse, NoOptRecordIsNone) {
  const DnsMessage message = parsed(cat({header(1, 1, 0, 1), kQuestion, kARecord, kARecord}));
  const auto parsed_info = EdnsInfo::parseEdnsInfo(message);
  ASSERT_TRUE(parsed_info.has_value());
  EXPECT_FALSE(parsed_info->has_value());
  const auto query = EdnsInfo::fromQuery(message);
  ASSERT_TRUE(query.has_value());
  EXPECT_FALSE(query->has_value());
  EXPECT_FALSE(EdnsInfo::fromResponse(message).has_value());
}

struct MalformedCase {
  const char* label;
  Bytes packet;
};

void PrintTo(const MalformedCase& c, std::ostream* out) { *out << c.label; }

class EdnsMalformed : public testing::TestWithParam<MalformedCase> {};

TEST_P(EdnsMalformed, QueryFailsResponseIgnores) {
  const DnsMessage message = parsed(GetParam().packet);
  const auto query = EdnsInfo::fromQuery(message);
  ASSERT_FALSE(query.has_value());
  EXPECT_EQ(query.error(), Error::MalformedEdns);
  EXPECT_EQ(EdnsInfo::parseEdnsInfo(message).error(), Error::MalformedEdns);
  EXPECT_FALSE(EdnsInfo::fromResponse(message).has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Table, EdnsMalformed,
    testing::Values(MalformedCase{"two_opt_records",
                                  cat({header(0, 0, 0, 2), optRecord(kRoot, 1232, 0), optRecord(kRoot, 512, 0)})},
                    MalformedCase{"opt_in_answer", cat({header(0, 1, 0, 0), optRecord(kRoot, 1232, 0)})},
                    MalformedCase{"opt_in_authority", cat({header(0, 0, 1, 1), optRecord(kRoot, 1232, 0), kARecord})},
                    MalformedCase{"opt_owner_not_root",
                                  cat({header(0, 0, 0, 1), optRecord(wireName("example"), 1232, 0)})},
                    MalformedCase{"good_opt_then_one_in_wrong_place",
                                  cat({header(0, 1, 0, 1), optRecord(kRoot, 1232, 0), optRecord(kRoot, 1232, 0)})}),
    [](const auto& info) { return rdtest::caseName(info.param.label); });

TEST(EdnsClamp, PayloadSizeWithin512And4096) {
  const std::pair<std::uint16_t, std::uint16_t> cases[] = {{0, 512},     {512, 512},   {513, 513},   {1232, 1232},
                                                           {4095, 4095}, {4096, 4096}, {4097, 4096}, {65535, 4096}};
  for (const auto& [size, clamped] : cases) EXPECT_EQ(clampUdpPayloadSize(size), clamped) << size;
}

PacketWriter queryWriter() {
  auto pw = PacketWriter::init(test::makeName("example.com"), QType::a, QClass::in);
  EXPECT_TRUE(pw.has_value());
  return std::move(*pw);
}

TEST(EdnsAddOpt, MinimalRecordBytes) {
  PacketWriter pw = queryWriter();
  const std::size_t before = pw.size();
  ASSERT_TRUE(addOpt(pw, 1232, {.dnssec_ok = true}).has_value());
  const Bytes written(pw.bytes().begin() + static_cast<std::ptrdiff_t>(before), pw.bytes().end());
  EXPECT_EQ(written, (Bytes{0x00,                    // root owner
                            0x00, 0x29,              // type OPT
                            0x04, 0xd0,              // payload 1232
                            0x00, 0x00, 0x80, 0x00,  // ext rcode 0, version 0, DO
                            0x00, 0x00}));           // no options
  EXPECT_EQ(pw.getHeader().arCount(), 1);
}

TEST(EdnsAddOpt, OptionsCodeAndClampedSize) {
  PacketWriter pw = queryWriter();
  const std::size_t before = pw.size();
  const Bytes cookie = {1, 2, 3, 4, 5, 6, 7, 8};
  const EdnsOption options[] = {{10, cookie}, {12, {}}};
  ASSERT_TRUE(addOpt(pw, 100, {.options = options, .ext_rcode = 1, .version = 2}).has_value());
  const Bytes written(pw.bytes().begin() + static_cast<std::ptrdiff_t>(before), pw.bytes().end());
  EXPECT_EQ(written, cat({{0x00, 0x00, 0x29, 0x02, 0x00,  // payload 100 clamped to 512
                           0x01, 0x02, 0x00, 0x00,        // ext rcode 1, version 2, DO clear
                           0x00, 0x10,                    // RDLENGTH 16
                           0x00, 0x0a, 0x00, 0x08},       // COOKIE, 8 bytes
                          cookie,
                          {0x00, 0x0c, 0x00, 0x00}}));  // padding, empty
}

TEST(EdnsAddOpt, ReadBackThroughTheParser) {
  PacketWriter pw = queryWriter();
  const Bytes nsid = {'n', 's'};
  const EdnsOption options[] = {{3, nsid}};
  ASSERT_TRUE(addOpt(pw, 8192, {.options = options, .dnssec_ok = true}).has_value());
  auto packet = pw.finish();
  ASSERT_TRUE(packet.has_value());
  const DnsMessage message = parsed(*packet);
  const auto info = EdnsInfo::fromResponse(message);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->udp_payload_size, 4096);
  EXPECT_TRUE(info->dnssec_ok);
  EXPECT_EQ(Bytes(info->options_data.begin(), info->options_data.end()), (Bytes{0, 3, 0, 2, 'n', 's'}));
}

// A failed OPT record is rolled back: the message is exactly as before.
TEST(EdnsAddOpt, OversizeOptionsLeaveTheMessageUnchanged) {
  const Bytes big(65536, 0x55);
  for (std::size_t size : {65535u, 65536u}) {
    SCOPED_TRACE(size);
    PacketWriter pw = queryWriter();
    const Bytes before(pw.bytes().begin(), pw.bytes().end());
    const EdnsOption options[] = {{65001, std::span(big.data(), size)}};
    const VoidResult added = addOpt(pw, 1232, {.options = options});
    ASSERT_FALSE(added.has_value());
    EXPECT_EQ(added.error(), Error::RdataTooLong);
    EXPECT_EQ(Bytes(pw.bytes().begin(), pw.bytes().end()), before);
    // The writer is still usable.
    ASSERT_TRUE(addOpt(pw, 1232).has_value());
    EXPECT_EQ(pw.getHeader().arCount(), 1);
  }
}

// A record the caller left open is committed first and survives a failed OPT.
TEST(EdnsAddOpt, FailureKeepsTheCallersOpenRecord) {
  PacketWriter pw = queryWriter();
  ASSERT_TRUE(pw.startRecord(test::makeName("example.com"), QType::a, QClass::in, 60, Section::additional));
  ASSERT_TRUE(pw.writeIPv4(std::array<std::uint8_t, 4>{192, 0, 2, 1}));
  const std::size_t with_record = pw.size();
  const Bytes big(70000, 0);
  const EdnsOption options[] = {{1, big}};
  EXPECT_EQ(addOpt(pw, 1232, {.options = options}).error(), Error::RdataTooLong);
  EXPECT_EQ(pw.size(), with_record);
  EXPECT_EQ(pw.getHeader().arCount(), 1);
}

}  // namespace
}  // namespace dns
