#include "daemon/authoritative_protocol.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/query.hpp"
#include "support/test_names.hpp"
#include "support/test_packets.hpp"

namespace dns {
namespace {

using test::Bytes;
using test::MessageBuilder;

// Expected bytes are spelled out here, independent of the library's writer.
Bytes header(std::uint16_t id, std::uint8_t byte2, std::uint8_t byte3, std::uint16_t qd, std::uint16_t ar) {
  Bytes out;
  test::appendU16(out, id);
  out.push_back(byte2);
  out.push_back(byte3);
  for (std::uint16_t count : {qd, std::uint16_t{0}, std::uint16_t{0}, ar}) test::appendU16(out, count);
  return out;
}

Bytes questionBytes(std::string_view name, std::uint16_t type, std::uint16_t cls = 1) {
  Bytes out = test::wireName(name);
  test::appendU16(out, type);
  test::appendU16(out, cls);
  return out;
}

// The 11 bytes of an OPT record without options.
Bytes optBytes(std::uint16_t payload, std::uint8_t version, bool dnssec_ok) {
  Bytes out{0x00, 0x00, 0x29};
  test::appendU16(out, payload);
  out.insert(out.end(), {0x00, version, static_cast<std::uint8_t>(dnssec_ok ? 0x80 : 0x00), 0x00, 0x00, 0x00});
  return out;
}

test::TestRecord optRecord(std::string_view owner, std::uint16_t payload, std::uint32_t ttl = 0) {
  return test::TestRecord{.owner = test::wireName(owner), .type = 41, .cls = payload, .ttl = ttl, .rdata = {}};
}

MessageBuilder queryFor(std::string_view name, std::uint16_t type, std::uint16_t id = 0x1234) {
  return MessageBuilder().id(id).flags(test::kFlagRd).question(name, type);
}

struct ErrorShapeCase {
  std::string label;
  Bytes query;
  RCode rcode;
  Bytes expected;
};

std::vector<ErrorShapeCase> errorShapeCases() {
  const Bytes qd0 = MessageBuilder().id(0xBEEF).flags(test::kFlagRd).build();
  Bytes twelve_bytes_qd1 = MessageBuilder().id(0x0102).overrideCounts(1, 0, 0, 0).build();
  Bytes qd2 = MessageBuilder().id(0x0A0B).question("a.example", 1).overrideCounts(2, 0, 0, 0).build();
  qd2.insert(qd2.end(), {0x00, 0x00, 0x01, 0x00, 0x01});  // a second question: the root, A, IN
  const Bytes garbage{0x77, 0x66, 0xFF, 0xFF, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0, 0x01, 0x02, 0x03};

  return {
      {"five bytes: minimal, ID 0", {0x12, 0x34, 0x01, 0x00, 0x00}, RCode::form_err, header(0, 0x80, 1, 0, 0)},
      {"header promising a question that is missing: minimal with the ID",
       twelve_bytes_qd1, RCode::form_err, header(0x0102, 0x80, 1, 0, 0)},
      {"QDCOUNT 2 does not parse: minimal", qd2, RCode::form_err, header(0x0A0B, 0x80, 1, 0, 0)},
      {"garbage: minimal with bytes 0-1 as ID", garbage, RCode::form_err, header(0x7766, 0x80, 1, 0, 0)},
      {"QDCOUNT 0 without EDNS: header only", qd0, RCode::form_err, header(0xBEEF, 0x80, 1, 0, 0)},
      {"QDCOUNT 0 with EDNS 1232 and DO: header only with OPT",
       MessageBuilder().id(0xBEEF).opt(1232, true).build(), RCode::form_err,
       test::concat({header(0xBEEF, 0x80, 1, 0, 1), optBytes(1232, 0, true)})},
      {"QDCOUNT 0 with EDNS 100: payload raised to 512",
       MessageBuilder().id(7).opt(100, false).build(), RCode::form_err,
       test::concat({header(7, 0x80, 1, 0, 1), optBytes(512, 0, false)})},
      {"QDCOUNT 0 with EDNS 9000: payload lowered to 4096",
       MessageBuilder().id(7).opt(9000, false).build(), RCode::form_err,
       test::concat({header(7, 0x80, 1, 0, 1), optBytes(4096, 0, false)})},
      {"QDCOUNT 0 with EDNS version 1: version mirrored",
       MessageBuilder().id(7).additional(optRecord(".", 1400, 0x00018000)).build(), RCode::form_err,
       test::concat({header(7, 0x80, 1, 0, 1), optBytes(1400, 1, true)})},
      {"question without EDNS: full shape, flags of the query not echoed",
       MessageBuilder().id(0x4242).flags(test::kFlagRd | test::kFlagCd | test::kFlagAd).question("WwW.Example.COM", 28).build(),
       RCode::form_err, test::concat({header(0x4242, 0x80, 1, 1, 0), questionBytes("WwW.Example.COM", 28)})},
      {"question with EDNS: full shape with OPT",
       queryFor("example.org", 15).opt(1232, true).build(), RCode::form_err,
       test::concat({header(0x1234, 0x80, 1, 1, 1), questionBytes("example.org", 15), optBytes(1232, 0, true)})},
      {"OPT owned by a non-root name: full shape without OPT",
       queryFor("example.org", 1).additional(optRecord("x.example.org", 1232)).build(), RCode::form_err,
       test::concat({header(0x1234, 0x80, 1, 1, 0), questionBytes("example.org", 1)})},
      {"OPT in the answer section: full shape without OPT",
       queryFor("example.org", 1).answer(optRecord(".", 1232)).build(), RCode::form_err,
       test::concat({header(0x1234, 0x80, 1, 1, 0), questionBytes("example.org", 1)})},
      {"two OPT records: full shape without OPT",
       queryFor("example.org", 1).opt(1232, false).opt(4096, true).build(), RCode::form_err,
       test::concat({header(0x1234, 0x80, 1, 1, 0), questionBytes("example.org", 1)})},
      {"class CHAOS kept in the question",
       MessageBuilder().id(9).question("version.bind", 16, 3).build(), RCode::refused,
       test::concat({header(9, 0x80, 5, 1, 0), questionBytes("version.bind", 16, 3)})},
      {"other codes: NOTIMP", qd0, RCode::not_imp, header(0xBEEF, 0x80, 4, 0, 0)},
  };
}

TEST(ErrorResponseTest, EveryShapeByteForByte) {
  for (const ErrorShapeCase& c : errorShapeCases()) {
    SCOPED_TRACE(c.label);
    auto reply = buildErrorResponse(c.query, c.rcode);
    ASSERT_TRUE(reply.has_value()) << errorName(reply.error());
    EXPECT_EQ(*reply, c.expected);
  }
}

TEST(ErrorResponseTest, FromContextMatchesTheRawBuilderForParsableQueries) {
  const Bytes queries[] = {
      MessageBuilder().id(1).build(),
      MessageBuilder().id(2).opt(1232, true).build(),
      queryFor("a.example", 1).build(),
      queryFor("a.example", 1).opt(2000, false).build(),
  };
  for (const Bytes& query : queries) {
    auto context = parseQueryForAuthoritativeAnswer(query);
    ASSERT_TRUE(context.has_value());
    auto from_context = buildErrorResponseFromContext(*context, RCode::serv_fail);
    auto from_bytes = buildErrorResponse(query, RCode::serv_fail);
    ASSERT_TRUE(from_context && from_bytes);
    EXPECT_EQ(*from_context, *from_bytes);
  }
}

TEST(ErrorResponseTest, MinimalHeaderIgnoresEverythingButIdAndCode) {
  auto reply = buildMinimalHeaderErrorResponse(0xFFFF, RCode::serv_fail);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, header(0xFFFF, 0x80, 2, 0, 0));
}

struct ParseErrorCase {
  std::string label;
  Bytes query;
  Error error;
};

TEST(ParseQueryTest, RejectsWhatCannotBeAnsweredNormally) {
  Bytes qd2 = MessageBuilder().question("a.example", 1).overrideCounts(2, 0, 0, 0).build();
  qd2.insert(qd2.end(), {0x00, 0x00, 0x01, 0x00, 0x01});
  const ParseErrorCase cases[] = {
      {"shorter than a header", {0, 1, 2}, Error::PacketTooShort},
      {"two questions", qd2, Error::InvalidQuestion},
      {"OPT in the answer section", queryFor("a.example", 1).answer(optRecord(".", 512)).build(),
       Error::MalformedEdns},
      {"OPT in the authority section", queryFor("a.example", 1).authority(optRecord(".", 512)).build(),
       Error::MalformedEdns},
      {"OPT not owned by the root", queryFor("a.example", 1).additional(optRecord("a", 512)).build(),
       Error::MalformedEdns},
      {"two OPT records", queryFor("a.example", 1).opt(512, false).opt(512, false).build(), Error::MalformedEdns},
  };
  for (const ParseErrorCase& c : cases) {
    SCOPED_TRACE(c.label);
    auto context = parseQueryForAuthoritativeAnswer(c.query);
    ASSERT_FALSE(context.has_value());
    EXPECT_EQ(context.error(), c.error);
  }
}

TEST(ParseQueryTest, FillsTheContextFromTheQuestionAndHeader) {
  // Opcode 2 (STATUS) and QR set are not judged here.
  const Bytes query = MessageBuilder().id(0xA1B2).flags(0x8000 | 0x1000).question("MiXed.Example", 33, 3)
                          .opt(1400, true).build();
  auto context = parseQueryForAuthoritativeAnswer(query);
  ASSERT_TRUE(context.has_value()) << errorName(context.error());
  EXPECT_EQ(context->query_id, 0xA1B2);
  EXPECT_TRUE(context->valid_question);
  EXPECT_EQ(context->qtype, QType::srv);
  EXPECT_EQ(context->qclass, QClass::chaos);
  const auto expected_name = test::wireName("MiXed.Example");
  EXPECT_EQ(Bytes(context->qname.wireBytes().begin(), context->qname.wireBytes().end()), expected_name)
      << "the spelling of the query is kept";
  ASSERT_TRUE(context->edns_info.has_value());
  EXPECT_EQ(context->edns_info->udp_payload_size, 1400);
  EXPECT_TRUE(context->edns_info->dnssec_ok);
}

TEST(ParseQueryTest, NoQuestionGivesEmptyNameTypeAClassIn) {
  const Bytes query = MessageBuilder().id(5).build();
  auto context = parseQueryForAuthoritativeAnswer(query);
  ASSERT_TRUE(context.has_value());
  EXPECT_FALSE(context->valid_question);
  EXPECT_TRUE(context->qname.isEmpty());
  EXPECT_EQ(context->qtype, QType::a);
  EXPECT_EQ(context->qclass, QClass::in);
  EXPECT_FALSE(context->edns_info.has_value());
}

TEST(ResponseUdpLimitTest, ClampsTheAdvertisedSize) {
  struct Case {
    std::optional<std::uint16_t> advertised;
    std::size_t limit;
  };
  const Case cases[] = {{std::nullopt, 512}, {0, 512},      {100, 512},   {512, 512},
                        {513, 513},          {1232, 1232},  {4096, 4096}, {8192, 4096}};
  for (const Case& c : cases) {
    MessageBuilder builder = queryFor("a.example", 1);
    if (c.advertised) builder.opt(*c.advertised, false);
    const Bytes query = builder.build();
    auto context = parseQueryForAuthoritativeAnswer(query);
    ASSERT_TRUE(context.has_value());
    EXPECT_EQ(responseUdpLimit(*context), c.limit) << "advertised " << c.advertised.value_or(0);
  }
}

TEST(BuildResponseTest, HeaderFlagsFollowTheOptions) {
  struct Case {
    std::string label;
    query::ResponseOptions options;
    RCode rcode;
    std::uint8_t byte2, byte3;
  };
  const Case cases[] = {
      {"SERVFAIL to a query with RD", {.qclass = QClass::in, .recursion_desired = true, .recursion_available = true},
       RCode::serv_fail, 0x81, 0x82},
      {"SERVFAIL to a query without RD", {.qclass = QClass::in, .recursion_available = true}, RCode::serv_fail,
       0x80, 0x82},
      {"no flags", {}, RCode::nx_domain, 0x80, 0x03},
      {"authoritative", {.authoritative = true}, RCode::refused, 0x84, 0x05},
  };
  const DnsName name = test::dnsName("Host.example.net");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto reply = query::buildResponse(0xC0DE, name, QType::aaaa, c.rcode, c.options);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, test::concat({header(0xC0DE, c.byte2, c.byte3, 1, 0), questionBytes("Host.example.net", 28)}));
  }
}

