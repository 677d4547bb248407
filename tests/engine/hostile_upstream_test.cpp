// Resolution against hostile and dead name servers. A hierarchy where
// attacker.test is served by a server that misbehaves in one way per row,
// next to an honest victim.test, a dead.test whose server never answers, and
// zones delegated to hundreds of name servers. Each row states the sound
// result and how long it may take: at once, one upstream wait, or the client
// question's deadline.
//
// Rows run through the engine's upstream seam, where time passes only on the
// manual clock, so the bounds are checked exactly and nothing waits. What
// only sockets can show (other senders, what comes over TCP) runs on loopback.
#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "base/io.hpp"
#include "engine/recursor.hpp"
#include "engine/recursor_machine.hpp"
#include "support/canned_upstream.hpp"
#include "support/hostile_server.hpp"
#include "support/manual_clock.hpp"
#include "support/mini_authority.hpp"
#include "support/record_text.hpp"
#include "support/test_hierarchy.hpp"
#include "support/test_names.hpp"

namespace dns {
namespace {

using test::Misbehaviour;
using test::MiniAuthority;
using test::WireMisbehaviour;

// How long a row may take.
enum class Bound {
  at_once,   // no upstream wait at all
  one_wait,  // one full upstream wait (timeout_ms)
  deadline,  // the client question's deadline
};

std::string boundText(Bound bound) {
  switch (bound) {
    case Bound::at_once:
      return "at once";
    case Bound::one_wait:
      return "one wait";
    case Bound::deadline:
      return "the deadline";
  }
  return "?";
}

// A row's description as a test name.
std::string rowName(const std::string& what) {
  std::string name;
  for (char ch : what) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return name;
}

constexpr std::string_view kAttackerAnswer = "a.attacker.test. 1 192.0.2.66";

MiniAuthority attackerZone() {
  MiniAuthority m;
  m.zone("attacker.test.")
      .a("a.attacker.test.", "192.0.2.66")
      .cname("c1.attacker.test.", "c2.attacker.test.")
      .cname("c2.attacker.test.", "c1.attacker.test.");
  return m;
}

MiniAuthority victimZone() {
  MiniAuthority m;
  m.zone("victim.test.").a("www.victim.test.", "192.0.2.7");
  return m;
}

MiniAuthority rootDelegatingTest(const std::string& tld) {
  MiniAuthority m;
  m.zone(".").ns("test.", "ns.nic.test.").a("ns.nic.test.", tld);
  return m;
}

// test.: attacker.test, victim.test and dead.test with one server each;
// glueless.test delegated to 200 names in dead.test, without glue; huge.test
// to 600 names of its own, with glue.
MiniAuthority tldZone(const std::string& attacker, const std::string& victim, const std::string& dead,
                      const std::string& huge) {
  MiniAuthority m;
  m.zone("test.")
      .ns("attacker.test.", "ns.attacker.test.").a("ns.attacker.test.", attacker)
      .ns("victim.test.", "ns.victim.test.").a("ns.victim.test.", victim)
      .ns("dead.test.", "ns.dead.test.").a("ns.dead.test.", dead);
  for (int i = 1; i <= 200; ++i) m.ns("glueless.test.", "ns" + std::to_string(i) + ".dead.test.");
  for (int i = 1; i <= 600; ++i) {
    const std::string host = "ns" + std::to_string(i) + ".huge.test.";
    m.ns("huge.test.", host).a(host, huge);
  }
  return m;
}

// ---------------------------------------------------------------------------
// Through the seam

// Documentation addresses: nothing is ever sent to them.
const std::string kRoot1 = "192.0.2.1";
const std::string kRoot2 = "192.0.2.2";
const std::string kTld = "198.51.100.1";
const std::string kAttacker = "198.51.100.66";
const std::string kVictim = "198.51.100.7";
const std::string kDead = "198.51.100.99";  // nothing serves it: silence
const std::string kHuge = "198.51.100.100";
constexpr std::string_view kRootHints[] = {"192.0.2.1", "192.0.2.2"};
constexpr UpstreamEngine kUpstream{.timeout_ms = 3000, .attempts = 1, .tcp_fallback = true};

class CannedHierarchy {
 public:
  explicit CannedHierarchy(Misbehaviour attacker) {
    upstream_.serve(kRoot1, rootDelegatingTest(kTld));
    upstream_.serve(kRoot2, rootDelegatingTest(kTld));
    upstream_.serve(kTld, tldZone(kAttacker, kVictim, kDead, kHuge));
    upstream_.serve(kAttacker, test::misbehaving(attacker, attackerZone(), "attacker.test", kAttacker));
    upstream_.serve(kVictim, victimZone());
    MiniAuthority huge;
    huge.zone("huge.test.").a("www.huge.test.", "192.0.2.100");
    upstream_.serve(kHuge, huge);
    EXPECT_TRUE(recursor_.init(IoContext(clock_), {.root_hints = kRootHints, .nameserver_port = 53, .exchange = &upstream_},
                               false));
  }
  ~CannedHierarchy() { recursor_.deinit(); }

