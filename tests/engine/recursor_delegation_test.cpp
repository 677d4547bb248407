#include "engine/recursor_delegation.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "engine/recursor.hpp"
#include "engine/recursor_machine.hpp"
#include "engine/recursor_transport.hpp"
#include "support/canned_upstream.hpp"
#include "support/manual_clock.hpp"
#include "support/mini_authority.hpp"
#include "support/seam_engine.hpp"
#include "support/signed_zones.hpp"
#include "support/test_names.hpp"
#include "support/test_packets.hpp"
#include "support/test_signer.hpp"

namespace dns {
namespace {

using test::Bytes;
using test::dnsName;
using test::MessageBuilder;
using test::MiniAuthority;
using test::record;

constexpr std::uint16_t kA = 1, kNs = 2;
// Nothing here touches the network: the roots and the port are the test's own.
constexpr std::uint16_t kPort = 4242;
constexpr std::string_view kRootHints[] = {"192.0.2.1", "192.0.2.2"};

NameserverSet serversOn(const std::string& host) {
  NameserverSet set;
  set.append(*SocketAddress::fromIp(host, kPort));
  return set;
}

std::string firstAddress(const NameserverSet& set) {
  return set.empty() ? "none" : set.slice()[0].toString();
}

// Lower case is not applied: zones keep the referral's spelling.
std::string canonical(std::string zone) {
  if (zone.back() != '.') zone += '.';
  return zone;
}

std::string zoneText(const DnsName& name) {
  return test::nameText(Bytes(name.wireBytes().begin(), name.wireBytes().end()));
}

class DelegationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(recursor_.init(IoContext(clock_), {.root_hints = kRootHints, .nameserver_port = kPort}, true));
  }
  void TearDown() override { recursor_.deinit(); }

  void cacheZone(const std::string& zone, const std::string& host, std::uint32_t ttl = 600) {
    ASSERT_TRUE(recursor_.cache.putDelegation(dnsName(zone), serversOn(host), ttl).has_value());
  }

  test::ManualClock clock_;
  Recursor recursor_;
};

TEST_F(DelegationTest, StartsFromTheClosestCachedDelegationElseTheRootHints) {
  auto roots = initialNameservers(recursor_.cache, dnsName("www.machine.test"), recursor_.root_servers);
  EXPECT_TRUE(roots.zone.isRoot());
  EXPECT_EQ(roots.nameservers.count, 2u);
  EXPECT_EQ(firstAddress(roots.nameservers), "192.0.2.1:4242");

  cacheZone("machine.test", "127.53.2.1");
  auto cached = initialNameservers(recursor_.cache, dnsName("a.b.WWW.machine.test"),
                                   recursor_.root_servers);
  EXPECT_EQ(zoneText(cached.zone), "machine.test.");
  EXPECT_EQ(firstAddress(cached.nameservers), "127.53.2.1:" + std::to_string(kPort));
  EXPECT_TRUE(initialNameservers(recursor_.cache, dnsName("test"), recursor_.root_servers).zone.isRoot());
}

TEST_F(DelegationTest, DsQuestionsStartAboveTheirOwnZoneCut) {
  cacheZone("machine.test", "127.53.2.1");
  cacheZone("child.machine.test", "127.53.3.1");
  struct Case {
    std::string name;
    QType qtype;
    std::string zone;
  };
  const Case cases[] = {
      {"child.machine.test", QType::a, "child.machine.test."},
      {"child.machine.test", QType::ds, "machine.test."},
      {"www.child.machine.test", QType::ds, "child.machine.test."},
      {"machine.test", QType::ds, "."},
      {"test", QType::ds, "."},
      {".", QType::ds, "."},
  };
  for (const Case& c : cases) {
    auto start = startingNameservers(recursor_.cache, dnsName(c.name), c.qtype, recursor_.root_servers);
    EXPECT_EQ(zoneText(start.zone), c.zone) << c.name << " " << static_cast<int>(c.qtype);
  }
}

