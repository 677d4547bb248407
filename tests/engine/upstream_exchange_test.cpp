// Resolutions whose upstream questions go through the seam to canned name
// servers: no sockets, and time passes only on the manual clock. The same
// paths against real sockets are in recursor_machine_test.
#include "engine/upstream_exchange.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "engine/recursor.hpp"
#include "support/canned_upstream.hpp"
#include "support/engine_zones.hpp"
#include "support/manual_clock.hpp"
#include "support/mini_authority.hpp"
#include "support/record_text.hpp"
#include "support/scripted_server.hpp"
#include "support/test_names.hpp"

namespace dns {
namespace {

using test::Bytes;
using test::MiniAuthority;
using test::Query;

// Documentation addresses: nothing is ever sent to them.
const std::string kRoot1 = "192.0.2.1";
const std::string kRoot2 = "192.0.2.2";
const std::string kTld = "198.51.100.1";    // test.
const std::string kLeaf = "198.51.100.2";   // machine.test.
const std::string kOther = "198.51.100.3";  // other.test.
constexpr std::string_view kRootHints[] = {"192.0.2.1", "192.0.2.2"};

constexpr UpstreamEngine kUpstream{.timeout_ms = 3000, .attempts = 1, .tcp_fallback = true};
constexpr std::int64_t kStart = 1'700'000'000;

MiniAuthority leafZone() {
  MiniAuthority m;
  m.zone("machine.test.")
      .a("www.machine.test.", "192.0.2.80")
      .cname("far.machine.test.", "www.other.test.");
  return m;
}

MiniAuthority otherZone() {
  MiniAuthority m;
  m.zone("other.test.").a("www.other.test.", "192.0.2.90");
  return m;
}

test::Handler silence() {
  return [](const Query&) { return std::optional<Bytes>(); };
}

class CannedResolutionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(recursor_.init(IoContext(clock_),
                               {.root_hints = kRootHints, .nameserver_port = 53, .exchange = &upstream_},
                               true));
  }
  void TearDown() override { recursor_.deinit(); }

  void serveHierarchy() {
    upstream_.serve(kRoot1, test::rootZone(kTld));
    upstream_.serve(kRoot2, test::rootZone(kTld));
    upstream_.serve(kTld, test::tldZone(kLeaf, kOther, 600));
    upstream_.serve(kLeaf, leafZone());
    upstream_.serve(kOther, otherZone());
  }

  Result<ResolveResult> resolve(std::string_view name) {
    return recursor_.resolveWithTransport(kUpstream, test::dnsName(name), QType::a);
  }

  std::string cachedZoneOf(std::string_view name) {
    auto hit = recursor_.cache.findDelegation(test::dnsName(name));
    return hit ? test::text(hit->zone) : "none";
  }

  std::int64_t secondsPassed() const { return clock_.wallSeconds() - kStart; }

  test::ManualClock clock_{kStart, true};
  test::CannedUpstream upstream_{clock_};
  Recursor recursor_;
};

#define ASSERT_RESOLVED(result) ASSERT_TRUE(result) << errorName(result.error()) << "\n" << upstream_.describeQueries()

TEST_F(CannedResolutionTest, ReferralsLeadFromTheRootHintsToTheAnswer) {
  serveHierarchy();
  auto result = resolve("www.machine.test");
  ASSERT_RESOLVED(result);
  EXPECT_EQ(test::sectionOf(result->packet, Section::answer),
            (std::vector<std::string>{"www.machine.test. 1 192.0.2.80"}));
  // Both roots at once, then one server per referral.
  EXPECT_EQ(upstream_.describeQueries(),
            "www.machine.test. 1 @192.0.2.1\nwww.machine.test. 1 @192.0.2.2\n"
            "www.machine.test. 1 @198.51.100.1\nwww.machine.test. 1 @198.51.100.2\n");
  EXPECT_EQ(cachedZoneOf("www.machine.test"), "machine.test.");
  EXPECT_EQ(secondsPassed(), 0) << "every server answered at once";

  // The referral's NS TTL of 600 seconds bounds the cached delegation.
  clock_.advance(600);
  EXPECT_EQ(cachedZoneOf("www.machine.test"), "machine.test.");
  clock_.advance(1);
  EXPECT_EQ(cachedZoneOf("www.machine.test"), "test.");
}

TEST_F(CannedResolutionTest, CnameAcrossZonesIsFollowedFromTheTargetsDelegation) {
  serveHierarchy();
  ASSERT_RESOLVED(resolve("www.machine.test"));
  auto result = resolve("far.machine.test");
  ASSERT_RESOLVED(result);
  EXPECT_EQ(test::sectionOf(result->packet, Section::answer),
            (std::vector<std::string>{"far.machine.test. 5 www.other.test.", "www.other.test. 1 192.0.2.90"}));
  // far. from the cached machine.test. servers; www.other.test from the
  // cached test. servers, not from the roots.
  EXPECT_EQ(upstream_.queriesAt(kRoot1), 1u);
  EXPECT_EQ(upstream_.queriesAt(kTld), 2u);
  EXPECT_EQ(upstream_.queriesAt(kLeaf), 2u);
  EXPECT_EQ(upstream_.queriesAt(kOther), 1u);
  EXPECT_EQ(cachedZoneOf("www.other.test"), "other.test.");
}

