// Iterative resolution end to end: the engine resolves against scripted
// authoritative servers on loopback addresses, at the name-server port of the
// test's own hierarchy.
#include "engine/recursor_machine.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/event_loop.hpp"
#include "engine/recursor.hpp"
#include "engine/recursor_transport.hpp"
#include "support/engine_zones.hpp"
#include "support/manual_clock.hpp"
#include "support/mini_authority.hpp"
#include "support/record_text.hpp"
#include "support/test_hierarchy.hpp"
#include "support/test_names.hpp"
#include "support/test_packets.hpp"

namespace dns {
namespace {

using test::Bytes;
using test::describe;
using test::dnsName;
using test::text;
using test::MiniAuthority;
using test::MessageBuilder;
using test::Query;
using test::ScriptedServer;

constexpr std::uint16_t kTypeA = 1, kTypeNs = 2, kTypeCname = 5, kTypeTxt = 16, kTypeDs = 43;

// Every scripted reply arrives within microseconds; silence is the only thing
// that waits out the timeout.
constexpr UpstreamEngine kUpstream{.timeout_ms = 500, .attempts = 1, .tcp_fallback = true};
constexpr UpstreamEngine kImpatient{.timeout_ms = 30, .attempts = 1, .tcp_fallback = true};

const std::string kRoot1(test::kLoopbackRootHints[0]);
const std::string kRoot2(test::kLoopbackRootHints[1]);
const std::string kTld = "127.53.1.1";     // test.
const std::string kLeaf = "127.53.2.1";    // machine.test.
const std::string kOther = "127.53.2.2";   // other.test.
const std::string kTrap = "127.53.9.9";    // must never be asked

// ---------------------------------------------------------------------------
// Reading results.

struct Parsed {
  Bytes bytes;
  DnsMessage message;
};

Parsed parse(const std::vector<std::uint8_t>& packet) {
  Bytes bytes(packet);
  auto message = DnsMessage::parse(bytes);
  EXPECT_TRUE(message) << errorName(message.error());
  if (!message) return {bytes, {}};
  return {std::move(bytes), std::move(*message)};
}

std::vector<std::string> section(const ResolveResult& result, Section which) {
  return test::sectionOf(result.packet, which);
}

std::vector<std::string> answers(const ResolveResult& result) {
  return section(result, Section::answer);
}

std::string questionOf(const ResolveResult& result) {
  return text(parse(result.packet).message.question_name);
}

// ---------------------------------------------------------------------------
// The standard hierarchy: the root delegates test. (glue 127.53.1.1), which
// delegates machine.test. (glue 127.53.2.1) and other.test. (glue 127.53.2.2).

MiniAuthority rootZone() { return test::rootZone(kTld); }
MiniAuthority tldZone() { return test::tldZone(kLeaf, kOther); }

MiniAuthority leafZone() {
  MiniAuthority m;
  m.zone("machine.test.", 3600, 120)
      .ns("machine.test.", "ns1.machine.test.")
      .a("ns1.machine.test.", kLeaf)
      .a("www.machine.test.", "192.0.2.1")
      .aaaa("www.machine.test.", "2001:db8::1")
      .a("mail.machine.test.", "192.0.2.25")
      .cname("alias.machine.test.", "www.machine.test.")
      .cname("far.machine.test.", "www.other.test.")
      .cname("gone.machine.test.", "missing.machine.test.")
      .cname("empty.machine.test.", "txtonly.machine.test.")
      .add("txtonly.machine.test.", kTypeTxt, 60, test::rdataTxt({"only text"}));
  for (int i = 1; i <= 8; ++i) m.a("host" + std::to_string(i) + ".machine.test.", "192.0.2.1" + std::to_string(i));
  return m;
}

MiniAuthority otherZone() {
  MiniAuthority m;
  m.zone("other.test.").a("www.other.test.", "192.0.2.2");
  return m;
}

class ResolutionTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(recursor_.init(IoContext(clock_), net_.recursorSettings(), true)); }
  void TearDown() override { recursor_.deinit(); }

  void serveStandard(const MiniAuthority& leaf = leafZone()) {
    net_.serveRoots(rootZone());
    net_.serve(kTld, tldZone());
    net_.serve(kLeaf, leaf);
    net_.serve(kOther, otherZone());
  }

  Result<ResolveResult> resolve(std::string_view name, QType qtype,
                                const UpstreamEngine& upstream = kUpstream) {
    return recursor_.resolveWithTransport(upstream, dnsName(name), qtype);
  }

  // The zone of the closest live cached delegation of `name`, "none" without one.
  std::string cachedZoneOf(std::string_view name) {
    auto hit = recursor_.cache.findDelegation(dnsName(name));
    return hit ? text(hit->zone) : "none";
  }

  // Queries for names of the machine.test. zone, at every server.
  std::size_t machineQueries() { return net_.totalQueriesBelow("machine.test."); }

  // Queries for names of the machine.test. zone that reached a root-hint address.
  std::size_t rootQueries(const std::string& address, std::size_t expected) {
    return net_.queriesBelow("machine.test.", address, expected);
  }