TEST(BuildResponseTest, QuestionCarriesTheGivenClass) {
  query::ResponseOptions options{.qclass = QClass::chaos};
  auto reply = query::buildResponse(1, test::dnsName("a"), QType::txt, RCode::no_error, options);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, test::concat({header(1, 0x80, 0, 1, 0), questionBytes("a", 16, 3)}));
}

struct BadVersCase {
  const char* name;
  Bytes query;
  std::optional<Bytes> expected;  // none: no BADVERS reply
};

class BadVersTest : public ::testing::TestWithParam<BadVersCase> {};

TEST_P(BadVersTest, RepliesOnlyToAnEdnsVersionOtherThanZero) {
  auto context = parseQueryForAuthoritativeAnswer(GetParam().query);
  ASSERT_TRUE(context.has_value());
  auto reply = checkEdnsBadVers(*context);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, GetParam().expected);
}

// The 11 bytes of an OPT record carrying extended RCODE 1 (BADVERS with the
// header's 0), version 0 and no options.
Bytes badVersOpt(std::uint16_t payload, bool dnssec_ok) {
  Bytes out = optBytes(payload, 0, dnssec_ok);
  out[5] = 1;  // TTL byte 0: the upper eight bits of the extended RCODE
  return out;
}

const Bytes kCookieOption = {0, 10, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8};