// A referral from the servers of `current_zone` for www.machine.test, with
// glue, so that following it needs no network.
struct ReferralCase {
  std::string zone;          // the referral's zone
  std::string current_zone;  // whose servers were asked
  bool followed;
};

class ReferralAcceptanceTest : public DelegationTest,
                               public ::testing::WithParamInterface<ReferralCase> {};

TEST_P(ReferralAcceptanceTest, FollowsOnlyDownwardsTowardsTheName) {
  const ReferralCase& c = GetParam();
  const std::string host = c.zone == "." ? "ns.root." : "ns." + c.zone;
  Bytes packet = MessageBuilder()
                     .flags(test::kFlagQr)
                     .question("www.machine.test", kA)
                     .authority(record(c.zone, kNs, 3600, test::rdataName(host)))
                     .additional(record(host, kA, 3600, test::rdataA("127.53.2.1")))
                     .build();
  auto referral = DnsMessage::parse(packet);
  ASSERT_TRUE(referral);
  const DnsName current_name = dnsName("www.machine.test");
  const DnsName current_zone = dnsName(c.current_zone);
  ResolutionBudget budget;
  const ReferralScope scope{current_name, current_zone, 0, ResolutionPolicy{}, budget};
  auto found = lookupDelegationNameservers(recursor_, UpstreamEngine{}, *referral, scope);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->has_value(), c.followed);
  EXPECT_EQ(budget.used(), 0u);
  EXPECT_EQ(recursor_.cache.delegationEntryCount(), c.followed ? 1u : 0u);
  if (c.followed) {
    EXPECT_EQ(zoneText((*found)->zone), canonical(c.zone));
    EXPECT_EQ(firstAddress((*found)->nameservers), "127.53.2.1:" + std::to_string(kPort));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReferralAcceptanceTest,
    ::testing::Values(ReferralCase{"test.", ".", true}, ReferralCase{"machine.test.", ".", true},
                      ReferralCase{"www.machine.test.", "machine.test.", true},
                      ReferralCase{"Machine.TEST.", "test.", true},
                      ReferralCase{"test.", "test.", false},           // the zone asked
                      ReferralCase{"machine.test.", "Machine.Test.", false},
                      ReferralCase{".", "test.", false},               // a parent
                      ReferralCase{"other.test.", "test.", false},     // beside the name
                      ReferralCase{"mail.machine.test.", "test.", false},
                      ReferralCase{"a.www.machine.test.", "test.", false}));  // below the name

TEST_F(DelegationTest, PolicyDecidesWhetherTheSetIsCached) {
  Bytes packet = MessageBuilder()
                     .flags(test::kFlagQr)
                     .question("www.machine.test", kA)
                     .authority(record("machine.test", kNs, 0, test::rdataName("ns1.machine.test")))
                     .authority(record("machine.test", kNs, 90, test::rdataName("ns2.machine.test")))
                     .additional(record("ns2.machine.test", kA, 3600, test::rdataA("127.53.2.2")))
                     .additional(record("ns1.machine.test", kA, 3600, test::rdataA("127.53.2.1")))
                     .build();
  auto referral = DnsMessage::parse(packet);
  ASSERT_TRUE(referral);
  const DnsName name = dnsName("www.machine.test");
  const DnsName zone = dnsName("test");
  ResolutionBudget budget;

  auto uncached = lookupDelegationNameservers(recursor_, UpstreamEngine{}, *referral,
                                              {name, zone, 0, ResolutionPolicy::helper, budget});
  ASSERT_TRUE(uncached && uncached->has_value());
  EXPECT_EQ((*uncached)->nameservers.count, 2u);
  EXPECT_EQ(recursor_.cache.delegationEntryCount(), 0u);

  auto cached = lookupDelegationNameservers(recursor_, UpstreamEngine{}, *referral,
                                            {name, zone, 0, ResolutionPolicy{}, budget});
  ASSERT_TRUE(cached && cached->has_value());
  // Glue order, and the smallest non-zero NS TTL.
  auto hit = recursor_.cache.findDelegation(name);
  ASSERT_TRUE(hit);
  EXPECT_EQ(firstAddress(hit->nameservers), "127.53.2.2:" + std::to_string(kPort));
  clock_.advance(90);
  EXPECT_TRUE(recursor_.cache.findDelegation(name));
  clock_.advance(1);
  EXPECT_FALSE(recursor_.cache.findDelegation(name));
}