  // Serves the root and machine.test., and returns the data of test. for the
  // caller to serve: test. delegates machine.test. to ns.hoster.test., a name
  // of test. itself, so the referral carries no glue that lies in machine.test.
  MiniAuthority startOutOfZoneHierarchy() {
    MiniAuthority tld;
    tld.zone("test.").ns("machine.test.", "ns.hoster.test.").a("ns.hoster.test.", kLeaf);
    net_.serveRoots(rootZone());
    net_.serve(kLeaf, leafZone());
    return tld;
  }

  // An answer, not a remembered failure.
  bool answerCached(std::string_view name, QType qtype) {
    auto hit = recursor_.cache.getAnswerCopy(dnsName(name), qtype);
    return hit && hit->has_value() && (*hit)->meta.failures == 0;
  }

  test::ManualClock clock_;
  Recursor recursor_;
  test::TestHierarchy net_;
};

#define ASSERT_RESOLVED(result) \
  ASSERT_TRUE(result) << errorName(result.error()) << "\n" << net_.describeQueries()

// ---------------------------------------------------------------------------
// Classification of single responses (no network).

// Nothing is sent here: the port is never used.
constexpr std::uint16_t kUnusedPort = 53;

class ApplyResponseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(recursor_.init(IoContext(clock_),
                               {.root_hints = test::kLoopbackRootHints, .nameserver_port = kUnusedPort}, true));
  }
  void TearDown() override { recursor_.deinit(); }

  ResolutionMachine machineFor(QType qtype) {
    NameserverSet servers;
    servers.append(*SocketAddress::fromIp(kLeaf, kUnusedPort));
    return ResolutionMachine::initWithNameservers(recursor_, dnsName("www.machine.test"), qtype,
                                                  0, ResolutionPolicy{},
                                                  {servers, dnsName("machine.test")}, budget_);
  }

  test::ManualClock clock_;
  Recursor recursor_;
  ResolutionBudget budget_;
};

test::TestRecord soaRecord() {
  return test::record("machine.test", 6, 3600,
                      test::rdataSoa("ns.machine.test", "h.machine.test", 1, 2, 3, 4, 60));
}
test::TestRecord nsRecord() {
  return test::record("sub.machine.test", kTypeNs, 60, test::rdataName("ns.sub.machine.test"));
}
test::TestRecord aRecord() {
  return test::record("www.machine.test", kTypeA, 60, test::rdataA("192.0.2.1"));
}

TEST_F(ApplyResponseTest, ClassifiesOnAaAnswersAuthorityAndRcode) {
  using Kind = NetworkAction::Kind;
  struct Case {
    std::string what;
    std::uint16_t flags;
    std::uint8_t rcode;
    std::vector<test::TestRecord> answer;
    std::vector<test::TestRecord> authority;
    Kind kind;
    RCode result_rcode = RCode::no_error;
    std::uint16_t answer_count = 0;
  };
  const std::uint16_t aa = test::kFlagAa;
  const Case cases[] = {
      {"referral", 0, 0, {}, {nsRecord()}, Kind::follow_delegation},
      {"answer without AA", 0, 0, {aRecord()}, {nsRecord()}, Kind::continue_loop},
      {"empty without AA", 0, 0, {}, {}, Kind::continue_loop},
      {"NXDOMAIN with SOA", aa, 3, {}, {soaRecord()}, Kind::done, RCode::nx_domain},
      {"NODATA with SOA", aa, 0, {}, {soaRecord()}, Kind::done, RCode::no_error},
      {"NXDOMAIN without SOA", aa, 3, {}, {nsRecord()}, Kind::follow_delegation},
      {"REFUSED with SOA", aa, 5, {}, {soaRecord()}, Kind::follow_delegation},
      {"NOERROR without SOA or authority", aa, 0, {}, {}, Kind::continue_loop},
      {"answer", aa, 0, {aRecord()}, {nsRecord()}, Kind::done, RCode::no_error, 1},
      {"answer with NXDOMAIN", aa, 3, {aRecord()}, {}, Kind::done, RCode::nx_domain, 1},
      // Records of other names, classes or types are no answer at all.
      {"only a foreign record, with a referral", aa, 0,
       {test::record("www.victim.test", kTypeA, 60, test::rdataA("192.0.2.66"))}, {nsRecord()},
       Kind::follow_delegation},
      {"only an OPT record, with SOA", aa, 0, {{{0}, 41, 1232, 0, {}}}, {soaRecord()}, Kind::done},
      {"answer and a foreign record", aa, 0,
       {aRecord(), test::record("www.victim.test", kTypeA, 60, test::rdataA("192.0.2.66"))}, {},
       Kind::done, RCode::no_error, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MessageBuilder builder = MessageBuilder().flags(test::kFlagQr | c.flags).rcode(c.rcode).question(
        "www.machine.test", kTypeA);
    for (const auto& r : c.answer) builder.answer(r);
    for (const auto& r : c.authority) builder.authority(r);
    Parsed reply = parse(builder.build());
    ResolutionMachine machine = machineFor(QType::a);
    auto action = machine.applyResponse(kUpstream, reply.message);
    ASSERT_TRUE(action) << errorName(action.error());
    EXPECT_EQ(action->kind, c.kind);
    if (c.kind == Kind::done) {
      EXPECT_EQ(action->result.rcode, c.result_rcode);
      EXPECT_EQ(action->result.answer_count, c.answer_count);
      EXPECT_FALSE(action->result.validated) << "nothing validates answers yet";
    }
    EXPECT_FALSE(machine.ctx.advanced);
    machine.deinit();
  }
}

TEST_F(ApplyResponseTest, CnameOfTheCurrentNameIsFollowedFromItsClosestDelegation) {
  Parsed reply = parse(MessageBuilder()
                           .flags(test::kFlagQr | test::kFlagAa)
                           .question("www.machine.test", kTypeA)
                           .answer(test::record("WWW.machine.test", kTypeCname, 60,
                                                test::rdataName("web.other.test")))
                           .answer(test::record("web.other.test", kTypeA, 60, test::rdataA("192.0.2.9")))
                           .build());
  ResolutionMachine machine = machineFor(QType::a);
  machine.ctx.resetStep();
  auto action = machine.applyResponse(kUpstream, reply.message);
  ASSERT_TRUE(action) << errorName(action.error());
  EXPECT_EQ(action->kind, NetworkAction::Kind::continue_loop);
  EXPECT_TRUE(machine.ctx.advanced);
  EXPECT_EQ(text(machine.ctx.current_qname), "web.other.test.");
  EXPECT_EQ(text(machine.ctx.qname), "www.machine.test.");
  EXPECT_EQ(machine.ctx.cname_count, 1);
  ASSERT_EQ(machine.ctx.cname_chain.size(), 1u);
  EXPECT_EQ(describe(machine.ctx.cname_chain[0]), "WWW.machine.test. 5 web.other.test.");
  // Nothing cached: the target starts from the root hints.
  EXPECT_TRUE(machine.ctx.current_zone.isRoot());
  EXPECT_EQ(machine.ctx.nameservers.count, test::kLoopbackRootHints.size());
  machine.deinit();
  EXPECT_TRUE(machine.ctx.cname_chain.empty());

  // Asked for type CNAME, the CNAME record is the answer; the target's
  // address answers another question.
  ResolutionMachine for_cname = machineFor(QType::cname);
  auto done = for_cname.applyResponse(kUpstream, reply.message);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->kind, NetworkAction::Kind::done);
  EXPECT_EQ(done->result.answer_count, 1);
  for_cname.deinit();
}

