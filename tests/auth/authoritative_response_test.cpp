#include "auth/authoritative_response.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "auth/backends/memory.hpp"
#include "auth/server.hpp"
#include "auth/tcp_server.hpp"
#include "support/dig_client.hpp"
#include "support/nsd_server.hpp"
#include "support/reply_summary.hpp"
#include "support/result_error.hpp"
#include "support/temp_dir.hpp"
#include "support/test_hierarchy.hpp"
#include "support/test_packets.hpp"

namespace dns {
namespace {

using test::Bytes;
using test::MessageBuilder;
using Lines = std::vector<std::string>;

constexpr std::uint16_t A = 1, NS = 2, CNAME = 5, MX = 15, TXT = 16, AAAA = 28, ANY = 255, HINFO = 13;

constexpr std::string_view kZone = R"($ORIGIN example.com.
$TTL 300
@ IN SOA ns1.example.com. admin.example.com. 2024010100 3600 900 604800 86400
@ IN NS ns1.example.com.
@ IN NS NS2.example.com.
@ IN MX 10 NS1.example.com.
@ IN MX 20 mail.example.com.
@ IN MX 30 mail.other.test.
ns1 IN A 192.0.2.1
ns1 IN AAAA 2001:db8::1
ns1 IN TXT "not an address"
ns1 IN A 192.0.2.11
ns2 IN AAAA 2001:db8::2
ns2 IN A 192.0.2.2
mail IN A 192.0.2.3
www IN A 192.0.2.4
www IN TXT "hello"
www 60 IN AAAA 2001:db8::4
www IN A 192.0.2.5
info IN HINFO "pc" "linux"
)";

// Ten distinct name servers, each with one address.
std::string tenServerZone() {
  std::string text = "$ORIGIN many.test.\n$TTL 300\n@ IN SOA ns0 admin 1 2 3 4 5\n";
  for (int i = 0; i < 10; ++i) text += "@ IN NS ns" + std::to_string(i) + "\n";
  for (int i = 0; i < 10; ++i) text += "ns" + std::to_string(i) + " IN A 198.51.100." + std::to_string(i) + "\n";
  return text;
}

class AuthoritativeResponseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_.init(IoContext());
    ASSERT_TRUE(backend_.loadZone(dir_.writeFile("example.com.zone", kZone), test::dnsName("example.com"), 300));
    ASSERT_TRUE(backend_.loadZone(dir_.writeFile("many.test.zone", tenServerZone()), test::dnsName("many.test"), 300));
    ASSERT_TRUE(backend_.loadZone(dir_.writeFile("nosoa.test.zone", "www.nosoa.test. 300 IN A 192.0.2.9\n"),
                                  test::dnsName("nosoa.test"), 300));
  }

  // The positive reply for a query of `name` and `type`, looked up as the
  // server does.
  Result<std::vector<std::uint8_t>> positive(const Bytes& query, std::string_view zone = "example.com",
                                             std::span<const EdnsOption> options = {}) {
    auto ctx = parseQueryForAuthoritativeAnswer(query);
    EXPECT_TRUE(ctx.has_value());
    auto read = ReadSession<MemoryBackend>::open(backend_, test::dnsName(zone));
    EXPECT_TRUE(read.has_value());
    auto found = read->lookup(ctx->qname, ctx->qtype);
    EXPECT_TRUE(found.has_value() && found->isFound());
    return buildPositiveResponse(*ctx, *read, found->records, options);
  }

  test::ReplySummary positiveSummary(const Bytes& query, std::string_view zone = "example.com") {
    auto reply = positive(query, zone);
    EXPECT_TRUE(reply.has_value()) << errorName(reply.error());
    return reply ? test::summarize(*reply) : test::ReplySummary{};
  }

  test::ReplySummary negativeSummary(const Bytes& query, RCode rcode, std::string_view zone = "example.com") {
    auto ctx = parseQueryForAuthoritativeAnswer(query);
    auto read = ReadSession<MemoryBackend>::open(backend_, test::dnsName(zone));
    EXPECT_TRUE(ctx.has_value() && read.has_value());
    auto reply = buildNegativeResponse(*ctx, rcode, read->session.zone()->soa, {});
    EXPECT_TRUE(reply.has_value());
    return reply ? test::summarize(*reply) : test::ReplySummary{};
  }

  test::TempDir dir_;
  MemoryBackend backend_;
};

