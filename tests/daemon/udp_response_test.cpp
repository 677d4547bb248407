#include "daemon/udp_response.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/record_text.hpp"
#include "support/test_packets.hpp"

namespace dns {
namespace {

using test::Bytes;
using test::MessageBuilder;

constexpr std::uint16_t kAnswerFlags = test::kFlagQr | test::kFlagRd | test::kFlagRa;
constexpr std::string_view kName = "big.example.test";  // 18 wire bytes; header + question = 34

// One TXT string of 106 letters: RDATA of 107 bytes. Written with a pointer
// owner a record takes 2 + 10 + 107 = 119 bytes.
Bytes txtRdata(char letter) { return test::rdataTxt({std::string(106, letter)}); }

test::TestRecord txt(char letter, Bytes owner = test::wireName(kName)) {
  return test::TestRecord{.owner = std::move(owner), .type = 16, .cls = 1, .ttl = 300, .rdata = txtRdata(letter)};
}

// The engine's answer as received: `count` TXT records with full owner names.
MessageBuilder bigAnswer(int count, std::uint16_t flags = kAnswerFlags) {
  MessageBuilder builder = MessageBuilder().id(0x5151).flags(flags).question(kName, 16);
  for (int i = 0; i < count; ++i) builder.answer(txt(static_cast<char>('a' + i)));
  return builder;
}

// What the rebuild writes: the owners compressed to the question.
MessageBuilder expectedTruncated(int kept, std::uint16_t flags = kAnswerFlags | test::kFlagTc) {
  MessageBuilder builder = MessageBuilder().id(0x5151).flags(flags).question(kName, 16);
  for (int i = 0; i < kept; ++i) builder.answer(txt(static_cast<char>('a' + i), test::pointer(12)));
  return builder;
}

QueryParseContext contextFor(const Bytes& query) {
  auto context = parseQueryForAuthoritativeAnswer(query);
  EXPECT_TRUE(context.has_value());
  return std::move(*context);
}

Bytes queryWithoutEdns() { return MessageBuilder().id(7).flags(test::kFlagRd).question(kName, 16).build(); }
Bytes queryWithEdns(std::uint16_t size) {
  return MessageBuilder().id(7).flags(test::kFlagRd).question(kName, 16).opt(size, false).build();
}

struct FitCase {
  std::string label;
  Bytes query;
  Bytes response;
  Bytes expected;
};

TEST(BuildUdpResponseTest, FitsEveryAnswerToTheClientsLimit) {
  const Bytes ten = bigAnswer(10).build();  // 34 + 10 * 135 = 1384 bytes
  const Bytes four = bigAnswer(4).build();  // 574 bytes
  const FitCase cases[] = {
      {"fits in 512: unchanged", queryWithoutEdns(), bigAnswer(3).build(), bigAnswer(3).build()},
      {"over 512 without EDNS: the first four records with TC", queryWithoutEdns(), four,
       expectedTruncated(4).build()},
      {"same answer to EDNS 1232: unchanged", queryWithEdns(1232), four, four},
      {"EDNS 100 counts as 512", queryWithEdns(100), four, expectedTruncated(4).build()},
      {"EDNS 8192 counts as 4096", queryWithEdns(8192), ten, ten},
      {"ten records, EDNS 600", queryWithEdns(600), ten, expectedTruncated(4).build()},
      {"ten records, EDNS 1000: as many as fit", queryWithEdns(1000), ten, expectedTruncated(8).build()},
  };
  for (const FitCase& c : cases) {
    SCOPED_TRACE(c.label);
    const QueryParseContext context = contextFor(c.query);
    auto reply = buildUdpResponse(context, c.response);
    ASSERT_TRUE(reply.has_value()) << errorName(reply.error());
    EXPECT_EQ(*reply, c.expected);
    EXPECT_LE(reply->size(), responseUdpLimit(context));
  }
}

TEST(TruncateUdpResponseTest, KeepsRoomForTheOptRecordAndPutsItBackLast) {
  // An option of 4 bytes: the OPT record costs 15 bytes, which leaves room for
  // only three 119-byte records in 512.
  const Bytes option{0x00, 0x0A, 0x00, 0x00};
  const Bytes response = bigAnswer(4).opt(1232, true, option).build();
  const Bytes expected = expectedTruncated(3).opt(1232, true, option).build();
  auto reply = buildUdpResponse(contextFor(queryWithoutEdns()), response);
  ASSERT_TRUE(reply.has_value()) << errorName(reply.error());
  EXPECT_EQ(*reply, expected);
}

TEST(TruncateUdpResponseTest, RecordsKeepTheirSectionsAndOrder) {
  const Bytes ns_rdata = test::rdataName("ns.example.test");
  const Bytes response = MessageBuilder()
                             .id(0x0102)
                             .flags(kAnswerFlags | test::kFlagAd)
                             .question(kName, 16)
                             .answer(txt('a'))
                             .answer(txt('b'))
                             .authority(test::record("example.test", 2, 60, ns_rdata))
                             .additional(txt('c'))
                             .additional(txt('d'))
                             .build();
  // 34 + 2 * 119 + the NS record (2 + 10 + 5, its name compressed) = 289; one
  // more TXT record (119) still fits in 512, the next one does not.
  Bytes ns_owner = test::pointer(16);  // "example.test" inside the question name
  Bytes ns_compressed = test::concat({test::wireLabels("ns"), test::pointer(16)});
  const Bytes expected = MessageBuilder()
                             .id(0x0102)
                             .flags(kAnswerFlags | test::kFlagAd | test::kFlagTc)
                             .question(kName, 16)
                             .answer(txt('a', test::pointer(12)))
                             .answer(txt('b', test::pointer(12)))
                             .authority({.owner = ns_owner, .type = 2, .cls = 1, .ttl = 60, .rdata = ns_compressed})
                             .additional(txt('c', test::pointer(12)))
                             .build();
  auto reply = buildUdpResponse(contextFor(queryWithoutEdns()), response);
  ASSERT_TRUE(reply.has_value()) << errorName(reply.error());
  EXPECT_EQ(*reply, expected);
}

TEST(TruncateUdpResponseTest, ResponseWithoutQuestionTakesTheQueryName) {
  MessageBuilder builder = MessageBuilder().id(9).flags(kAnswerFlags);
  for (char letter : {'a', 'b', 'c', 'd', 'e'}) builder.answer(txt(letter, test::wireName("other.test")));
  const Bytes response = builder.build();

  auto reply = truncateUdpResponse(contextFor(queryWithoutEdns()), response, 512);
  ASSERT_TRUE(reply.has_value()) << errorName(reply.error());
  ASSERT_GE(reply->size(), 12u + 18u + 4u);
  EXPECT_EQ(test::readU16At(*reply, 4), 1) << "QDCOUNT";
  EXPECT_EQ(Bytes(reply->begin() + 12, reply->begin() + 34),
            test::concat({test::wireName(kName), Bytes{0x00, 0x01, 0x00, 0x01}}))
      << "the query's name with type A and class IN";
  EXPECT_EQ((*reply)[2] & 0x02, 0x02) << "TC";
  EXPECT_LE(reply->size(), 512u);
}

TEST(TruncateUdpResponseTest, FailuresOfTheRebuild) {
  const QueryParseContext context = contextFor(queryWithoutEdns());
  // An oversized response that does not parse cannot be rebuilt.
  Bytes broken = bigAnswer(5).build();
  broken.resize(broken.size() - 1);
  auto reply = buildUdpResponse(context, broken);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), Error::BufferTooSmall);