TEST_F(ApplyResponseTest, EmptySetHasNoPlan) {
  ResolutionMachine machine = ResolutionMachine::initWithNameservers(
      recursor_, dnsName("www.machine.test"), QType::a, 0, ResolutionPolicy{},
      {NameserverSet{}, DnsName::root()}, budget_);
  auto plan = machine.nextPlan();
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error(), Error::ServFail);
  auto run = machine.run(kUpstream, kMaxRecursionDepth);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error(), Error::ServFail);
  EXPECT_EQ(budget_.used(), 0u);
}

// ---------------------------------------------------------------------------
// Referrals and the caches.

TEST_F(ResolutionTest, ThreeLevelHierarchyAnswersThroughTwoReferrals) {
  serveStandard();

  auto a = resolve("www.machine.test", QType::a);
  ASSERT_RESOLVED(a);
  EXPECT_FALSE(a->from_cache);
  EXPECT_FALSE(a->validated);
  EXPECT_EQ(a->rcode, RCode::no_error);
  EXPECT_EQ(a->answer_count, 1);
  // ID 0, QR and RA, the question, the answer with its owner compressed to the
  // question name.
  const Bytes expected = MessageBuilder()
                             .id(0)
                             .flags(test::kFlagQr | test::kFlagRa)
                             .question("www.machine.test", kTypeA)
                             .answer({test::pointer(12), kTypeA, 1, 3600, test::rdataA("192.0.2.1")})
                             .build();
  EXPECT_EQ(a->packet, expected);
  // The first step asked both root servers at once, then one server per level.
  EXPECT_EQ(rootQueries(kRoot1, 1), 1u);
  EXPECT_EQ(rootQueries(kRoot2, 1), 1u);
  EXPECT_EQ(net_.queriesAt(kTld, 1), 1u);
  EXPECT_EQ(net_.queriesAt(kLeaf, 1), 1u);
  EXPECT_EQ(cachedZoneOf("www.machine.test"), "machine.test.");
  EXPECT_EQ(cachedZoneOf("nowhere.test"), "test.");

  // AAAA starts from the cached delegation of machine.test.
  auto aaaa = resolve("www.machine.test", QType::aaaa);
  ASSERT_RESOLVED(aaaa);
  EXPECT_EQ(answers(*aaaa), (std::vector<std::string>{"www.machine.test. 28 2001:db8::1"}));
  EXPECT_EQ(net_.queriesAt(kLeaf, 2), 2u);
  EXPECT_EQ(machineQueries(), 5u);

  // Asked again much later, the answer comes from the cache, its TTL lowered
  // by the time it spent there (RFC 1035 3.2.1).
  clock_.advance(3000);
  auto again = resolve("www.machine.test", QType::a);
  ASSERT_RESOLVED(again);
  EXPECT_TRUE(again->from_cache);
  EXPECT_EQ(again->packet, MessageBuilder()
                               .id(0)
                               .flags(test::kFlagQr | test::kFlagRa)
                               .question("www.machine.test", kTypeA)
                               .answer({test::pointer(12), kTypeA, 1, 600, test::rdataA("192.0.2.1")})
                               .build());
  EXPECT_EQ(machineQueries(), 5u) << "a cache hit sends nothing";

  // Another name of the zone starts from the cached delegation.
  auto mail = resolve("mail.machine.test", QType::a);
  ASSERT_RESOLVED(mail);
  EXPECT_EQ(answers(*mail), (std::vector<std::string>{"mail.machine.test. 1 192.0.2.25"}));
  EXPECT_EQ(net_.queriesAt(kLeaf, 3), 3u);
  EXPECT_EQ(machineQueries(), 6u);
}

