// The chain of trust through the engine's upstream seam: canned name servers
// answer with DS, DNSKEY and RRSIG records signed in the test, on the manual
// clock. Hierarchy:
//   .             root key (the anchor) signs its DNSKEY RRset and test.'s DS
//   test.         signs the DS of example.test., nokey.test., alg7.test.,
//                 gost.test. and mixed.test.; insecure.test. has none
//   example.test. www (A), alias (CNAME to www), c1 (CNAME to c2, ... c10 to
//                 www), dangling (CNAME to a name that does not exist), week (A with TTL and Original TTL one
//                 week, signed until a day from now like every signature),
//                 bad (A with a broken signature), mail (A), a signed apex TXT
//                 and *.example.test. A
//   nokey.test.   signed with a key that its DS does not stand for
//   alg7.test.    its DS and key name algorithm 7 (RSASHA1-NSEC3-SHA1), which
//                 the validator does not implement
//   gost.test.    its DS has digest type 3 (GOST), which it does not compute
//   mixed.test.   DS records for an algorithm-7 key (published) and for an
//                 algorithm-13 key (never published)
//   nozone.test.  its DS stands for a key whose Zone Key flag is clear
//   zsk.test.     its key signs the DNSKEY RRset, which holds a second key,
//                 Zone Key flag clear, that signs www
//   insecure.test. unsigned: www (A), alias (CNAME to www.example.test.)
//   a.b.example.test. signed, its DS in example.test., where b.example.test.
//                 owns no records
// A forger at the children's address answers a few names with records of its
// own choosing beside genuine, replayed signed records, or replays genuine
// replies under another RCODE.
#include "engine/recursor_dnssec.hpp"

#include <gtest/gtest.h>

#include <array>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/event_loop.hpp"
#include "engine/recursor.hpp"
#include "engine/recursor_machine.hpp"
#include "support/canned_upstream.hpp"
#include "support/manual_clock.hpp"
#include "support/mini_authority.hpp"
#include "support/record_text.hpp"
#include "support/seam_engine.hpp"
#include "support/test_names.hpp"
#include "support/test_packets.hpp"
#include "support/test_signer.hpp"

namespace dns {
namespace {

using test::Bytes;
using test::MiniAuthority;
using test::TestZoneKey;

constexpr std::int64_t kNow = 1'700'000'000;
constexpr std::uint32_t kInception = kNow - 86400;
constexpr std::uint32_t kExpiration = kNow + 86400;
constexpr std::uint32_t kWeek = 7 * 86400;
constexpr std::uint16_t kTypeA = 1, kTypeCname = 5, kTypeTxt = 16, kTypeDs = 43, kTypeRrsig = 46, kTypeDnskey = 48;
constexpr std::uint8_t kAlgorithm7 = 7, kAlgorithm13 = 13;
constexpr std::uint8_t kDigestGost = 3;
constexpr UpstreamEngine kUpstream{.timeout_ms = 1000, .attempts = 1, .tcp_fallback = true};

// Adds an RRset and the RRSIG of `key` over it.
void addSigned(MiniAuthority& server, const TestZoneKey& key, std::string_view owner, std::uint16_t type,
               const std::vector<Bytes>& rdatas) {
  for (const Bytes& rdata : rdatas) server.add(owner, type, 3600, rdata);
  server.add(owner, kTypeRrsig, 3600, key.sign(owner, type, rdatas, 3600, kInception, kExpiration));
}

void addApexKeys(MiniAuthority& server, const TestZoneKey& key) {
  addSigned(server, key, key.zone(), kTypeDnskey, {key.dnskeyRdata()});
}

bool carriesAd(const ResolveResult& result) { return result.packet.size() > 3 && (result.packet[3] & 0x20) != 0; }

std::string outcome(const Result<ResolveResult>& result) {
  if (!result) return std::string(errorName(result.error()));
  return result->validated ? "secure" : "not validated";
}

class ChainOfTrustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MiniAuthority root;
    root.zone(".").ns("test.", "ns.test.").a("ns.test.", "192.0.2.2");
    addApexKeys(root, root_key_);
    addSigned(root, root_key_, "test.", kTypeDs, {test_key_.dsRdata()});

    MiniAuthority tld;
    tld.zone("test.").ns("test.", "ns.test.").a("ns.test.", "192.0.2.2");
    addApexKeys(tld, test_key_);
    for (const char* child : {"example.test.", "insecure.test.", "nokey.test.", "alg7.test.", "gost.test.",
                              "mixed.test.", "nozone.test.", "zsk.test."}) {
      tld.ns(child, std::string("ns.") + child).a(std::string("ns.") + child, "192.0.2.3");
    }
    addSigned(tld, test_key_, "example.test.", kTypeDs, {example_key_.dsRdata()});
    addSigned(tld, test_key_, "nokey.test.", kTypeDs, {stray_key_.dsRdata()});
    addSigned(tld, test_key_, "alg7.test.", kTypeDs, {alg7_key_.dsRdata()});
    addSigned(tld, test_key_, "gost.test.", kTypeDs, {gost_key_.dsRdata(kDigestGost)});
    addSigned(tld, test_key_, "mixed.test.", kTypeDs, {mixed_key_.dsRdata(), mixed_stray_key_.dsRdata()});
    addSigned(tld, test_key_, "nozone.test.", kTypeDs, {nozone_key_.dsRdata()});
    addSigned(tld, test_key_, "zsk.test.", kTypeDs, {zsk_ksk_.dsRdata()});