  test::ManualClock clock_{1'700'000'000, true};
  test::CannedUpstream upstream_{clock_};
  Recursor recursor_;
};

struct SeamCase {
  std::string what;
  Misbehaviour attacker;
  std::string qname;  // asked for type A
  // The sound result: these answer records, or this failure.
  std::vector<std::string> answer;
  std::optional<Error> failure;
  Bound bound;
  bool roots_silent = false;
};

class HostileSeamTest : public ::testing::TestWithParam<SeamCase> {};

TEST_P(HostileSeamTest, SoundResultWithinItsBound) {
  const SeamCase& c = GetParam();
  CannedHierarchy net(c.attacker);
  if (c.roots_silent) {
    net.upstream_.serve(kRoot1, test::misbehaving(Misbehaviour::silent, {}, ".", kRoot1));
    net.upstream_.serve(kRoot2, test::misbehaving(Misbehaviour::silent, {}, ".", kRoot2));
  }
  const std::int64_t start = net.clock_.wallMicros();
  auto result = net.recursor_.resolveWithTransport(kUpstream, test::dnsName(c.qname), QType::a);
  const std::int64_t waited_ms = (net.clock_.wallMicros() - start) / 1000;

  if (c.failure) {
    ASSERT_FALSE(result) << test::sectionOf(result->packet, Section::answer).size() << " answers\n"
                         << net.upstream_.describeQueries();
    EXPECT_EQ(result.error(), *c.failure);
    auto cached = net.recursor_.cache.getAnswerCopy(test::dnsName(c.qname), QType::a);
    ASSERT_TRUE(cached);
    EXPECT_TRUE(!*cached || (*cached)->meta.failures > 0) << "no answer is cached for a failure";
  } else {
    ASSERT_TRUE(result) << errorName(result.error()) << "\n" << net.upstream_.describeQueries();
    std::vector<std::string> expected = c.answer;
    EXPECT_EQ(test::sectionOf(result->packet, Section::answer), expected);
    EXPECT_EQ(test::sectionOf(result->packet, Section::additional), std::vector<std::string>{}) << "no OPT";
  }
  const std::int64_t bound_ms = c.bound == Bound::at_once    ? 0
                                : c.bound == Bound::one_wait ? std::int64_t{kUpstream.timeout_ms}
                                                             : kQuestionDeadlineMs;
  EXPECT_EQ(waited_ms, bound_ms) << "expected " << boundText(c.bound);
}

const std::vector<std::string> kAnswer = {std::string(kAttackerAnswer)};

INSTANTIATE_TEST_SUITE_P(
    Rows, HostileSeamTest,
    ::testing::Values(
        SeamCase{"an honest server", Misbehaviour::honest, "a.attacker.test", kAnswer, {}, Bound::at_once},
        // RFC 5452 9.1: what is not a reply to our question is ignored, and the
        // wait for a reply goes on to its end.
        SeamCase{"another message ID", Misbehaviour::wrong_id, "a.attacker.test", {}, Error::ServFail,
                 Bound::one_wait},
        SeamCase{"QR clear", Misbehaviour::qr_clear, "a.attacker.test", {}, Error::ServFail, Bound::one_wait},
        SeamCase{"opcode NOTIFY", Misbehaviour::opcode_notify, "a.attacker.test", {}, Error::ServFail,
                 Bound::one_wait},
        SeamCase{"a question for another name", Misbehaviour::other_question_name, "a.attacker.test", {},
                 Error::ServFail, Bound::one_wait},
        SeamCase{"a question for another type", Misbehaviour::other_question_type, "a.attacker.test", {},
                 Error::ServFail, Bound::one_wait},
        SeamCase{"a question of class CH", Misbehaviour::other_question_class, "a.attacker.test", {},
                 Error::ServFail, Bound::one_wait},
        SeamCase{"no question at all", Misbehaviour::no_question, "a.attacker.test", {}, Error::ServFail,
                 Bound::one_wait},
        SeamCase{"garbage after our ID", Misbehaviour::garbage, "a.attacker.test", {}, Error::ServFail,
                 Bound::one_wait},
        // A reply to our question that cannot be decoded ends the exchange.
        SeamCase{"a record announced but missing", Misbehaviour::undecodable_body, "a.attacker.test", {},
                 Error::ServFail, Bound::at_once},
        SeamCase{"an owner name pointing at itself", Misbehaviour::pointer_loop, "a.attacker.test", {},
                 Error::ServFail, Bound::at_once},
        // Only the answer's own records reach the client and the cache.
        SeamCase{"an OPT record among the answers", Misbehaviour::opt_in_answer, "a.attacker.test", kAnswer, {},
                 Bound::at_once},
        SeamCase{"a CH-class record among the answers", Misbehaviour::chaos_in_answer, "a.attacker.test", kAnswer,
                 {}, Bound::at_once},
        SeamCase{"a record of another name among the answers", Misbehaviour::foreign_record, "a.attacker.test",
                 kAnswer, {}, Bound::at_once},
        // Referrals lead only down towards the name.
        SeamCase{"a referral to its own zone", Misbehaviour::referral_to_itself, "a.attacker.test", {},
                 Error::ServFail, Bound::at_once},
        SeamCase{"a referral upwards", Misbehaviour::referral_upwards, "a.attacker.test", {}, Error::ServFail,
                 Bound::at_once},
        SeamCase{"a referral sideways", Misbehaviour::referral_sideways, "a.attacker.test", {}, Error::ServFail,
                 Bound::at_once},
        SeamCase{"a CNAME loop", Misbehaviour::honest, "c1.attacker.test", {}, Error::CnameLoop, Bound::at_once},
        SeamCase{"truncated, and silent over TCP", Misbehaviour::truncated_tcp_silent, "a.attacker.test", {},
                 Error::ServFail, Bound::one_wait},
        SeamCase{"truncated, and answering over TCP", Misbehaviour::truncated_tcp_answers, "a.attacker.test",
                 kAnswer, {}, Bound::at_once},
        SeamCase{"a silent server", Misbehaviour::silent, "a.attacker.test", {}, Error::ServFail, Bound::one_wait},
        // Dead hierarchies end at the question's deadline, with Timeout: told
        // apart from the failures above, which end before it.
        SeamCase{"both root servers silent", Misbehaviour::honest, "a.attacker.test", {}, Error::Timeout,
                 Bound::deadline, true},
        SeamCase{"200 glueless name servers in a dead zone", Misbehaviour::honest, "www.glueless.test", {},
                 Error::Timeout, Bound::deadline},
        SeamCase{"600 name servers with glue", Misbehaviour::honest, "www.huge.test",
                 {"www.huge.test. 1 192.0.2.100"}, {}, Bound::at_once}),
    [](const ::testing::TestParamInfo<SeamCase>& info) { return rowName(info.param.what); });

// The attacker's record for the victim's name is neither passed on nor
// cached: the victim's own server still answers for it.
TEST(HostileUpstreamTest, ForeignRecordPoisonsNothing) {
  CannedHierarchy net(Misbehaviour::foreign_record);
  ASSERT_TRUE(net.recursor_.resolveWithTransport(kUpstream, test::dnsName("a.attacker.test"), QType::a));
  auto victim_cached = net.recursor_.cache.getAnswerCopy(test::dnsName("www.victim.test"), QType::a);
  ASSERT_TRUE(victim_cached);
  EXPECT_FALSE(*victim_cached);
  auto victim = net.recursor_.resolveWithTransport(kUpstream, test::dnsName("www.victim.test"), QType::a);
  ASSERT_TRUE(victim) << errorName(victim.error());
  EXPECT_EQ(test::sectionOf(victim->packet, Section::answer),
            std::vector<std::string>{"www.victim.test. 1 192.0.2.7"});
  EXPECT_EQ(net.upstream_.queriesAt(kVictim), 1u);
}

// A question that ran out of its deadline is remembered like any failure:
// asked again meanwhile, it fails at once with ServFail, as no deadline of its
// own ran out.
TEST(HostileUpstreamTest, QuestionEndedByItsDeadlineIsRememberedAsAFailure) {
  CannedHierarchy net(Misbehaviour::honest);
  net.upstream_.serve(kRoot1, test::misbehaving(Misbehaviour::silent, {}, ".", kRoot1));
  net.upstream_.serve(kRoot2, test::misbehaving(Misbehaviour::silent, {}, ".", kRoot2));
  auto first = net.recursor_.resolveWithTransport(kUpstream, test::dnsName("a.attacker.test"), QType::a);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), Error::Timeout);