TEST_F(ResolutionTest, QuestionsDifferingInCaseShareTheCacheEntry) {
  serveStandard();
  auto first = resolve("WWW.Machine.TEST", QType::a);
  ASSERT_RESOLVED(first);
  auto sent = net_.at(kLeaf)->queries().at(0).decoded();
  ASSERT_TRUE(sent);
  EXPECT_EQ(test::nameText(sent->qname), "WWW.Machine.TEST.") << "sent in the case asked";

  auto second = resolve("www.machine.test", QType::a);
  ASSERT_RESOLVED(second);
  EXPECT_TRUE(second->from_cache);
  EXPECT_EQ(questionOf(*second), "WWW.Machine.TEST.");
  EXPECT_EQ(rootQueries(kRoot1, 1), 1u);
  EXPECT_EQ(rootQueries(kRoot2, 1), 1u);
  EXPECT_EQ(net_.queriesAt(kTld), 1u);
  EXPECT_EQ(net_.queriesAt(kLeaf), 1u);
}

TEST_F(ResolutionTest, OutOfZoneGlueIsIgnoredAndTheServerLookedUp) {
  MiniAuthority tld = startOutOfZoneHierarchy();
  tld.glue("ns.hoster.test.", kTypeA, test::rdataA(kTrap));
  net_.serve(kTld, tld);
  net_.serve(kTrap, leafZone());

  auto a = resolve("www.machine.test", QType::a);
  ASSERT_RESOLVED(a);
  EXPECT_EQ(answers(*a), (std::vector<std::string>{"www.machine.test. 1 192.0.2.1"}));
  EXPECT_EQ(net_.queriesAt(kTrap), 0u);
  // The referral, then the server's A and AAAA lookups, from the cached test.
  EXPECT_EQ(net_.queriesAt(kTld, 3), 3u);
  auto delegation = recursor_.cache.findDelegation(dnsName("www.machine.test"));
  ASSERT_TRUE(delegation);
  ASSERT_EQ(delegation->nameservers.count, 1u);
  EXPECT_EQ(delegation->nameservers.slice()[0].toString(),
            kLeaf + ":" + std::to_string(net_.port()));
  // The nested answer was cached by the same policy as the question.
  EXPECT_TRUE(answerCached("ns.hoster.test", QType::a));
}

TEST_F(ResolutionTest, NestedLookupsFollowThePolicyOfTheResolution) {
  net_.serve(kTld, startOutOfZoneHierarchy());

  auto a = recursor_.resolveFromNetworkWithPolicy(kUpstream, dnsName("www.machine.test"),
                                                  QType::a, 0, ResolutionPolicy::helper);
  ASSERT_RESOLVED(a);
  EXPECT_EQ(recursor_.cache.answerEntryCount(), 0u);
  EXPECT_EQ(recursor_.cache.delegationEntryCount(), 0u);
}

TEST_F(ResolutionTest, MoreThanThirteenGlueAddressesKeepTheFirstThirteen) {
  MiniAuthority tld;
  tld.zone("test.").ns("machine.test.", "ns.machine.test.");
  std::vector<std::string> hosts;
  for (int i = 1; i <= 15; ++i) {
    hosts.push_back("127.53.3." + std::to_string(i));
    tld.a("ns.machine.test.", hosts.back());
  }
  net_.serveRoots(rootZone());
  net_.serve(kTld, tld);
  for (const auto& host : hosts) net_.serve(host, leafZone());

  auto a = resolve("www.machine.test", QType::a);
  ASSERT_RESOLVED(a);
  for (int i = 0; i < 15; ++i) {
    EXPECT_EQ(net_.queriesAt(hosts[i], i < 13 ? 1 : 0), i < 13 ? 1u : 0u) << hosts[i];
  }
}

TEST_F(ResolutionTest, ReferralsThatDoNotLeadDownTowardsTheNameEndInServFail) {
  net_.serveRoots(rootZone());
  ScriptedServer* tld = net_.serve(kTld, tldZone());
  net_.serve(kTrap, leafZone());
  ASSERT_NE(tld, nullptr);
  // Each referral comes from the servers of test. with working glue.
  for (std::string zone : {"test.", ".", "other.test.", "mail.machine.test.", "com."}) {
    SCOPED_TRACE(zone);
    const std::string host = zone == "." ? "ns.root." : "ns." + zone;
    tld->setHandler(test::Handler([zone, host](const Query& q) -> std::optional<Bytes> {
      return test::replyTo(q.bytes)
          .authority(test::record(zone, kTypeNs, 60, test::rdataName(host)))
          .additional(test::record(host, kTypeA, 60, test::rdataA(kTrap)))
          .build();
    }));
    const std::size_t tld_queries = net_.queriesAt(kTld);
    auto result = resolve("www.machine.test", QType::a);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), Error::ServFail);
    EXPECT_EQ(net_.queriesAt(kTld, tld_queries + 1), tld_queries + 1) << "the referral was asked for";
    EXPECT_EQ(net_.queriesAt(kTrap), 0u);
    EXPECT_EQ(cachedZoneOf("www.machine.test"), "test.");
    EXPECT_FALSE(answerCached("www.machine.test", QType::a));
    clock_.advance(kFailureTtlCeiling + 1);  // past the remembered failure
  }
}

