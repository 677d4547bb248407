// The chain of trust through the engine's upstream seam: canned name servers
// answer with DS, DNSKEY and RRSIG records signed in the test, on the manual
// clock. Hierarchy:
//   .             root key (the anchor) signs its DNSKEY RRset and test.'s DS
//   test.         signs the DS of example.test. and of nokey.test.; insecure.test. has none
//   example.test. www (A), alias (CNAME to www), bad (A with a broken signature)
//   nokey.test.   signed with a key that its DS does not stand for
//   insecure.test. unsigned: www (A), alias (CNAME to www.example.test.)
#include "engine/recursor_dnssec.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "engine/recursor.hpp"
#include "support/canned_upstream.hpp"
#include "support/manual_clock.hpp"
#include "support/mini_authority.hpp"
#include "support/record_text.hpp"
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
constexpr std::uint16_t kTypeA = 1, kTypeCname = 5, kTypeDs = 43, kTypeRrsig = 46, kTypeDnskey = 48;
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
    for (const char* child : {"example.test.", "insecure.test.", "nokey.test."}) {
      tld.ns(child, std::string("ns.") + child).a(std::string("ns.") + child, "192.0.2.3");
    }
    addSigned(tld, test_key_, "example.test.", kTypeDs, {example_key_.dsRdata()});
    addSigned(tld, test_key_, "nokey.test.", kTypeDs, {stray_key_.dsRdata()});

    MiniAuthority children;
    children.zone("example.test.").zone("insecure.test.").zone("nokey.test.");
    addApexKeys(children, example_key_);
    addSigned(children, example_key_, "www.example.test.", kTypeA, {test::rdataA("192.0.2.80")});
    addSigned(children, example_key_, "alias.example.test.", kTypeCname, {test::rdataName("www.example.test.")});
    children.add("bad.example.test.", kTypeA, 3600, test::rdataA("192.0.2.81"));
    Bytes broken = example_key_.sign("bad.example.test.", kTypeA, {test::rdataA("192.0.2.81")}, 3600, kInception,
                                     kExpiration);
    broken.back() ^= 0x01;
    children.add("bad.example.test.", kTypeRrsig, 3600, broken);
    addApexKeys(children, nokey_key_);
    addSigned(children, nokey_key_, "www.nokey.test.", kTypeA, {test::rdataA("192.0.2.82")});
    children.a("www.insecure.test.", "192.0.2.83").cname("alias.insecure.test.", "www.example.test.");

    upstream_.serve("192.0.2.1", root);
    upstream_.serve("192.0.2.2", tld);
    upstream_.serve("192.0.2.3", withTargetBesideAlias(children));
    anchor_ = root_key_.dnskey();
  }
  void TearDown() override {
    if (initialised_) recursor_.deinit();
  }

  // The server of insecure.test. also serves example.test., and puts the
  // CNAME target's signed records beside its own unsigned CNAME.
  test::Handler withTargetBesideAlias(const MiniAuthority& children) {
    const test::Handler plain = children.handler();
    const Bytes target_sig = example_key_.sign("www.example.test.", kTypeA, {test::rdataA("192.0.2.80")}, 3600,
                                               kInception, kExpiration);
    return [plain, target_sig](const test::Query& query) -> std::optional<Bytes> {
      auto decoded = query.decoded();
      if (!decoded || test::nameText(decoded->qname) != "alias.insecure.test." || decoded->qtype != kTypeA) {
        return plain(query);
      }
      return test::replyTo(query.bytes, test::kFlagAa)
          .answer(test::record("alias.insecure.test.", kTypeCname, 3600, test::rdataName("www.example.test.")))
          .answer(test::record("www.example.test.", kTypeA, 3600, test::rdataA("192.0.2.80")))
          .answer(test::record("www.example.test.", kTypeRrsig, 3600, target_sig))
          .build();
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
  std::optional<DNSKEY> anchor_;
  Recursor recursor_;
  bool initialised_ = false;
};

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

TEST_F(ChainOfTrustTest, SignedCnameChainIsSecure) {
  start(true);
  auto result = resolve("alias.example.test");
  ASSERT_EQ(outcome(result), "secure") << upstream_.describeQueries();
  EXPECT_EQ(result->answer_count, 3) << "the CNAME, then the target's A and its RRSIG";
}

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
  auto fetched = fetchMessage(recursor_, kUpstream, test::dnsName("example.test"), QType::dnskey, 1);
  ASSERT_TRUE(fetched) << errorName(fetched.error());
  auto rrset = collectAnswerRrset(fetched->msg.records, test::dnsName("EXAMPLE.test"), QClass::in, QType::dnskey);
  ASSERT_TRUE(rrset);
  ASSERT_EQ(rrset->size(), 1u) << "the RRSIG beside it is not part of the RRset";
  auto keys = copyOwnedDnskeys(*rrset);
  ASSERT_TRUE(keys);
  ASSERT_EQ(keys->keys.size(), 1u);
  EXPECT_TRUE(keys->keys[0].public_key.isOwned());
  EXPECT_EQ(validateRrsetWithKeys(fetched->msg.records, *rrset, keys->keys, kNow).value_or(false), true);
  const TestZoneKey stranger("example.test.");
  const DNSKEY wrong = stranger.dnskey();
  EXPECT_EQ(validateRrsetWithKeys(fetched->msg.records, *rrset, std::span(&wrong, 1), kNow).value_or(true), false);
  EXPECT_EQ(validateRrsetWithKeys(fetched->msg.records, *rrset, {}, kNow).value_or(true), false);
}

TEST_F(ChainOfTrustTest, SignerAboveTheOwnerOnlyCounts) {
  // An RRSIG whose owner lies outside its signer's zone is passed over, even
  // though the signature would verify.
  start(true);
  auto fetched = fetchMessage(recursor_, kUpstream, test::dnsName("www.example.test"), QType::a, 1);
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

}  // namespace
}  // namespace dns
