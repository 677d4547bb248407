#include "engine/recursor_nameserver.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/exchange_timing.hpp"
#include "support/manual_clock.hpp"

namespace dns {
namespace {

SocketAddress v4(const std::string& host, std::uint16_t port = 53) {
  return *SocketAddress::fromIp(host, port);
}

TEST(NameserverSetTest, LoadRootsKeepsHintOrderAndPort) {
  const std::string_view hints[] = {"198.41.0.4", "2001:db8::53", "192.0.2.1"};
  auto roots = NameserverSet::loadRoots(hints, 4242);
  ASSERT_TRUE(roots);
  ASSERT_EQ(roots->count, 3u);
  EXPECT_EQ(roots->slice()[0].toString(), "198.41.0.4:4242");
  EXPECT_EQ(roots->slice()[1].toString(), "[2001:db8::53]:4242");
  EXPECT_EQ(roots->slice()[2].toString(), "192.0.2.1:4242");
}

TEST(NameserverSetTest, LoadRootsRefusesAHintThatIsNoAddress) {
  const std::string_view hints[] = {"198.41.0.4", "a.root-servers.net"};
  auto roots = NameserverSet::loadRoots(hints, 53);
  ASSERT_FALSE(roots);
  EXPECT_EQ(roots.error(), Error::InvalidAddress);
}

TEST(NameserverSetTest, LoadRootsKeepsTheFirstThirteen) {
  std::vector<std::string> texts;
  for (int i = 1; i <= 15; ++i) texts.push_back("10.0.0." + std::to_string(i));
  const std::vector<std::string_view> hints(texts.begin(), texts.end());
  auto roots = NameserverSet::loadRoots(hints, 53);
  ASSERT_TRUE(roots);
  ASSERT_EQ(roots->count, NameserverSet::kCapacity);
  EXPECT_EQ(roots->slice().back().toString(), "10.0.0.13:53");
}

TEST(NameserverSetTest, AppendStopsAtThirteen) {
  NameserverSet set;
  for (int i = 1; i <= 20; ++i) set.append(v4("10.0.0." + std::to_string(i)));
  ASSERT_EQ(set.count, NameserverSet::kCapacity);
  EXPECT_TRUE(set.full());
  EXPECT_EQ(set.slice().front().toString(), "10.0.0.1:53");
  EXPECT_EQ(set.slice().back().toString(), "10.0.0.13:53");
}

TEST(NameserverSetTest, ReplaceCopiesContents) {
  NameserverSet a;
  a.append(v4("10.0.0.1"));
  a.append(*SocketAddress::fromIp("::1", 53));
  NameserverSet b;
  for (int i = 0; i < 5; ++i) b.append(v4("10.9.9." + std::to_string(i)));
  b.replace(a);
  ASSERT_EQ(b.count, 2u);
  EXPECT_EQ(b.slice()[0].toString(), "10.0.0.1:53");
  EXPECT_EQ(b.slice()[1].toString(), "[::1]:53");
  EXPECT_TRUE(NameserverSet{}.empty());
}

// Every exchange sends one datagram to each address of its set: a set that
// kept a copy of an address for each name-server name a referral gave it
// would send that address as many datagrams per exchange.
struct RepeatedAddressCase {
  std::string name;
  std::vector<std::string> appended;  // "address" (port 53) or "address port"
  std::vector<std::string> held;      // as toString() prints them, in order
};

SocketAddress parsed(const std::string& text) {
  const auto space = text.find(' ');
  if (space == std::string::npos) return v4(text);
  return v4(text.substr(0, space), static_cast<std::uint16_t>(std::stoi(text.substr(space + 1))));
}

class RepeatedAddressTest : public ::testing::TestWithParam<RepeatedAddressCase> {};

TEST_P(RepeatedAddressTest, SetHoldsEachAddressOnceInOrderOfFirstAppearance) {
  NameserverSet set;
  for (const std::string& text : GetParam().appended) set.append(parsed(text));
  std::vector<std::string> held;
  for (const SocketAddress& address : set.slice()) held.push_back(address.toString());
  EXPECT_EQ(held, GetParam().held);
}

std::vector<std::string> manyCopiesThenThirteenOthers() {
  std::vector<std::string> texts(12, "192.0.2.66");
  for (int i = 1; i <= 13; ++i) texts.push_back("10.0.0." + std::to_string(i));
  return texts;
}

std::vector<std::string> victimAndTwelveOthers() {
  std::vector<std::string> held{"192.0.2.66:53"};
  for (int i = 1; i <= 12; ++i) held.push_back("10.0.0." + std::to_string(i) + ":53");
  return held;
}

INSTANTIATE_TEST_SUITE_P(
    Sets, RepeatedAddressTest,
    ::testing::Values(
        RepeatedAddressCase{"twelve_names_at_one_address",
                            {"192.0.2.66", "192.0.2.66", "192.0.2.1", "192.0.2.66", "192.0.2.2", "192.0.2.66",
                             "192.0.2.1"},
                            {"192.0.2.66:53", "192.0.2.1:53", "192.0.2.2:53"}},
        RepeatedAddressCase{"another_port_is_another_server",
                            {"192.0.2.66 53", "192.0.2.66 5353", "192.0.2.66 53"},
                            {"192.0.2.66:53", "192.0.2.66:5353"}},
        RepeatedAddressCase{"copies_take_no_room", manyCopiesThenThirteenOthers(), victimAndTwelveOthers()}),
    [](const auto& info) { return info.param.name; });

TEST(NameserverSetTest, RootHintsNamingOneAddressTwiceGiveItOnce) {
  const std::string_view hints[] = {"198.41.0.4", "2001:db8::53", "198.41.0.4", "2001:db8::53"};
  auto roots = NameserverSet::loadRoots(hints, 53);
  ASSERT_TRUE(roots);
  ASSERT_EQ(roots->count, 2u);
  EXPECT_TRUE(roots->contains(*SocketAddress::fromIp("2001:db8::53", 53)));
  EXPECT_FALSE(roots->contains(*SocketAddress::fromIp("2001:db8::53", 54)));
}

// How long a wait on a server may last before the server looks silent: a
// multiple of its own round trip once it answered, of the typical round trip
// before, and the whole time-out once for a server whose wait was given up.
TEST(NameserverTimesTest, ReplyIsExpectedWithinTheServersOwnRoundTrip) {
  constexpr std::int64_t kTimeout = 3000;
  NameserverTimes times;
  const SocketAddress fast = v4("192.0.2.1"), medium = v4("192.0.2.4"), slow = v4("192.0.2.2"),
                      unknown = v4("192.0.2.3");
  const SocketAddress one[] = {fast};
  EXPECT_EQ(times.replyExpectedBy(one, 0, kTimeout), NameserverTimes::kFloorMs) << "nothing heard yet: the floor";

  times.answered(fast, 10);
  times.answered(medium, 150);
  times.answered(slow, 1500);
  EXPECT_EQ(times.roundTripMs(fast), 10);
  EXPECT_EQ(times.replyExpectedBy(one, 1000, kTimeout), 1000 + NameserverTimes::kFloorMs) << "at least the floor";
  const SocketAddress medium_set[] = {medium};
  EXPECT_EQ(times.replyExpectedBy(medium_set, 1000, kTimeout), 1000 + 3 * 150) << "three round trips";
  const SocketAddress slow_set[] = {slow};
  EXPECT_EQ(times.replyExpectedBy(slow_set, 1000, kTimeout), 1000 + kTimeout) << "at most the time-out";
  const SocketAddress both[] = {fast, slow};
  EXPECT_EQ(times.replyExpectedBy(both, 0, kTimeout), kTimeout) << "servers asked at once: the latest of theirs";

  // The typical round trip is the median server's (150 ms, to the next
  // power of two: 255): three of them for a server never heard from.
  EXPECT_EQ(times.typicalRoundTripMs(), 255);
  const SocketAddress never[] = {unknown};
  EXPECT_EQ(times.replyExpectedBy(never, 0, kTimeout), 3 * 255);
  times.unanswered(never);
  EXPECT_EQ(times.replyExpectedBy(never, 100, kTimeout), 100 + kTimeout) << "its probe: the whole time-out";
  EXPECT_EQ(times.replyExpectedBy(never, 200, kTimeout), 200 + 3 * 255) << "one probe at a time";
  EXPECT_EQ(times.replyExpectedBy(never, 100 + NameserverTimes::kProbeIntervalMs, kTimeout),
            100 + NameserverTimes::kProbeIntervalMs + kTimeout)
      << "probed again after the interval";
}

// A server that answered before and now lets a wait go unanswered has its
// allowance doubled for each such wait (RFC 6298 5.5), so that a server that
// turned slow is not judged by its old round trip; its next reply ends the
// back-off. A server never heard from is not backed off: it has its probe.
TEST(NameserverTimesTest, AWaitWithoutAReplyBacksTheServersAllowanceOff) {
  constexpr std::int64_t kTimeout = 3000;
  NameserverTimes times;
  const SocketAddress server = v4("192.0.2.1"), other = v4("192.0.2.2");
  const SocketAddress asked[] = {server};
  times.answered(server, 100);
  times.answered(other, 100);
  EXPECT_EQ(times.replyExpectedBy(asked, 0, kTimeout), 300);
  for (const std::int64_t allowed : {600, 1200, 2400, 3000, 3000}) {
    times.unanswered(asked);
    EXPECT_EQ(times.replyExpectedBy(asked, 0, kTimeout), allowed);
  }
  times.answered(server, 100);
  EXPECT_EQ(times.replyExpectedBy(asked, 0, kTimeout), 300) << "a reply ends the back-off";
  const SocketAddress others[] = {other};
  EXPECT_EQ(times.replyExpectedBy(others, 0, kTimeout), 300) << "only the servers waited on are backed off";
}

// The allowance of a server never heard from follows the servers that
// answered, each counted once: one zone's slow server, however often it is
// asked, does not stretch it, so that a dead server does not hold its room
// for most of the time-out.
TEST(NameserverTimesTest, OneSlowZoneDoesNotStretchTheAllowanceOfUnknownServers) {
  constexpr std::int64_t kTimeout = 3000;
  NameserverTimes times;
  const SocketAddress slow = v4("192.0.2.99"), unknown = v4("198.51.100.1");
  for (int i = 1; i <= 3; ++i) times.answered(v4("192.0.2." + std::to_string(i)), 10);
  for (int reply = 0; reply < 500; ++reply) times.answered(slow, 1500);
  EXPECT_EQ(times.roundTripMs(slow), 1500);
  const SocketAddress never[] = {unknown};
  EXPECT_EQ(times.replyExpectedBy(never, 0, kTimeout), NameserverTimes::kFloorMs);

  // Once most servers heard from are that slow, it follows them.
  for (int i = 100; i < 104; ++i) times.answered(v4("192.0.2." + std::to_string(i)), 1500);
  EXPECT_EQ(times.replyExpectedBy(never, 0, kTimeout), kTimeout);
}

// A server whose slot another server takes over no longer counts towards the
// typical round trip.
TEST(NameserverTimesTest, AServerTakenOverLeavesTheTypicalRoundTrip) {
  const SocketAddress fast = v4("192.0.2.1");
  // An address that takes over the slot of `fast`.
  std::optional<SocketAddress> rival;
  {
    auto scratch = std::make_unique<NameserverTimes>();
    for (std::uint32_t i = 0; i < 1'000'000 && !rival; ++i) {
      scratch->answered(fast, 10);
      const SocketAddress candidate = v4("10." + std::to_string(i >> 16 & 0xFF) + "." +
                                         std::to_string(i >> 8 & 0xFF) + "." + std::to_string(i & 0xFF));
      scratch->answered(candidate, 10);
      if (!scratch->roundTripMs(fast)) rival = candidate;
    }
  }
  ASSERT_TRUE(rival.has_value());
  auto times = std::make_unique<NameserverTimes>();
  EXPECT_EQ(times->typicalRoundTripMs(), std::nullopt);
  times->answered(fast, 10);
  EXPECT_EQ(times->typicalRoundTripMs(), 15);
  times->answered(*rival, 1500);
  EXPECT_EQ(times->roundTripMs(fast), std::nullopt) << "taken over";
  EXPECT_EQ(times->typicalRoundTripMs(), 2047) << "only the server that holds the slot counts";
}

// An exchange shows its zone to the watcher, and a wait ended early backs
// its server's allowance off only when it was ended for looking silent: one
// ended to share the room with another zone's question says nothing of the
// server, which answers within its round trip.
TEST(ExchangeTimingTest, AWaitEndedToShareTheRoomLeavesTheServersAllowance) {
  struct Case {
    bool for_share;
    std::int64_t allowed_after_ms;
  };
  for (const Case c : {Case{.for_share = true, .allowed_after_ms = 1200}, Case{.for_share = false, .allowed_after_ms = 2400}}) {
    SCOPED_TRACE(c.for_share ? "ended to share the room" : "ended for silence");
    test::ManualClock clock(1'700'000'000, /*monotonic_by_hand=*/true);
    const IoContext io(clock);
    NameserverTimes times;
    const SocketAddress servers[] = {v4("192.0.2.1")};
    times.answered(servers[0], 400);
    ExchangeWatch watch;
    const UpstreamEngine upstream{.timeout_ms = 3000, .watch = &watch};
    const DnsName zone = *DnsName::fromStr("slow.example");
    ExchangeTiming timing(times, io, upstream, servers, zone);
    EXPECT_TRUE(watch.zone.eql(zone));
    EXPECT_EQ(watch.reply_expected_by_ms, clock.monotonicMs() + 1200);
    clock.advanceMs(100);
    watch.ended_early = true;
    watch.ended_for_share = c.for_share;
    timing.finished(std::unexpected(Error::Timeout));
    EXPECT_EQ(times.replyExpectedBy(servers, 0, 3000), c.allowed_after_ms);
    EXPECT_TRUE(watch.zone.eql(zone)) << "kept until the next exchange";
  }
}

}  // namespace
}  // namespace dns