TEST_F(ResolutionTest, NsRecordsWithTtlZeroAreCachedForThreeHundredSeconds) {
  MiniAuthority tld;
  tld.zone("test.").ns("machine.test.", "ns1.machine.test.", 0).a("ns1.machine.test.", kLeaf);
  net_.serveRoots(rootZone());
  net_.serve(kTld, tld);
  net_.serve(kLeaf, leafZone());

  ASSERT_RESOLVED(resolve("www.machine.test", QType::a));
  EXPECT_EQ(cachedZoneOf("www.machine.test"), "machine.test.");
  clock_.advance(300);
  EXPECT_EQ(cachedZoneOf("www.machine.test"), "machine.test.");
  clock_.advance(1);
  EXPECT_EQ(cachedZoneOf("www.machine.test"), "test.");
}

// ---------------------------------------------------------------------------
// CNAME chains.

TEST_F(ResolutionTest, CnameWithinTheZoneIsAskedAgainAndCachedUnderTheFirstName) {
  serveStandard();
  auto result = resolve("alias.machine.test", QType::a);
  ASSERT_RESOLVED(result);
  EXPECT_EQ(questionOf(*result), "alias.machine.test.");
  EXPECT_EQ(answers(*result), (std::vector<std::string>{"alias.machine.test. 5 www.machine.test.",
                                                        "www.machine.test. 1 192.0.2.1"}));
  EXPECT_EQ(result->answer_count, 2);
  // The response for alias already held www's address; www is asked anyway.
  EXPECT_EQ(net_.queriesAt(kLeaf, 2), 2u);
  EXPECT_TRUE(answerCached("alias.machine.test", QType::a));
  EXPECT_FALSE(answerCached("www.machine.test", QType::a));
}

TEST_F(ResolutionTest, CnameAcrossZonesStartsFromTheTargetsDelegation) {
  serveStandard();
  ASSERT_RESOLVED(resolve("www.machine.test", QType::a));
  auto result = resolve("far.machine.test", QType::a);
  ASSERT_RESOLVED(result);
  EXPECT_EQ(answers(*result), (std::vector<std::string>{"far.machine.test. 5 www.other.test.",
                                                        "www.other.test. 1 192.0.2.2"}));
  // www.other.test was asked from the cached test. servers, not from the root.
  EXPECT_EQ(rootQueries(kRoot1, 1), 1u);
  EXPECT_EQ(net_.queriesAt(kTld, 2), 2u);
  EXPECT_EQ(net_.queriesAt(kOther, 1), 1u);
}

// RFC 2308 2.1 and 2.2: the chain is the answer to the name asked; the SOA
// says why nothing follows it.
TEST_F(ResolutionTest, CnameChainEndingInNxdomainOrNodataGivesANegativeResult) {
  serveStandard();
  struct Case {
    std::string name;
    std::string target;
    RCode rcode;
  };
  for (const Case& c : {Case{"gone.machine.test", "missing.machine.test", RCode::nx_domain},
                        Case{"empty.machine.test", "txtonly.machine.test", RCode::no_error}}) {
    SCOPED_TRACE(c.name);
    auto result = resolve(c.name, QType::a);
    ASSERT_RESOLVED(result);
    EXPECT_EQ(result->rcode, c.rcode);
    EXPECT_EQ(result->answer_count, 1);
    EXPECT_EQ(questionOf(*result), c.name + ".");
    EXPECT_EQ(answers(*result), std::vector<std::string>{c.name + ". 5 " + c.target + "."});
    EXPECT_EQ(section(*result, Section::authority), std::vector<std::string>{"machine.test. 6"});
    EXPECT_TRUE(answerCached(c.name, QType::a));
    EXPECT_FALSE(answerCached(c.target, QType::a));

    auto cached = resolve(c.name, QType::a);
    ASSERT_RESOLVED(cached);
    EXPECT_TRUE(cached->from_cache);
    EXPECT_EQ(cached->rcode, c.rcode);
  }
}

TEST_F(ResolutionTest, QuestionForTypeCnameIsAnsweredByTheCname) {
  serveStandard();
  auto result = resolve("alias.machine.test", QType::cname);
  ASSERT_RESOLVED(result);
  EXPECT_EQ(answers(*result), (std::vector<std::string>{"alias.machine.test. 5 www.machine.test."}));
  EXPECT_EQ(net_.queriesAt(kLeaf, 1), 1u);
}

// An answer section that speaks only of another name answers nothing: the
// CNAME is neither followed nor passed on, and the response makes no progress.
TEST_F(ResolutionTest, CnameOfAnotherOwnerIsNeitherFollowedNorPassedOn) {
  const MiniAuthority leaf = leafZone();
  net_.serveRoots(rootZone());
  net_.serve(kTld, tldZone());
  net_.serve(kLeaf, test::Handler([leaf](const Query& q) -> std::optional<Bytes> {
    if (test::nameText(q.decoded()->qname) != "odd.machine.test.") return leaf.answer(q);
    return test::replyTo(q.bytes, test::kFlagAa)
        .answer(test::record("elsewhere.machine.test", kTypeCname, 60,
                             test::rdataName("www.machine.test")))
        .build();
  }));
  auto result = resolve("odd.machine.test", QType::a);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), Error::ServFail);
  EXPECT_EQ(net_.queriesAt(kLeaf, 1), 1u);
  EXPECT_FALSE(answerCached("odd.machine.test", QType::a));
}