  const std::int64_t start = net.clock_.wallMicros();
  auto again = net.recursor_.resolveWithTransport(kUpstream, test::dnsName("a.attacker.test"), QType::a);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), Error::ServFail);
  EXPECT_EQ(net.clock_.wallMicros(), start) << "answered without waiting";
}

// Ends the question early while it waits on `address`, once, as the daemon's
// scheduler does when the question's room goes to another: the wait ends
// without a reply.
class EndedEarlyAt final : public UpstreamExchange {
 public:
  EndedEarlyAt(UpstreamExchange& inner, std::string address) : inner_(inner), address_(std::move(address)) {}

  Result<QueryResult> exchange(std::span<const SocketAddress> servers, const DnsName& name, QType qtype,
                               const UpstreamEngine& upstream) override {
    if (armed_ && upstream.watch != nullptr && servers.front().toString() == address_ + ":53") {
      armed_ = false;
      EXPECT_TRUE(upstream.watch->waiting_since_ms.has_value()) << "the wait is shown to the runner";
      upstream.watch->ended_early = true;
      return std::unexpected(Error::Timeout);
    }
    return inner_.exchange(servers, name, qtype, upstream);
  }

 private:
  UpstreamExchange& inner_;
  std::string address_;
  bool armed_ = true;
};

