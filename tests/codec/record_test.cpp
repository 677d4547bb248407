// Whole-message decoding: the frame rules, their order, sections, allocation.
#include "codec/record.hpp"

#include <gtest/gtest.h>

#include <memory_resource>

#include "support/rdata_wire.hpp"

namespace dns {
namespace {

using rdtest::Bytes;
using rdtest::cat;
using rdtest::header;
using test::makeName;
using test::wireName;

// Type, class and TTL of a record, then RDLENGTH and the RDATA given.
Bytes fixed(std::uint16_t type, std::uint16_t rdlength, std::uint32_t ttl = 300, std::uint16_t cls = 1) {
  return {static_cast<std::uint8_t>(type >> 8),     static_cast<std::uint8_t>(type),
          static_cast<std::uint8_t>(cls >> 8),      static_cast<std::uint8_t>(cls),
          static_cast<std::uint8_t>(ttl >> 24),     static_cast<std::uint8_t>(ttl >> 16),
          static_cast<std::uint8_t>(ttl >> 8),      static_cast<std::uint8_t>(ttl),
          static_cast<std::uint8_t>(rdlength >> 8), static_cast<std::uint8_t>(rdlength)};
}

// A record owned by the root: 0, the fixed part, the RDATA.
Bytes rootRecord(std::uint16_t type, const Bytes& rdata, std::uint16_t rdlength) {
  return cat({{0}, fixed(type, rdlength), rdata});
}
Bytes rootRecord(std::uint16_t type, const Bytes& rdata) {
  return rootRecord(type, rdata, static_cast<std::uint16_t>(rdata.size()));
}

const Bytes kQuestion = cat({wireName("example.com"), {0x00, 0x01, 0x00, 0x01}});  // example.com A IN
const Bytes kARecord = rootRecord(1, {192, 0, 2, 1});                              // 15 bytes

struct FrameCase {
  const char* label;
  Bytes packet;
  Error expected;
};

void PrintTo(const FrameCase& c, std::ostream* out) { *out << c.label; }

std::vector<FrameCase> frameCases() {
  return {
      {"eleven_bytes", Bytes(11, 0), Error::PacketTooShort},
      {"two_questions", header(2, 0, 0, 0), Error::InvalidQuestion},
      {"two_questions_checked_first", cat({header(2, 1, 0, 0), {0xc0}}), Error::InvalidQuestion},
      {"question_without_class", cat({header(1, 0, 0, 0), wireName("example.com"), {0x00, 0x01}}),
       Error::PacketTooShort},
      {"question_pointer_into_header", cat({header(1, 0, 0, 0), {0xc0, 0x04, 0, 1, 0, 1}}),
       Error::InvalidCompressionPointer},
      {"byte_after_question", cat({header(1, 0, 0, 0), kQuestion, {0x00}}), Error::LengthMismatch},
      {"byte_after_last_record", cat({header(0, 1, 0, 0), kARecord, {0x00}}), Error::LengthMismatch},
      {"A_rdlength_3_more_bytes_follow", cat({header(0, 2, 0, 0), rootRecord(1, {192, 0, 2}, 3), kARecord}),
       Error::RdataLengthMismatch},
      {"A_rdlength_3_message_ends", cat({header(0, 1, 0, 0), rootRecord(1, {192, 0, 2}, 3)}), Error::PacketTooShort},
      {"rdlength_past_message_end", cat({header(0, 1, 0, 0), rootRecord(16, {2, 'a', 'b'}, 10)}),
       Error::PacketTooShort},
      {"A_rdlength_6_message_ends_in_skipped_bytes", cat({header(0, 1, 0, 0), rootRecord(1, {192, 0, 2, 1, 0}, 6)}),
       Error::PacketTooShort},
      {"NS_rdlength_shorter_than_name", cat({header(0, 1, 0, 0), rootRecord(2, wireName("ns1.example.com"), 5)}),
       Error::RdataLengthMismatch},
      {"three_announced_two_present", cat({header(0, 3, 0, 0), kARecord, kARecord}), Error::TruncatedRecord},
      {"announced_in_authority_missing", cat({header(0, 1, 1, 0), kARecord}), Error::TruncatedRecord},
      {"header_only_65535_answers", header(0, 65535, 0, 0), Error::TruncatedRecord},
      // 15 + 5 bytes after the header hold one record by the 11-byte rule, so
      // the partial second record is never read: TruncatedRecord, not PacketTooShort.
      {"partial_record_beyond_capacity", cat({header(0, 3, 0, 0), kARecord, {0, 0, 1, 0, 1}}), Error::TruncatedRecord},
      // The question takes all 11 bytes that made room for one record.
      {"no_byte_left_for_record", cat({header(1, 1, 0, 0), wireName("abcde"), {0, 1, 0, 1}}), Error::TruncatedRecord},
      {"record_header_cut_short", cat({header(0, 2, 0, 0), kARecord, {0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0}}),
       Error::PacketTooShort},
      {"owner_pointer_into_header", cat({header(0, 1, 0, 0), {0xc0, 0x0b}, fixed(1, 4), {1, 2, 3, 4}}),
       Error::InvalidCompressionPointer},
      {"owner_pointer_forward", cat({header(0, 1, 0, 0), {0xc0, 0x0e}, fixed(1, 4), {1, 2, 3, 4}}),
       Error::InvalidCompressionPointer},
      {"bad_label_type_in_rdata", cat({header(0, 1, 0, 0), rootRecord(5, {0x40, 0})}), Error::InvalidLabelType},
      {"LOC_version_1", cat({header(0, 1, 0, 0), rootRecord(29, Bytes(16, 0x01))}), Error::UnsupportedVersion},
      {"LOC_rdlength_17", cat({header(0, 1, 0, 0), rootRecord(29, Bytes(17, 0x00))}), Error::LengthMismatch},
      {"IPSECKEY_gateway_4", cat({header(0, 1, 0, 0), rootRecord(45, {10, 4, 2})}), Error::InvalidGatewayType},
      {"SIG_signer_beyond_rdlength", cat({header(0, 1, 0, 0), rootRecord(24, cat({Bytes(18, 0), {0}}), 18)}),
       Error::RdataLengthMismatch},
  };
}

class MessageFrame : public testing::TestWithParam<FrameCase> {};

TEST_P(MessageFrame, FailsWithTheFirstBrokenRule) {
  const auto parsed = DnsMessage::parse(GetParam().packet);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(errorName(parsed.error()), errorName(GetParam().expected));
}

INSTANTIATE_TEST_SUITE_P(Table, MessageFrame, testing::ValuesIn(frameCases()),
                         [](const auto& info) { return rdtest::caseName(info.param.label); });

TEST(MessageParse, HeaderOnly) {
  const Bytes packet = {0xab, 0xcd, 0x81, 0x80, 0, 0, 0, 0, 0, 0, 0, 0};
  const auto message = DnsMessage::parse(packet);
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(message->header.id(), 0xabcd);
  EXPECT_TRUE(message->header.qr());
  EXPECT_TRUE(message->question_name.isEmpty());
  EXPECT_EQ(message->question_type, QType::a);
  EXPECT_EQ(message->question_class, QClass::in);
  EXPECT_TRUE(message->records.empty());
}

// A referral-like reply: records keep their packet order and section, names
// are decompressed, unread RDATA bytes are skipped, OPT stays opaque.
TEST(MessageParse, SectionsOrderAndCompression) {
  const Bytes packet = cat({
      header(1, 1, 1, 2),
      wireName("www.Example.com"),
      {0x00, 0x01, 0x00, 0x01},  // question at 12; example.com at 16
      {0xc0, 0x0c},
      fixed(1, 6, 3600),
      {192, 0, 2, 1, 0xee, 0xee},  // A with 2 extra bytes
      {0xc0, 0x10},
      fixed(2, 6, 7200),
      {3, 'n', 's', '1', 0xc0, 0x10},  // NS ns1.example.com
      {3, 'n', 's', '1', 0xc0, 0x10},
      fixed(28, 16),
      Bytes(16, 0x20),  // AAAA glue
      {0},
      fixed(41, 4, 0x00008000, 1232),
      {0x00, 0x0a, 0x00, 0x00},  // OPT
  });
  const auto message = DnsMessage::parse(packet);
  ASSERT_TRUE(message.has_value()) << errorName(message.error());
  EXPECT_TRUE(message->question_name.eql(makeName("www.example.com")));
  EXPECT_EQ(message->question_type, QType::a);
  ASSERT_EQ(message->records.size(), 4u);

  const DnsRecord& a = message->records[0];
  EXPECT_EQ(a.section, Section::answer);
  EXPECT_TRUE(rdata::sameName(a.name, makeName("www.Example.com")));
  EXPECT_EQ(a.ttl, 3600u);
  EXPECT_EQ(a.rdata, (RData{A{{192, 0, 2, 1}}}));

  const DnsRecord& ns = message->records[1];
  EXPECT_EQ(ns.section, Section::authority);
  EXPECT_TRUE(rdata::sameName(ns.name, makeName("Example.com")));
  EXPECT_EQ(ns.rdata, (RData{NS{makeName("ns1.Example.com")}}));

  const DnsRecord& glue = message->records[2];
  EXPECT_EQ(glue.section, Section::additional);
  EXPECT_EQ(glue.rtype, QType::aaaa);
  EXPECT_TRUE(rdata::sameName(glue.name, makeName("ns1.Example.com")));

  const DnsRecord& opt = message->records[3];
  EXPECT_EQ(opt.section, Section::additional);
  EXPECT_EQ(opt.rtype, QType::opt);
  EXPECT_EQ(std::to_underlying(opt.rclass), 1232);
  EXPECT_EQ(opt.ttl, 0x8000u);
  EXPECT_EQ(opt.rdata, (RData{RData::Unknown{QType::opt, rdtest::owned({0x00, 0x0a, 0x00, 0x00})}}));
}

// Counts what a parse allocates and what is still held.
class CountingResource : public std::pmr::memory_resource {
 public:
  std::size_t allocations = 0;
  std::size_t largest = 0;
  std::size_t outstanding = 0;