    MiniAuthority children;
    children.zone("example.test.").zone("insecure.test.").zone("nokey.test.");
    children.zone("alg7.test.").zone("gost.test.").zone("mixed.test.").zone("nozone.test.").zone("zsk.test.");
    addApexKeys(children, example_key_);
    addSigned(children, example_key_, "www.example.test.", kTypeA, {test::rdataA("192.0.2.80")});
    addSigned(children, example_key_, "alias.example.test.", kTypeCname, {test::rdataName("www.example.test.")});
    addSigned(children, example_key_, "dangling.example.test.", kTypeCname, {test::rdataName("nx.example.test.")});
    children.add("week.example.test.", kTypeA, kWeek, test::rdataA("192.0.2.86"));
    children.add("week.example.test.", kTypeRrsig, kWeek,
                 example_key_.sign("week.example.test.", kTypeA, {test::rdataA("192.0.2.86")}, kWeek, kInception,
                                   kExpiration));
    addSigned(children, example_key_, "mail.example.test.", kTypeA, {test::rdataA("192.0.2.25")});
    for (int link = 1; link <= kMaxCnameChain; ++link) {
      const std::string target = link == kMaxCnameChain ? "www" : "c" + std::to_string(link + 1);
      addSigned(children, example_key_, "c" + std::to_string(link) + ".example.test.", kTypeCname,
                {test::rdataName(target + ".example.test.")});
    }
    addSigned(children, example_key_, "example.test.", kTypeTxt, {apex_txt_});
    children.ns("a.b.example.test.", "ns.a.b.example.test.").a("ns.a.b.example.test.", "192.0.2.4");
    addSigned(children, example_key_, "a.b.example.test.", kTypeDs, {below_empty_key_.dsRdata()});
    addSigned(children, example_key_, "*.example.test.", kTypeA, {test::rdataA("192.0.2.99")});
    children.add("bad.example.test.", kTypeA, 3600, test::rdataA("192.0.2.81"));
    Bytes broken = example_key_.sign("bad.example.test.", kTypeA, {test::rdataA("192.0.2.81")}, 3600, kInception,
                                     kExpiration);
    broken.back() ^= 0x01;
    children.add("bad.example.test.", kTypeRrsig, 3600, broken);
    addApexKeys(children, nokey_key_);
    addSigned(children, nokey_key_, "www.nokey.test.", kTypeA, {test::rdataA("192.0.2.82")});
    children.a("www.insecure.test.", "192.0.2.83").cname("alias.insecure.test.", "www.example.test.");
    addSigned(children, zsk_ksk_, "zsk.test.", kTypeDnskey,
              {zsk_ksk_.dnskeyRdata(), zsk_without_zone_flag_.dnskeyRdata()});
    addSigned(children, zsk_without_zone_flag_, "www.zsk.test.", kTypeA, {test::rdataA("192.0.2.84")});
    for (const TestZoneKey* key : {&alg7_key_, &gost_key_, &mixed_key_, &nozone_key_}) {
      addApexKeys(children, *key);
      addSigned(children, *key, "www." + key->zone(), kTypeA, {test::rdataA("192.0.2.84")});
    }

    addDeepZones(tld);

    MiniAuthority below_empty;
    below_empty.zone("a.b.example.test.");
    addApexKeys(below_empty, below_empty_key_);
    addSigned(below_empty, below_empty_key_, "www.a.b.example.test.", kTypeA, {test::rdataA("192.0.2.85")});

    upstream_.serve("192.0.2.1", slowed(root.handler()));
    upstream_.serve("192.0.2.2", slowed(tld.handler()));
    forged_ = standardForgeries();
    upstream_.serve("192.0.2.3", slowed(withForgedAnswers(children)));
    upstream_.serve("192.0.2.4", slowed(below_empty.handler()));
    upstream_.serve("192.0.2.5", deep_);
    anchor_ = root_key_.dnskey();
  }
  // kDeepZones signed zones, each delegated from the one above it, the first
  // from test., all served at 192.0.2.5: d1.test., d2.d1.test., ...
  void addDeepZones(MiniAuthority& tld) {
    std::string parent = "test.";
    for (int level = 1; level <= kDeepZones; ++level) {
      const std::string zone = "d" + std::to_string(level) + "." + parent;
      deep_keys_.emplace_back(zone);
      MiniAuthority& parent_server = level == 1 ? tld : deep_;
      const TestZoneKey* parent_key = level == 1 ? &test_key_ : &deep_keys_[deep_keys_.size() - 2];
      parent_server.ns(zone, "ns." + zone).a("ns." + zone, "192.0.2.5");
      addSigned(parent_server, *parent_key, zone, kTypeDs, {deep_keys_.back().dsRdata()});
      deep_.zone(zone);
      addApexKeys(deep_, deep_keys_.back());
      parent = zone;
    }
    addSigned(deep_, deep_keys_.back(), "www." + parent, kTypeA, {test::rdataA("192.0.2.88")});
    deepest_ = "www." + parent;
  }

  void TearDown() override {
    if (initialised_) recursor_.deinit();
  }

  Bytes sign(std::string_view owner, std::uint16_t type, const Bytes& rdata) const {
    return example_key_.sign(owner, type, {rdata}, 3600, kInception, kExpiration);
  }

  // The children's server, except that A questions for the names of forged_
  // are answered (AA set) with those records instead, and that replies to A
  // questions for the names of rcodes_ carry that RCODE instead of their own.
  test::Handler withForgedAnswers(const MiniAuthority& children) {
    const test::Handler plain = children.handler();
    return [this, plain](const test::Query& query) -> std::optional<Bytes> {
      auto decoded = query.decoded();
      if (!decoded || decoded->qtype != kTypeA) return plain(query);
      const std::string qname = test::nameText(decoded->qname);
      std::optional<Bytes> reply;
      if (const auto records = forged_.find(qname); records != forged_.end()) {
        test::MessageBuilder built = test::replyTo(query.bytes, test::kFlagAa);
        for (const test::TestRecord& record : records->second) built.answer(record);
        reply = built.build();
      } else {
        reply = plain(query);
      }
      if (const auto rcode = rcodes_.find(qname); reply && reply->size() > 3 && rcode != rcodes_.end()) {
        (*reply)[3] = static_cast<std::uint8_t>(((*reply)[3] & 0xF0) | rcode->second);
      }
      return reply;
    };
  }

  // `plain`, except that the clock moves on by the seconds of slow_ before a
  // question named there is answered.
  test::Handler slowed(test::Handler plain) {
    return [this, plain](const test::Query& query) -> std::optional<Bytes> {
      if (auto decoded = query.decoded()) {
        const auto delay = slow_.find({test::nameText(decoded->qname), decoded->qtype});
        if (delay != slow_.end()) clock_.advance(delay->second);
      }
      return plain(query);
    };
  }

  // Forged answers every test meets:
  // - alias.insecure.test.: its unsigned CNAME, and beside it the target's
  //   signed A RRset (the server of insecure.test. also serves example.test.);
  // - shop.example.test.: a forged, unsigned A, and beside it the zone's
  //   genuine apex TXT with its RRSIG, replayed;
  // - mail.example.test.: a forged A with the signature of *.example.test.,
  //   replayed (its labels field says: expanded from the wildcard).
  std::map<std::string, std::vector<test::TestRecord>> standardForgeries() const {
    return {
        {"alias.insecure.test.",
         {test::record("alias.insecure.test.", kTypeCname, 3600, test::rdataName("www.example.test.")),
          test::record("www.example.test.", kTypeA, 3600, test::rdataA("192.0.2.80")),
          test::record("www.example.test.", kTypeRrsig, 3600,
                       sign("www.example.test.", kTypeA, test::rdataA("192.0.2.80")))}},
        {"shop.example.test.",
         {test::record("shop.example.test.", kTypeA, 3600, test::rdataA("203.0.113.66")),
          test::record("example.test.", kTypeTxt, 3600, apex_txt_),
          test::record("example.test.", kTypeRrsig, 3600, sign("example.test.", kTypeTxt, apex_txt_))}},
        {"mail.example.test.",
         {test::record("mail.example.test.", kTypeA, 3600, test::rdataA("192.0.2.99")),
          test::record("mail.example.test.", kTypeRrsig, 3600,
                       sign("*.example.test.", kTypeA, test::rdataA("192.0.2.99")))}},
    };
  }

