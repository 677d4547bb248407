#include "engine/recursor_delegation.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/recursor.hpp"
#include "engine/recursor_machine.hpp"
#include "engine/recursor_transport.hpp"
#include "support/manual_clock.hpp"
#include "support/test_names.hpp"
#include "support/test_packets.hpp"

namespace dns {
namespace {

using test::Bytes;
using test::dnsName;
using test::MessageBuilder;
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

}  // namespace
}  // namespace dns