// A chain link<i> -> link<i+1> of `links` CNAMEs whose last target has an address.
MiniAuthority chainZone(const std::string& prefix, int links) {
  MiniAuthority leaf = leafZone();
  for (int i = 0; i < links; ++i) {
    leaf.cname(prefix + std::to_string(i) + ".machine.test.",
               prefix + std::to_string(i + 1) + ".machine.test.");
  }
  leaf.a(prefix + std::to_string(links) + ".machine.test.", "192.0.2.99");
  return leaf;
}

TEST_F(ResolutionTest, TenCnamesAreFollowedAndTheEleventhIsALoop) {
  MiniAuthority leaf = chainZone("ten", 10);
  const MiniAuthority eleven = chainZone("eleven", 11);
  net_.serveRoots(rootZone());
  net_.serve(kTld, tldZone());
  ScriptedServer* server = net_.serve(kLeaf, leaf);
  ASSERT_NE(server, nullptr);

  auto ten = resolve("ten0.machine.test", QType::a);
  ASSERT_RESOLVED(ten);
  EXPECT_EQ(ten->answer_count, 11);
  EXPECT_EQ(answers(*ten).back(), "ten10.machine.test. 1 192.0.2.99");
  EXPECT_EQ(net_.queriesAt(kLeaf, 11), 11u) << "each link answered in one step";

  server->setHandler(eleven.handler());
  auto loop = resolve("eleven0.machine.test", QType::a);
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error(), Error::CnameLoop);
  EXPECT_EQ(net_.queriesAt(kLeaf), 11u + 11u) << "the eleventh target is never asked";
  EXPECT_FALSE(answerCached("eleven0.machine.test", QType::a));
}

// ---------------------------------------------------------------------------
// Responses that do not move the resolution forward.

TEST_F(ResolutionTest, ResponsesWithoutProgressEndInServFail) {
  struct Case {
    std::string name;
    std::uint16_t flags;
    bool with_answer;
  };
  const Case cases[] = {
      {"lame.machine.test.", 0, true},                 // answer without AA
      {"bare.machine.test.", test::kFlagAa, false},  // AA NOERROR, no SOA, no authority
  };
  const MiniAuthority leaf = leafZone();
  net_.serveRoots(rootZone());
  net_.serve(kTld, tldZone());
  net_.serve(kLeaf, test::Handler([leaf, cases](const Query& q) -> std::optional<Bytes> {
    const std::string name = test::nameText(q.decoded()->qname);
    for (const Case& c : cases) {
      if (c.name != name) continue;
      MessageBuilder reply = test::replyTo(q.bytes, c.flags);
      if (c.with_answer) reply.answer(test::record(name, kTypeA, 60, test::rdataA("192.0.2.7")));
      return reply.build();
    }
    return leaf.answer(q);
  }));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = resolve(c.name, QType::a);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), Error::ServFail);
    EXPECT_FALSE(answerCached(c.name, QType::a));
  }
}

TEST_F(ResolutionTest, AuthoritativeNxdomainWithoutSoaIsFollowedAsAReferral) {
  const MiniAuthority leaf = leafZone();
  const std::string sub = "127.53.2.3";
  MiniAuthority sub_zone;
  sub_zone.zone("sub.machine.test.").a("www.sub.machine.test.", "192.0.2.33");
  net_.serveRoots(rootZone());
  net_.serve(kTld, tldZone());
  net_.serve(sub, sub_zone);
  net_.serve(kLeaf, test::Handler([leaf, sub](const Query& q) -> std::optional<Bytes> {
    if (test::nameText(q.decoded()->qname) != "www.sub.machine.test.") return leaf.answer(q);
    return test::replyTo(q.bytes, test::kFlagAa)
        .rcode(3)
        .authority(test::record("sub.machine.test", kTypeNs, 60, test::rdataName("ns.sub.machine.test")))
        .additional(test::record("ns.sub.machine.test", kTypeA, 60, test::rdataA(sub)))
        .build();
  }));
  auto result = resolve("www.sub.machine.test", QType::a);
  ASSERT_RESOLVED(result);
  EXPECT_EQ(answers(*result), (std::vector<std::string>{"www.sub.machine.test. 1 192.0.2.33"}));
}

// ---------------------------------------------------------------------------
// Limits.

TEST_F(ResolutionTest, DepthOverTwentyFailsBeforeSendingAnything) {
  serveStandard();
  auto deep = recursor_.resolveFromNetworkWithPolicy(kUpstream, dnsName("www.machine.test"),
                                                     QType::a, 21, ResolutionPolicy{});
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), Error::MaxDepthExceeded);
  EXPECT_EQ(machineQueries(), 0u);

  auto at_limit = recursor_.resolveFromNetworkWithPolicy(kUpstream, dnsName("www.machine.test"),
                                                         QType::a, 20, ResolutionPolicy{});
  ASSERT_RESOLVED(at_limit);
}

// A ladder of `levels` zones a., a.a., a.a.a., ... each served by its own
// server 127.53.4.<level> and delegated by the level above; the last one holds
// the address of the name asked.
class StepLimitTest : public ResolutionTest, public ::testing::WithParamInterface<int> {};

