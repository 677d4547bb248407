// The signature checks one client question may cost, through the engine's
// upstream seam: zones of many keys sharing one key tag and answers under
// many RRSIGs naming it (support/signature_traps), RSA keys outside the sizes
// used, and the question's budget of checks. Checks are counted, not timed:
// the CPU they cost is measured by bench/signature_work_bench. Without the
// bounds the first four shapes below cost 100, 5,000, 42,000 and 73,000
// checks, and the RSA keys 8 checks of milliseconds each.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "engine/recursor.hpp"
#include "engine/resolution_budget.hpp"
#include "support/canned_upstream.hpp"
#include "support/manual_clock.hpp"
#include "support/mini_authority.hpp"
#include "support/seam_engine.hpp"
#include "support/signature_traps.hpp"
#include "support/test_names.hpp"
#include "support/test_packets.hpp"
#include "support/test_signer.hpp"

namespace dns {
namespace {

constexpr std::int64_t kNow = 1'700'000'000;
constexpr UpstreamEngine kUpstream{.timeout_ms = 1000, .attempts = 1, .tcp_fallback = true};
constexpr std::uint16_t kTypeDnskey = 48;
constexpr std::uint8_t kRsaSha256 = 8;
// The checks of the chain down to a trap zone: the root's DNSKEY RRset, the
// zone's DS RRset and its DNSKEY RRset.
constexpr std::uint32_t kChainChecks = 3;

struct ShapeCase {
  const char* name;
  test::TrapShape shape;
  const char* outcome;                 // "secure", "not validated" or an error name
  std::uint32_t checks;                // signature checks the question costs
};
void PrintTo(const ShapeCase& c, std::ostream* os) { *os << c.name; }

std::string outcome(const Result<ResolveResult>& result) {
  if (!result) return std::string(errorName(result.error()));
  return result->validated ? "secure" : "not validated";
}

class SignatureWorkTest : public ::testing::TestWithParam<ShapeCase> {
 protected:
  // One question for `name` with a budget of its own, as resolveQuestion
  // gives every client question.
  Result<ResolveResult> ask(const test::TrapHierarchy& traps, const std::string& name, QType qtype) {
    static constexpr std::string_view kHints[] = {"192.0.2.1"};
    upstream_.serve("192.0.2.1", traps.root());
    upstream_.serve("192.0.2.2", traps.zones());
    Recursor recursor;
    const std::optional<DNSKEY> anchor = traps.anchor();
    EXPECT_TRUE(recursor.init(IoContext(clock_),
                              {.root_hints = kHints, .nameserver_port = 53, .root_ksk = anchor,
                               .exchange = &upstream_},
                              true));
    auto result = recursor.resolveFromNetworkWithPolicy(kUpstream, test::dnsName(name), qtype, 0,
                                                        ResolutionPolicy{}, &budget_);
    recursor.deinit();
    return result;
  }