  void start(bool validation) {
    static constexpr std::string_view kHints[] = {"192.0.2.1"};
    ASSERT_TRUE(recursor_.init(IoContext(clock_),
                               {.root_hints = kHints, .nameserver_port = 53, .root_ksk = anchor_, .exchange = &upstream_},
                               validation));
    initialised_ = true;
  }

  Result<ResolveResult> resolve(std::string_view name, QType qtype = QType::a) {
    return recursor_.resolveWithTransport(kUpstream, test::dnsName(name), qtype);
  }

  std::size_t keyLookups() const {
    const std::string log = upstream_.describeQueries();
    std::size_t count = 0;
    for (const std::string needle : {" 43 @", " 48 @"}) {
      for (std::size_t pos = log.find(needle); pos != std::string::npos; pos = log.find(needle, pos + 1)) ++count;
    }
    return count;
  }

  test::ManualClock clock_{kNow};
  test::CannedUpstream upstream_{clock_};
  TestZoneKey root_key_{"."};
  TestZoneKey test_key_{"test."};
  TestZoneKey example_key_{"example.test."};
  TestZoneKey nokey_key_{"nokey.test."};
  TestZoneKey stray_key_{"nokey.test."};  // its DS is published, the key is not
  TestZoneKey alg7_key_{"alg7.test.", 257, kAlgorithm7};
  TestZoneKey gost_key_{"gost.test."};
  TestZoneKey mixed_key_{"mixed.test.", 257, kAlgorithm7};
  TestZoneKey mixed_stray_key_{"mixed.test.", 257, kAlgorithm13};  // its DS is published, the key is not
  TestZoneKey below_empty_key_{"a.b.example.test."};
  // RFC 4034 section 2.1.1: flags without the Zone Key bit (256).
  TestZoneKey nozone_key_{"nozone.test.", 1};
  TestZoneKey zsk_ksk_{"zsk.test."};
  TestZoneKey zsk_without_zone_flag_{"zsk.test.", 0};
  static constexpr int kDeepZones = 30;
  std::deque<TestZoneKey> deep_keys_;  // d1.test. first
  MiniAuthority deep_;
  std::string deepest_;  // www. in the deepest zone
  const Bytes apex_txt_ = test::rdataTxt({"genuine"});
  // What the forger at the children's address answers (see withForgedAnswers).
  std::map<std::string, std::vector<test::TestRecord>> forged_;
  std::map<std::string, std::uint8_t> rcodes_;
  // Seconds that pass before a server answers a question for (name, type).
  std::map<std::pair<std::string, std::uint16_t>, std::int64_t> slow_;
  std::optional<DNSKEY> anchor_;
  Recursor recursor_;
  bool initialised_ = false;
};

// The deepest walk the limits allow, validated, on a fiber's stack as the
// daemon runs it: d0. is delegated without glue to ns.d1., whose zone d1. is
// delegated without glue to ns.d2., and so on, so that each address lookup
// nests one level deeper, down to d20., whose delegation has glue. Every
// zone is signed, with its DS at the root.
TEST(DeepWalkTest, TwentyNestedGluelessDelegationsValidateOnAFiber) {
  constexpr int kLevels = kMaxRecursionDepth;
  auto zone = [](int level) { return "d" + std::to_string(level) + "."; };
  const std::string server = "192.0.2.3";
  test::ManualClock clock{kNow};
  test::CannedUpstream upstream{clock};
  const TestZoneKey root_key{"."};
  std::vector<TestZoneKey> keys;
  for (int level = 0; level <= kLevels; ++level) keys.emplace_back(zone(level));

  MiniAuthority root;
  root.zone(".");
  addApexKeys(root, root_key);
  MiniAuthority zones;
  for (int level = 0; level <= kLevels; ++level) {
    const std::string child = zone(level);
    const std::string host = "ns." + (level < kLevels ? zone(level + 1) : child);
    root.ns(child, host);
    addSigned(root, root_key, child, kTypeDs, {keys[level].dsRdata()});
    zones.zone(child);
    addApexKeys(zones, keys[level]);
    addSigned(zones, keys[level], "ns." + child, kTypeA, {test::rdataA(server)});
  }
  root.a("ns." + zone(kLevels), server);
  addSigned(zones, keys[0], "www.d0.", kTypeA, {test::rdataA("192.0.2.20")});
  upstream.serve("192.0.2.1", root);
  upstream.serve(server, zones);

  static constexpr std::string_view kHints[] = {"192.0.2.1"};
  Recursor recursor;
  ASSERT_TRUE(recursor.init(IoContext(clock),
                            {.root_hints = kHints, .nameserver_port = 53, .root_ksk = root_key.dnskey(),
                             .exchange = &upstream},
                            true));
  auto loop = EventLoop::create();
  ASSERT_TRUE(loop);
  std::optional<Result<ResolveResult>> result;
  ASSERT_TRUE((*loop)->spawn(
      [&] { result.emplace(recursor.resolveWithTransport(kUpstream, test::dnsName("www.d0"), QType::a)); }));
  for (int round = 0; round < 1000 && !result; ++round) (*loop)->runOnce(10);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(outcome(*result), "secure") << upstream.describeQueries();
  if (*result) {
    EXPECT_EQ(test::sectionOf((*result)->packet, Section::answer).front(), "www.d0. 1 192.0.2.20");
  }
  EXPECT_GE(upstream.queriesAt(server), static_cast<std::size_t>(kLevels + 1)) << "every level's address was asked";
  recursor.deinit();
}

