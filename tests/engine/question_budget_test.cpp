// What one client question may make the engine send upstream, counted through
// the upstream seam: every exchange of the question (its resolution, nested
// address lookups and the DS and DNSKEY lookups of every validation) draws
// from one budget, and each name-server address is sent one datagram per
// exchange, however many name-server names the referral gave it.
//
// The lab: a signed root and test., and a signed zone x.test. whose referral
// names ns1..ns13.x.test., ns1 at the zone's server and the twelve others at
// one address where nothing answers. Below x.test. lies a chain of signed
// zones, a.x.test., a.a.x.test., ... (one per label, each delegated from the
// one above), and in the deepest a chain of CNAMEs c0 -> c1 -> ... ending in
// an A record, every RRset signed by that zone's key with `copies` copies of
// its RRSIG. Each reply takes `reply_ms` on the manual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <iostream>
#include <string>
#include <vector>

#include "engine/recursor.hpp"
#include "engine/recursor_machine.hpp"
#include "support/canned_upstream.hpp"
#include "support/manual_clock.hpp"
#include "support/mini_authority.hpp"
#include "support/test_names.hpp"
#include "support/test_packets.hpp"
#include "support/test_signer.hpp"

namespace dns {
namespace {

using test::MiniAuthority;
using test::TestZoneKey;

constexpr std::int64_t kNow = 1'700'000'000;
constexpr std::uint32_t kSignedFrom = kNow - 86400;
constexpr std::uint32_t kSignedUntil = kNow + 86400;
constexpr std::uint16_t kTypeCname = 5, kTypeDs = 43, kTypeRrsig = 46, kTypeDnskey = 48;
constexpr std::uint16_t kTypeA = 1, kTypeAaaa = 28;
constexpr UpstreamEngine kUpstream{.timeout_ms = 1000, .attempts = 1, .tcp_fallback = true};

const std::string kRoot = "192.0.2.1";
const std::string kTld = "192.0.2.2";
const std::string kZoneServer = "192.0.2.3";
const std::string kVictim = "192.0.2.66";  // nothing answers here
const std::vector<std::string> kAddresses{kRoot, kTld, kZoneServer, kVictim};

struct LabShape {
  int zones_below = 0;  // signed zones below x.test.
  int cnames = 0;       // CNAMEs before the A record
  int copies = 1;       // copies of each RRSIG
  bool rollover = false;  // every zone, the root included, in a double-signature rollover
};

// The canned servers, each exchange counted, the clock moved on by `reply_ms`
// after every reply.
class PacedUpstream final : public UpstreamExchange {
 public:
  PacedUpstream(test::ManualClock& clock, test::CannedUpstream& inner, std::int64_t reply_ms)
      : clock_(clock), inner_(inner), reply_ms_(reply_ms) {}

  [[nodiscard]] Result<QueryResult> exchange(std::span<const SocketAddress> servers, const DnsName& name,
                                             QType qtype, const UpstreamEngine& upstream) override {
    ++exchanges_;
    auto reply = inner_.exchange(servers, name, qtype, upstream);
    if (reply) clock_.advanceMs(reply_ms_);
    return reply;
  }
  std::size_t exchanges() const { return exchanges_; }