  test::ManualClock clock_{kNow};
  test::CannedUpstream upstream_{clock_};
  ResolutionBudget budget_;
};

TEST_P(SignatureWorkTest, StaysWithinItsChecks) {
  const ShapeCase& c = GetParam();
  const test::TrapHierarchy traps(std::span(&c.shape, 1), "192.0.2.2", kNow);
  const QType qtype = c.shape.qtype == kTypeDnskey ? QType::dnskey : QType::a;
  const auto result = ask(traps, c.shape.question(), qtype);
  EXPECT_EQ(outcome(result), c.outcome) << upstream_.describeQueries();
  EXPECT_EQ(budget_.verificationsUsed(), c.checks);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, SignatureWorkTest,
    ::testing::Values(
        // One RRSIG meets 100 keys of its tag: it is tried against 4.
        ShapeCase{"one_rrsig_and_100_keys_of_its_tag", {.zone = "collide.", .keys = 100, .rrsigs = 1},
                  "DnssecBogus", kChainChecks + 4},
        // 50 RRSIGs against 100 keys each (5,000 checks, and one walk of
        // the chain for each RRSIG) end where the question's checks do.
        ShapeCase{"50_rrsigs_and_100_keys_of_their_tag", {.zone = "collide.", .keys = 100, .rrsigs = 50},
                  "ServFail", ResolutionBudget::kDefaultVerifications},
        ShapeCase{"dnskey_rrset_of_700_keys_under_60_rrsigs",
                  {.zone = "big.", .keys = 700, .rrsigs = 60, .qtype = kTypeDnskey}, "ServFail",
                  ResolutionBudget::kDefaultVerifications},
        // 48 keys and 38 RRSIGs at the address of each of 40 glueless name
        // servers: the address lookups share the question's checks.
        ShapeCase{"40_glueless_name_servers_under_48_keys_and_38_rrsigs",
                  {.zone = "glue.", .keys = 48, .rrsigs = 38, .glueless = 40}, "ServFail",
                  ResolutionBudget::kDefaultVerifications},
        // Keys outside the RSA sizes are never tried: the RRSIGs that name
        // them find no key.
        ShapeCase{"rsa_keys_with_3071_bit_exponents",
                  {.zone = "bigexp.", .algorithm = kRsaSha256, .keys = 8, .rrsigs = 1, .modulus_bits = 3072,
                   .exponent_bits = 3071},
                  "DnssecBogus", kChainChecks},
        ShapeCase{"rsa_keys_of_16384_bits",
                  {.zone = "huge.", .algorithm = kRsaSha256, .keys = 8, .rrsigs = 1, .modulus_bits = 16384},
                  "DnssecBogus", kChainChecks},
        // A DS standing for such a key is as a DS of an algorithm not
        // implemented: the zone is insecure, its answer goes out without AD.
        ShapeCase{"ds_of_an_rsa_key_with_a_3071_bit_exponent",
                  {.zone = "bigexp.", .algorithm = kRsaSha256, .keys = 1, .rrsigs = 1, .modulus_bits = 3072,
                   .exponent_bits = 3071, .ds_for_first_junk_key = true},
                  "not validated", kChainChecks - 1},
        // 1,000 DS records, each for another key of the zone's 1,001, the
        // genuine key's last: the walk considers the DS whose key signs the
        // DNSKEY RRset and a few others, orders that RRset once, and walks
        // once for the question's 4 answers (3 CNAMEs and the A record).
        ShapeCase{"ds_flood_of_1000_keys_under_3_cnames", {.zone = "dsflood.", .ds_flood = 1000, .cnames = 3},
                  "secure", kChainChecks + 4}),
    [](const auto& info) { return std::string(info.param.name); });

// The traps' hierarchy itself holds a zone signed as it should be, and the
// budget leaves it alone.
TEST_F(SignatureWorkTest, SignedAnswerBesideTheTrapsValidates) {
  const test::TrapShape shape{.zone = "collide.", .keys = 100, .rrsigs = 50};
  const test::TrapHierarchy traps(std::span(&shape, 1), "192.0.2.2", kNow);
  EXPECT_EQ(outcome(ask(traps, test::TrapHierarchy::kGoodName, QType::a)), "secure") << upstream_.describeQueries();
  EXPECT_EQ(budget_.verificationsUsed(), kChainChecks + 1);
}

// ---------------------------------------------------------------------------
// Key sets of valid zones in rollovers, and RSA keys of every size behind a
// DS: the zone keys. below the signed root, its DS RRset, DNSKEY RRset and
// www.keys. A, each signed by the keys the case names.

using test::TestZoneKey;

struct KeySetCase {
  const char* name;
  std::function<std::vector<TestZoneKey>()> keys;  // all published in the DNSKEY RRset
  std::vector<std::pair<int, std::uint8_t>> ds;     // (key, digest type) of each DS, in order
  std::vector<int> dnskey_signers;
  std::vector<int> answer_signers;
  const char* outcome;
  std::uint32_t checks;
  std::vector<int> unpublished = {};  // keys with a DS left out of the DNSKEY RRset
  bool wrong_digests = false;         // every DS's digest has its last byte changed
};
void PrintTo(const KeySetCase& c, std::ostream* os) { *os << c.name; }

constexpr std::uint16_t kTypeA = 1, kTypeDs = 43, kTypeRrsig = 46;
constexpr std::uint8_t kSha1 = 1, kSha256 = 2, kSha384 = 4;
constexpr std::uint16_t kZoneKey = 256;

std::vector<TestZoneKey> keysOfZone(int count, std::uint16_t flags = 257) {
  std::vector<TestZoneKey> keys;
  for (int i = 0; i < count; ++i) keys.emplace_back("keys.", flags);
  return keys;
}

// A key-signing key and two zone-signing keys of one key tag (RFC 4034
// appendix B: tags collide by chance).
std::vector<TestZoneKey> zsksSharingATag() {
  std::vector<TestZoneKey> keys = keysOfZone(1);
  std::map<std::uint16_t, TestZoneKey> by_tag;
  for (;;) {
    TestZoneKey key("keys.", kZoneKey);
    const auto [earlier, fresh] = by_tag.emplace(key.keytag(), key);
    if (fresh) continue;
    keys.push_back(earlier->second);
    keys.push_back(key);
    return keys;
  }
}

std::vector<TestZoneKey> rsaKey(std::size_t bits, bool genuine) {
  std::vector<TestZoneKey> keys;
  keys.emplace_back("keys.", bits, genuine);
  return keys;
}

// `rsa` RSA keys of `bits` that the validator refuses, then `ed25519` keys.
std::vector<TestZoneKey> refusedRsaThenEd25519(int rsa, std::size_t bits, int ed25519) {
  std::vector<TestZoneKey> keys;
  for (int i = 0; i < rsa; ++i) keys.emplace_back("keys.", bits, false);
  for (int i = 0; i < ed25519; ++i) keys.emplace_back("keys.");
  return keys;
}

std::vector<int> upTo(int count) {
  std::vector<int> indices;
  for (int i = 0; i < count; ++i) indices.push_back(i);
  return indices;
}

class KeySetTest : public ::testing::TestWithParam<KeySetCase> {};

TEST_P(KeySetTest, HasItsVerdictWithinItsChecks) {
  const KeySetCase& c = GetParam();
  const std::vector<TestZoneKey> keys = c.keys();
  const TestZoneKey root_key(".");
  auto addSigned = [](test::MiniAuthority& server, const std::vector<const TestZoneKey*>& signers,
                      const std::string& owner, std::uint16_t type, const std::vector<test::Bytes>& rdatas) {
    for (const test::Bytes& rdata : rdatas) server.add(owner, type, 3600, rdata);
    for (const TestZoneKey* key : signers) {
      server.add(owner, kTypeRrsig, 3600, key->sign(owner, type, rdatas, 3600, kNow - 86400, kNow + 86400));
    }
  };
  auto signers = [&](const std::vector<int>& indices) {
    std::vector<const TestZoneKey*> chosen;
    for (int index : indices) chosen.push_back(&keys[static_cast<std::size_t>(index)]);
    return chosen;
  };
  test::MiniAuthority root;
  root.zone(".").ns("keys.", "ns.keys.").a("ns.keys.", "192.0.2.2");
  addSigned(root, {&root_key}, ".", kTypeDnskey, {root_key.dnskeyRdata()});
  std::vector<test::Bytes> ds;
  for (const auto& [key, digest_type] : c.ds) {
    ds.push_back(keys[static_cast<std::size_t>(key)].dsRdata(digest_type));
    if (c.wrong_digests) ds.back().back() ^= 1;
  }
  addSigned(root, {&root_key}, "keys.", kTypeDs, ds);
  test::MiniAuthority zone;
  zone.zone("keys.");
  std::vector<test::Bytes> dnskeys;
  for (std::size_t index = 0; index < keys.size(); ++index) {
    if (std::ranges::find(c.unpublished, static_cast<int>(index)) == c.unpublished.end()) {
      dnskeys.push_back(keys[index].dnskeyRdata());
    }
  }
  addSigned(zone, signers(c.dnskey_signers), "keys.", kTypeDnskey, dnskeys);
  addSigned(zone, signers(c.answer_signers), "www.keys.", kTypeA, {test::rdataA("192.0.2.80")});

  test::ManualClock clock{kNow};
  test::CannedUpstream upstream{clock};
  upstream.serve("192.0.2.1", root);
  upstream.serve("192.0.2.2", zone);
  ResolutionBudget budget;
  Result<ResolveResult> result = std::unexpected(Error::ServFail);
  {
    test::SeamEngine engine(clock, upstream, root_key.dnskey());
    ASSERT_TRUE(engine.initialised());
    result = engine->resolveFromNetworkWithPolicy(kUpstream, test::dnsName("www.keys."), QType::a, 0,
                                                  ResolutionPolicy{}, &budget);
  }
  EXPECT_EQ(outcome(result), c.outcome) << upstream.describeQueries();
  if (result) {
    EXPECT_EQ(result->rcode, RCode::no_error);
  }
  EXPECT_EQ(budget.verificationsUsed(), c.checks);
}

// The chain's checks: the root's DNSKEY RRset and the DS RRset of keys.
constexpr std::uint32_t kAboveTheZone = 2;

INSTANTIATE_TEST_SUITE_P(
    Rollovers, KeySetTest,
    ::testing::Values(
        // Each key-signing key signs the DNSKEY RRset; the first one tried does.
        KeySetCase{"two_ksks_with_a_sha1_and_a_sha256_ds_each", [] {
                     std::vector<TestZoneKey> keys = keysOfZone(2);
                     keys.emplace_back("keys.", kZoneKey);
                     return keys;
                   },
                   {{0, kSha1}, {0, kSha256}, {1, kSha1}, {1, kSha256}}, {0, 1}, {2}, "secure", kAboveTheZone + 2},
        KeySetCase{"seven_keys_each_with_a_ds_all_signing_every_rrset", [] { return keysOfZone(7); },
                   {{0, kSha256}, {1, kSha256}, {2, kSha256}, {3, kSha256}, {4, kSha256}, {5, kSha256}, {6, kSha256}},
                   {0, 1, 2, 3, 4, 5, 6}, {0, 1, 2, 3, 4, 5, 6}, "secure", kAboveTheZone + 2},
        // The answer is signed by the second key of the tag: both are tried.
        KeySetCase{"two_zsks_sharing_a_key_tag", zsksSharingATag, {{0, kSha256}}, {0}, {2}, "secure",
                   kAboveTheZone + 3}),
    [](const auto& info) { return std::string(info.param.name); });

// One rule for every size: a zone whose DS stands only for an RSA key past
// 4096 bits is insecure, answered without AD, never SERVFAIL, also past 8128
// bits, where its public key field passes 1020 bytes. The keys past 4097
// bits are not genuine: the validator must refuse them before any arithmetic.
INSTANTIATE_TEST_SUITE_P(
    RsaSizes, KeySetTest,
    ::testing::Values(KeySetCase{"rsa_4096", [] { return rsaKey(4096, true); }, {{0, kSha256}}, {0}, {0}, "secure",
                                 kAboveTheZone + 2},
                      KeySetCase{"rsa_4097", [] { return rsaKey(4097, true); }, {{0, kSha256}}, {0}, {0},
                                 "not validated", kAboveTheZone},
                      KeySetCase{"rsa_8192", [] { return rsaKey(8192, false); }, {{0, kSha256}}, {0}, {0},
                                 "not validated", kAboveTheZone},
                      KeySetCase{"rsa_8200", [] { return rsaKey(8200, false); }, {{0, kSha256}}, {0}, {0},
                                 "not validated", kAboveTheZone},
                      KeySetCase{"rsa_16384", [] { return rsaKey(16384, false); }, {{0, kSha256}}, {0}, {0},
                                 "not validated", kAboveTheZone}),
    [](const auto& info) { return std::string(info.param.name); });

// DS records whose keys the validator refuses are passed over without a
// digest and without counting toward the 8 DS records whose digests a walk
// computes, so they never hide a DS that leads to a usable key; a zone is
// insecure only when every DS stands, by its digest, for a refused key.
INSTANTIATE_TEST_SUITE_P(
    RefusedKeys, KeySetTest,
    ::testing::Values(
        KeySetCase{"eight_refused_then_ed25519", [] { return refusedRsaThenEd25519(8, 16384, 1); },
                   {{0, kSha256}, {1, kSha256}, {2, kSha256}, {3, kSha256}, {4, kSha256}, {5, kSha256},
                    {6, kSha256}, {7, kSha256}, {8, kSha256}},
                   upTo(9), upTo(9), "secure", kAboveTheZone + 2},
        KeySetCase{"three_refused_with_three_digests_each_then_ed25519",
                   [] { return refusedRsaThenEd25519(3, 8192, 1); },
                   {{0, kSha1}, {0, kSha256}, {0, kSha384}, {1, kSha1}, {1, kSha256}, {1, kSha384}, {2, kSha1},
                    {2, kSha256}, {2, kSha384}, {3, kSha256}},
                   upTo(4), upTo(4), "secure", kAboveTheZone + 2},
        // The usable key's DS is there, its key is not: bogus, not insecure.
        KeySetCase{"eight_refused_and_a_missing_ed25519", [] { return refusedRsaThenEd25519(8, 16384, 1); },
                   {{0, kSha256}, {1, kSha256}, {2, kSha256}, {3, kSha256}, {4, kSha256}, {5, kSha256},
                    {6, kSha256}, {7, kSha256}, {8, kSha256}},
                   upTo(8), upTo(8), "DnssecBogus", kAboveTheZone, {8}},
        KeySetCase{"refused_then_ed25519", [] { return refusedRsaThenEd25519(1, 16384, 1); },
                   {{0, kSha256}, {1, kSha256}}, upTo(2), upTo(2), "secure", kAboveTheZone + 2},
        KeySetCase{"ed25519_then_refused", [] { return refusedRsaThenEd25519(1, 16384, 1); },
                   {{1, kSha256}, {0, kSha256}}, upTo(2), upTo(2), "secure", kAboveTheZone + 2},
        // Only the ninth key signs the DNSKEY RRset: its DS is digested first.
        KeySetCase{"nine_usable_ds_the_signer_ninth", [] { return keysOfZone(9); },
                   {{0, kSha256}, {1, kSha256}, {2, kSha256}, {3, kSha256}, {4, kSha256}, {5, kSha256},
                    {6, kSha256}, {7, kSha256}, {8, kSha256}},
                   {8}, {8}, "secure", kAboveTheZone + 2},
        KeySetCase{"twelve_usable_ds_the_signer_ninth", [] { return keysOfZone(12); },
                   {{0, kSha256}, {1, kSha256}, {2, kSha256}, {3, kSha256}, {4, kSha256}, {5, kSha256},
                    {6, kSha256}, {7, kSha256}, {8, kSha256}, {9, kSha256}, {10, kSha256}, {11, kSha256}},
                   {8}, {8}, "secure", kAboveTheZone + 2},
        // Up to 8 DS records of refused keys are confirmed by their digests;
        // a zone with more is not proven insecure.
        KeySetCase{"eight_ds_of_refused_keys_alone", [] { return refusedRsaThenEd25519(4, 8192, 0); },
                   {{0, kSha1}, {0, kSha256}, {1, kSha1}, {1, kSha256}, {2, kSha1}, {2, kSha256}, {3, kSha1},
                    {3, kSha256}},
                   upTo(4), upTo(4), "not validated", kAboveTheZone},
        KeySetCase{"nine_ds_of_refused_keys_alone", [] { return refusedRsaThenEd25519(3, 8192, 0); },
                   {{0, kSha1}, {0, kSha256}, {0, kSha384}, {1, kSha1}, {1, kSha256}, {1, kSha384}, {2, kSha1},
                    {2, kSha256}, {2, kSha384}},
                   upTo(3), upTo(3), "DnssecBogus", kAboveTheZone},
        // A refused key of the DS's tag whose digest is not the DS's (a
        // DNSKEY RRset forged to turn the zone insecure) is a missing key.
        KeySetCase{"refused_key_of_another_digest", [] { return refusedRsaThenEd25519(1, 16384, 0); },
                   {{0, kSha256}}, {0}, {0}, "DnssecBogus", kAboveTheZone, {}, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace dns
