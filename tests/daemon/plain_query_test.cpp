// The plain-query reader of the hit path: which queries it takes, and that on
// every query it takes it agrees with the full parse of the general road
// (question, type, UDP limit), so that no query is answered from the cache
// that the general road would have answered with FORMERR.
#include "daemon/plain_query.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/authoritative_protocol.hpp"
#include "support/test_packets.hpp"

namespace dns {
namespace {

using test::Bytes;
using test::MessageBuilder;

constexpr std::uint16_t kTypeA = 1;
constexpr std::uint16_t kTypeMx = 15;

MessageBuilder plain(std::string_view name = "www.Example.test", std::uint16_t type = kTypeA) {
  return MessageBuilder().id(0x2222).flags(test::kFlagRd).question(name, type);
}

Bytes withTrailingByte(Bytes packet) {
  packet.push_back(0);
  return packet;
}

Bytes withoutLastByte(Bytes packet) {
  packet.pop_back();
  return packet;
}

// A question name of `labels` labels of 63 bytes and one of `last` bytes.
std::string longName(int labels, int last) {
  std::string name;
  for (int i = 0; i < labels; ++i) name += std::string(63, 'a') + ".";
  return name + std::string(static_cast<std::size_t>(last), 'b');
}

struct PlainCase {
  std::string label;
  Bytes query;
  bool plain;
  std::size_t udp_limit = 512;
};

class ReadPlainQueryTest : public ::testing::TestWithParam<PlainCase> {};

TEST_P(ReadPlainQueryTest, TakesOnlyPlainQueriesAndAgreesWithTheFullParse) {
  const PlainCase& c = GetParam();
  const auto read = readPlainQuery(c.query);
  ASSERT_EQ(read.has_value(), c.plain);
  if (!read) return;
  EXPECT_EQ(read->udp_limit, c.udp_limit);

  auto full = parseQueryForAuthoritativeAnswer(c.query);
  ASSERT_TRUE(full.has_value()) << "the general road would answer FORMERR";
  ASSERT_TRUE(full->valid_question);
  const auto name = read->qname.wireBytes();
  const auto parsed = full->qname.wireBytes();
  EXPECT_EQ(Bytes(name.begin(), name.end()), Bytes(parsed.begin(), parsed.end())) << "the spelling as received";
  EXPECT_EQ(read->qtype, full->qtype);
  EXPECT_EQ(read->udp_limit, responseUdpLimit(*full));
  EXPECT_EQ(read->dnssec_ok, full->edns_info && full->edns_info->dnssec_ok);
}

INSTANTIATE_TEST_SUITE_P(
    Queries, ReadPlainQueryTest,
    ::testing::Values(
        PlainCase{"QuestionOnly", plain().build(), true},
        PlainCase{"OtherType", plain("mail.example.test", kTypeMx).build(), true},
        PlainCase{"RootQuestion", plain(".", 2).build(), true},
        PlainCase{"EdnsPayload1232", plain().opt(1232, false).build(), true, 1232},
        PlainCase{"EdnsPayloadBelow512", plain().opt(100, true).build(), true, 512},
        PlainCase{"EdnsWithDo", plain().opt(1232, true).build(), true, 1232},
        PlainCase{"EdnsPayloadAbove4096", plain().opt(8192, false).build(), true, 4096},
        PlainCase{"EdnsWithCookieOption", plain().opt(1232, false, Bytes{0, 10, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8}).build(),
                  true, 1232},
        PlainCase{"LongestName", plain(longName(3, 61)).build(), true},
        // Everything else is the general road's to judge: a response is
        // never answered, another opcode gets NOTIMP.
        PlainCase{"ResponseBitSet", plain().flags(test::kFlagQr | test::kFlagRd).build(), false},
        PlainCase{"OpcodeNotify", plain().flags(4 << 11).build(), false},
        PlainCase{"OpcodeUpdate", plain().flags(5 << 11).build(), false},
        PlainCase{"NameOneByteTooLong", plain(longName(3, 62)).build(), false},
        PlainCase{"ShorterThanAHeader", Bytes{0x22, 0x22, 0x01}, false},
        PlainCase{"NoQuestion", MessageBuilder().id(1).build(), false},
        PlainCase{"TwoQuestions", plain().overrideCounts(2, 0, 0, 0).build(), false},
        PlainCase{"TrailingByte", withTrailingByte(plain().build()), false},
        PlainCase{"TrailingByteAfterOpt", withTrailingByte(plain().opt(1232, false).build()), false},
        PlainCase{"CutInTheQuestion", withoutLastByte(plain().build()), false},
        PlainCase{"CompressedName",
                  MessageBuilder().id(1).question(test::concat({test::wireLabels("www"), test::pointer(12)}), kTypeA)
                      .build(),
                  false},
        PlainCase{"AnswerRecord", plain().answer(test::record("www.example.test", kTypeA, 60, test::rdataA("192.0.2.1")))
                                      .build(),
                  false},
        PlainCase{"AdditionalRecordNotOpt",
                  plain().additional(test::record("www.example.test", kTypeA, 60, test::rdataA("192.0.2.1"))).build(),
                  false},
        PlainCase{"OptNotOwnedByTheRoot",
                  plain().additional(test::record("example.test", 41, 0, {})).build(), false},
        PlainCase{"TwoOptRecords", plain().opt(1232, false).opt(1232, false).build(), false},
        PlainCase{"OptDataCut", withoutLastByte(plain().opt(1232, false, Bytes{0, 10, 0, 2, 9, 9}).build()), false}),
    [](const ::testing::TestParamInfo<PlainCase>& info) { return info.param.label; });

struct KindCase {
  std::string label;
  Bytes datagram;
  DatagramKind kind;
};

class DatagramKindTest : public ::testing::TestWithParam<KindCase> {};

TEST_P(DatagramKindTest, TheHeaderDecides) { EXPECT_EQ(datagramKind(GetParam().datagram), GetParam().kind); }

INSTANTIATE_TEST_SUITE_P(
    Headers, DatagramKindTest,
    ::testing::Values(
        KindCase{"Query", plain().build(), DatagramKind::query},
        // AA, TC, RD, RA, Z, AD, CD and an RCODE: none of them is looked at.
        KindCase{"QueryWithEveryOtherBit", plain().flags(0x07FF).build(), DatagramKind::query},
        KindCase{"Iquery", plain().flags(1 << 11).build(), DatagramKind::other_opcode},
        KindCase{"Status", plain().flags(2 << 11).build(), DatagramKind::other_opcode},
        KindCase{"Notify", plain().flags(4 << 11 | test::kFlagAa).build(), DatagramKind::other_opcode},
        KindCase{"Update", plain().flags(5 << 11).build(), DatagramKind::other_opcode},
        KindCase{"Opcode15", plain().flags(15 << 11).build(), DatagramKind::other_opcode},
        KindCase{"Reply", plain().flags(test::kFlagQr | test::kFlagRa).build(), DatagramKind::response},
        // QR decides before the opcode: a reply to a NOTIFY is a response too.
        KindCase{"NotifyReply", plain().flags(test::kFlagQr | 4 << 11).build(), DatagramKind::response},
        KindCase{"HeaderOnlyReply", MessageBuilder().id(1).flags(test::kFlagQr).build(), DatagramKind::response},
        // The flags byte is the third: once it is there, QR decides however
        // short the rest; before it, or with QR clear, the parser judges it.
        KindCase{"ThreeBytesWithQr", Bytes{0x22, 0x22, 0x80}, DatagramKind::response},
        KindCase{"ElevenBytesWithQr", withoutLastByte(MessageBuilder().id(1).flags(test::kFlagQr).build()),
                 DatagramKind::response},
        KindCase{"ThreeBytesWithQrClear", Bytes{0x22, 0x22, 0x01}, DatagramKind::query},
        KindCase{"TwoBytes", Bytes{0x22, 0x80}, DatagramKind::query}),
    [](const ::testing::TestParamInfo<KindCase>& info) { return info.param.label; });

TEST(StampQueryTest, WritesTheIdRdBitAndTheClientsSpelling) {
  const Bytes query = plain("WWW.example.TEST").build();
  Bytes answer = MessageBuilder()
                     .id(0)
                     .flags(test::kFlagQr | test::kFlagRa)
                     .question("www.example.test", kTypeA)
                     .answer(test::TestRecord{.owner = test::pointer(12), .ttl = 60, .rdata = test::rdataA("192.0.2.1")})
                     .build();
  const auto qname = readPlainQuery(query)->qname;
  stampQuery(answer, query, qname);
  const Bytes expected = MessageBuilder()
                             .id(0x2222)
                             .flags(test::kFlagQr | test::kFlagRd | test::kFlagRa)
                             .question("WWW.example.TEST", kTypeA)
                             .answer(test::TestRecord{.owner = test::pointer(12), .ttl = 60, .rdata = test::rdataA("192.0.2.1")})
                             .build();
  EXPECT_EQ(answer, expected);
}

TEST(StampQueryTest, LeavesAnotherQuestionAsItIs) {
  // An answer whose question is not the query's keeps its own name; only the
  // ID and the RD bit change (here: RD cleared, as the query asks).
  const Bytes query = MessageBuilder().id(0x0707).question("a.example.test", kTypeA).build();
  Bytes answer = MessageBuilder().id(0).flags(test::kFlagQr | test::kFlagRd).question("b.example.test", kTypeA).build();
  stampQuery(answer, query, readPlainQuery(query)->qname);
  EXPECT_EQ(answer, MessageBuilder().id(0x0707).flags(test::kFlagQr).question("b.example.test", kTypeA).build());
}

}  // namespace
}  // namespace dns