// A question ended early says nothing of its name: it counts as a time-out,
// nothing is remembered, and the next asker resolves it.
TEST(HostileUpstreamTest, QuestionEndedEarlyIsNotRememberedAsAFailure) {
  test::ManualClock clock{1'700'000'000, true};
  test::CannedUpstream canned{clock};
  canned.serve(kRoot1, rootDelegatingTest(kTld));
  canned.serve(kTld, tldZone(kAttacker, kVictim, kDead, kHuge));
  canned.serve(kVictim, victimZone());
  EndedEarlyAt ending(canned, kVictim);
  Recursor recursor;
  ASSERT_TRUE(recursor.init(IoContext(clock), {.root_hints = kRootHints, .nameserver_port = 53, .exchange = &ending},
                            false));
  ExchangeWatch watch;
  UpstreamEngine watched = kUpstream;
  watched.watch = &watch;
  auto first = recursor.resolveWithTransport(watched, test::dnsName("www.victim.test"), QType::a);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), Error::Timeout);
  EXPECT_FALSE(watch.waiting_since_ms.has_value()) << "no longer waiting";

  auto again = recursor.resolveWithTransport(kUpstream, test::dnsName("www.victim.test"), QType::a);
  ASSERT_TRUE(again) << errorName(again.error());
  EXPECT_FALSE(again->from_cache);
  EXPECT_EQ(canned.queriesAt(kVictim), 1u) << "asked afresh";
  recursor.deinit();
}

// Nested lookups of the 200 dead name servers stop at the deadline too, and
// the whole question costs at most its budget of exchanges.
TEST(HostileUpstreamTest, DeadGluelessZoneCostsAtMostTheBudget) {
  CannedHierarchy net(Misbehaviour::honest);
  ASSERT_FALSE(net.recursor_.resolveWithTransport(kUpstream, test::dnsName("www.glueless.test"), QType::a));
  EXPECT_LE(net.upstream_.queriesAt(kDead) + net.upstream_.queriesAt(kTld) + net.upstream_.queriesAt(kRoot1),
            ResolutionBudget::kDefaultExchanges);
  EXPECT_EQ(net.upstream_.queriesAt(kDead), 2u) << "one full wait, then one cut short by the deadline";
}