TEST_F(CannedResolutionTest, SilentServerCostsOneTimeoutAndEndsTheResolution) {
  serveHierarchy();
  upstream_.serve(kLeaf, silence());
  auto result = resolve("www.machine.test");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), Error::ServFail);
  EXPECT_EQ(upstream_.queriesAt(kLeaf), 1u);
  EXPECT_EQ(secondsPassed(), 3) << "one full wait of 3000 ms";
  // No answer is cached, only the failure (RFC 9520).
  auto cached = recursor_.cache.getAnswerCopy(test::dnsName("www.machine.test"), QType::a);
  ASSERT_TRUE(cached && *cached);
  EXPECT_EQ((*cached)->meta.failures, 1);
  EXPECT_TRUE((*cached)->packet.empty());
}

// Without a deadline, a resolution asks a silent set of several servers once
// per step, for all of its 20 steps.
TEST_F(CannedResolutionTest, SilentRootSetIsAskedTwentyTimesWithoutADeadline) {
  upstream_.serve(kRoot1, silence());
  upstream_.serve(kRoot2, silence());
  auto result = recursor_.resolveFromNetwork(kUpstream, test::dnsName("www.machine.test"), QType::a);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), Error::ServFail);
  EXPECT_EQ(upstream_.queriesAt(kRoot1), 20u);
  EXPECT_EQ(upstream_.queriesAt(kRoot2), 20u);
  EXPECT_EQ(secondsPassed(), 20 * 3) << "twenty steps of one full wait each";
}

// A client question ends at its deadline: one full wait, then a second one cut
// short at 4 seconds.
TEST_F(CannedResolutionTest, ClientQuestionEndsAtItsDeadline) {
  upstream_.serve(kRoot1, silence());
  upstream_.serve(kRoot2, silence());
  auto result = resolve("www.machine.test");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), Error::Timeout) << "ended by the deadline, not by a failure of its own";
  EXPECT_EQ(upstream_.queriesAt(kRoot1), 2u);
  EXPECT_EQ(secondsPassed() * 1000, kQuestionDeadlineMs);
}

// RFC 9520: the failed question is answered ServFail from the cache for a
// second, without upstream traffic; once that is over it is asked again, and
// a second failure is remembered for two seconds.
TEST_F(CannedResolutionTest, FailureIsRememberedWithoutNewTraffic) {
  serveHierarchy();
  upstream_.serve(kLeaf, silence());
  ASSERT_EQ(resolve("www.machine.test").error(), Error::ServFail);
  const std::size_t asked = upstream_.queriesAt(kLeaf);
  EXPECT_EQ(asked, 1u);

  EXPECT_EQ(resolve("WWW.machine.test").error(), Error::ServFail);
  clock_.advance(1);
  EXPECT_EQ(resolve("www.machine.test").error(), Error::ServFail);
  EXPECT_EQ(upstream_.queriesAt(kLeaf), asked) << "answered from the cache";
  EXPECT_TRUE(resolve("other.machine.test").error() == Error::ServFail);
  EXPECT_EQ(upstream_.queriesAt(kLeaf), asked + 1) << "another question is asked";

  clock_.advance(1);
  ASSERT_EQ(resolve("www.machine.test").error(), Error::ServFail);
  EXPECT_EQ(upstream_.queriesAt(kLeaf), asked + 2) << "asked again once the second is over";
  clock_.advance(2);
  EXPECT_EQ(resolve("www.machine.test").error(), Error::ServFail);
  EXPECT_EQ(upstream_.queriesAt(kLeaf), asked + 2) << "the second failure lasts two seconds";

  // The server is back: once the failure is over, the answer comes.
  upstream_.serve(kLeaf, leafZone());
  clock_.advance(1);
  ASSERT_RESOLVED(resolve("www.machine.test"));
}

TEST_F(CannedResolutionTest, FirstRootToAnswerWinsAndTruncationGoesToTcp) {
  serveHierarchy();
  upstream_.serve(kRoot1, silence());
  const MiniAuthority leaf = leafZone();
  upstream_.serve(kLeaf, [leaf](const Query& q) -> std::optional<Bytes> {
    if (q.transport == test::Transport::tcp) return leaf.answer(q);
    return test::replyTo(q.bytes, test::kFlagAa | test::kFlagTc).build();
  });
  auto result = resolve("www.machine.test");
  ASSERT_RESOLVED(result);
  EXPECT_EQ(result->answer_count, 1);
  EXPECT_EQ(upstream_.queriesAt(kLeaf), 2u) << "over UDP, then again over TCP";
  EXPECT_EQ(secondsPassed(), 0) << "the second root answered without a wait";
}