std::string zoneOfLevel(int level) {
  std::string zone;
  for (int i = 0; i < level; ++i) zone += "a.";
  return zone;
}

TEST_P(StepLimitTest, TwentiethStepMustAnswer) {
  const int levels = GetParam();
  const std::string qname = "x." + zoneOfLevel(levels);
  auto server = [](int level) { return "127.53.4." + std::to_string(level); };
  MiniAuthority root;
  root.zone(".").ns("a.", "ns.a.").a("ns.a.", server(1));
  net_.serveRoots(root);
  for (int level = 1; level <= levels; ++level) {
    MiniAuthority m;
    const std::string zone = zoneOfLevel(level);
    m.zone(zone);
    if (level < levels) {
      const std::string child = zoneOfLevel(level + 1);
      m.ns(child, "ns." + child).a("ns." + child, server(level + 1));
    } else {
      m.a(qname, "192.0.2.20");
    }
    net_.serve(server(level), m);
  }

  auto result = resolve(qname, QType::a);
  if (levels <= 19) {
    // The root and 18 referrals, then the answer in the 20th step.
    ASSERT_RESOLVED(result);
  } else {
    // The 20th step is a referral: its set is adopted but never asked.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), Error::ServFail);
    EXPECT_EQ(net_.queriesAt(server(19)), 1u);
    EXPECT_EQ(net_.queriesAt(server(20)), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, StepLimitTest, ::testing::Values(19, 20));

// The deepest walk the limits allow, run on a fiber's stack as the daemon
// runs it: d0. is delegated without glue to ns.d1., whose zone d1. is
// delegated without glue to ns.d2., and so on, so that each address lookup
// nests one level deeper, down to d20., whose delegation has glue.
TEST_F(ResolutionTest, TwentyNestedGluelessDelegationsResolveOnAFiber) {
  constexpr int kLevels = kMaxRecursionDepth;
  auto zone = [](int level) { return "d" + std::to_string(level) + "."; };
  MiniAuthority root;
  root.zone(".");
  for (int level = 0; level < kLevels; ++level) root.ns(zone(level), "ns." + zone(level + 1));
  root.ns(zone(kLevels), "ns." + zone(kLevels)).a("ns." + zone(kLevels), kLeaf);
  MiniAuthority leaf;
  for (int level = 0; level <= kLevels; ++level) leaf.zone(zone(level)).a("ns." + zone(level), kLeaf);
  leaf.a("www.d0.", "192.0.2.20");
  net_.serveRoots(root);
  net_.serve(kLeaf, leaf);

  auto loop = EventLoop::create();
  ASSERT_TRUE(loop);
  std::optional<Result<ResolveResult>> result;
  ASSERT_TRUE((*loop)->spawn([&] { result.emplace(resolve("www.d0", QType::a)); }));
  for (int round = 0; round < 10000 && !result; ++round) (*loop)->runOnce(10);
  ASSERT_TRUE(result.has_value());
  const Result<ResolveResult> resolved = std::move(*result);
  ASSERT_RESOLVED(resolved);
  EXPECT_EQ(answers(*resolved), (std::vector<std::string>{"www.d0. 1 192.0.2.20"}));
  EXPECT_EQ(net_.queriesAt(kLeaf), static_cast<std::size_t>(2 * kLevels + 1))
      << "the addresses (A, AAAA) of every level's server, then the name";
}

TEST_F(ResolutionTest, SilentFanOutSetIsAskedTwentyTimes) {
  net_.serveRoots(test::Handler([](const Query&) { return std::optional<Bytes>(); }));
  auto result = resolve("www.machine.test", QType::a, kImpatient);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), Error::ServFail);
  EXPECT_EQ(rootQueries(kRoot1, 20), 20u);
  EXPECT_EQ(rootQueries(kRoot2, 20), 20u);
}

TEST_F(ResolutionTest, SilentSingleServerEndsTheResolution) {
  net_.serveRoots(rootZone());
  net_.serve(kTld, tldZone());
  net_.serve(kLeaf, test::Handler([](const Query&) { return std::optional<Bytes>(); }));
  // The root and the TLD must answer within the wait: 30 ms was too short for
  // them under ThreadSanitizer on a busy machine.
  constexpr UpstreamEngine kPatientEnough{.timeout_ms = 1000, .attempts = 1, .tcp_fallback = true};
  auto result = resolve("www.machine.test", QType::a, kPatientEnough);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), Error::ServFail);
  EXPECT_EQ(net_.queriesAt(kLeaf, 1), 1u);
}

// ---------------------------------------------------------------------------
// The budget of upstream exchanges per client question.