TEST_F(ChainOfTrustTest, SignedAnswerIsSecureAndCarriesAd) {
  start(true);
  auto result = resolve("www.example.test");
  ASSERT_EQ(outcome(result), "secure") << upstream_.describeQueries();
  EXPECT_TRUE(carriesAd(*result));
  EXPECT_EQ(test::sectionOf(result->packet, Section::answer).front(), "www.example.test. 1 192.0.2.80");
  // The root's DNSKEY, then DS and DNSKEY of test. and example.test.
  EXPECT_EQ(keyLookups(), 5u) << upstream_.describeQueries();
}

TEST_F(ChainOfTrustTest, NothingIsKeptBetweenValidations) {
  start(true);
  ASSERT_EQ(outcome(resolve("www.example.test")), "secure");
  ASSERT_EQ(outcome(resolve("alias.example.test", QType::cname)), "secure");
  EXPECT_EQ(keyLookups(), 10u) << upstream_.describeQueries();
}

TEST_F(ChainOfTrustTest, UnsignedDelegationIsInsecure) {
  start(true);
  auto result = resolve("www.insecure.test");
  ASSERT_EQ(outcome(result), "not validated");
  EXPECT_FALSE(carriesAd(*result));
  EXPECT_EQ(keyLookups(), 0u) << "an answer without RRSIG needs no key";
}

// The CNAME comes from an earlier exchange than the target's A; both go out
// with their RRSIGs, so that a client that validates can check the chain.
TEST_F(ChainOfTrustTest, SignedCnameChainIsSecureAndGoesOutWithItsSignatures) {
  start(true);
  auto result = resolve("alias.example.test");
  ASSERT_EQ(outcome(result), "secure") << upstream_.describeQueries();
  EXPECT_EQ(test::sectionOf(result->packet, Section::answer),
            (std::vector<std::string>{"alias.example.test. 5 www.example.test.", "alias.example.test. 46 5",
                                      "www.example.test. 1 192.0.2.80", "www.example.test. 46 1"}));
  EXPECT_EQ(result->answer_count, 4);
}

TEST_F(ChainOfTrustTest, NegativeAnswerThroughASignedCnameKeepsItsSignatures) {
  start(true);
  auto result = resolve("dangling.example.test");
  ASSERT_TRUE(result) << errorName(result.error());
  EXPECT_EQ(result->rcode, RCode::nx_domain);
  EXPECT_FALSE(carriesAd(*result));
  EXPECT_EQ(test::sectionOf(result->packet, Section::answer),
            (std::vector<std::string>{"dangling.example.test. 5 nx.example.test.", "dangling.example.test. 46 5"}));
}

// No signature covers the RCODE: genuine signed records replayed under
// NXDOMAIN or SERVFAIL are handed on as the reply says, never as validated,
// and are not kept as validated either.
struct ReplayedRcodeCase {
  const char* name;
  const char* qname;
  const char* replayed;  // the name whose reply carries `rcode`
  std::uint8_t rcode;
  RCode result_rcode;
};
void PrintTo(const ReplayedRcodeCase& c, std::ostream* os) { *os << c.name; }

class ReplayedRcodeTest : public ChainOfTrustTest, public ::testing::WithParamInterface<ReplayedRcodeCase> {};

TEST_P(ReplayedRcodeTest, IsNeverValidated) {
  const ReplayedRcodeCase& c = GetParam();
  rcodes_[c.replayed] = c.rcode;
  start(true);
  auto result = resolve(c.qname);
  ASSERT_TRUE(result) << errorName(result.error()) << "\n" << upstream_.describeQueries();
  EXPECT_EQ(result->rcode, c.result_rcode);
  EXPECT_FALSE(result->validated);
  EXPECT_FALSE(carriesAd(*result));
  EXPECT_EQ(test::sectionOf(result->packet, Section::answer).back(), "www.example.test. 46 1")
      << "the genuine records are handed on";

  clock_.advance(60);
  auto again = resolve(c.qname);
  ASSERT_TRUE(again) << errorName(again.error());
  EXPECT_TRUE(again->from_cache);
  EXPECT_FALSE(again->validated);
  EXPECT_FALSE(carriesAd(*again));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReplayedRcodeTest,
    ::testing::Values(
        ReplayedRcodeCase{"nxdomain", "www.example.test", "www.example.test.", 3, RCode::nx_domain},
        ReplayedRcodeCase{"servfail", "www.example.test", "www.example.test.", 2, RCode::serv_fail},
        ReplayedRcodeCase{"nxdomain_for_the_target_of_a_cname", "alias.example.test", "www.example.test.", 3,
                          RCode::nx_domain},
        ReplayedRcodeCase{"nxdomain_for_the_cname", "alias.example.test", "alias.example.test.", 3,
                          RCode::no_error},
        ReplayedRcodeCase{"servfail_for_the_cname", "alias.example.test", "alias.example.test.", 2,
                          RCode::no_error}),
    [](const auto& info) { return std::string(info.param.name); });

// RFC 4035 5.3.3: a validated RRset is handed on and kept for no longer than
// the signature that proved it lasts.
TEST_F(ChainOfTrustTest, ValidatedAnswerLivesNoLongerThanItsSignature) {
  start(true);
  auto result = resolve("week.example.test");
  ASSERT_EQ(outcome(result), "secure") << upstream_.describeQueries();
  EXPECT_EQ(test::sectionWithTtlsOf(result->packet, Section::answer),
            (std::vector<std::string>{"week.example.test. 86400 1 192.0.2.86", "week.example.test. 86400 46 1"}))
      << "a week's TTL under a signature that expires in a day";

  clock_.set(kExpiration - 10);
  auto cached = resolve("week.example.test");
  ASSERT_EQ(outcome(cached), "secure");
  EXPECT_TRUE(cached->from_cache);
  EXPECT_TRUE(carriesAd(*cached));
  EXPECT_EQ(test::sectionWithTtlsOf(cached->packet, Section::answer),
            (std::vector<std::string>{"week.example.test. 10 1 192.0.2.86", "week.example.test. 10 46 1"}));

  // Past the expiration the answer is no longer kept: it is resolved again,
  // and the expired signature makes it bogus.
  clock_.set(std::int64_t{kExpiration} + 1);
  const std::size_t asked = upstream_.queriesAt("192.0.2.3");
  EXPECT_EQ(outcome(resolve("week.example.test")), "DnssecBogus");
  EXPECT_GT(upstream_.queriesAt("192.0.2.3"), asked);
}