// A reply times the server it came from, not the others of the fan-out: a
// silent root keeps no round trip it never had.
TEST_F(CannedResolutionTest, AReplyTimesOnlyTheServerThatSentIt) {
  serveHierarchy();
  upstream_.serve(kRoot1, silence());
  upstream_.delay(kRoot2, 40);
  ASSERT_RESOLVED(resolve("www.machine.test"));
  EXPECT_EQ(recursor_.nameserver_times.roundTripMs(*SocketAddress::fromIp(kRoot2, 53)), 40);
  EXPECT_EQ(recursor_.nameserver_times.roundTripMs(*SocketAddress::fromIp(kRoot1, 53)), std::nullopt);
}

// A truncated reply continues over TCP within the same exchange: a
// connection, then the query, two more round trips. The wait on TCP is
// expected within the server's own allowance from the moment it starts, so
// that a healthy server a round trip or more away is never taken for a
// silent one under load, on first contact or later; and the server's round
// trip is its UDP reply's, not the three round trips of the whole exchange.
class TruncatedReplyTest : public CannedResolutionTest, public ::testing::WithParamInterface<std::int64_t> {};

TEST_P(TruncatedReplyTest, TheTcpWaitGetsAnAllowanceOfItsOwn) {
  const std::int64_t round_trip_ms = GetParam();
  serveHierarchy();
  const MiniAuthority leaf = leafZone();
  upstream_.serve(kLeaf, [leaf](const Query& q) -> std::optional<Bytes> {
    if (q.transport == test::Transport::tcp) return leaf.answer(q);
    return test::replyTo(q.bytes, test::kFlagAa | test::kFlagTc).build();
  });
  upstream_.delay(kLeaf, round_trip_ms);
  ExchangeWatch watch;
  UpstreamEngine watched = kUpstream;
  watched.watch = &watch;
  for (const std::string_view name : {"www.machine.test", "far.machine.test"}) {
    SCOPED_TRACE(name);
    const std::int64_t before = clock_.monotonicMs();
    auto result = recursor_.resolveWithTransport(watched, test::dnsName(name), QType::a);
    ASSERT_RESOLVED(result);
    EXPECT_GE(clock_.monotonicMs() - before, 3 * round_trip_ms) << "UDP, then connection and query";
    EXPECT_EQ(upstream_.lateReplies(), 0u) << "every reply came within the time the watch expected it by";
    EXPECT_EQ(recursor_.nameserver_times.roundTripMs(*SocketAddress::fromIp(kLeaf, 53)), round_trip_ms);
  }
}

INSTANTIATE_TEST_SUITE_P(RoundTrips, TruncatedReplyTest, ::testing::Values(70, 100, 150, 190),
                         [](const auto& info) { return std::to_string(info.param) + "ms"; });

// ---------------------------------------------------------------------------
// The engine's own exchange, over the network.

TEST(NetworkExchangeTest, AsksOneServerOrSeveralAtOnce) {
  auto answerA = [](const Query& q) -> std::optional<Bytes> {
    return test::replyTo(q.bytes, test::kFlagAa)
        .answer(test::record("www.machine.test", 1, 60, test::rdataA("192.0.2.80")))
        .build();
  };
  auto silent = test::ScriptedServer::start({.address = "127.0.0.1"}, silence());
  auto answering = test::ScriptedServer::start({.address = "127.0.0.1"}, test::Handler(answerA));
  ASSERT_TRUE(silent && answering);
  NetworkExchange network{IoContext()};
  const UpstreamEngine quick{.timeout_ms = 2000, .attempts = 1, .tcp_fallback = true};
  const std::vector<SocketAddress> one{answering->address()};
  const std::vector<SocketAddress> both{silent->address(), answering->address()};
  for (const auto& servers : {one, both}) {
    auto reply = network.exchange(servers, test::dnsName("www.machine.test"), QType::a, quick);
    ASSERT_TRUE(reply) << errorName(reply.error());
    EXPECT_EQ(reply->response.header.anCount(), 1);
    EXPECT_TRUE(reply->server.sameEndpoint(answering->address())) << "the reply says which server sent it";
  }
  EXPECT_TRUE(silent->waitForQueries(1, test::kQueryWaitMs)) << "the fan-out asked the silent server too";
  EXPECT_EQ(answering->queryCount(), 2u);

  auto none = network.exchange({}, test::dnsName("www.machine.test"), QType::a, quick);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), Error::NetworkError);
}

}  // namespace
}  // namespace dns