TEST_F(DelegationTest, CacheDelegationNeedsAnNsRecord) {
  Bytes packet = MessageBuilder()
                     .flags(test::kFlagQr)
                     .question("www.machine.test", kA)
                     .answer(record("machine.test", kNs, 60, test::rdataName("ns.machine.test")))
                     .build();
  auto message = DnsMessage::parse(packet);
  ASSERT_TRUE(message);
  ASSERT_TRUE(cacheDelegation(recursor_.cache, *message, serversOn("127.53.2.1")).has_value());
  EXPECT_EQ(recursor_.cache.delegationEntryCount(), 0u);
}

// ---------------------------------------------------------------------------
// A question cut short leaves no partial delegation.
//
// One client asks start.evil.test., whose CNAME leads to www.victim.test.;
// victim.test. is delegated without glue to ns1.provider.test. (an address
// where nothing answers) and ns2.provider.test. (victim.test.'s server). When
// the first question's allowance or deadline runs out between the two
// lookups, its set holds only the silent server: cached, it would make
// every other client's victim.test. names SERVFAIL until the NS TTL ends.
// The root, test., provider.test. and victim.test. are signed; every server
// is canned behind the upstream seam, on the manual clock.

constexpr std::int64_t kNow = 1'700'000'000;
constexpr std::uint32_t kSignedFrom = kNow - 86400;
constexpr std::uint32_t kSignedUntil = kNow + 86400;
constexpr std::uint16_t kAaaa = 28, kCname = 5, kDs = 43, kRrsig = 46;
constexpr UpstreamEngine kUpstream{.timeout_ms = 1000, .attempts = 1, .tcp_fallback = true};

const std::string kTldServer = "192.0.2.2";
const std::string kProviderServer = "192.0.2.3";
const std::string kVictimServer = "192.0.2.4";
const std::string kEvilServer = "192.0.2.5";
const std::string kSilent = "192.0.2.66";

// How the first question runs out.
struct FirstQuestion {
  // Copies of the RRSIG over start.evil.test.'s CNAME before the genuine
  // one, each with another signature: each costs a signature check.
  int near_copies = 0;
  // Name servers of evil.test. that do not exist, before its one live name
  // server: each costs an A and an AAAA lookup, an exchange each.
  int dead_name_servers = 0;
  // start.evil.test. reaches www.victim.test. through one more CNAME (one
  // more exchange).
  bool extra_hop = false;
  // Each reply of provider.test.'s server takes this long (first question
  // only).
  std::int64_t provider_round_trip_ms = 0;
};

class VictimLab {
 public:
  explicit VictimLab(const FirstQuestion& first) {
    auto [root, tld] = signer_.rootAndTld(root_key_, test_key_, kTldServer);
    tld.ns("provider.test.", "ns.provider.test.").a("ns.provider.test.", kProviderServer);
    signer_.add(tld, test_key_, "provider.test.", kDs, {provider_key_.dsRdata()});
    tld.ns("victim.test.", "ns1.provider.test.").ns("victim.test.", "ns2.provider.test.");
    signer_.add(tld, test_key_, "victim.test.", kDs, {victim_key_.dsRdata()});

    MiniAuthority provider;
    provider.zone("provider.test.");
    signer_.apex(provider, provider_key_);
    signer_.add(provider, provider_key_, "ns.provider.test.", kA, {test::rdataA(kProviderServer)});
    signer_.add(provider, provider_key_, "ns1.provider.test.", kA, {test::rdataA(kSilent)});
    signer_.add(provider, provider_key_, "ns2.provider.test.", kA, {test::rdataA(kVictimServer)});

    MiniAuthority victim;
    victim.zone("victim.test.");
    signer_.apex(victim, victim_key_);
    signer_.add(victim, victim_key_, "www.victim.test.", kA, {test::rdataA("192.0.2.80")});

    const MiniAuthority evil = evilZones(tld, first);
    canned_.serve(std::string(test::SeamEngine::kRootHints[0]), root);
    canned_.serve(kTldServer, tld);
    canned_.serve(kProviderServer, provider);
    canned_.serve(kVictimServer, victim);
    canned_.serve(kEvilServer, evil);
    canned_.delay(kProviderServer, first.provider_round_trip_ms);
  }