 private:
  test::ManualClock& clock_;
  test::CannedUpstream& inner_;
  std::int64_t reply_ms_;
  std::size_t exchanges_ = 0;
};

// The keys of one zone: one, or two in a double-signature rollover (both
// published, both with a DS at the parent, every RRset signed by each).
using ZoneKeys = std::vector<const TestZoneKey*>;

void addSigned(MiniAuthority& server, const ZoneKeys& keys, const std::string& owner, std::uint16_t type,
               const std::vector<test::Bytes>& rdatas, int copies = 1) {
  for (const test::Bytes& rdata : rdatas) server.add(owner, type, 3600, rdata);
  for (const TestZoneKey* key : keys) {
    const test::Bytes rrsig = key->sign(owner, type, rdatas, 3600, kSignedFrom, kSignedUntil);
    for (int copy = 0; copy < copies; ++copy) server.add(owner, kTypeRrsig, 3600, rrsig);
  }
}

void addApexKeys(MiniAuthority& server, const ZoneKeys& keys) {
  std::vector<test::Bytes> dnskeys;
  for (const TestZoneKey* key : keys) dnskeys.push_back(key->dnskeyRdata());
  addSigned(server, keys, keys.front()->zone(), kTypeDnskey, dnskeys);
}

// The DS RRset of the zone of `child_keys`, one DS for each key, signed by
// the parent.
void addDs(MiniAuthority& parent, const ZoneKeys& parent_keys, const ZoneKeys& child_keys) {
  std::vector<test::Bytes> ds;
  for (const TestZoneKey* key : child_keys) ds.push_back(key->dsRdata());
  addSigned(parent, parent_keys, child_keys.front()->zone(), kTypeDs, ds);
}

// Delegates the zone of `child_keys` from the zone of `parent_keys` (served by
// `parent`) to kZoneServer, securely.
void delegateSecurely(MiniAuthority& parent, const ZoneKeys& parent_keys, const ZoneKeys& child_keys) {
  const std::string& zone = child_keys.front()->zone();
  parent.ns(zone, "ns." + zone).a("ns." + zone, kZoneServer);
  addDs(parent, parent_keys, child_keys);
}

class QuestionLab {
 public:
  QuestionLab(const LabShape& shape, std::int64_t reply_ms) : rollover_(shape.rollover), paced_(clock_, canned_, reply_ms) {
    const ZoneKeys root_keys = keysOf(".");
    const ZoneKeys test_keys = keysOf("test.");
    MiniAuthority root;
    root.zone(".").ns("test.", "ns.test.").a("ns.test.", kTld);
    addApexKeys(root, root_keys);
    addDs(root, root_keys, test_keys);

    MiniAuthority tld;
    tld.zone("test.").ns("test.", "ns.test.").a("ns.test.", kTld);
    addApexKeys(tld, test_keys);
    for (int i = 1; i <= 13; ++i) {
      const std::string host = "ns" + std::to_string(i) + ".x.test.";
      tld.ns("x.test.", host).a(host, i == 1 ? kZoneServer : kVictim);
    }
    ZoneKeys signer = keysOf("x.test.");
    addDs(tld, test_keys, signer);

    MiniAuthority zones;  // x.test. and every zone below it
    zones.zone("x.test.");
    addApexKeys(zones, signer);
    for (int level = 1; level <= shape.zones_below; ++level) {
      const ZoneKeys parent = signer;
      signer = keysOf("a." + parent.front()->zone());
      delegateSecurely(zones, parent, signer);
      zones.zone(signer.front()->zone());
      addApexKeys(zones, signer);
    }
    signer_zone_ = signer.front()->zone();
    for (int link = 0; link < shape.cnames; ++link) {
      addSigned(zones, signer, linkName(link), kTypeCname, {test::rdataName(linkName(link + 1))}, shape.copies);
    }
    addSigned(zones, signer, linkName(shape.cnames), kTypeA, {test::rdataA("192.0.2.80")}, shape.copies);
    question_ = linkName(0);

    canned_.serve(kRoot, root);
    canned_.serve(kTld, tld);
    canned_.serve(kZoneServer, zones);
    static constexpr std::string_view kHints[] = {"192.0.2.1"};
    anchor_ = root_keys.front()->dnskey();
    initialised_ = static_cast<bool>(recursor_.init(
        IoContext(clock_), {.root_hints = kHints, .nameserver_port = 53, .root_ksk = anchor_, .exchange = &paced_},
        true));
  }
  ~QuestionLab() {
    if (initialised_) recursor_.deinit();
  }
  QuestionLab(const QuestionLab&) = delete;
  QuestionLab& operator=(const QuestionLab&) = delete;

  Result<ResolveResult> ask() { return recursor_.resolveWithTransport(kUpstream, test::dnsName(question_), QType::a); }
  // The question from a cold cache, counted against `budget`.
  Result<ResolveResult> ask(ResolutionBudget& budget) {
    return recursor_.resolveFromNetworkWithPolicy(kUpstream, test::dnsName(question_), QType::a, 0,
                                                  ResolutionPolicy{}, &budget);
  }

  bool initialised() const { return initialised_; }
  std::size_t exchanges() const { return paced_.exchanges(); }
  std::size_t queriesAt(const std::string& address) const { return canned_.queriesAt(address); }
  std::size_t mostQueriesAtOneAddress() const {
    std::size_t most = 0;
    for (const std::string& address : kAddresses) most = std::max(most, queriesAt(address));
    return most;
  }
  std::string describeQueries() const { return canned_.describeQueries(); }

 private:
  std::string linkName(int link) const { return "c" + std::to_string(link) + "." + signer_zone_; }
  // New keys for `zone`: two in a rollover.
  ZoneKeys keysOf(const std::string& zone) {
    ZoneKeys keys{&keys_.emplace_back(zone)};
    if (rollover_) keys.push_back(&keys_.emplace_back(zone));
    return keys;
  }