// ---------------------------------------------------------------------------
// On loopback: what only sockets show

struct WireCase {
  std::string what;
  WireMisbehaviour attacker;
  bool answered;  // else ServFail
  Bound bound;
};

class HostileWireTest : public ::testing::TestWithParam<WireCase> {
 protected:
  // A row that waits for the attacker's time-out waits a short one. A row
  // that ends at once gets one that no stall of a busy machine comes near,
  // so that ending before it shows that nothing waited for it, and every
  // exchange of the walk (roots, TLD, the attacker's honest reply) has all
  // the time a busy machine may take.
  static constexpr UpstreamEngine kQuick{.timeout_ms = 400, .attempts = 1, .tcp_fallback = true};
  static constexpr UpstreamEngine kPatient{.timeout_ms = 60000, .attempts = 1, .tcp_fallback = true};
  const std::string kLoopTld = "127.53.1.1";
  const std::string kLoopAttacker = "127.53.6.6";
};

TEST_P(HostileWireTest, SoundResultWithinItsBound) {
  const WireCase& c = GetParam();
  test::TestHierarchy net;
  net.serveRoots(rootDelegatingTest(kLoopTld));
  MiniAuthority tld;
  tld.zone("test.").ns("attacker.test.", "ns.attacker.test.").a("ns.attacker.test.", kLoopAttacker);
  net.serve(kLoopTld, tld);
  ASSERT_NE(net.serveScript(kLoopAttacker, test::onTheWire(c.attacker, attackerZone())), nullptr);
  Recursor recursor;
  ASSERT_TRUE(recursor.init(IoContext(), net.recursorSettings(), false));

  const UpstreamEngine& upstream = c.bound == Bound::one_wait ? kQuick : kPatient;
  // Timed on the engine's own clock, whole milliseconds: its time-out ends
  // on that clock, up to a millisecond before as many have passed in finer
  // units.
  const IoContext io;
  const std::int64_t start_ms = io.monotonicMs();
  auto result = recursor.resolveWithTransport(upstream, test::dnsName("a.attacker.test"), QType::a);
  const std::int64_t waited_ms = io.monotonicMs() - start_ms;
  if (c.answered) {
    ASSERT_TRUE(result) << errorName(result.error()) << "\n" << net.describeQueries();
    EXPECT_EQ(test::sectionOf(result->packet, Section::answer), std::vector<std::string>{std::string(kAttackerAnswer)});
  } else {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), Error::ServFail);
  }
  const auto timeout_ms = static_cast<std::int64_t>(upstream.timeout_ms);
  if (c.bound == Bound::one_wait) {
    EXPECT_GE(waited_ms, timeout_ms) << "the wait goes on to its end";
  } else {
    EXPECT_LT(waited_ms, timeout_ms) << "expected " << boundText(c.bound) << ", not a wait for the time-out";
  }
  recursor.deinit();
}

INSTANTIATE_TEST_SUITE_P(
    Rows, HostileWireTest,
    ::testing::Values(WireCase{"a reply with another ID first", WireMisbehaviour::wrong_id_first, true, Bound::at_once},
                      WireCase{"a reply from another port first", WireMisbehaviour::other_port_first, true,
                               Bound::at_once},
                      WireCase{"the reply from another address only", WireMisbehaviour::other_address_only, false,
                               Bound::one_wait},
                      WireCase{"a reply to another question first", WireMisbehaviour::other_question_first, true,
                               Bound::at_once},
                      WireCase{"over TCP a reply to another question first",
                               WireMisbehaviour::tcp_other_message_first, true, Bound::at_once},
                      WireCase{"over TCP an open silent connection", WireMisbehaviour::tcp_accepts_but_is_silent,
                               false, Bound::one_wait},
                      WireCase{"over TCP the connection closed at once", WireMisbehaviour::tcp_closes_at_once, false,
                               Bound::at_once}),
    [](const ::testing::TestParamInfo<WireCase>& info) { return rowName(info.param.what); });

}  // namespace
}  // namespace dns