  bool initialised() const { return engine_.initialised(); }
  Result<ResolveResult> ask(const std::string& name) {
    return engine_->resolveWithTransport(kUpstream, test::dnsName(name), QType::a);
  }
  void quickenProvider() { canned_.delay(kProviderServer, 0); }
  // Whether the query for (name, type) was sent, to `address` when given.
  bool asked(const std::string& name, std::uint16_t type, const std::string& address = "") const {
    const std::string line = "\n" + name + " " + std::to_string(type) + " @" + address;
    return ("\n" + canned_.describeQueries()).find(address.empty() ? line : line + "\n") != std::string::npos;
  }
  // The servers cached for victim.test.; 0 when none are.
  std::size_t cachedVictimServers() {
    auto hit = engine_->cache.findDelegation(test::dnsName("www.victim.test"));
    return hit && hit->zone.eql(test::dnsName("victim.test")) ? hit->nameservers.count : 0;
  }
  std::string describeQueries() const { return canned_.describeQueries(); }

 private:
  // evil.test., delegated from `tld`. With near-copies it is signed and its
  // server has glue; otherwise it is unsigned, and with dead name servers
  // those are names of the unsigned void.test., the live one last.
  MiniAuthority evilZones(MiniAuthority& tld, const FirstQuestion& first) {
    MiniAuthority evil;
    evil.zone("evil.test.");
    const std::string target = first.extra_hop ? "hop.evil.test." : "www.victim.test.";
    if (first.extra_hop) evil.cname("hop.evil.test.", "www.victim.test.");
    if (first.dead_name_servers > 0) {
      tld.ns("void.test.", "ns.void.test.").a("ns.void.test.", kEvilServer);
      evil.zone("void.test.").a("live.void.test.", kEvilServer);
      for (int i = 0; i < first.dead_name_servers; ++i) tld.ns("evil.test.", test::numbered("dead", i, ".void.test."));
      tld.ns("evil.test.", "live.void.test.");
    } else {
      tld.ns("evil.test.", "ns.evil.test.").a("ns.evil.test.", kEvilServer);
    }
    if (first.near_copies == 0) {
      evil.cname("start.evil.test.", target);
      return evil;
    }
    signer_.add(tld, test_key_, "evil.test.", kDs, {evil_key_.dsRdata()});
    signer_.apex(evil, evil_key_);
    const std::vector<Bytes> cname{test::rdataName(target)};
    evil.add("start.evil.test.", kCname, 3600, cname.front());
    const Bytes genuine = evil_key_.sign("start.evil.test.", kCname, cname, 3600, kSignedFrom, kSignedUntil);
    for (int copy = 1; copy <= first.near_copies; ++copy) {
      Bytes near_copy = genuine;
      near_copy[near_copy.size() - 1] ^= static_cast<std::uint8_t>(copy);
      near_copy[near_copy.size() - 2] ^= static_cast<std::uint8_t>(copy >> 8);
      evil.add("start.evil.test.", kRrsig, 3600, near_copy);
    }
    evil.add("start.evil.test.", kRrsig, 3600, genuine);
    return evil;
  }