// A CNAME verified early in a resolution counts down with the rest of it: its
// signature had 10 seconds left when it was verified, the target's answer came
// 2 seconds later, so the chain goes out (and is kept) for 8 seconds at most.
TEST_F(ChainOfTrustTest, ChainTtlsCountDownWhileTheTargetIsResolved) {
  const Bytes target = test::rdataName("www.example.test.");
  forged_["soon.example.test."] = {
      test::record("soon.example.test.", kTypeCname, 3600, target),
      test::record("soon.example.test.", kTypeRrsig, 3600,
                   example_key_.sign("soon.example.test.", kTypeCname, {target}, 3600, kInception, kNow + 10))};
  slow_[{"www.example.test.", kTypeA}] = 2;
  start(true);
  auto result = resolve("soon.example.test");
  ASSERT_EQ(outcome(result), "secure") << upstream_.describeQueries();
  EXPECT_EQ(test::sectionWithTtlsOf(result->packet, Section::answer),
            (std::vector<std::string>{"soon.example.test. 8 5 www.example.test.", "soon.example.test. 8 46 5",
                                      "www.example.test. 3600 1 192.0.2.80", "www.example.test. 3600 46 1"}));

  // Not kept past the CNAME's signature: asked again, it is resolved, and
  // the expired signature makes it bogus.
  clock_.advance(9);
  EXPECT_EQ(outcome(resolve("soon.example.test")), "DnssecBogus");
}

// RFC 4035 5.3.1: an RRSIG whose signer is not the zone that holds the RRset
// (here the parent test., above the zone cut the answer came from) is passed
// over, whether it verifies or not: the answer keeps the verdict it has
// without it.
struct AncestorSignatureCase {
  const char* name;
  const char* qname;
  const char* verdict;
};
void PrintTo(const AncestorSignatureCase& c, std::ostream* os) { *os << c.name; }

class AncestorSignatureTest : public ChainOfTrustTest,
                              public ::testing::WithParamInterface<AncestorSignatureCase> {
 protected:
  // The parent's signature over `owner`'s A RRset, one byte of it flipped.
  test::TestRecord junkParentSignature(const std::string& owner, const Bytes& rdata) const {
    Bytes junk = test_key_.sign(owner, kTypeA, {rdata}, 3600, kInception, kExpiration);
    junk.back() ^= 0x01;
    return test::record(owner, kTypeRrsig, 3600, junk);
  }
};

TEST_P(AncestorSignatureTest, IsPassedOver) {
  const Bytes address = test::rdataA("192.0.2.84");
  forged_["www.example.test."] = {
      test::record("www.example.test.", kTypeA, 3600, address),
      test::record("www.example.test.", kTypeRrsig, 3600, sign("www.example.test.", kTypeA, address)),
      junkParentSignature("www.example.test.", address)};
  forged_["www.insecure.test."] = {test::record("www.insecure.test.", kTypeA, 3600, address),
                                   junkParentSignature("www.insecure.test.", address)};
  forged_["www.alg7.test."] = {
      test::record("www.alg7.test.", kTypeA, 3600, address),
      test::record("www.alg7.test.", kTypeRrsig, 3600,
                   alg7_key_.sign("www.alg7.test.", kTypeA, {address}, 3600, kInception, kExpiration)),
      junkParentSignature("www.alg7.test.", address)};
  start(true);
  auto result = resolve(GetParam().qname);
  ASSERT_EQ(outcome(result), GetParam().verdict) << upstream_.describeQueries();
  EXPECT_EQ(carriesAd(*result), result->validated);
  EXPECT_EQ(test::sectionOf(result->packet, Section::answer).front(),
            std::string(GetParam().qname) + ". 1 192.0.2.84");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AncestorSignatureTest,
    ::testing::Values(AncestorSignatureCase{"beside_a_genuine_signature", "www.example.test", "secure"},
                      AncestorSignatureCase{"in_an_unsigned_zone", "www.insecure.test", "not validated"},
                      AncestorSignatureCase{"in_a_zone_of_algorithm_7", "www.alg7.test", "not validated"}),
    [](const auto& info) { return std::string(info.param.name); });

// The response that carries the unsigned CNAME also carries the target's
// signed A RRset, which verifies: that must not vouch for the CNAME.
TEST_F(ChainOfTrustTest, UnsignedCnameBesideASignedTargetGetsNoAd) {
  start(true);
  auto result = resolve("alias.insecure.test");
  ASSERT_EQ(outcome(result), "not validated") << upstream_.describeQueries();
  EXPECT_FALSE(carriesAd(*result));
  EXPECT_EQ(test::sectionOf(result->packet, Section::answer).front(),
            "alias.insecure.test. 5 www.example.test.");
}

// Answers that must reach the client without AD: records nothing proved,
// beside others that verify, and zones whose DS RRset leads to no key the
// validator can check.
struct UnprovenCase {
  const char* name;
  const char* qname;
  const char* answer;  // the first answer record, as sectionOf prints it
};
void PrintTo(const UnprovenCase& c, std::ostream* os) { *os << c.name; }

class UnprovenAnswerTest : public ChainOfTrustTest, public ::testing::WithParamInterface<UnprovenCase> {};

TEST_P(UnprovenAnswerTest, IsAnsweredWithoutAd) {
  start(true);
  auto result = resolve(GetParam().qname);
  ASSERT_EQ(outcome(result), "not validated") << upstream_.describeQueries();
  EXPECT_FALSE(carriesAd(*result));
  EXPECT_EQ(test::sectionOf(result->packet, Section::answer).front(), GetParam().answer);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnprovenAnswerTest,
    ::testing::Values(
        UnprovenCase{"forged_a_beside_a_replayed_signed_apex_txt", "shop.example.test",
                     "shop.example.test. 1 203.0.113.66"},
        // RFC 4035 5.3.4: an expansion needs the proof that no closer name
        // exists; without it the wildcard's signature vouches for no name.
        UnprovenCase{"replayed_wildcard_signature_for_an_existing_name", "mail.example.test",
                     "mail.example.test. 1 192.0.2.99"},
        // RFC 4035 5.2, RFC 6840 5.2: no supported path from the parent.
        UnprovenCase{"ds_of_algorithm_7_only", "www.alg7.test", "www.alg7.test. 1 192.0.2.84"},
        UnprovenCase{"ds_of_digest_type_3_only", "www.gost.test", "www.gost.test. 1 192.0.2.84"},
        // The walk from the root asks DS for b.example.test., which owns no
        // records, and reads the NODATA as an insecure delegation.
        UnprovenCase{"signed_zone_below_a_name_without_records", "www.a.b.example.test",
                     "www.a.b.example.test. 1 192.0.2.85"}),
    [](const auto& info) { return std::string(info.param.name); });

struct BogusCase {
  const char* name;
  const char* qname;
  std::int64_t clock;
};
void PrintTo(const BogusCase& c, std::ostream* os) { *os << c.name; }

