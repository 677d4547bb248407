#include "engine/recursor.hpp"

#include <gtest/gtest.h>

#include <span>
#include <string_view>
#include <vector>

#include "engine/recursor_policy.hpp"
#include "support/manual_clock.hpp"
#include "support/test_names.hpp"

namespace dns {
namespace {

// A stand-in for the network that must never be reached.
struct UnusedExchange : UpstreamExchange {
  Result<QueryResult> exchange(std::span<const SocketAddress>, const DnsName&, QType,
                               const UpstreamEngine&) override {
    return std::unexpected(Error::NetworkError);
  }
};

TEST(RecursorTest, InitTakesRootHintsPortAnchorAndExchangeFromItsSettings) {
  test::ManualClock clock(1'000);
  const std::string_view hints[] = {"192.0.2.1", "2001:db8::1"};
  const std::uint8_t key_bytes[] = {3, 1, 0, 1, 0xC5};
  const DNSKEY key{.flags = 257, .protocol = 3, .algorithm = 8, .public_key = ByteSlice(key_bytes)};
  UnusedExchange exchange;
  Recursor recursor;
  ASSERT_TRUE(recursor.init(IoContext(clock),
                            {.root_hints = hints, .nameserver_port = 5300, .root_ksk = key, .exchange = &exchange},
                            true));

  EXPECT_EQ(recursor.default_nameserver_port, 5300);
  ASSERT_EQ(recursor.root_servers.count, 2u);
  EXPECT_EQ(recursor.root_servers.slice()[0].toString(), "192.0.2.1:5300");
  EXPECT_EQ(recursor.root_servers.slice()[1].toString(), "[2001:db8::1]:5300");
  EXPECT_EQ(&recursor.upstream(), &exchange);
  EXPECT_TRUE(recursor.validation_enabled);
  EXPECT_EQ(recursor.io.wallSeconds(), 1'000);
  EXPECT_EQ(recursor.cache.now(), 1'000) << "the cache reads the engine's clock";
  EXPECT_EQ(recursor.cache.answerEntryCount(), 0u);
  EXPECT_EQ(recursor.cache.delegationEntryCount(), 0u);
  const auto root_key = recursor.trust_store.trustedKey(DnsName::root());
  ASSERT_TRUE(root_key.has_value());
  EXPECT_EQ(root_key->public_key.data(), key_bytes) << "borrowed, not copied";

  recursor.deinit();
}

TEST(RecursorTest, WithoutSettingsNothingIsKnownAndTheNetworkIsAsked) {
  Recursor recursor;
  ASSERT_TRUE(recursor.init(IoContext(), {}, false));
  EXPECT_FALSE(recursor.validation_enabled) << "the switch comes from the daemon";
  EXPECT_TRUE(recursor.root_servers.empty());
  EXPECT_EQ(recursor.default_nameserver_port, 53);
  EXPECT_FALSE(recursor.trust_store.trustedKey(DnsName::root()).has_value());
  EXPECT_NE(dynamic_cast<NetworkExchange*>(&recursor.upstream()), nullptr);
  recursor.deinit();
}

TEST(RecursorTest, RootHintThatIsNoAddressFailsInit) {
  const std::string_view hints[] = {"192.0.2.1", "a.root-servers.net"};
  Recursor recursor;
  auto made = recursor.init(IoContext(), {.root_hints = hints}, true);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), Error::InvalidAddress);
}

TEST(RecursorTest, DeinitReleasesEveryCachedPacket) {
  const std::string_view kHints[] = {"192.0.2.1"};
  test::ManualClock clock;
  Recursor recursor;
  ASSERT_TRUE(recursor.init(IoContext(clock), {}, true).has_value());
  const std::vector<std::uint8_t> packet(64, 0xAB);
  ASSERT_TRUE(recursor.cache.putAnswer(test::dnsName("example.com"), QType::a, packet, {}, 60).has_value());
  ASSERT_TRUE(recursor.cache.putDelegation(test::dnsName("com"), NameserverSet::loadRoots(kHints, 53).value(), 60).has_value());

  recursor.deinit();
  EXPECT_EQ(recursor.cache.answerEntryCount(), 0u);
  EXPECT_EQ(recursor.cache.delegationEntryCount(), 0u);
}

TEST(ResolutionPolicyTest, DefaultDoesEverythingHelperNothing) {
  constexpr ResolutionPolicy client{};
  static_assert(client.validate_answers && client.cache_answers && client.cache_delegations);
  constexpr ResolutionPolicy helper = ResolutionPolicy::helper;
  static_assert(!helper.validate_answers && !helper.cache_answers && !helper.cache_delegations);
  EXPECT_NE(client, helper);
}

}  // namespace
}  // namespace dns