  // Not even the header and the question fit.
  auto tiny = truncateUdpResponse(context, bigAnswer(5).build(), 20);
  ASSERT_FALSE(tiny.has_value());
  EXPECT_EQ(tiny.error(), Error::BufferTooSmall);
}

TEST(EncodedRecordSizeTest, OwnerFixedPartAndRawRdata) {
  const Bytes option{0x00, 0x0A, 0x00, 0x08, 1, 2, 3, 4, 5, 6, 7, 8};
  const Bytes message = MessageBuilder().question(kName, 1).opt(1232, false, option)
                            .additional(test::record("x.test", 1, 5, test::rdataA("192.0.2.1"))).build();
  auto parsed = DnsMessage::parse(message);
  ASSERT_TRUE(parsed.has_value());
  ASSERT_EQ(parsed->records.size(), 2u);
  EXPECT_EQ(encodedRecordSize(parsed->records[0]), 11u + option.size());
  EXPECT_EQ(encodedRecordSize(parsed->records[1]), 8u + 10u + 4u);
}

// RRSIG record data covering `covered`, signed by example.test. (the
// signature bytes are filler: nothing is verified here).
Bytes rrsigRdata(std::uint16_t covered) {
  Bytes rdata;
  test::appendU16(rdata, covered);
  rdata.insert(rdata.end(), {13, 3});
  test::appendU32(rdata, 3600);
  test::appendU32(rdata, 1'800'000'000);
  test::appendU32(rdata, 1'700'000'000);
  test::appendU16(rdata, 4711);
  const Bytes signer = test::wireName("example.test");
  rdata.insert(rdata.end(), signer.begin(), signer.end());
  rdata.insert(rdata.end(), 64, 0x5A);
  return rdata;
}

struct ChainSignatureCase {
  std::string label;
  std::vector<test::TestRecord> answer;
  std::vector<test::TestRecord> authority;
  std::vector<std::string> expected_answer;  // as sectionOf prints it
  std::size_t expected_authority;
};

// Only the answer-section RRSIGs over CNAMEs go: those of the followed chain.
// The signatures of the records that answer the question, and of a negative
// answer's authority records, stay.
TEST(WithoutChainSignaturesTest, DropsTheRrsigsOfTheChainOnly) {
  const auto cname = test::record("a.example.test", 5, 300, test::rdataName("b.example.test"));
  const auto cname_sig = test::record("a.example.test", 46, 300, rrsigRdata(5));
  const auto address = test::record("b.example.test", 1, 300, test::rdataA("192.0.2.1"));
  const auto address_sig = test::record("b.example.test", 46, 300, rrsigRdata(1));
  const auto soa = test::record("example.test", 6, 300, test::rdataSoa("ns.example.test", "host.example.test", 1, 2, 3, 4, 5));
  const auto soa_sig = test::record("example.test", 46, 300, rrsigRdata(6));
  const ChainSignatureCase cases[] = {
      {"positive", {cname, cname_sig, address, address_sig}, {},
       {"a.example.test. 5 b.example.test.", "b.example.test. 1 192.0.2.1", "b.example.test. 46 1"}, 0},
      {"negative", {cname, cname_sig}, {soa, soa_sig}, {"a.example.test. 5 b.example.test."}, 2},
  };
  for (const ChainSignatureCase& c : cases) {
    MessageBuilder built = MessageBuilder().id(0x5151).flags(kAnswerFlags | test::kFlagAd).question("a.example.test", 1);
    for (const auto& record : c.answer) built.answer(record);
    for (const auto& record : c.authority) built.authority(record);
    const Bytes response = built.build();
    auto plain = withoutChainSignatures(response);
    ASSERT_TRUE(plain.has_value()) << c.label << ": " << errorName(plain.error());
    EXPECT_TRUE(std::equal(response.begin(), response.begin() + 4, plain->begin())) << c.label << ": ID and flags";
    EXPECT_EQ(test::sectionOf(*plain, Section::answer), c.expected_answer) << c.label;
    EXPECT_EQ(test::sectionOf(*plain, Section::authority).size(), c.expected_authority) << c.label;
  }
}

}  // namespace
}  // namespace dns