  const test::ZoneSigner signer_{kSignedFrom, kSignedUntil};
  test::ManualClock clock_{kNow, true};
  test::CannedUpstream canned_{clock_};
  test::TestZoneKey root_key_{"."};
  test::TestZoneKey test_key_{"test."};
  test::TestZoneKey provider_key_{"provider.test."};
  test::TestZoneKey victim_key_{"victim.test."};
  test::TestZoneKey evil_key_{"evil.test."};
  const DNSKEY anchor_ = root_key_.dnskey();
  test::SeamEngine engine_{clock_, canned_, anchor_};
};

// One way for the first question to run out, swept over its knob: where
// the allowance ends depends on what the rest of the question costs, and the
// sweep must hold runs that end between the two name servers' lookups, which
// `cut_between` tells from the queries the first question sent.
struct CutCase {
  std::string name;
  std::vector<FirstQuestion> sweep;
  std::function<bool(const VictimLab&)> cut_between;
};

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

class CutShortDelegationTest : public ::testing::TestWithParam<CutCase> {};

TEST_P(CutShortDelegationTest, AnotherClientsNameStillResolves) {
  const CutCase& c = GetParam();
  int cut_between = 0;
  for (const FirstQuestion& first : c.sweep) {
    SCOPED_TRACE(::testing::Message() << "near copies " << first.near_copies << ", dead name servers "
                                      << first.dead_name_servers << ", extra hop " << first.extra_hop
                                      << ", provider round trip " << first.provider_round_trip_ms << " ms");
    VictimLab lab(first);
    ASSERT_TRUE(lab.initialised());
    (void)lab.ask("start.evil.test");
    if (c.cut_between(lab)) ++cut_between;
    // Whatever the first question left, a cached set for victim.test. is whole.
    const std::size_t cached = lab.cachedVictimServers();
    EXPECT_TRUE(cached == 0 || cached == 2) << cached << " servers cached";

    lab.quickenProvider();
    auto other = lab.ask("www.victim.test");
    ASSERT_TRUE(other) << errorName(other.error()) << "\n" << lab.describeQueries();
    EXPECT_EQ(other->rcode, RCode::no_error);
    EXPECT_TRUE(other->validated);
  }
  std::cout << "[ figures  ] " << c.name << ": " << cut_between << " of " << c.sweep.size()
            << " runs ended between the two name servers\n";
  EXPECT_GT(cut_between, 0) << "no run of the sweep ran out between the two name servers";
}

std::vector<FirstQuestion> sweepOf(int from, int to, FirstQuestion (*make)(int)) {
  std::vector<FirstQuestion> sweep;
  for (int knob = from; knob <= to; ++knob) sweep.push_back(make(knob));
  return sweep;
}

// The question's last exchange went to ns1.provider.test.'s lookups: its
// AAAA was asked, ns2.provider.test.'s A never.
bool exchangesEndedAfterTheFirstServer(const VictimLab& lab) {
  return lab.asked("ns1.provider.test.", kAaaa) && !lab.asked("ns2.provider.test.", kA);
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, CutShortDelegationTest,
    ::testing::Values(
        // The checks run out in the validation of ns2.provider.test.'s A:
        // the question asks victim.test. of the silent server alone.
        CutCase{"signature_checks",
                sweepOf(140, 191, [](int copies) { return FirstQuestion{.near_copies = copies}; }),
                [](const VictimLab& lab) {
                  return lab.asked("www.victim.test.", kA, kSilent) && !lab.asked("www.victim.test.", kA, kVictimServer);
                }},
        // Each dead name server costs two exchanges; the extra hop moves the
        // end by one.
        CutCase{"exchanges",
                sweepOf(200, 255,
                        [](int knob) {
                          return FirstQuestion{.dead_name_servers = knob / 2, .extra_hop = knob % 2 == 1};
                        }),
                exchangesEndedAfterTheFirstServer},
        CutCase{"deadline",
                sweepOf(8, 25, [](int tenths) { return FirstQuestion{.provider_round_trip_ms = tenths * 100}; }),
                exchangesEndedAfterTheFirstServer}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace dns