 private:
  void* do_allocate(std::size_t bytes, std::size_t align) override {
    ++allocations;
    largest = std::max(largest, bytes);
    outstanding += bytes;
    return std::pmr::new_delete_resource()->allocate(bytes, align);
  }
  void do_deallocate(void* p, std::size_t bytes, std::size_t align) override {
    outstanding -= bytes;
    std::pmr::new_delete_resource()->deallocate(p, bytes, align);
  }
  bool do_is_equal(const memory_resource& other) const noexcept override { return this == &other; }
};

TEST(MessageAllocation, OneArrayBoundedByThePacket) {
  CountingResource resource;
  {
    const Bytes packet = cat({header(0, 2, 0, 0), kARecord, kARecord});
    const auto message = DnsMessage::parse(packet, &resource);
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(resource.allocations, 1u);
    EXPECT_EQ(resource.largest, 2 * sizeof(DnsRecord));
  }
  EXPECT_EQ(resource.outstanding, 0u);

  // 65535 answers announced, 30 bytes hold 2 by the 11-byte rule: 2 slots only.
  resource.allocations = resource.largest = 0;
  const Bytes packet = cat({header(0, 65535, 0, 0), kARecord, kARecord});
  EXPECT_EQ(DnsMessage::parse(packet, &resource).error(), Error::TruncatedRecord);
  EXPECT_EQ(resource.largest, 2 * sizeof(DnsRecord));
  EXPECT_EQ(resource.outstanding, 0u);

  // A header with 65535 answers and nothing else allocates nothing.
  resource.allocations = 0;
  EXPECT_EQ(DnsMessage::parse(header(0, 65535, 0, 0), &resource).error(), Error::TruncatedRecord);
  EXPECT_EQ(resource.allocations, 0u);
}

TEST(MessageAllocation, NothingHeldAfterAnError) {
  CountingResource resource;
  for (const FrameCase& c : frameCases()) {
    SCOPED_TRACE(c.label);
    EXPECT_FALSE(DnsMessage::parse(c.packet, &resource).has_value());
    EXPECT_EQ(resource.outstanding, 0u);
  }
}

TEST(MessageAllocation, FailedAllocationIsOutOfMemory) {
  const Bytes packet = cat({header(0, 1, 0, 0), kARecord});
  EXPECT_EQ(DnsMessage::parse(packet, std::pmr::null_memory_resource()).error(), Error::OutOfMemory);
}

}  // namespace
}  // namespace dns
