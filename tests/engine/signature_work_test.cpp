// The signature checks one client question may cost, through the engine's
// upstream seam: zones of many keys sharing one key tag and answers under
// many RRSIGs naming it (support/signature_traps), RSA keys outside the sizes
// used, and the question's budget of checks. Checks are counted, not timed:
// the CPU they cost is measured by bench/signature_work_bench. Without the
// bounds the first four shapes below cost 100, 5,000, 42,000 and 73,000
// checks, and the RSA keys 8 checks of milliseconds each.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/recursor.hpp"
#include "engine/resolution_budget.hpp"
#include "support/canned_upstream.hpp"
#include "support/manual_clock.hpp"
#include "support/signature_traps.hpp"
#include "support/test_names.hpp"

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
                  "not validated", kChainChecks - 1}),
    [](const auto& info) { return std::string(info.param.name); });

// The traps' hierarchy itself holds a zone signed as it should be, and the
// budget leaves it alone.
TEST_F(SignatureWorkTest, SignedAnswerBesideTheTrapsValidates) {
  const test::TrapShape shape{.zone = "collide.", .keys = 100, .rrsigs = 50};
  const test::TrapHierarchy traps(std::span(&shape, 1), "192.0.2.2", kNow);
  EXPECT_EQ(outcome(ask(traps, test::TrapHierarchy::kGoodName, QType::a)), "secure") << upstream_.describeQueries();
  EXPECT_EQ(budget_.verificationsUsed(), kChainChecks + 1);
}

}  // namespace
}  // namespace dns