  bool rollover_;
  test::ManualClock clock_{kNow, true};
  test::CannedUpstream canned_{clock_};
  PacedUpstream paced_;
  std::deque<TestZoneKey> keys_;  // the root's first
  std::string signer_zone_;
  DNSKEY anchor_;
  Recursor recursor_;
  std::string question_;
  bool initialised_ = false;
};

// ---------------------------------------------------------------------------
// Hostile shapes: a signer 122 labels deep under a chain of 10 CNAMEs, each
// RRSIG copied many times, the zone's twelve other name servers at one
// address. Each validation's walk alone costs more than the question may.

struct HostileCase {
  std::string name;
  int copies;
  std::int64_t reply_ms;
};

class HostileShapeTest : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileShapeTest, QuestionCostsAtMostItsBudgetAndFails) {
  const HostileCase& c = GetParam();
  QuestionLab lab({.zones_below = 120, .cnames = 10, .copies = c.copies}, c.reply_ms);
  ASSERT_TRUE(lab.initialised());
  auto result = lab.ask();
  std::cout << "[ figures  ] " << c.name << ": " << lab.exchanges() << " exchanges, "
            << lab.queriesAt(kVictim) << " datagrams at the silent address, " << lab.mostQueriesAtOneAddress()
            << " queries at the busiest address\n";
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), Error::ServFail);
  EXPECT_LE(lab.exchanges(), ResolutionBudget::kDefaultExchanges);
  EXPECT_LE(lab.mostQueriesAtOneAddress(), ResolutionBudget::kDefaultExchanges);
  EXPECT_LE(lab.queriesAt(kVictim), lab.queriesAt(kZoneServer)) << "one datagram per exchange at most";
}