// machine.test. is delegated to 13 name servers inside it, without glue: each
// address lookup meets the same glueless referral again, one level deeper.
TEST_F(ResolutionTest, HostileGluelessHierarchyIsBoundedByTheBudget) {
  MiniAuthority evil_parent;
  evil_parent.zone("test.").ns("fine.test.", "ns1.fine.test.").a("ns1.fine.test.", kLeaf);
  for (int i = 1; i <= 13; ++i) {
    evil_parent.ns("machine.test.", "ns" + std::to_string(i) + ".machine.test.");
  }
  MiniAuthority fine;
  fine.zone("fine.test.").a("www.fine.test.", "192.0.2.50");
  net_.serveRoots(rootZone());
  net_.serve(kTld, evil_parent);
  net_.serve(kLeaf, fine);

  auto result = resolve("www.machine.test", QType::a);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), Error::ServFail);
  // One fan-out to the roots, then every other exchange went to test.'s server.
  EXPECT_EQ(rootQueries(kRoot1, 1), 1u);
  EXPECT_EQ(net_.queriesAt(kTld), ResolutionBudget::kDefaultExchanges - 1);

  // The next client question has a budget of its own.
  auto fine_answer = resolve("www.fine.test", QType::a);
  ASSERT_RESOLVED(fine_answer);
  EXPECT_EQ(answers(*fine_answer), (std::vector<std::string>{"www.fine.test. 1 192.0.2.50"}));
}

TEST_F(ResolutionTest, NestedLookupsSpendTheBudgetOfTheirQuestion) {
  net_.serve(kTld, startOutOfZoneHierarchy());

  // Nothing is cached (helper policy), so every run does the same work: the
  // root and test.'s referral, the server's A and AAAA lookups from the root
  // (two exchanges each), the answer: 7 exchanges.
  for (std::uint32_t budget_size : {6u, 7u}) {
    SCOPED_TRACE(budget_size);
    ResolutionBudget budget(budget_size);
    auto result = recursor_.resolveFromNetworkWithPolicy(
        kUpstream, dnsName("www.machine.test"), QType::a, 0, ResolutionPolicy::helper, &budget);
    EXPECT_EQ(result.has_value(), budget_size == 7u);
    EXPECT_EQ(budget.used(), budget_size);
  }
}

// ---------------------------------------------------------------------------
// DS questions go to the parent side of the zone cut.

TEST_F(ResolutionTest, DsQuestionIsAnsweredByTheParentsServers) {
  const std::string child_server = "127.53.3.1";
  const Bytes ds_rdata = test::concat({{0x30, 0x39, 8, 2}, Bytes(32, 0xAB)});
  MiniAuthority root = rootZone();
  root.add("test.", kTypeDs, 3600, ds_rdata);
  MiniAuthority leaf = leafZone();
  leaf.ns("child.machine.test.", "ns1.child.machine.test.")
      .a("ns1.child.machine.test.", child_server)
      .add("child.machine.test.", kTypeDs, 3600, ds_rdata);
  MiniAuthority child;  // hosts only the child zone
  child.zone("child.machine.test.").a("www.child.machine.test.", "192.0.2.77");
  net_.serveRoots(root);
  net_.serve(kTld, tldZone());
  net_.serve(kLeaf, leaf);
  net_.serve(child_server, child);

  auto isDsAnswer = [](const Result<ResolveResult>& result) {
    return result && result->rcode == RCode::no_error && result->answer_count == 1;
  };
  // Nothing cached yet: down from the root to the parent, which answers.
  auto before = resolve("child.machine.test", QType::ds);
  EXPECT_TRUE(isDsAnswer(before)) << net_.describeQueries();
  EXPECT_EQ(net_.queriesAt(child_server), 0u);

  // With the child's delegation cached, the parent is still the one asked.
  ASSERT_RESOLVED(resolve("www.child.machine.test", QType::a));
  EXPECT_EQ(cachedZoneOf("www.child.machine.test"), "child.machine.test.");
  const std::size_t leaf_queries = net_.queriesAt(kLeaf);
  auto after = recursor_.resolveFromNetwork(kUpstream, dnsName("child.machine.test"), QType::ds);
  EXPECT_TRUE(isDsAnswer(after)) << net_.describeQueries();
  EXPECT_EQ(net_.queriesAt(child_server, 1), 1u) << "only the A question";
  EXPECT_EQ(net_.queriesAt(kLeaf), leaf_queries + 1);

  // A top-level zone's DS comes from the root, although test. is cached.
  auto top = resolve("test", QType::ds);
  EXPECT_TRUE(isDsAnswer(top)) << net_.describeQueries();
  EXPECT_EQ(rootQueries(kRoot1, 1), 1u) << "child.machine.test DS only, at the start";
  for (const Query& query : net_.at(kTld)->queries()) {
    const bool ds_of_test = query.decoded()->qtype == kTypeDs &&
                            test::nameText(query.decoded()->qname) == "test.";
    EXPECT_FALSE(ds_of_test) << "test.'s own servers are not asked for its DS";
  }
}

// ---------------------------------------------------------------------------
// Many workers on one engine.

TEST_F(ResolutionTest, ConcurrentQuestionsShareOneEngine) {
  serveStandard();
  constexpr int kThreads = 4;
  std::vector<std::thread> threads;
  std::vector<std::string> failures[kThreads];
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t, &failures] {
      for (int round = 0; round < 3; ++round) {
        for (int i = 1; i <= 8; ++i) {
          const std::string name = "host" + std::to_string(i) + ".machine.test";
          auto result = resolve(name, QType::a);
          if (!result) {
            failures[t].push_back(name + ": " + std::string(errorName(result.error())));
          } else if (answers(*result) != std::vector<std::string>{name + ". 1 192.0.2.1" + std::to_string(i)}) {
            failures[t].push_back(name + ": wrong answer");
          }
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& list : failures) EXPECT_TRUE(list.empty()) << ::testing::PrintToString(list);
}

}  // namespace
}  // namespace dns