class BogusChainTest : public ChainOfTrustTest, public ::testing::WithParamInterface<BogusCase> {};

TEST_P(BogusChainTest, FailsWithDnssecBogus) {
  clock_.set(GetParam().clock);
  start(true);
  EXPECT_EQ(outcome(resolve(GetParam().qname)), "DnssecBogus") << upstream_.describeQueries();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BogusChainTest,
    ::testing::Values(BogusCase{"corrupted_signature", "bad.example.test", kNow},
                      BogusCase{"ds_matching_no_key", "www.nokey.test", kNow},
                      // One DS names an implemented algorithm: its key must be there.
                      BogusCase{"ds_of_algorithms_7_and_13_without_the_13_key", "www.mixed.test", kNow},
                      // RFC 4034 2.1.1: a key without the Zone Key flag verifies nothing.
                      BogusCase{"dnskey_rrset_signed_by_a_key_without_the_zone_flag", "www.nozone.test", kNow},
                      BogusCase{"answer_signed_by_a_key_without_the_zone_flag", "www.zsk.test", kNow},
                      BogusCase{"expired_signatures", "www.example.test", std::int64_t{kExpiration} + 1},
                      BogusCase{"signatures_not_yet_valid", "www.example.test", std::int64_t{kInception} - 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ChainOfTrustTest, SwitchedOffValidationLooksUpNoKeysAndJudgesNothing) {
  start(false);
  auto bad = resolve("bad.example.test");
  ASSERT_EQ(outcome(bad), "not validated");
  EXPECT_TRUE(bad->has_dnssec_records);
  EXPECT_EQ(outcome(resolve("www.example.test")), "not validated");
  EXPECT_EQ(keyLookups(), 0u);
}

TEST_F(ChainOfTrustTest, AnotherRootKeyMakesTheTopLevelDsBogus) {
  // The root's DNSKEY RRset does not verify with this anchor, so the anchor
  // alone must verify the DS of test., which the real root key signed.
  const TestZoneKey other("."); 
  anchor_ = other.dnskey();
  start(true);
  EXPECT_EQ(outcome(resolve("www.example.test")), "DnssecBogus");
}

TEST_F(ChainOfTrustTest, ValidatorFunctionsOnTheFetchedRrsets) {
  start(true);
  ResolutionBudget budget;
  auto fetched = fetchMessage(recursor_, kUpstream, test::dnsName("example.test"), QType::dnskey, 1, budget);
  ASSERT_TRUE(fetched) << errorName(fetched.error());
  auto rrset = collectAnswerRrset(fetched->msg.records, test::dnsName("EXAMPLE.test"), QClass::in, QType::dnskey);
  ASSERT_TRUE(rrset);
  ASSERT_EQ(rrset->size(), 1u) << "the RRSIG beside it is not part of the RRset";
  auto keys = copyOwnedDnskeys(*rrset);
  ASSERT_TRUE(keys);
  ASSERT_EQ(keys->keys.size(), 1u);
  EXPECT_TRUE(keys->keys[0].public_key.isOwned());
  EXPECT_EQ(validateRrsetWithKeys(fetched->msg.records, *rrset, keys->keys, kNow, budget).value_or(false), true);
  const TestZoneKey stranger("example.test.");
  const DNSKEY wrong = stranger.dnskey();
  EXPECT_EQ(validateRrsetWithKeys(fetched->msg.records, *rrset, std::span(&wrong, 1), kNow, budget).value_or(true),
            false);
  EXPECT_EQ(validateRrsetWithKeys(fetched->msg.records, *rrset, {}, kNow, budget).value_or(true), false);
}

TEST_F(ChainOfTrustTest, SignerAboveTheOwnerOnlyCounts) {
  // An RRSIG whose owner lies outside its signer's zone is passed over, even
  // though the signature would verify.
  start(true);
  ResolutionBudget budget;
  auto fetched = fetchMessage(recursor_, kUpstream, test::dnsName("www.example.test"), QType::a, 1, budget);
  ASSERT_TRUE(fetched);
  DnsMessage moved = fetched->msg;
  for (DnsRecord& record : moved.records) {
    if (RRSIG* sig = std::get_if<RRSIG>(&record.rdata.value)) sig->signer_name = test::dnsName("other.test");
  }
  auto verdict = validateResponseWithTransport(recursor_, kUpstream, moved);
  ASSERT_TRUE(verdict);
  EXPECT_FALSE(*verdict);
  EXPECT_EQ(keyLookups(), 0u);
}

// RFC 4035 5.3.3: the seconds a signature has left are counted when the
// answer is handed on, after the key lookups. The signature expires 10 seconds
// from now and every DS lookup of example.test. takes `ds_delay` seconds.
struct SecondsLeftCase {
  const char* name;
  const char* qname;
  std::int64_t ds_delay;
  std::vector<std::string> answer;  // as sectionWithTtlsOf prints it
};
void PrintTo(const SecondsLeftCase& c, std::ostream* os) { *os << c.name; }

class SecondsLeftTest : public ChainOfTrustTest, public ::testing::WithParamInterface<SecondsLeftCase> {};

TEST_P(SecondsLeftTest, AreCountedWhenTheAnswerIsHandedOn) {
  const Bytes address = test::rdataA("192.0.2.87");
  const Bytes target = test::rdataName("www.example.test.");
  forged_["expiring.example.test."] = {
      test::record("expiring.example.test.", kTypeA, 3600, address),
      test::record("expiring.example.test.", kTypeRrsig, 3600,
                   example_key_.sign("expiring.example.test.", kTypeA, {address}, 3600, kInception, kNow + 10))};
  forged_["soon.example.test."] = {
      test::record("soon.example.test.", kTypeCname, 3600, target),
      test::record("soon.example.test.", kTypeRrsig, 3600,
                   example_key_.sign("soon.example.test.", kTypeCname, {target}, 3600, kInception, kNow + 10))};
  slow_[{"example.test.", kTypeDs}] = GetParam().ds_delay;
  start(true);
  auto result = resolve(GetParam().qname);
  ASSERT_EQ(outcome(result), "secure") << upstream_.describeQueries();
  EXPECT_EQ(test::sectionWithTtlsOf(result->packet, Section::answer), GetParam().answer);

  // Once the signature has expired the answer is no longer served with AD:
  // it is resolved again, and the expired signature makes it bogus.
  clock_.set(kNow + 11);
  EXPECT_EQ(outcome(resolve(GetParam().qname)), "DnssecBogus") << upstream_.describeQueries();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SecondsLeftTest,
    ::testing::Values(
        // Verified after a DS lookup of 3 seconds: 7 seconds left.
        SecondsLeftCase{"answer",
                        "expiring.example.test",
                        3,
                        {"expiring.example.test. 7 1 192.0.2.87", "expiring.example.test. 7 46 1"}},
        // The CNAME leaves its exchange with 9 seconds after its DS lookup of
        // 1 second; validating the target costs no other, as the question
        // has proven example.test.'s keys already.
        SecondsLeftCase{"cname_link",
                        "soon.example.test",
                        1,
                        {"soon.example.test. 9 5 www.example.test.", "soon.example.test. 9 46 5",
                         "www.example.test. 3600 1 192.0.2.80", "www.example.test. 3600 46 1"}}),
    [](const auto& info) { return std::string(info.param.name); });

// RFC 4035 5.3.3: a proven RRset and its RRSIG go out with the smallest of
// the RRset's TTL, the RRSIG's TTL and the Original TTL (3600), and are kept
// no longer; a replay that raised both TTLs gets the Original TTL.
struct ReceivedTtlCase {
  const char* name;
  std::uint32_t rrset_ttl;
  std::uint32_t rrsig_ttl;
  std::uint32_t expected_ttl;
};
void PrintTo(const ReceivedTtlCase& c, std::ostream* os) { *os << c.name; }

class ReceivedTtlTest : public ChainOfTrustTest, public ::testing::WithParamInterface<ReceivedTtlCase> {};

TEST_P(ReceivedTtlTest, BoundEachOther) {
  const Bytes address = test::rdataA("192.0.2.80");
  forged_["www.example.test."] = {
      test::record("www.example.test.", kTypeA, GetParam().rrset_ttl, address),
      test::record("www.example.test.", kTypeRrsig, GetParam().rrsig_ttl, sign("www.example.test.", kTypeA, address))};
  start(true);
  auto result = resolve("www.example.test");
  ASSERT_EQ(outcome(result), "secure") << upstream_.describeQueries();
  const std::string ttl = std::to_string(GetParam().expected_ttl);
  EXPECT_EQ(test::sectionWithTtlsOf(result->packet, Section::answer),
            (std::vector<std::string>{"www.example.test. " + ttl + " 1 192.0.2.80",
                                      "www.example.test. " + ttl + " 46 1"}));

  clock_.advance(GetParam().expected_ttl + 1);
  auto again = resolve("www.example.test");
  ASSERT_EQ(outcome(again), "secure");
  EXPECT_FALSE(again->from_cache) << "kept past the smallest TTL";
}

INSTANTIATE_TEST_SUITE_P(Cases, ReceivedTtlTest,
                         ::testing::Values(ReceivedTtlCase{"rrsig_ttl_below_the_rrset_ttl", 3600, 60, 60},
                                           ReceivedTtlCase{"rrset_ttl_below_the_rrsig_ttl", 60, 3600, 60},
                                           ReceivedTtlCase{"replay_with_raised_ttls", 0x7FFF'FFFF, 0x7FFF'FFFF,
                                                           3600}),
                         [](const auto& info) { return std::string(info.param.name); });

// A question of type RRSIG is answered as the authority answers it: the
// signatures at the name, whatever they cover (a CNAME's included, which is
// not followed), never with AD, since no signature covers them; NODATA where
// the name has none.
struct RrsigQuestionCase {
  const char* name;
  const char* qname;
  std::vector<std::string> answer;
};
void PrintTo(const RrsigQuestionCase& c, std::ostream* os) { *os << c.name; }

class RrsigQuestionTest : public ChainOfTrustTest, public ::testing::WithParamInterface<RrsigQuestionCase> {};

TEST_P(RrsigQuestionTest, IsAnsweredWithoutAd) {
  start(true);
  auto result = resolve(GetParam().qname, QType::rrsig);
  ASSERT_TRUE(result) << errorName(result.error()) << "\n" << upstream_.describeQueries();
  EXPECT_EQ(result->rcode, RCode::no_error);
  EXPECT_FALSE(result->validated);
  EXPECT_FALSE(carriesAd(*result));
  EXPECT_EQ(test::sectionOf(result->packet, Section::answer), GetParam().answer);
  if (GetParam().answer.empty()) {
    EXPECT_EQ(test::sectionOf(result->packet, Section::authority).size(), 1u) << "the SOA of a NODATA answer";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RrsigQuestionTest,
    ::testing::Values(RrsigQuestionCase{"signed_name", "www.example.test", {"www.example.test. 46 1"}},
                      RrsigQuestionCase{"cname_owner", "alias.example.test", {"alias.example.test. 46 5"}},
                      RrsigQuestionCase{"unsigned_name", "www.insecure.test", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The walk from the root asks DS and DNSKEY of each of the 30 zones between
// test. and the signer, a name of 31 labels; each lookup is one nesting level
// below the question, however deep the zone lies. Its signature checks leave
// a third of the question's budget of them unused.
TEST_F(ChainOfTrustTest, SignerOf31LabelsValidates) {
  start(true);
  ResolutionBudget budget;
  auto result = recursor_.resolveFromNetworkWithPolicy(kUpstream, test::dnsName(deepest_), QType::a, 0,
                                                       ResolutionPolicy{}, &budget);
  ASSERT_EQ(outcome(result), "secure") << upstream_.describeQueries();
  EXPECT_TRUE(carriesAd(*result));
  EXPECT_EQ(keyLookups(), 3u + 2u * kDeepZones) << upstream_.describeQueries();
  EXPECT_LE(budget.verificationsUsed(), ResolutionBudget::kDefaultVerifications * 2 / 3);
}

// The longest chain followed, every link signed and answered in one reply:
// each link's signature walks the chain of trust again, and the whole still
// leaves a third of the question's budget of checks unused.
TEST_F(ChainOfTrustTest, TenSignedCnamesValidateWithinTheQuestionsChecks) {
  start(true);
  ResolutionBudget budget;
  auto result = recursor_.resolveFromNetworkWithPolicy(kUpstream, test::dnsName("c1.example.test"), QType::a, 0,
                                                       ResolutionPolicy{}, &budget);
  ASSERT_EQ(outcome(result), "secure") << upstream_.describeQueries();
  EXPECT_EQ(test::sectionOf(result->packet, Section::answer).size(), 2u * (kMaxCnameChain + 1));
  EXPECT_LE(budget.verificationsUsed(), ResolutionBudget::kDefaultVerifications * 2 / 3);
}

// ---------------------------------------------------------------------------
// One verdict whatever the order. The root's server answers A questions for
// www. and mail. below each of its children itself, each A RRset signed
// twice: by the root's key, which verifies, and by the key of the child zone
// (which may hold the RRset, RFC 4035 section 5.3.1):
//   bogus.     its DS stands for a key it does not publish: a bogus chain
//   bad.       a sound chain, but its RRSIG over the RRset does not verify
//   unsigned.  no DS: insecure
// Every order of the two RRsets and of each RRset's two RRSIGs must give the
// same verdict: a signer that may hold an RRset and whose chain is bogus, or
// whose keys verify none of its RRSIGs, makes it bogus, whether or not
// another signer proved it first.

struct SignerOrderCase {
  const char* name;
  const char* zone;
  bool child_signs;  // else only the root's RRSIG covers the RRsets
  const char* verdict;
};
void PrintTo(const SignerOrderCase& c, std::ostream* os) { *os << c.name; }

class SignerOrderTest : public ::testing::TestWithParam<SignerOrderCase> {
 protected:
  SignerOrderTest() {
    MiniAuthority root;
    root.zone(".");
    addApexKeys(root, root_key_);
    MiniAuthority children;
    for (const TestZoneKey* key : {&bogus_key_, &bad_key_, &unsigned_key_}) {
      const std::string& zone = key->zone();
      root.ns(zone, "ns." + zone).a("ns." + zone, "192.0.2.3");
      children.zone(zone);
      addApexKeys(children, *key);
    }
    addSigned(root, root_key_, "bogus.", kTypeDs, {stray_key_.dsRdata()});
    addSigned(root, root_key_, "bad.", kTypeDs, {bad_key_.dsRdata()});
    const test::Handler plain = root.handler();
    upstream_.serve(std::string(test::SeamEngine::kRootHints[0]), [this, plain](const test::Query& query) -> std::optional<Bytes> {
      auto decoded = query.decoded();
      if (!decoded || decoded->qtype != kTypeA || test::nameText(decoded->qname) != "www." + zone()) {
        return plain(query);
      }
      test::MessageBuilder reply = test::replyTo(query.bytes, test::kFlagAa);
      for (const test::TestRecord& record : rrset("www." + zone(), www_child_first_)) reply.answer(record);
      return reply.build();
    });
    upstream_.serve("192.0.2.3", children);
  }

  std::string zone() const { return GetParam().zone; }

  // The A RRset of `owner` with its RRSIGs, the child zone's first or last.
  std::vector<test::TestRecord> rrset(const std::string& owner, bool child_first) const {
    const TestZoneKey& child = zone() == "bogus." ? bogus_key_ : zone() == "bad." ? bad_key_ : unsigned_key_;
    const Bytes address = test::rdataA("192.0.2.84");
    const auto signature = [&](const TestZoneKey& key) {
      return test::record(owner, kTypeRrsig, 3600, key.sign(owner, kTypeA, {address}, 3600, kInception, kExpiration));
    };
    test::TestRecord by_child = signature(child);
    if (&child == &bad_key_) by_child.rdata.back() ^= 0x01;
    std::vector<test::TestRecord> records{test::record(owner, kTypeA, 3600, address), signature(root_key_)};
    if (GetParam().child_signs) records.insert(child_first ? records.begin() + 1 : records.end(), by_child);
    return records;
  }

  // Asked of a fresh engine: nothing cached from another order.
  Result<ResolveResult> askWww(bool child_first) {
    www_child_first_ = child_first;
    test::SeamEngine engine(clock_, upstream_, anchor_);
    if (!engine.initialised()) return std::unexpected(Error::Unexpected);
    return engine->resolveWithTransport(kUpstream, test::dnsName("www." + zone()), QType::a);
  }

  // The verdict on one response holding both RRsets, judged whole.
  std::string judgeBoth(bool mail_first, bool www_child_first, bool mail_child_first) {
    test::MessageBuilder built;
    built.flags(test::kFlagQr | test::kFlagAa).question("www." + zone(), kTypeA);
    std::vector<test::TestRecord> www = rrset("www." + zone(), www_child_first);
    std::vector<test::TestRecord> mail = rrset("mail." + zone(), mail_child_first);
    for (const auto* records : mail_first ? std::array{&mail, &www} : std::array{&www, &mail}) {
      for (const test::TestRecord& record : *records) built.answer(record);
    }
    const Bytes packet = built.build();
    auto message = DnsMessage::parse(packet);
    if (!message) return "unparsed";
    test::SeamEngine engine(clock_, upstream_, anchor_);
    if (!engine.initialised()) return "no engine";
    auto secure = validateResponseWithTransport(*engine, kUpstream, *message);
    if (!secure) return std::string(errorName(secure.error()));
    return *secure ? "secure" : "not validated";
  }

  test::ManualClock clock_{kNow};
  test::CannedUpstream upstream_{clock_};
  TestZoneKey root_key_{"."};
  TestZoneKey bogus_key_{"bogus."};
  TestZoneKey stray_key_{"bogus."};  // its DS is published, the key is not
  TestZoneKey bad_key_{"bad."};
  TestZoneKey unsigned_key_{"unsigned."};
  const DNSKEY anchor_ = root_key_.dnskey();
  bool www_child_first_ = false;
};

TEST_P(SignerOrderTest, GivesOneVerdictWhateverTheOrder) {
  for (bool child_first : {false, true}) {
    EXPECT_EQ(outcome(askWww(child_first)), GetParam().verdict)
        << "the child zone's RRSIG " << (child_first ? "first" : "last") << "\n"
        << upstream_.describeQueries();
  }
  for (bool mail_first : {false, true}) {
    for (bool www_child_first : {false, true}) {
      for (bool mail_child_first : {false, true}) {
        EXPECT_EQ(judgeBoth(mail_first, www_child_first, mail_child_first), GetParam().verdict)
            << (mail_first ? "mail first" : "www first") << ", the child's RRSIG over www "
            << (www_child_first ? "first" : "last") << ", over mail " << (mail_child_first ? "first" : "last");
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SignerOrderTest,
    ::testing::Values(SignerOrderCase{"other_signer_has_a_bogus_chain", "bogus.", true, "DnssecBogus"},
                      SignerOrderCase{"other_signers_rrsig_does_not_verify", "bad.", true, "DnssecBogus"},
                      SignerOrderCase{"other_signer_is_insecure", "unsigned.", true, "secure"},
                      SignerOrderCase{"enclosing_zone_signs_alone", "bogus.", false, "secure"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace dns