INSTANTIATE_TEST_SUITE_P(
    Queries, BadVersTest,
    ::testing::Values(
        BadVersCase{"NoEdns", queryFor("example.org", 1).build(), std::nullopt},
        BadVersCase{"Version0", queryFor("example.org", 1).opt(1232, true).build(), std::nullopt},
        // Version 1 with DO and a COOKIE option: QR only, RD not copied, no
        // COOKIE in the reply.
        BadVersCase{"Version1WithDoAndCookie",
                    queryFor("example.org", 1)
                        .additional({.owner = {0}, .type = 41, .cls = 1232, .ttl = 0x00018000, .rdata = kCookieOption})
                        .build(),
                    test::concat({header(0x1234, 0x80, 0, 1, 1), questionBytes("example.org", 1),
                                  badVersOpt(1232, true)})},
        BadVersCase{"PayloadClampedUp", queryFor("example.org", 1).additional(optRecord(".", 100, 0x00020000)).build(),
                    test::concat({header(0x1234, 0x80, 0, 1, 1), questionBytes("example.org", 1),
                                  badVersOpt(512, false)})},
        BadVersCase{"PayloadClampedDown",
                    queryFor("example.org", 1).additional(optRecord(".", 9000, 0x00FF0000)).build(),
                    test::concat({header(0x1234, 0x80, 0, 1, 1), questionBytes("example.org", 1),
                                  badVersOpt(4096, false)})}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace dns