INSTANTIATE_TEST_SUITE_P(Shapes, HostileShapeTest,
                         ::testing::Values(HostileCase{"ten_copies_1ms", 10, 1}, HostileCase{"ten_copies_0ms", 10, 0},
                                           HostileCase{"many_copies_1ms", 180, 1},
                                           HostileCase{"many_copies_0ms", 180, 0}),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Valid answers still validate within the budget.

struct ValidCase {
  std::string name;
  LabShape shape;
};
void PrintTo(const ValidCase& c, std::ostream* os) { *os << c.name; }

class ValidShapeTest : public ::testing::TestWithParam<ValidCase> {};

TEST_P(ValidShapeTest, ValidatesWithinTheBudget) {
  QuestionLab lab(GetParam().shape, 1);
  ASSERT_TRUE(lab.initialised());
  auto result = lab.ask();
  std::cout << "[ figures  ] " << GetParam().name << ": " << lab.exchanges() << " exchanges\n";
  ASSERT_TRUE(result) << errorName(result.error()) << "\n" << lab.describeQueries();
  EXPECT_TRUE(result->validated);
  EXPECT_LE(lab.exchanges(), ResolutionBudget::kDefaultExchanges);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, ValidShapeTest,
    ::testing::Values(ValidCase{"signer_thirty_zones_below_the_root", {.zones_below = 28, .cnames = 0, .copies = 1}},
                      ValidCase{"ten_signed_cnames", {.zones_below = 0, .cnames = 10, .copies = 1}},
                      ValidCase{"ten_signed_cnames_five_zones_down", {.zones_below = 5, .cnames = 10, .copies = 1}}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Zones hosted at providers that sign their own zones: www.h1.com. CNAME
// www.h2.com. CNAME ... www.h<n>.com. A, each hN.com. signed and delegated
// from com. without glue to ns1..nsK.provN.net., whose A and AAAA RRsets
// lie in the provider's signed zone provN.net. Every name-server address
// is looked up, and its answer validated, for the one client question.

struct ProviderShape {
  int hosted = 4;       // hosted zones (a chain of hosted - 1 CNAMEs)
  int nameservers = 4;  // name servers of each hosted zone, all at its provider
  // The DS of prov1.net. stands for a key the zone does not publish.
  bool first_provider_bogus = false;
};

class ProviderLab {
 public:
  explicit ProviderLab(const ProviderShape& shape) : paced_(clock_, canned_, 1) {
    MiniAuthority root;
    root.zone(".");
    addApexKeys(root, {&root_key_});
    MiniAuthority tlds;  // com. and net.
    for (const TestZoneKey* tld : {&com_key_, &net_key_}) {
      root.ns(tld->zone(), "ns." + tld->zone()).a("ns." + tld->zone(), kTld);
      addDs(root, {&root_key_}, {tld});
      tlds.zone(tld->zone()).ns(tld->zone(), "ns." + tld->zone()).a("ns." + tld->zone(), kTld);
      addApexKeys(tlds, {tld});
    }
    MiniAuthority providers;
    MiniAuthority hosted;
    for (int n = 1; n <= shape.hosted; ++n) {
      const TestZoneKey& provider = keys_.emplace_back("prov" + std::to_string(n) + ".net.");
      const TestZoneKey& zone = keys_.emplace_back("h" + std::to_string(n) + ".com.");
      tlds.ns(provider.zone(), "ns." + provider.zone()).a("ns." + provider.zone(), kZoneServer);
      addDs(tlds, {&net_key_}, {n == 1 && shape.first_provider_bogus ? &keys_.emplace_back(provider.zone())
                                                                       : &provider});
      providers.zone(provider.zone());
      addApexKeys(providers, {&provider});
      for (int k = 1; k <= shape.nameservers; ++k) {
        const std::string host = "ns" + std::to_string(k) + "." + provider.zone();
        tlds.ns(zone.zone(), host);
        addSigned(providers, {&provider}, host, kTypeA, {test::rdataA(hostV4(k))});
        addSigned(providers, {&provider}, host, kTypeAaaa, {test::rdataAaaa(hostV6(k))});
      }
      addDs(tlds, {&com_key_}, {&zone});
      hosted.zone(zone.zone());
      addApexKeys(hosted, {&zone});
      const std::string www = "www." + zone.zone();
      if (n < shape.hosted) {
        addSigned(hosted, {&zone}, www, kTypeCname, {test::rdataName("www.h" + std::to_string(n + 1) + ".com.")});
      } else {
        addSigned(hosted, {&zone}, www, kTypeA, {test::rdataA("192.0.2.80")});
      }
    }
    canned_.serve(kRoot, root);
    canned_.serve(kTld, tlds);
    canned_.serve(kZoneServer, providers);
    for (int k = 1; k <= shape.nameservers; ++k) {
      canned_.serve(hostV4(k), hosted);
      canned_.serve(hostV6(k), hosted);
    }
    static constexpr std::string_view kHints[] = {"192.0.2.1"};
    anchor_ = root_key_.dnskey();
    initialised_ = static_cast<bool>(recursor_.init(
        IoContext(clock_), {.root_hints = kHints, .nameserver_port = 53, .root_ksk = anchor_, .exchange = &paced_},
        true));
  }
  ~ProviderLab() {
    if (initialised_) recursor_.deinit();
  }
  ProviderLab(const ProviderLab&) = delete;
  ProviderLab& operator=(const ProviderLab&) = delete;

  Result<ResolveResult> ask(ResolutionBudget& budget) {
    return recursor_.resolveFromNetworkWithPolicy(kUpstream, test::dnsName("www.h1.com."), QType::a, 0,
                                                  ResolutionPolicy{}, &budget);
  }
  bool initialised() const { return initialised_; }
  std::size_t exchanges() const { return paced_.exchanges(); }
  std::string describeQueries() const { return canned_.describeQueries(); }

 private:
  static std::string hostV4(int k) { return "192.0.2." + std::to_string(100 + k); }
  static std::string hostV6(int k) { return "2001:db8::" + std::to_string(100 + k); }

  test::ManualClock clock_{kNow, true};
  test::CannedUpstream canned_{clock_};
  PacedUpstream paced_;
  TestZoneKey root_key_{"."};
  TestZoneKey com_key_{"com."};
  TestZoneKey net_key_{"net."};
  std::deque<TestZoneKey> keys_;
  DNSKEY anchor_;
  Recursor recursor_;
  bool initialised_ = false;
};

// Asks the lab's question from a cold cache: it validates within half of
// each allowance of the question.
template <typename Lab>
void expectValidWithinHalfTheAllowances(Lab& lab, const std::string& name) {
  ASSERT_TRUE(lab.initialised());
  ResolutionBudget budget;
  auto result = lab.ask(budget);
  std::cout << "[ figures  ] " << name << ": " << lab.exchanges() << " exchanges, " << budget.verificationsUsed()
            << " signature checks\n";
  ASSERT_TRUE(result) << errorName(result.error()) << "\n" << lab.describeQueries();
  EXPECT_EQ(result->rcode, RCode::no_error);
  EXPECT_TRUE(result->validated);
  EXPECT_LE(budget.verificationsUsed(), ResolutionBudget::kDefaultVerifications / 2);
  EXPECT_LE(lab.exchanges(), ResolutionBudget::kDefaultExchanges / 2);
  EXPECT_EQ(budget.used(), lab.exchanges());
}

struct ProviderCase {
  std::string name;
  ProviderShape shape;
};
void PrintTo(const ProviderCase& c, std::ostream* os) { *os << c.name; }

class ProviderShapeTest : public ::testing::TestWithParam<ProviderCase> {};

// Each zone's keys are fetched and checked once for the question, not once
// for every name-server address looked up below it.
TEST_P(ProviderShapeTest, ValidatesFromAColdCacheWithinHalfTheAllowances) {
  ProviderLab lab(GetParam().shape);
  expectValidWithinHalfTheAllowances(lab, GetParam().name);
}

INSTANTIATE_TEST_SUITE_P(Shapes, ProviderShapeTest,
                         ::testing::Values(ProviderCase{"four_name_servers_each", {.hosted = 4, .nameservers = 4}},
                                           ProviderCase{"six_name_servers_each", {.hosted = 4, .nameservers = 6}}),
                         [](const auto& info) { return info.param.name; });

// A walk that ends bogus is never remembered, as insecure or otherwise: every
// address lookup in the bogus provider's zone fails, so the zone hosted there
// has no name server to ask.
TEST(BogusProviderTest, HostedZoneIsLeftWithoutServers) {
  ProviderLab lab({.hosted = 1, .nameservers = 2, .first_provider_bogus = true});
  ASSERT_TRUE(lab.initialised());
  ResolutionBudget budget;
  auto result = lab.ask(budget);
  ASSERT_FALSE(result) << lab.describeQueries();
  EXPECT_EQ(result.error(), Error::ServFail);
  EXPECT_EQ(budget.zoneKeys().find(test::dnsName("prov1.net.")), nullptr);
  ASSERT_NE(budget.zoneKeys().find(test::dnsName("net.")), nullptr);
  EXPECT_TRUE(budget.zoneKeys().find(test::dnsName("net."))->keys.has_value());
}

class HalfTheAllowanceTest : public ::testing::TestWithParam<ValidCase> {};

TEST_P(HalfTheAllowanceTest, ValidatesFromAColdCache) {
  QuestionLab lab(GetParam().shape, 1);
  expectValidWithinHalfTheAllowances(lab, GetParam().name);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, HalfTheAllowanceTest,
    ::testing::Values(
        ValidCase{"ten_signed_cnames_four_cuts_down", {.zones_below = 2, .cnames = 10}},
        // test., x.test. and 8 zones below it, each with two keys signing every RRset.
        ValidCase{"signer_ten_cuts_down_in_a_double_signature_rollover",
                  {.zones_below = 8, .cnames = 0, .rollover = true}}),
    [](const auto& info) { return info.param.name; });

// Copies of an RRSIG are judged with the first: the walk and the
// verifications of a validation do not grow with them.
TEST(RepeatedSignatureTest, CopiesOfAnRrsigCostNoMoreExchanges) {
  const LabShape once{.zones_below = 3, .cnames = 2, .copies = 1};
  QuestionLab single(once, 1);
  LabShape copied = once;
  copied.copies = 5;
  QuestionLab repeated(copied, 1);
  ASSERT_TRUE(single.initialised() && repeated.initialised());
  auto single_answer = single.ask();
  auto repeated_answer = repeated.ask();
  ASSERT_TRUE(single_answer && repeated_answer);
  EXPECT_TRUE(single_answer->validated);
  EXPECT_TRUE(repeated_answer->validated);
  EXPECT_EQ(repeated.exchanges(), single.exchanges());
}

// The twelve name servers at one address: every exchange to the zone's set
// sends that address one datagram, not twelve.
TEST(GlueAddressTest, GlueAddressGivenToTwelveNamesIsAskedOncePerExchange) {
  QuestionLab lab({.zones_below = 0, .cnames = 0, .copies = 1}, 1);
  ASSERT_TRUE(lab.initialised());
  auto result = lab.ask();
  ASSERT_TRUE(result) << errorName(result.error());
  EXPECT_TRUE(result->validated);
  ASSERT_GT(lab.queriesAt(kZoneServer), 0u);
  EXPECT_EQ(lab.queriesAt(kVictim), lab.queriesAt(kZoneServer));
}

}  // namespace
}  // namespace dns
