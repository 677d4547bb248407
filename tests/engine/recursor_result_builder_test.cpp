#include "engine/recursor_result_builder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "engine/recursor.hpp"
#include "engine/recursor_response.hpp"
#include "support/test_packets.hpp"

namespace dns {
namespace {

using test::Bytes;
using test::MessageBuilder;
using test::pointer;
using test::record;
using test::TestRecord;

// A parsed message together with the bytes it borrows.
struct Parsed {
  Bytes bytes;
  DnsMessage message;
};

std::unique_ptr<Parsed> parse(Bytes bytes) {
  auto parsed = std::make_unique<Parsed>();
  parsed->bytes = std::move(bytes);
  auto message = DnsMessage::parse(parsed->bytes);
  EXPECT_TRUE(message) << errorName(message.error());
  if (message) parsed->message = std::move(*message);
  return parsed;
}

Bytes u32s(std::initializer_list<std::uint32_t> values) {
  Bytes out;
  for (auto v : values) test::appendU32(out, v);
  return out;
}

// Upstream flags that must not reach the result: AA, RD, AD, CD.
constexpr std::uint16_t kNoisyUpstreamFlags =
    test::kFlagQr | test::kFlagAa | test::kFlagRd | test::kFlagAd | test::kFlagCd;

TestRecord soaRecord(std::uint32_t ttl, std::uint32_t minimum) {
  return record("example.test", 6, ttl,
                test::rdataSoa("ns1.example.test", "hostmaster.example.test", 2024010101, 7200, 900,
                               1209600, minimum));
}

// RDATA of each DNSSEC type, minimal but well-formed.
Bytes rrsigRdata() {
  Bytes out;
  test::appendU16(out, 1);        // type covered A
  out.insert(out.end(), {8, 3});  // algorithm, labels
  auto times = u32s({3600, 1900000000, 1700000000});
  out.insert(out.end(), times.begin(), times.end());
  test::appendU16(out, 12345);  // key tag
  auto signer = test::wireName("example.test");
  out.insert(out.end(), signer.begin(), signer.end());
  out.insert(out.end(), {0xAB, 0xCD});  // signature
  return out;
}
Bytes dsRdata() { return {0x30, 0x39, 8, 2, 0x01, 0x02, 0x03, 0x04}; }
Bytes dnskeyRdata() { return {0x01, 0x01, 3, 8, 0x03, 0x01, 0x00, 0x01}; }
Bytes nsecRdata() { return test::concat({test::wireName("z.example.test"), {0, 1, 0x40}}); }
Bytes nsec3Rdata() { return {1, 0, 0, 10, 2, 0xAA, 0xBB, 2, 0x11, 0x22, 0, 1, 0x40}; }
Bytes nsec3paramRdata() { return {1, 0, 0, 10, 2, 0xAA, 0xBB}; }

// ---------------------------------------------------------------------------
// Positive packets

TEST(BuildResultTest, PositiveAnswerWireForm) {
  auto upstream =
      parse(MessageBuilder()
                .id(0x1234)
                .flags(kNoisyUpstreamFlags)
                .question("www.example.test", 1)
                .answer(record("www.example.test", 1, 60, test::rdataA("192.0.2.1")))
                .answer(record("WWW.example.test", 1, 0, test::rdataA("192.0.2.2")))
                .authority(record("example.test", 2, 3600, test::rdataName("ns1.example.test")))
                .additional(record("ns1.example.test", 1, 3600, test::rdataA("192.0.2.53")))
                .opt(1232, true)
                .build());
  for (bool validated : {false, true}) {
    SCOPED_TRACE(validated);
    auto built =
        buildResult(test::dnsName("Www.Example.TEST"), QType::a, upstream->message, {}, validated);
    ASSERT_TRUE(built) << errorName(built.error());
    // Owners equal to the question name (ignoring case) point at offset 12.
    Bytes expected = MessageBuilder()
                         .id(0)
                         .flags(static_cast<std::uint16_t>(test::kFlagQr | test::kFlagRa |
                                                           (validated ? test::kFlagAd : 0)))
                         .question("Www.Example.TEST", 1)
                         .answer({pointer(12), 1, 1, 60, test::rdataA("192.0.2.1")})
                         .answer({pointer(12), 1, 1, 0, test::rdataA("192.0.2.2")})
                         .build();
    EXPECT_EQ(built->packet, expected);
    EXPECT_EQ(built->answer_count, 2u);
  }
}

// A question for alias.example.test answered through a CNAME: the question
// stays the name first asked, the CNAME comes first, and the upstream RCODE
// (here NXDOMAIN with answers) is carried unchanged.
TEST(BuildResultTest, CnameChainFirstAndUpstreamRcode) {
  auto first =
      parse(MessageBuilder()
                .flags(test::kFlagQr | test::kFlagAa)
                .question("alias.example.test", 1)
                .answer(record("alias.example.test", 5, 300, test::rdataName("www.other.test")))
                .build());
  auto last = parse(MessageBuilder()
                        .flags(test::kFlagQr | test::kFlagAa)
                        .rcode(3)
                        .question("www.other.test", 1)
                        .answer(record("www.other.test", 1, 120, test::rdataA("192.0.2.9")))
                        .build());
  auto built = buildResult(test::dnsName("alias.example.test"), QType::a, last->message,
                           first->message.records, false);
  ASSERT_TRUE(built) << errorName(built.error());
  // Question name at 12..31 ("test" label at 26); CNAME RDATA at 48.
  Bytes expected = MessageBuilder()
                       .flags(test::kFlagQr | test::kFlagRa)
                       .rcode(3)
                       .question("alias.example.test", 1)
                       .answer({pointer(12), 5, 1, 300,
                                test::concat({test::wireLabels("www.other"), pointer(26)})})
                       .answer({pointer(48), 1, 1, 120, test::rdataA("192.0.2.9")})
                       .build();
  EXPECT_EQ(built->packet, expected);
  EXPECT_EQ(built->answer_count, 2u);
}

// A record that cannot be written back drops the whole result.
TEST(BuildResultTest, UnwritableRecordIsServFail) {
  auto upstream = parse(MessageBuilder()
                            .flags(test::kFlagQr | test::kFlagAa)
                            .question("a.test", 1)
                            .answer(record("a.test", 1, 60, test::rdataA("192.0.2.1")))
                            .authority(soaRecord(60, 60))
                            .build());
  const Bytes big(70000, 0x5A);
  NSEC3 long_salt;
  long_salt.salt = ByteSlice(std::span(big).first(300));  // longer than its length byte allows
  const RData bad[] = {RData{long_salt},
                       RData{RData::Unknown{static_cast<QType>(999), ByteSlice(big)}}};
  for (const auto& rdata : bad) {
    DnsRecord rec{test::dnsName("a.test"), rdata.rtype(), QClass::in, 60, Section::answer, rdata};
    EXPECT_EQ(
        buildResult(test::dnsName("a.test"), QType::a, upstream->message, std::span(&rec, 1), false)
            .error(),
        Error::ServFail);
    rec.section = Section::authority;
    upstream->message.records.push_back(rec);
    EXPECT_EQ(
        buildNegativePacket(test::dnsName("a.test"), QType::a, RCode::nx_domain, upstream->message, {}, 60)
            .error(),
        Error::ServFail);
    upstream->message.records.pop_back();
  }
}

// ---------------------------------------------------------------------------
// What of an answer section belongs to the answer

// RRSIG data covering `type`, otherwise as rrsigRdata().
Bytes rrsigCovering(std::uint16_t type) {
  Bytes rdata = rrsigRdata();
  rdata[0] = static_cast<std::uint8_t>(type >> 8);
  rdata[1] = static_cast<std::uint8_t>(type);
  return rdata;
}

TestRecord inClass(TestRecord r, std::uint16_t cls) {
  r.cls = cls;
  return r;
}

TEST(AnswerScopeTest, OnlyTheQuestionsOwnersTypesAndClassPass) {
  const TestRecord a_www = record("www.example.test", 1, 60, test::rdataA("192.0.2.1"));
  const TestRecord a_upper = record("WWW.EXAMPLE.test", 1, 60, test::rdataA("192.0.2.2"));
  const TestRecord victim = record("www.victim.test", 1, 60, test::rdataA("6.6.6.6"));
  const TestRecord opt{{0}, 41, 1232, 0, {}};
  const TestRecord chaos = inClass(a_www, 3);
  const TestRecord mx_www = record("www.example.test", 15, 60, test::concat({{0, 10}, test::wireName("mx.test")}));
  const TestRecord sig_a = record("www.example.test", 46, 60, rrsigCovering(1));
  const TestRecord sig_mx = record("www.example.test", 46, 60, rrsigCovering(15));
  const TestRecord sig_victim = record("www.victim.test", 46, 60, rrsigCovering(1));
  const TestRecord cname_www = record("www.example.test", 5, 60, test::rdataName("web.example.test"));
  const TestRecord a_web = record("web.example.test", 1, 60, test::rdataA("192.0.2.3"));
  const TestRecord sig_cname = record("www.example.test", 46, 60, rrsigCovering(5));
  const TestRecord cname_loop = record("web.example.test", 5, 60, test::rdataName("www.example.test"));
  const TestRecord chaos_cname = inClass(record("www.example.test", 5, 60, test::rdataName("www.victim.test")), 3);
  struct Case {
    std::string what;
    QType qtype;
    std::vector<TestRecord> answer;
    std::vector<bool> kept;
  };
  const Case cases[] = {
      {"the answer, in any spelling", QType::a, {a_www, a_upper}, {true, true}},
      {"a foreign owner", QType::a, {a_www, victim, sig_victim}, {true, false, false}},
      {"OPT in the answer section", QType::a, {opt, a_www}, {false, true}},
      {"another class", QType::a, {chaos, a_www}, {false, true}},
      {"another type", QType::a, {mx_www, a_www}, {false, true}},
      {"RRSIG covers the asked type only", QType::a, {a_www, sig_a, sig_mx}, {true, true, false}},
      {"a chain within the response", QType::a, {cname_www, sig_cname, a_web}, {true, true, true}},
      {"a chain back to itself", QType::a, {cname_www, cname_loop, a_web}, {true, true, true}},
      {"a chain of another class leads nowhere", QType::a, {chaos_cname, victim}, {false, false}},
      {"a CNAME question follows no chain", QType::cname, {cname_www, a_web, sig_cname}, {true, false, true}},
      {"ANY takes every type but OPT", QType::any, {a_www, mx_www, sig_mx, opt, victim},
       {true, true, true, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MessageBuilder builder = MessageBuilder().flags(test::kFlagQr | test::kFlagAa).question("www.example.test", 1);
    for (const auto& r : c.answer) builder.answer(r);
    // Authority and additional records never belong to the answer.
    builder.authority(a_www).additional(a_www);
    auto upstream = parse(builder.build());
    const AnswerScope scope = AnswerScope::of(upstream->message, test::dnsName("www.example.test"), c.qtype);
    std::vector<bool> kept;
    for (const DnsRecord& r : upstream->message.records)
      if (r.section == Section::answer) kept.push_back(scope.contains(r));
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(scope.countIn(upstream->message),
              static_cast<std::size_t>(std::count(c.kept.begin(), c.kept.end(), true)));
  }
}

// The attacker's answer carries a record of another name: the result holds
// the attacker's own address only, and so does the cache.
TEST(BuildResultTest, ForeignRecordsAndOptAreDropped) {
  auto upstream = parse(MessageBuilder()
                            .flags(test::kFlagQr | test::kFlagAa)
                            .question("a.attacker.test", 1)
                            .answer({{0}, 41, 1232, 0, {}})
                            .answer(record("a.attacker.test", 1, 60, test::rdataA("192.0.2.66")))
                            .answer(record("www.victim.test", 1, 86400, test::rdataA("6.6.6.6")))
                            .answer(inClass(record("a.attacker.test", 16, 60, test::rdataTxt({"ch"})), 3))
                            .build());
  auto built = buildResult(test::dnsName("a.attacker.test"), QType::a, upstream->message, {}, false);
  ASSERT_TRUE(built) << errorName(built.error());
  EXPECT_EQ(built->packet, MessageBuilder()
                               .flags(test::kFlagQr | test::kFlagRa)
                               .question("a.attacker.test", 1)
                               .answer({pointer(12), 1, 1, 60, test::rdataA("192.0.2.66")})
                               .build());
  EXPECT_EQ(built->answer_count, 1u);
  EXPECT_EQ(extractAnswerTtl(test::dnsName("a.attacker.test"), QType::a, upstream->message, {}), 60u)
      << "the foreign record's TTL plays no part";
}

// ---------------------------------------------------------------------------
// Negative packets

// RFC 2308 3: the SOA of a negative answer says how long the answer lasts,
// the smaller of its TTL and its MINIMUM; its RRSIG keeps the same TTL
// (RFC 4034 3).
TEST(BuildNegativePacketTest, AuthoritySectionWithTtlsCappedAtTheNegativeTtl) {
  auto upstream =
      parse(MessageBuilder()
                .id(0x7777)
                .flags(kNoisyUpstreamFlags)
                .rcode(3)
                .question("nope.example.test", 1)
                .authority(soaRecord(3600, 900))
                .authority(record("example.test", 46, 3600, rrsigRdata()))
                .additional(record("ns1.example.test", 1, 3600, test::rdataA("192.0.2.53")))
                .opt(4096, true)
                .build());
  // Question name at 12..30, its "example" label at 17.
  const Bytes soa_rdata =
      test::concat({test::wireLabels("ns1"), pointer(17), test::wireLabels("hostmaster"),
                    pointer(17), u32s({2024010101, 7200, 900, 1209600, 900})});
  // The RRSIG signer name is written uncompressed.
  for (auto rcode : {RCode::nx_domain, RCode::no_error}) {
    SCOPED_TRACE(static_cast<int>(rcode));
    auto built = buildNegativePacket(test::dnsName("nope.example.test"), QType::a, rcode,
                                     upstream->message, {}, extractNegativeTtl(upstream->message, 30));
    ASSERT_TRUE(built) << errorName(built.error());
    Bytes expected = MessageBuilder()
                         .flags(test::kFlagQr | test::kFlagRa)
                         .rcode(static_cast<std::uint8_t>(rcode))
                         .question("nope.example.test", 1)
                         .authority({pointer(17), 6, 1, 900, soa_rdata})
                         .authority({pointer(17), 46, 1, 900, rrsigRdata()})
                         .build();
    EXPECT_EQ(built->packet, expected);
    EXPECT_EQ(built->answer_count, 0u);
  }
}

// RFC 2308 2.1 and 2.2, RFC 6604: a CNAME chain that ends at a name that does
// not exist, or that lacks the type asked, is answered by the chain, and the
// target zone's SOA says why nothing follows it. The chain keeps its TTLs; a
// TTL with the top bit set reads as 0 (RFC 2181 8).
TEST(BuildNegativePacketTest, CnameChainInTheAnswerSectionBeforeTheAuthority) {
  auto first = parse(MessageBuilder()
                         .question("dangling.example.test", 1)
                         .answer(record("dangling.example.test", 5, 300, test::rdataName("nx.example.test")))
                         .answer(record("nx.example.test", 5, 0x8000'0000u, test::rdataName("gone.example.test")))
                         .build());
  auto last = parse(MessageBuilder()
                        .flags(test::kFlagQr | test::kFlagAa)
                        .rcode(3)
                        .question("gone.example.test", 1)
                        .authority(soaRecord(3600, 60))
                        .build());
  for (auto rcode : {RCode::nx_domain, RCode::no_error}) {
    SCOPED_TRACE(static_cast<int>(rcode));
    auto built = buildNegativePacket(test::dnsName("dangling.example.test"), QType::a, rcode, last->message,
                                     first->message.records, extractNegativeTtl(last->message, 30));
    ASSERT_TRUE(built) << errorName(built.error());
    // Question name at 12..34 ("example" label at 21); the first CNAME's RDATA
    // at 51.
    const Bytes soa_rdata =
        test::concat({test::wireLabels("ns1"), pointer(21), test::wireLabels("hostmaster"), pointer(21),
                      u32s({2024010101, 7200, 900, 1209600, 60})});
    Bytes expected = MessageBuilder()
                         .flags(test::kFlagQr | test::kFlagRa)
                         .rcode(static_cast<std::uint8_t>(rcode))
                         .question("dangling.example.test", 1)
                         .answer({pointer(12), 5, 1, 300, test::concat({test::wireLabels("nx"), pointer(21)})})
                         .answer({pointer(51), 5, 1, 0, test::concat({test::wireLabels("gone"), pointer(21)})})
                         .authority({pointer(21), 6, 1, 60, soa_rdata})
                         .build();
    EXPECT_EQ(built->packet, expected);
    EXPECT_EQ(built->answer_count, 2u);
  }
}

// ---------------------------------------------------------------------------
// TTL rules and DNSSEC detection

// RFC 1035 3.2.1: a record with TTL 0 is for the transaction in progress
// only, so an answer holding one lasts no longer; RFC 2181 8: a TTL with the
// top bit set reads as 0.
TEST(ExtractAnswerTtlTest, SmallestTtlZeroIncluded) {
  struct Case {
    std::vector<std::uint32_t> chain;
    std::vector<std::uint32_t> answers;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {{}, {0, 0}, 0},
      {{}, {0, 60}, 0},
      {{}, {120, 60, 90}, 60},
      {{30}, {60}, 30},
      {{0}, {0}, 0},
      {{}, {}, 300},
      {{90}, {0}, 0},
      {{0}, {90}, 0},
      {{}, {0x8000'0000u, 60}, 0},
      {{0xFFFF'FFFFu}, {60}, 0},
      {{}, {0x7FFF'FFFFu}, 0x7FFF'FFFFu},
  };
  for (const auto& c : cases) {
    MessageBuilder chain_packet, answer_packet;
    for (auto ttl : c.chain)
      chain_packet.answer(record("a.test", 5, ttl, test::rdataName("b.test")));
    for (auto ttl : c.answers)
      answer_packet.answer(record("b.test", 1, ttl, test::rdataA("192.0.2.1")));
    // Records outside the answer section never count.
    answer_packet.authority(record("test", 2, 5, test::rdataName("ns.test")));
    auto chain = parse(chain_packet.build());
    auto upstream = parse(answer_packet.build());
    const std::string qname = c.chain.empty() ? "b.test" : "a.test";
    EXPECT_EQ(extractAnswerTtl(test::dnsName(qname), QType::a, upstream->message, chain->message.records),
              c.expected);
  }
}

TEST(ExtractNegativeTtlTest, SoaTtlOrMinimum) {
  struct Case {
    const char* what;
    MessageBuilder packet;
    std::uint32_t expected;
    bool has_soa = true;
  };
  const Case cases[] = {
      {"TTL above MINIMUM", MessageBuilder().authority(soaRecord(3600, 900)), 900},
      {"TTL below MINIMUM", MessageBuilder().authority(soaRecord(600, 900)), 600},
      {"first SOA counts",
       MessageBuilder().authority(soaRecord(100, 100)).authority(soaRecord(50, 50)), 100},
      {"TTL with the top bit set", MessageBuilder().authority(soaRecord(0x8000'0000u, 900)), 0},
      {"no SOA", MessageBuilder().authority(record("test", 2, 60, test::rdataName("ns.test"))), 30, false},
      {"SOA outside the authority section", MessageBuilder().answer(soaRecord(600, 600)), 30, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto upstream = parse(c.packet.build());
    EXPECT_EQ(extractNegativeTtl(upstream->message, kNegativeCacheTtl), c.expected);
    EXPECT_EQ(hasNegativeSoa(upstream->message), c.has_soa);
  }
}

// A negative answer lasts as long as its SOA says, and no longer than any
// record it carries: a link of its CNAME chain or a record beside the SOA.
TEST(ExtractNegativeAnswerTtlTest, NegativeTtlOrLessFromChainAndAuthority) {
  struct Case {
    const char* what;
    std::vector<std::uint32_t> chain;
    std::uint32_t nsec_ttl;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {"SOA alone decides", {}, 3600, 60},
      {"a shorter CNAME", {300, 20}, 3600, 20},
      {"a CNAME with TTL 0", {0}, 3600, 0},
      {"a shorter NSEC", {300}, 10, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MessageBuilder chain_packet;
    for (auto ttl : c.chain) chain_packet.answer(record("a.test", 5, ttl, test::rdataName("b.test")));
    auto chain = parse(chain_packet.build());
    auto upstream = parse(MessageBuilder()
                              .rcode(3)
                              .authority(soaRecord(3600, 60))
                              .authority(record("example.test", 47, c.nsec_ttl, nsecRdata()))
                              .build());
    EXPECT_EQ(extractNegativeAnswerTtl(upstream->message, chain->message.records, kNegativeCacheTtl), c.expected);
  }
}

TEST(ResponseHasDnssecRecordsTest, AnyDnssecTypeInAnySection) {
  struct Case {
    const char* what;
    MessageBuilder packet;
    bool expected;
  };
  const Case cases[] = {
      {"RRSIG in authority", MessageBuilder().authority(record("a.test", 46, 60, rrsigRdata())),
       true},
      {"RRSIG in additional", MessageBuilder().additional(record("a.test", 46, 60, rrsigRdata())),
       true},
      {"DS", MessageBuilder().answer(record("a.test", 43, 60, dsRdata())), true},
      {"CDS", MessageBuilder().answer(record("a.test", 59, 60, dsRdata())), true},
      {"DNSKEY", MessageBuilder().answer(record("a.test", 48, 60, dnskeyRdata())), true},
      {"CDNSKEY", MessageBuilder().answer(record("a.test", 60, 60, dnskeyRdata())), true},
      {"NSEC", MessageBuilder().authority(record("a.test", 47, 60, nsecRdata())), true},
      {"NSEC3", MessageBuilder().authority(record("a.test", 50, 60, nsec3Rdata())), true},
      {"NSEC3PARAM", MessageBuilder().answer(record("a.test", 51, 60, nsec3paramRdata())), true},
      {"plain records and OPT",
       MessageBuilder()
           .answer(record("a.test", 1, 60, test::rdataA("192.0.2.1")))
           .authority(soaRecord(60, 60))
           .additional(record("a.test", 16, 60, test::rdataTxt({"v=1"})))
           .opt(4096, true),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto upstream = parse(c.packet.build());
    EXPECT_EQ(responseHasDnssecRecords(upstream->message), c.expected);
  }
}

// ---------------------------------------------------------------------------
// Results stored in the answer cache

class SteppedClock : public Clock {
 public:
  std::int64_t wallSeconds() const override { return now.load(); }
  std::atomic<std::int64_t> now{1'700'000'000};
};

class CachedResultTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(engine_.init(IoContext(clock_), RecursorSettings{}, true)); }
  void TearDown() override { engine_.deinit(); }

  // The cached entry for (name, type): `result` as built while no time has
  // passed, present at `live_until`, gone a second later.
  void expectCachedUntil(std::string_view name, QType qtype, std::int64_t live_until,
                         const ResolveResult& result) {
    auto hit = engine_.cache.getAnswerCopy(test::dnsName(name), qtype);
    ASSERT_TRUE(hit && *hit) << "missing at once";
    EXPECT_EQ((*hit)->packet, result.packet);
    clock_.now = live_until;
    hit = engine_.cache.getAnswerCopy(test::dnsName(name), qtype);
    ASSERT_TRUE(hit && *hit) << "missing at " << live_until;
    EXPECT_EQ((*hit)->meta.rcode, result.rcode);
    EXPECT_EQ((*hit)->meta.answer_count, result.answer_count);
    EXPECT_EQ((*hit)->meta.validated, result.validated);
    EXPECT_EQ((*hit)->meta.has_dnssec_records, result.has_dnssec_records);
    clock_.now = live_until + 1;
    hit = engine_.cache.getAnswerCopy(test::dnsName(name), qtype);
    ASSERT_TRUE(hit);
    EXPECT_FALSE(*hit) << "still cached at " << live_until + 1;
  }

  SteppedClock clock_;
  Recursor engine_;
};

TEST_F(CachedResultTest, PositiveResultIsStoredUnderTheQuestion) {
  auto first =
      parse(MessageBuilder()
                .question("Alias.Example.TEST", 1)
                .answer(record("alias.example.test", 5, 500, test::rdataName("www.other.test")))
                .build());
  auto last = parse(MessageBuilder()
                        .flags(test::kFlagQr | test::kFlagAa)
                        .question("www.other.test", 1)
                        .answer(record("www.other.test", 1, 120, test::rdataA("192.0.2.9")))
                        .additional(record("www.other.test", 46, 120, rrsigRdata()))
                        .build());
  const std::int64_t start = clock_.now;
  auto result = buildCachedResult(engine_, test::dnsName("Alias.Example.TEST"), QType::a,
                                  last->message, first->message.records, true, true);
  ASSERT_TRUE(result) << errorName(result.error());
  EXPECT_EQ(result->answer_count, 2u);
  EXPECT_EQ(result->rcode, RCode::no_error);
  EXPECT_FALSE(result->from_cache);
  EXPECT_TRUE(result->validated);
  EXPECT_TRUE(result->has_dnssec_records);
  EXPECT_EQ(result->packet[3] & 0x20, 0x20);        // AD, also in the cached copy
  EXPECT_EQ(engine_.cache.answerEntryCount(), 1u);  // not under the CNAME target
  expectCachedUntil("alias.example.test", QType::a, start + 120, *result);
}

TEST_F(CachedResultTest, NegativeResultIsStoredForTheSoaTtl) {
  auto upstream = parse(MessageBuilder()
                            .flags(test::kFlagQr | test::kFlagAa)
                            .rcode(3)
                            .question("nope.example.test", 1)
                            .authority(soaRecord(3600, 900))
                            .build());
  const std::int64_t start = clock_.now;
  auto result = buildNegativeResult(engine_, test::dnsName("nope.example.test"), QType::a,
                                    RCode::nx_domain, upstream->message, {}, kNegativeCacheTtl, true);
  ASSERT_TRUE(result) << errorName(result.error());
  EXPECT_EQ(result->answer_count, 0u);
  EXPECT_EQ(result->rcode, RCode::nx_domain);
  EXPECT_FALSE(result->validated);
  EXPECT_FALSE(result->has_dnssec_records);
  expectCachedUntil("nope.example.test", QType::a, start + 900, *result);
}

TEST_F(CachedResultTest, NodataWithoutSoaUsesTheNegativeCacheTtl) {
  auto upstream = parse(MessageBuilder()
                            .flags(test::kFlagQr | test::kFlagAa)
                            .question("a.example.test", 28)
                            .authority(record("example.test", 47, 60, nsecRdata()))
                            .build());
  const std::int64_t start = clock_.now;
  auto result = buildNegativeResult(engine_, test::dnsName("a.example.test"), QType::aaaa,
                                    RCode::no_error, upstream->message, {}, kNegativeCacheTtl, true);
  ASSERT_TRUE(result) << errorName(result.error());
  EXPECT_TRUE(result->has_dnssec_records);
  expectCachedUntil("a.example.test", QType::aaaa, start + 30, *result);
}

// RFC 1035 3.2.1: data with TTL 0 answers the question in progress and is
// not kept, whichever record of the result carries it.
TEST_F(CachedResultTest, ResultWithTtlZeroIsNotStored) {
  struct Case {
    const char* what;
    std::uint32_t cname_ttl;
    std::uint32_t a_ttl;
    std::uint32_t soa_ttl;
    std::uint32_t soa_minimum;
    bool negative;
  };
  const Case cases[] = {
      {"address with TTL 0", 60, 0, 60, 60, false},
      {"CNAME with TTL 0", 0, 60, 60, 60, false},
      {"address with TTL 2^31", 60, 0x8000'0000u, 60, 60, false},
      {"NXDOMAIN whose SOA has TTL 0", 60, 60, 0, 60, true},
      {"NXDOMAIN whose SOA has MINIMUM 0", 60, 60, 60, 0, true},
      {"NXDOMAIN behind a CNAME with TTL 0", 0, 60, 60, 60, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto chain = parse(MessageBuilder().answer(record("a.test", 5, c.cname_ttl, test::rdataName("b.test"))).build());
    MessageBuilder reply = MessageBuilder().flags(test::kFlagQr | test::kFlagAa).question("b.test", 1);
    if (c.negative) {
      reply.rcode(3).authority(soaRecord(c.soa_ttl, c.soa_minimum));
    } else {
      reply.answer(record("b.test", 1, c.a_ttl, test::rdataA("192.0.2.1")));
    }
    auto upstream = parse(reply.build());
    auto result = c.negative ? buildNegativeResult(engine_, test::dnsName("a.test"), QType::a, RCode::nx_domain,
                                                   upstream->message, chain->message.records, kNegativeCacheTtl, true)
                             : buildCachedResult(engine_, test::dnsName("a.test"), QType::a, upstream->message,
                                                 chain->message.records, false, true);
    ASSERT_TRUE(result) << errorName(result.error());
    EXPECT_EQ(result->answer_count, c.negative ? 1u : 2u);
    EXPECT_EQ(engine_.cache.answerEntryCount(), 0u);
  }
}

TEST_F(CachedResultTest, NothingIsStoredWhenThePolicySaysNo) {
  auto upstream = parse(MessageBuilder()
                            .flags(test::kFlagQr | test::kFlagAa)
                            .rcode(3)
                            .question("a.test", 1)
                            .answer(record("a.test", 1, 60, test::rdataA("192.0.2.1")))
                            .authority(soaRecord(60, 60))
                            .build());
  auto positive = buildCachedResult(engine_, test::dnsName("a.test"), QType::a, upstream->message,
                                    {}, false, false);
  ASSERT_TRUE(positive);
  EXPECT_EQ(positive->rcode, RCode::nx_domain);  // the upstream RCODE
  auto negative = buildNegativeResult(engine_, test::dnsName("a.test"), QType::a, RCode::nx_domain,
                                      upstream->message, {}, kNegativeCacheTtl, false);
  ASSERT_TRUE(negative);
  EXPECT_EQ(engine_.cache.answerEntryCount(), 0u);
}

}  // namespace
}  // namespace dns