// Name compression matches names ignoring case (RFC 1035 4.1.4 and RFC 4343),
// so an owner may come out in the spelling of an earlier name; compare
// sections in lower case.
Lines lower(Lines lines) {
  for (std::string& line : lines) {
    for (char& c : line) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return lines;
}

Bytes query(std::string_view name, std::uint16_t type, std::uint16_t flags = 0) {
  return MessageBuilder().id(0x5151).flags(flags).question(name, type).build();
}

TEST_F(AuthoritativeResponseTest, AnswerHoldsTheAskedTypeInZoneOrderWithAaAndWithoutRd) {
  const auto reply = positiveSummary(query("www.example.com", A, test::kFlagRd));
  EXPECT_EQ(reply.id, 0x5151);
  EXPECT_EQ(reply.flags_byte2, 0x84);  // QR and AA; RD not copied
  EXPECT_EQ(reply.flags_byte3, 0x00);
  EXPECT_EQ(reply.answer, (Lines{"www.example.com. 300 1 192.0.2.4", "www.example.com. 300 1 192.0.2.5"}));
  EXPECT_TRUE(reply.authority.empty());
  EXPECT_TRUE(reply.additional.empty());
  EXPECT_FALSE(reply.opt.has_value());
}

TEST_F(AuthoritativeResponseTest, QuestionKeepsTheQueryCase) {
  const auto reply = positiveSummary(query("WWW.Example.COM", AAAA));
  EXPECT_EQ(reply.question, "WWW.Example.COM. 28 1");
  EXPECT_EQ(lower(reply.answer), (Lines{"www.example.com. 60 28 2001:db8::4"}));
}

struct AdditionalCase {
  const char* name;
  std::string qname;
  std::uint16_t qtype;
  Lines answer;
  Lines additional;
};

class AdditionalSection : public AuthoritativeResponseTest, public ::testing::WithParamInterface<AdditionalCase> {};

TEST_P(AdditionalSection, HoldsTheAddressesOfNameServersAndMailExchangers) {
  const auto reply = positiveSummary(query(GetParam().qname, GetParam().qtype));
  EXPECT_EQ(lower(reply.answer), GetParam().answer);
  EXPECT_EQ(lower(reply.additional), GetParam().additional);
}

const Lines kApexNs = {"example.com. 300 2 ns1.example.com.", "example.com. 300 2 ns2.example.com."};
const Lines kApexMx = {"example.com. 300 15 10 ns1.example.com.", "example.com. 300 15 20 mail.example.com.",
                       "example.com. 300 15 30 mail.other.test."};
// Per target: its A records, then its AAAA records; never its other types.
const Lines kNs1Addresses = {"ns1.example.com. 300 1 192.0.2.1", "ns1.example.com. 300 1 192.0.2.11",
                             "ns1.example.com. 300 28 2001:db8::1"};
const Lines kNs2Addresses = {"ns2.example.com. 300 1 192.0.2.2", "ns2.example.com. 300 28 2001:db8::2"};

Lines join(std::initializer_list<Lines> parts) {
  Lines out;
  for (const Lines& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Targets, AdditionalSection,
    ::testing::Values(
        AdditionalCase{"NameServers", "example.com", NS, kApexNs, join({kNs1Addresses, kNs2Addresses})},
        // ns1 is named again in another letter case; mail.other.test lies
        // outside the zone and adds nothing.
        AdditionalCase{"MailExchangers", "example.com", MX, kApexMx,
                       join({kNs1Addresses, {"mail.example.com. 300 1 192.0.2.3"}})},
        AdditionalCase{"AnyAtTheApexNamesEachHostOnce", "example.com", ANY,
                       join({{"example.com. 300 6 ns1.example.com. admin.example.com. 2024010100"}, kApexNs, kApexMx}),
                       join({kNs1Addresses, kNs2Addresses, {"mail.example.com. 300 1 192.0.2.3"}})},
        AdditionalCase{"OtherTypesHaveNone", "ns1.example.com", TXT, {"ns1.example.com. 300 16 \"not an address\""},
                       {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AuthoritativeResponseTest, OnlyTheFirstEightNameServersGetAddresses) {
  const auto reply = positiveSummary(query("many.test", NS), "many.test");
  EXPECT_EQ(reply.answer.size(), 10u);
  Lines expected;
  for (int i = 0; i < 8; ++i) expected.push_back("ns" + std::to_string(i) + ".many.test. 300 1 198.51.100." + std::to_string(i));
  EXPECT_EQ(reply.additional, expected);
}

TEST_F(AuthoritativeResponseTest, RecordWithoutAWireWriterFailsTheWholeAnswer) {
  EXPECT_EQ(test::errorOf(positive(query("info.example.com", HINFO))), Error::InvalidRdata);
  EXPECT_EQ(test::errorOf(positive(query("info.example.com", ANY))), Error::InvalidRdata);
}

TEST_F(AuthoritativeResponseTest, NoMatchingRecordIsInvalidZoneData) {
  auto ctx = parseQueryForAuthoritativeAnswer(query("www.example.com", CNAME));
  auto read = ReadSession<MemoryBackend>::open(backend_, test::dnsName("example.com"));
  ASSERT_TRUE(ctx && read);
  auto www = read->lookup(test::dnsName("www.example.com"), QType::a);  // a list without CNAME
  ASSERT_TRUE(www && www->isFound());
  EXPECT_EQ(test::errorOf(buildPositiveResponse(*ctx, *read, www->records, {})), Error::InvalidZoneData);
}

struct OptCase {
  const char* name;
  Bytes query;
  std::optional<test::OptSummary> expected;
};

class ReplyOpt : public AuthoritativeResponseTest, public ::testing::WithParamInterface<OptCase> {};

const Bytes kCookieOption = {0, 10, 0, 24, 1, 2, 3, 4, 5, 6, 7, 8, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};

TEST_P(ReplyOpt, FollowsTheQuerysOpt) {
  const EdnsOption cookie{10, std::span(kCookieOption).subspan(4)};
  const bool with_cookie = GetParam().expected && !GetParam().expected->options.empty();
  auto reply = positive(GetParam().query, "example.com",
                        with_cookie ? std::span<const EdnsOption>(&cookie, 1) : std::span<const EdnsOption>());
  ASSERT_TRUE(reply.has_value());
  const auto opt = test::summarize(*reply).opt;
  ASSERT_EQ(opt.has_value(), GetParam().expected.has_value());
  if (!opt) return;
  EXPECT_EQ(opt->payload_size, GetParam().expected->payload_size);
  EXPECT_EQ(opt->ext_rcode, 0);
  EXPECT_EQ(opt->version, 0);
  EXPECT_EQ(opt->dnssec_ok, GetParam().expected->dnssec_ok);
  EXPECT_EQ(opt->options, GetParam().expected->options);
}

Bytes ednsQuery(std::uint16_t payload, bool dnssec_ok) {
  return MessageBuilder().id(1).question("www.example.com", A).opt(payload, dnssec_ok).build();
}

INSTANTIATE_TEST_SUITE_P(
    Queries, ReplyOpt,
    ::testing::Values(OptCase{"NoOptNoOpt", query("www.example.com", A), std::nullopt},
                      OptCase{"SmallPayloadRaisedDoEchoed", ednsQuery(100, true), test::OptSummary{512, 0, 0, true, {}}},
                      OptCase{"LargePayloadLowered", ednsQuery(9000, false), test::OptSummary{4096, 0, 0, false, {}}},
                      OptCase{"CookieOptionCarried", ednsQuery(1232, false),
                              test::OptSummary{1232, 0, 0, false, kCookieOption}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AuthoritativeResponseTest, NodataAndNxdomainCarryTheSoa) {
  const std::string soa = "example.com. 300 6 ns1.example.com. admin.example.com. 2024010100";
  const auto nodata = negativeSummary(query("www.example.com", MX, test::kFlagRd), RCode::no_error);
  EXPECT_EQ(nodata.flags_byte2, 0x84);
  EXPECT_EQ(nodata.rcode(), 0);
  EXPECT_TRUE(nodata.answer.empty());
  EXPECT_EQ(nodata.authority, (Lines{soa}));

  const auto nxdomain = negativeSummary(query("nx.example.com", A), RCode::nx_domain);
  EXPECT_EQ(nxdomain.flags_byte2, 0x84);
  EXPECT_EQ(nxdomain.rcode(), 3);
  EXPECT_EQ(nxdomain.authority, (Lines{soa}));
}

// RFC 2308 3: the SOA of a negative answer carries the smaller of its own TTL
// and its MINIMUM field, which is how long a resolver may keep the answer.
struct NegativeTtlCase {
  const char* name;
  std::string_view soa_line;  // the SOA record of zone neg.test
  std::string expected_authority;
};

class NegativeAnswerTtl : public AuthoritativeResponseTest,
                          public ::testing::WithParamInterface<NegativeTtlCase> {};

TEST_P(NegativeAnswerTtl, IsTheSmallerOfTheSoaTtlAndItsMinimum) {
  const std::string zone = std::string(GetParam().soa_line) + "\nwww.neg.test. 300 IN A 192.0.2.7\n";
  ASSERT_TRUE(backend_.loadZone(dir_.writeFile("neg.test.zone", zone), test::dnsName("neg.test"), 300));
  const Lines expected{GetParam().expected_authority};
  EXPECT_EQ(negativeSummary(query("www.neg.test", MX), RCode::no_error, "neg.test").authority, expected);
  EXPECT_EQ(negativeSummary(query("nx.neg.test", A), RCode::nx_domain, "neg.test").authority, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Zones, NegativeAnswerTtl,
    ::testing::Values(
        NegativeTtlCase{"MinimumBelowTtl", "neg.test. 3600 IN SOA ns1.neg.test. admin.neg.test. 7 3600 900 604800 60",
                        "neg.test. 60 6 ns1.neg.test. admin.neg.test. 7"},
        NegativeTtlCase{"TtlBelowMinimum", "neg.test. 120 IN SOA ns1.neg.test. admin.neg.test. 7 3600 900 604800 1d",
                        "neg.test. 120 6 ns1.neg.test. admin.neg.test. 7"},
        NegativeTtlCase{"MinimumZero", "neg.test. 3600 IN SOA ns1.neg.test. admin.neg.test. 7 3600 900 604800 0",
                        "neg.test. 0 6 ns1.neg.test. admin.neg.test. 7"}),
    [](const auto& info) { return std::string(info.param.name); });

// The same over TCP as dig sees it, from the server and TCP listener the
// program runs, for a zone whose SOA TTL (3600) is above its MINIMUM (60);
// NSD serving the same zone agrees.
TEST(NegativeAnswerTtlOverTcp, DigSeesTheSoaAtItsMinimum) {
  test::TempDir dir;
  MemoryBackend backend;
  backend.init(IoContext());
  const std::string zone =
      "$ORIGIN neg.test.\n@ 3600 IN SOA ns1 admin 7 3600 900 604800 60\n@ 3600 IN NS ns1\nns1 IN A 192.0.2.53\n";
  ASSERT_TRUE(backend.loadZone(dir.writeFile("neg.test.zone", zone), test::dnsName("neg.test"), 300));
  auto server = DnsServer<MemoryBackend>::init(IoContext(), backend);
  ASSERT_TRUE(server.has_value());
  TcpDnsServer<DnsServer<MemoryBackend>> tcp(IoContext(), **server, SocketAddress::fromIp("127.0.0.1", 0).value(),
                                             test::dnsName("neg.test"));
  ASSERT_TRUE(tcp.start().has_value());
  const Lines soa{"neg.test. 60 IN SOA ns1.neg.test. admin.neg.test. 7 3600 900 604800 60"};
  const test::DigReply nxdomain = test::askOverTcp("dig", tcp.listenAddr().port(), "nx.neg.test A");
  EXPECT_EQ(nxdomain.status, "NXDOMAIN") << nxdomain.text;
  EXPECT_EQ(nxdomain.authority, soa) << nxdomain.text;
  const test::DigReply nodata = test::askOverTcp("dig", tcp.listenAddr().port(), "ns1.neg.test MX");
  EXPECT_EQ(nodata.status, "NOERROR") << nodata.text;
  EXPECT_TRUE(nodata.answer.empty()) << nodata.text;
  EXPECT_EQ(nodata.authority, soa) << nodata.text;
  tcp.stop();

  // NSD, serving the same file, answers the same SOA.
  if (testing::NsdServer::binaryPath().empty()) return;
  const test::HierarchyPort port;
  std::string error;
  const auto nsd = testing::NsdServer::start({.addresses = {"127.53.9.3"},
                                              .port = port.port(),
                                              .zone_dir = dir.path().string(),
                                              .zones = {{"neg.test.", "neg.test.zone"}}},
                                             error);
  ASSERT_NE(nsd, nullptr) << error;
  const test::DigReply theirs = test::askOverTcp("dig", "127.53.9.3", port.port(), "-b 127.0.0.1 nx.neg.test A");
  EXPECT_EQ(theirs.authority, soa) << theirs.text;
}

TEST_F(AuthoritativeResponseTest, ZoneWithoutSoaGivesAnEmptyAuthoritySection) {
  const auto reply = negativeSummary(query("nx.nosoa.test", A), RCode::nx_domain, "nosoa.test");
  EXPECT_EQ(reply.rcode(), 3);
  EXPECT_TRUE(reply.authority.empty());
}

}  // namespace
}  // namespace dns
