#include "engine/recursor.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "engine/recursor_policy.hpp"
#include "support/manual_clock.hpp"
#include "support/test_names.hpp"

namespace dns {
namespace {

TEST(RecursorTest, InitBuildsCacheOnTheGivenClockAndTheRootAnchor) {
  test::ManualClock clock(1'000);
  Recursor recursor;
  ASSERT_TRUE(recursor.init(IoContext(clock), true).has_value());

  EXPECT_EQ(recursor.default_nameserver_port, build_settings::kNameserverPort);
  EXPECT_TRUE(recursor.validation_enabled);
  EXPECT_EQ(recursor.io.wallSeconds(), 1'000);
  EXPECT_EQ(recursor.cache.now(), 1'000) << "the cache reads the engine's clock";
  EXPECT_EQ(recursor.cache.answerEntryCount(), 0u);
  EXPECT_EQ(recursor.cache.delegationEntryCount(), 0u);
  const auto root_key = recursor.trust_store.trustedKey(DnsName::root());
  ASSERT_TRUE(root_key.has_value());
  EXPECT_EQ(root_key->public_key.size(), 260u);

  recursor.deinit();
}

TEST(RecursorTest, ValidationSwitchComesFromTheDaemon) {
  Recursor recursor;
  ASSERT_TRUE(recursor.init(IoContext(), false).has_value());
  EXPECT_FALSE(recursor.validation_enabled);
  recursor.deinit();
}

TEST(RecursorTest, DeinitReleasesEveryCachedPacket) {
  test::ManualClock clock;
  Recursor recursor;
  ASSERT_TRUE(recursor.init(IoContext(clock), true).has_value());
  const std::vector<std::uint8_t> packet(64, 0xAB);
  ASSERT_TRUE(recursor.cache.putAnswer(test::dnsName("example.com"), QType::a, packet, {}, 60).has_value());
  ASSERT_TRUE(recursor.cache.putDelegation(test::dnsName("com"), NameserverSet::loadRoots(10053), 60).has_value());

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
