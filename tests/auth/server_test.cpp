#include "auth/server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "auth/backends/memory.hpp"
#include "support/fd_capture.hpp"
#include "support/manual_clock.hpp"
#include "support/reply_summary.hpp"
#include "support/result_error.hpp"
#include "support/temp_dir.hpp"
#include "support/test_packets.hpp"

namespace dns {
namespace {

using test::Bytes;
using test::MessageBuilder;
using test::record;

// ---------------------------------------------------------------------------
// Response cache

const DnsName kZone = test::dnsName("example.com");

QueryParseContext parse(const Bytes& query) {
  auto ctx = parseQueryForAuthoritativeAnswer(query);
  EXPECT_TRUE(ctx.has_value());
  return std::move(*ctx);
}

Bytes query(std::string_view name, std::uint16_t type, std::uint16_t id = 1) {
  return MessageBuilder().id(id).question(name, type).build();
}

Bytes ednsQuery(std::string_view name, std::uint16_t payload, bool dnssec_ok, std::uint16_t id = 1) {
  return MessageBuilder().id(id).question(name, 1).opt(payload, dnssec_ok).build();
}

// An authoritative reply with one A record of `ttl` seconds.
Bytes replyWithTtl(const Bytes& q, std::uint32_t ttl, std::string_view address = "192.0.2.1") {
  return test::replyTo(q, test::kFlagAa).answer(record("www.example.com", 1, ttl, test::rdataA(address))).build();
}

struct TtlCase {
  const char* name;
  Bytes reply;
  std::uint32_t expected;
};

class ResponseCacheTtl : public ::testing::TestWithParam<TtlCase> {};

TEST_P(ResponseCacheTtl, IsTheSmallestPositiveRecordTtl) {
  EXPECT_EQ(responseCacheTtl(GetParam().reply), GetParam().expected);
}

Bytes soaRdata(std::uint32_t minimum) {
  return test::rdataSoa("ns1.example.com", "admin.example.com", 1, 3600, 900, 604800, minimum);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, ResponseCacheTtl,
    ::testing::Values(
        TtlCase{"NoRecords", test::replyTo(query("www.example.com", 1)).build(), 0},
        TtlCase{"OneRecord", replyWithTtl(query("www.example.com", 1), 300), 300},
        TtlCase{"SmallestOfSections",
                test::replyTo(query("www.example.com", 1))
                    .answer(record("www.example.com", 1, 300, test::rdataA("192.0.2.1")))
                    .authority(record("example.com", 2, 120, test::rdataName("ns1.example.com")))
                    .additional(record("ns1.example.com", 1, 600, test::rdataA("192.0.2.2")))
                    .build(),
                120},
        TtlCase{"ZeroTtlsAreSkipped",
                test::replyTo(query("www.example.com", 1))
                    .answer(record("www.example.com", 1, 0, test::rdataA("192.0.2.1")))
                    .answer(record("www.example.com", 1, 90, test::rdataA("192.0.2.2")))
                    .build(),
                90},
        TtlCase{"OnlyZeroTtls", replyWithTtl(query("www.example.com", 1), 0), 0},
        TtlCase{"OptIsNotARecordToCount", test::replyTo(query("www.example.com", 1)).opt(4096, true).build(), 0},
        // RFC 2308 3: a negative reply is kept for the smaller of the SOA's
        // TTL and its MINIMUM field; an SOA in the answer is an ordinary record.
        TtlCase{"AuthoritySoaMinimumBelowItsTtl",
                test::replyTo(query("nx.example.com", 1)).authority(record("example.com", 6, 3600, soaRdata(60))).build(),
                60},
        TtlCase{"AuthoritySoaTtlBelowItsMinimum",
                test::replyTo(query("nx.example.com", 1)).authority(record("example.com", 6, 120, soaRdata(600))).build(),
                120},
        TtlCase{"AuthoritySoaMinimumZero",
                test::replyTo(query("nx.example.com", 1)).authority(record("example.com", 6, 3600, soaRdata(0))).build(),
                0},
        TtlCase{"AnswerSoaKeepsItsTtl",
                test::replyTo(query("example.com", 6)).answer(record("example.com", 6, 3600, soaRdata(60))).build(),
                3600},
        TtlCase{"Unparsable", Bytes{0, 1, 0x80}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

class ResponseCacheTest : public ::testing::Test {
 protected:
  std::optional<ResponseCacheHit> lookup(const ResponseCache& cache, const Bytes& q) {
    return cacheGet(cache, parse(q), kZone);
  }
  void store(ResponseCache& cache, const Bytes& q, const Bytes& reply, RCode rcode = RCode::no_error) {
    cachePut(&cache, parse(q), kZone, reply, rcode);
  }

  test::ManualClock clock_;
  IoContext io_{clock_};
};

TEST_F(ResponseCacheTest, HitCarriesTheNewIdAndTheStoredRcode) {
  ResponseCache cache(io_, 10);
  const Bytes first = query("www.example.com", 1, 0x1111);
  const Bytes reply = replyWithTtl(first, 300);
  store(cache, first, reply, RCode::nx_domain);

  auto hit = lookup(cache, query("www.example.com", 1, 0xabcd));
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(hit->rcode, RCode::nx_domain);
  EXPECT_EQ(test::readU16At(hit->packet, 0), 0xabcd);
  EXPECT_EQ(Bytes(hit->packet.begin() + 2, hit->packet.end()), Bytes(reply.begin() + 2, reply.end()));
}

TEST_F(ResponseCacheTest, DoBitAndPayloadSizeMakeSeparateEntries) {
  ResponseCache cache(io_, 10);
  const Bytes plain = query("www.example.com", 1);
  const Bytes do_1232 = ednsQuery("www.example.com", 1232, true);
  const Bytes no_do_1232 = ednsQuery("www.example.com", 1232, false);
  const Bytes do_4096 = ednsQuery("www.example.com", 4096, true);
  store(cache, plain, replyWithTtl(plain, 300, "192.0.2.1"));
  store(cache, do_1232, replyWithTtl(do_1232, 300, "192.0.2.2"));
  store(cache, no_do_1232, replyWithTtl(no_do_1232, 300, "192.0.2.3"));
  store(cache, do_4096, replyWithTtl(do_4096, 300, "192.0.2.4"));
  EXPECT_EQ(cache.size(), 4u);
  // Each question gets back its own reply (the address is the reply's last byte).
  const std::pair<Bytes, std::uint8_t> expected[] = {{plain, 1}, {do_1232, 2}, {no_do_1232, 3}, {do_4096, 4}};
  for (const auto& [q, last_octet] : expected) {
    auto hit = lookup(cache, q);
    ASSERT_TRUE(hit.has_value());
    EXPECT_EQ(hit->packet.back(), last_octet);
  }
  EXPECT_FALSE(lookup(cache, query("www.example.com", 28)).has_value());  // another type
  EXPECT_FALSE(lookup(cache, ednsQuery("www.example.com", 512, true)).has_value());
}

TEST_F(ResponseCacheTest, NameCaseHitsTheSameEntryAndKeepsTheFirstQuestion) {
  ResponseCache cache(io_, 10);
  const Bytes lower = query("www.example.com", 1);
  store(cache, lower, replyWithTtl(lower, 300));
  auto hit = lookup(cache, query("WWW.Example.COM", 1));
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(test::decodeQuery(hit->packet)->qname, test::wireName("www.example.com"));
}

TEST_F(ResponseCacheTest, ExpiredEntryIsHiddenUntilStoredAgain) {
  ResponseCache cache(io_, 10);
  const Bytes q = query("www.example.com", 1);
  store(cache, q, replyWithTtl(q, 60, "192.0.2.1"));
  clock_.advance(59);
  EXPECT_TRUE(lookup(cache, q).has_value());
  clock_.advance(1);  // expires_at is not later than now
  EXPECT_FALSE(lookup(cache, q).has_value());
  EXPECT_EQ(cache.size(), 1u);  // left in place

  store(cache, q, replyWithTtl(q, 60, "192.0.2.9"));
  EXPECT_EQ(cache.size(), 1u);
  auto hit = lookup(cache, q);
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(hit->packet.back(), 9);
}

TEST_F(ResponseCacheTest, RepliesWithoutAPositiveTtlAreNotStored) {
  ResponseCache cache(io_, 10);
  const Bytes q = query("www.example.com", 1);
  store(cache, q, replyWithTtl(q, 0));
  store(cache, q, test::replyTo(q).build());
  EXPECT_EQ(cache.size(), 0u);
}

TEST_F(ResponseCacheTest, NoCacheStoresNothing) {
  const Bytes q = query("www.example.com", 1);
  cachePut(nullptr, parse(q), kZone, replyWithTtl(q, 300), RCode::no_error);  // must not crash
}

TEST_F(ResponseCacheTest, EvictsAtCapacityButNeverTheNewcomer) {
  ResponseCache cache(io_, 2);
  const Bytes a = query("a.example.com", 1), b = query("b.example.com", 1), c = query("c.example.com", 1);
  store(cache, a, replyWithTtl(a, 300));
  store(cache, b, replyWithTtl(b, 300));
  store(cache, c, replyWithTtl(c, 300));
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_TRUE(lookup(cache, c).has_value());
  EXPECT_NE(lookup(cache, a).has_value(), lookup(cache, b).has_value());  // exactly one of them went
}

TEST_F(ResponseCacheTest, StoringACachedQuestionIntoAFullCacheStillEvicts) {
  ResponseCache cache(io_, 2);
  const Bytes a = query("a.example.com", 1), b = query("b.example.com", 1);
  store(cache, a, replyWithTtl(a, 300));
  store(cache, b, replyWithTtl(b, 300));
  // Storing a question again: one entry goes first. When the victim was the
  // other question, the cache ends one below its capacity.
  store(cache, a, replyWithTtl(a, 300));
  EXPECT_TRUE(lookup(cache, a).has_value());
  const bool b_left = lookup(cache, b).has_value();
  EXPECT_EQ(cache.size(), b_left ? 2u : 1u);
}

TEST_F(ResponseCacheTest, EvictOneOnAnEmptyCacheDoesNothing) {
  ResponseCache cache(io_, 2);
  cache.evictOne();
  EXPECT_EQ(cache.size(), 0u);
}

TEST_F(ResponseCacheTest, KeyHashIgnoresNameCaseAndSeesEveryField) {
  ResponseCacheKey key = cacheKey(kZone, parse(ednsQuery("www.example.com", 1232, true)));
  ResponseCacheKey upper = cacheKey(test::dnsName("EXAMPLE.com"), parse(ednsQuery("WWW.example.com", 1232, true)));
  EXPECT_EQ(ResponseCacheContext::hash(key), ResponseCacheContext::hash(upper));
  EXPECT_TRUE(ResponseCacheContext{}.eql(key, upper));
  ResponseCacheKey other = key;
  other.edns_dnssec_ok = false;
  EXPECT_NE(ResponseCacheContext::hash(key), ResponseCacheContext::hash(other));
  EXPECT_FALSE(ResponseCacheContext{}.eql(key, other));
  other = key;
  other.zone = test::dnsName("example.net");
  EXPECT_FALSE(ResponseCacheContext{}.eql(key, other));
}

TEST_F(ResponseCacheTest, ConcurrentLookupsAndInsertsStayConsistent) {
  ResponseCache cache(io_, 8);
  std::vector<Bytes> questions;
  for (int i = 0; i < 16; ++i) questions.push_back(query("h" + std::to_string(i) + ".example.com", 1));
  std::atomic<bool> wrong{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 500; ++round) {
        const Bytes& q = questions[(round + t) % questions.size()];
        store(cache, q, replyWithTtl(q, 300));
        if (auto hit = lookup(cache, q); hit && test::decodeQuery(hit->packet)->qname != test::decodeQuery(q)->qname) {
          wrong = true;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(wrong.load());
  EXPECT_LE(cache.size(), 8u);
}

// ---------------------------------------------------------------------------
// Query processing

constexpr std::uint16_t kA = 1, kCname = 5, kSoa = 6, kMx = 15, kTxt = 16, kHinfo = 13, kAxfr = 252, kIxfr = 251;

constexpr std::string_view kServedZone = R"($ORIGIN example.com.
$TTL 300
@ IN SOA ns1.example.com. admin.example.com. 2024010100 3600 900 604800 86400
@ IN NS ns1.example.com.
@ IN A 192.0.2.1
www IN A 192.0.2.1
mail IN A 192.0.2.2
@ IN MX 10 mail.example.com.
alias IN CNAME www.example.com.
a.b IN TXT "below an empty non-terminal"
info IN HINFO "pc" "linux"
)";

const SocketAddress kClient = SocketAddress::fromIp("192.0.2.200", 40000).value();
const std::string kSecretHex = "00112233445566778899aabbccddeeff";

struct Counts {
  std::uint64_t total = 0, success = 0, nxdomain = 0, formerr = 0, servfail = 0, refused = 0;
  bool operator==(const Counts&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Counts& c) {
  return out << "{total " << c.total << ", success " << c.success << ", nxdomain " << c.nxdomain << ", formerr "
             << c.formerr << ", servfail " << c.servfail << ", refused " << c.refused << "}";
}

Counts countsOf(const Metrics& metrics) {
  const Snapshot s = metrics.snapshot();
  return {s.queries_total, s.queries_success, s.queries_nxdomain, s.queries_formerr, s.queries_servfail,
          s.queries_refused};
}

class DnsServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_.init(IoContext());
    ASSERT_TRUE(backend_.loadZone(dir_.writeFile("example.com.zone", kServedZone), kZone, 300));
  }

  void makeServer(DnsServerInitOptions options = {}) {
    auto server = DnsServer<MemoryBackend>::init(IoContext(), backend_, options);
    ASSERT_TRUE(server.has_value()) << errorName(server.error());
    server_ = std::move(*server);
  }

  Result<std::vector<std::uint8_t>> answer(const Bytes& query, const DnsName& zone = kZone,
                                           const SocketAddress& client = kClient) {
    return server_->answerTcpQuery(query, client, zone);
  }

  test::ReplySummary summary(const Bytes& query) {
    auto reply = answer(query);
    EXPECT_TRUE(reply.has_value()) << errorName(reply.error());
    return reply ? test::summarize(*reply) : test::ReplySummary{};
  }

  test::TempDir dir_;
  MemoryBackend backend_;
  std::unique_ptr<DnsServer<MemoryBackend>> server_;
};

// An OPT record of EDNS `version` (RFC 6891 6.1.3: version in TTL bits 23-16).
test::TestRecord optVersion(std::uint8_t version, std::uint16_t payload = 1232, test::Bytes options = {}) {
  return {Bytes{0}, 41, payload, std::uint32_t{version} << 16, std::move(options)};
}

Bytes cookieOption(std::size_t length, std::uint8_t fill = 1) {
  Bytes out = {0, 10, 0, static_cast<std::uint8_t>(length)};
  out.resize(4 + length, fill);
  return out;
}

struct ProcessingCase {
  const char* name;
  Bytes query;
  std::optional<Bytes> exact_reply;  // when the whole reply is known byte for byte
  std::uint8_t rcode;                // header RCODE
  std::size_t answers;
  std::size_t authorities;
  Counts counted;
};

class QueryProcessing : public DnsServerTest, public ::testing::WithParamInterface<ProcessingCase> {};

TEST_P(QueryProcessing, RepliesAndCounts) {
  makeServer();
  auto reply = answer(GetParam().query);
  ASSERT_TRUE(reply.has_value()) << errorName(reply.error());
  if (GetParam().exact_reply) {
    EXPECT_EQ(*reply, *GetParam().exact_reply);
  } else {
    const auto s = test::summarize(*reply);
    EXPECT_EQ(s.rcode(), GetParam().rcode);
    EXPECT_EQ(s.answer.size(), GetParam().answers);
    EXPECT_EQ(s.authority.size(), GetParam().authorities);
  }
  EXPECT_EQ(countsOf(server_->metrics()), GetParam().counted);
}

Bytes headerBytes(std::uint16_t id, std::uint8_t byte2, std::uint8_t byte3) {
  return {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), byte2, byte3, 0, 0, 0, 0, 0, 0, 0, 0};
}

Bytes twoQuestions() {
  Bytes q = MessageBuilder().id(0x0A0B).question("www.example.com", 1).overrideCounts(2, 0, 0, 0).build();
  const Bytes second = test::wireName("example.com");
  q.insert(q.end(), second.begin(), second.end());
  q.insert(q.end(), {0, 1, 0, 1});
  return q;
}

Bytes q(std::string_view name, std::uint16_t type, std::uint16_t cls = 1, std::uint16_t flags = 0) {
  return MessageBuilder().id(0x4242).flags(flags).question(name, type, cls).build();
}

const Counts kFormerrCounted{.total = 1, .formerr = 1};
const Counts kRefusedCounted{.total = 1, .refused = 1};
const Counts kSuccess{.total = 1, .success = 1};

INSTANTIATE_TEST_SUITE_P(
    Queries, QueryProcessing,
    ::testing::Values(
        ProcessingCase{"NoQuestion", MessageBuilder().id(7).build(), headerBytes(7, 0x80, 1), 1, 0, 0, kFormerrCounted},
        ProcessingCase{"TwoQuestionsMinimalReply", twoQuestions(), headerBytes(0x0A0B, 0x80, 1), 1, 0, 0,
                       kFormerrCounted},
        ProcessingCase{"ShorterThanAHeader", Bytes{0x12, 0x34, 0, 0, 0}, headerBytes(0, 0x80, 1), 1, 0, 0,
                       kFormerrCounted},
        ProcessingCase{"TwoOptRecords",
                       MessageBuilder().id(1).question("www.example.com", 1).opt(1232, false).opt(512, false).build(),
                       std::nullopt, 1, 0, 0, kFormerrCounted},
        ProcessingCase{"QrSet", q("www.example.com", kA, 1, test::kFlagQr), std::nullopt, 1, 0, 0, kFormerrCounted},
        ProcessingCase{"Notify", q("example.com", kSoa, 1, 0x2000), std::nullopt, 4, 0, 0, Counts{.total = 1}},
        ProcessingCase{"ChaosBeforeVersionCheck",
                       MessageBuilder().id(1).question("www.example.com", 1, 3).additional(optVersion(1)).build(),
                       std::nullopt, 5, 0, 0, kRefusedCounted},
        ProcessingCase{"ClassAny", q("www.example.com", kA, 255), std::nullopt, 5, 0, 0, kRefusedCounted},
        ProcessingCase{"OutsideTheZone", q("www.example.net", kA), std::nullopt, 5, 0, 0, kRefusedCounted},
        ProcessingCase{"ParentOfTheZone", q("com", kA), std::nullopt, 5, 0, 0, kRefusedCounted},
        ProcessingCase{"OriginInAnotherCase", q("EXAMPLE.Com", kSoa), std::nullopt, 0, 1, 0, kSuccess},
        ProcessingCase{"AxfrIsNodata", q("example.com", kAxfr), std::nullopt, 0, 0, 1, kSuccess},
        ProcessingCase{"IxfrIsNodata", q("example.com", kIxfr), std::nullopt, 0, 0, 1, kSuccess},
        ProcessingCase{"CnameOwnerAskedForAIsNodata", q("alias.example.com", kA), std::nullopt, 0, 0, 1, kSuccess},
        ProcessingCase{"CnameOwnerAskedForCname", q("alias.example.com", kCname), std::nullopt, 0, 1, 0, kSuccess},
        ProcessingCase{"EmptyNonTerminalIsNxdomain", q("b.example.com", kTxt), std::nullopt, 3, 0, 1,
                       Counts{.total = 1, .nxdomain = 1}},
        ProcessingCase{"RecordWithoutWireFormIsServfail", q("info.example.com", kHinfo), std::nullopt, 2, 0, 0,
                       Counts{.total = 1, .servfail = 1}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DnsServerTest, NotimpCopiesTheOpcode) {
  makeServer();
  for (std::uint16_t opcode : {1, 2, 4, 5, 15}) {
    const auto s = summary(q("example.com", kSoa, 1, static_cast<std::uint16_t>(opcode << 11)));
    EXPECT_EQ(s.flags_byte2, 0x80 | opcode << 3) << opcode;  // QR and the query's opcode
    EXPECT_EQ(s.rcode(), 4);
  }
}

TEST_F(DnsServerTest, BadVersIsNotCountedAndCarriesNoCookie) {
  makeServer({.cookie_secret_hex = kSecretHex});
  const auto s = summary(MessageBuilder()
                             .id(9)
                             .question("www.example.com", 1)
                             .additional({Bytes{0}, 41, 1232, 0x00018000, cookieOption(8)})
                             .build());
  EXPECT_EQ(s.flags_byte2, 0x80);  // QR only
  EXPECT_EQ(s.rcode(), 0);
  ASSERT_TRUE(s.opt.has_value());
  EXPECT_EQ(s.opt->ext_rcode, 1);  // BADVERS = 16
  EXPECT_TRUE(s.opt->dnssec_ok);
  EXPECT_TRUE(s.opt->options.empty());
  EXPECT_EQ(countsOf(server_->metrics()), Counts{});
}

TEST_F(DnsServerTest, ErrorRepliesEchoEdnsWithoutCookie) {
  makeServer({.cookie_secret_hex = kSecretHex});
  const auto s = summary(MessageBuilder()
                             .id(9)
                             .question("www.example.net", 1)
                             .additional({Bytes{0}, 41, 1232, 0x8000, cookieOption(8)})
                             .build());
  EXPECT_EQ(s.rcode(), 5);
  ASSERT_TRUE(s.opt.has_value());
  EXPECT_TRUE(s.opt->options.empty());
}

TEST_F(DnsServerTest, PositiveAnswerIsAuthoritativeWithAdditionalAddresses) {
  makeServer();
  const auto s = summary(q("example.com", kMx, 1, test::kFlagRd));
  EXPECT_EQ(s.id, 0x4242);
  EXPECT_EQ(s.flags_byte2, 0x84);
  EXPECT_EQ(s.answer, (std::vector<std::string>{"example.com. 300 15 10 mail.example.com."}));
  EXPECT_EQ(s.additional, (std::vector<std::string>{"mail.example.com. 300 1 192.0.2.2"}));
}

TEST_F(DnsServerTest, ZoneNotLoadedIsRefusedAndLoggedPerQuery) {
  makeServer();
  test::FdCapture err(2);
  for (int i = 0; i < 2; ++i) {
    auto reply = answer(q("www.example.org", kA), test::dnsName("example.org"));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(test::summarize(*reply).rcode(), 5);
  }
  EXPECT_EQ(err.text(), "error: Backend open error: error.ZoneNotFound\n"
                        "error: Backend open error: error.ZoneNotFound\n");
  EXPECT_EQ(countsOf(server_->metrics()), (Counts{.total = 2, .refused = 2}));
}

TEST_F(DnsServerTest, BuildFailureIsLoggedWithItsStage) {
  makeServer();
  test::FdCapture err(2);
  ASSERT_TRUE(answer(q("info.example.com", kHinfo)).has_value());
  EXPECT_EQ(err.text(), "error: Authoritative build build-positive error: error.InvalidRdata\n");
}

// Cookies -------------------------------------------------------------------

Bytes cookieQuery(std::size_t cookie_length, std::uint8_t fill = 1) {
  return MessageBuilder().id(3).question("www.example.com", 1).opt(1232, false, cookieOption(cookie_length, fill)).build();
}

TEST_F(DnsServerTest, MalformedCookieIsFormerrNotCountedOnlyWithASecret) {
  makeServer({.cookie_secret_hex = kSecretHex});
  auto s = summary(cookieQuery(7));
  EXPECT_EQ(s.rcode(), 1);
  EXPECT_EQ(countsOf(server_->metrics()), Counts{});

  makeServer();  // no secret: cookies are not looked at
  s = summary(cookieQuery(7));
  EXPECT_EQ(s.rcode(), 0);
  EXPECT_EQ(s.answer.size(), 1u);
  ASSERT_TRUE(s.opt.has_value());
  EXPECT_TRUE(s.opt->options.empty());
}

TEST_F(DnsServerTest, ServerCookieIsStablePerClientAndChangesWithTheSecret) {
  makeServer({.cookie_secret_hex = kSecretHex});
  auto cookieOf = [&](const SocketAddress& client, std::uint8_t fill) {
    auto reply = answer(cookieQuery(8, fill), kZone, client);
    EXPECT_TRUE(reply.has_value());
    auto s = test::summarize(*reply);
    EXPECT_TRUE(s.opt.has_value());
    return s.opt ? s.opt->options : Bytes{};
  };
  const Bytes first = cookieOf(kClient, 1);
  ASSERT_EQ(first.size(), 4u + 24u);
  EXPECT_EQ(Bytes(first.begin(), first.begin() + 4), (Bytes{0, 10, 0, 24}));
  EXPECT_EQ(Bytes(first.begin() + 4, first.begin() + 12), Bytes(8, 1));  // the client cookie echoed
  EXPECT_EQ(cookieOf(SocketAddress::fromIp("192.0.2.200", 50000).value(), 1), first);  // another port
  EXPECT_NE(cookieOf(SocketAddress::fromIp("192.0.2.201", 40000).value(), 1), first);
  EXPECT_NE(cookieOf(kClient, 2), first);
  // Sending the server cookie back, right or altered, gives the same reply.
  Bytes echoed = MessageBuilder().id(3).question("www.example.com", 1).opt(1232, false, first).build();
  EXPECT_EQ(*answer(echoed), *answer(cookieQuery(8, 1)));
  makeServer({.cookie_secret_hex = "ffeeddccbbaa99887766554433221100"});
  EXPECT_NE(cookieOf(kClient, 1), first);
}

TEST_F(DnsServerTest, CookieRepliesAreCountedButNeverCached) {
  makeServer({.response_cache_capacity = 16, .cookie_secret_hex = kSecretHex});
  ASSERT_TRUE(answer(cookieQuery(8)).has_value());
  EXPECT_EQ(server_->responseCache()->size(), 0u);
  // An OPT record without a COOKIE option: no cookie, so the reply is cached.
  ASSERT_TRUE(answer(MessageBuilder().id(4).question("www.example.com", 1).opt(1232, false).build()).has_value());
  EXPECT_EQ(server_->responseCache()->size(), 1u);
  EXPECT_EQ(countsOf(server_->metrics()), (Counts{.total = 2, .success = 2}));
}

TEST_F(DnsServerTest, CacheHitIsCountedByItsStoredRcode) {
  makeServer({.response_cache_capacity = 16});
  auto first = answer(q("nx.example.com", kA));
  ASSERT_TRUE(first.has_value());
  auto again = answer(MessageBuilder().id(0x7777).question("nx.example.com", 1).build());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(test::readU16At(*again, 0), 0x7777);
  EXPECT_EQ(Bytes(again->begin() + 2, again->end()), Bytes(first->begin() + 2, first->end()));
  EXPECT_EQ(countsOf(server_->metrics()), (Counts{.total = 2, .nxdomain = 2}));
  EXPECT_EQ(server_->metrics().snapshot().cache_hits, 0u);  // not counted by the zone server
}

// RFC 2308 3 and 5: a negative answer is kept no longer than the SOA's
// MINIMUM field when that is below the SOA's TTL.
TEST_F(DnsServerTest, NegativeReplyIsCachedForTheSoaMinimum) {
  const DnsName origin = test::dnsName("neg.test");
  const std::string_view zone = "$ORIGIN neg.test.\n@ 3600 IN SOA ns1 admin 7 3600 900 604800 60\n";
  ASSERT_TRUE(backend_.loadZone(dir_.writeFile("neg.test.zone", zone), origin, 300));
  test::ManualClock clock;
  auto server = DnsServer<MemoryBackend>::init(IoContext(clock), backend_, {.response_cache_capacity = 16});
  ASSERT_TRUE(server.has_value());
  const Bytes query = q("nx.neg.test", kA);
  ASSERT_TRUE((*server)->answerTcpQuery(query, kClient, origin).has_value());
  const ResponseCache& cache = *(*server)->responseCache();
  ASSERT_EQ(cache.size(), 1u);
  clock.advance(59);
  EXPECT_TRUE(cacheGet(cache, parse(query), origin).has_value());
  clock.advance(1);
  EXPECT_FALSE(cacheGet(cache, parse(query), origin).has_value());
}

struct SecretCase {
  const char* name;
  std::string text;
  std::optional<Bytes> secret;
};

class CookieSecretHex : public ::testing::TestWithParam<SecretCase> {};

TEST_P(CookieSecretHex, DecodesPairsOfHexDigits) {
  auto secret = decodeCookieSecretHex(GetParam().text);
  if (GetParam().secret) {
    ASSERT_TRUE(secret.has_value());
    EXPECT_EQ(*secret, *GetParam().secret);
  } else {
    EXPECT_EQ(test::errorOf(secret), Error::InvalidCookieSecretHex);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, CookieSecretHex,
    ::testing::Values(SecretCase{"SixteenDigits", "0123456789abcdef", Bytes{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}},
                      SecretCase{"UpperCase", "ABCDEF0123456789AB", Bytes{0xab, 0xcd, 0xef, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab}},
                      SecretCase{"Empty", "", std::nullopt}, SecretCase{"Fourteen", "0123456789abcd", std::nullopt},
                      SecretCase{"OddLength", "0123456789abcdef0", std::nullopt},
                      SecretCase{"NotHex", "0123456789abcdeg", std::nullopt},
                      SecretCase{"SignInAPair", "+f23456789abcdef", std::nullopt},
                      SecretCase{"Blank", "0123456789abcde ", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DnsServerTest, InitRejectsAMalformedSecret) {
  EXPECT_EQ(test::errorOf(DnsServer<MemoryBackend>::init(IoContext(), backend_, {.cookie_secret_hex = ""})),
            Error::InvalidCookieSecretHex);
}

TEST_F(DnsServerTest, ConcurrentQueriesGetTheirOwnAnswers) {
  makeServer({.response_cache_capacity = 4, .cookie_secret_hex = kSecretHex});
  const std::vector<std::pair<Bytes, std::uint8_t>> questions = {
      {q("www.example.com", kA), 0}, {q("nx.example.com", kA), 3}, {q("www.example.net", kA), 5},
      {cookieQuery(8), 0},           {cookieQuery(9), 1},          {q("mail.example.com", kMx), 0}};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        const auto& [query, rcode] = questions[static_cast<std::size_t>(i + t) % questions.size()];
        auto reply = server_->answerTcpQuery(query, kClient, kZone);
        if (!reply || ((*reply)[3] & 0x0F) != rcode) wrong.fetch_add(1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(server_->metrics().snapshot().queries_total, 4u * 300u - 4u * 50u);  // malformed cookies are not counted
}

}  // namespace
}  // namespace dns
