// What the engine hands on about time: answers, negative answers and the CNAME
// chains before them, with the TTLs a downstream cache may keep them for.
// Resolution runs through the upstream seam on the manual clock, so that the
// time spent in the cache is exact.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "engine/recursor.hpp"
#include "support/canned_upstream.hpp"
#include "support/engine_zones.hpp"
#include "support/manual_clock.hpp"
#include "support/mini_authority.hpp"
#include "support/record_text.hpp"
#include "support/test_names.hpp"

namespace dns {
namespace {

using test::MiniAuthority;
using Lines = std::vector<std::string>;

constexpr std::uint16_t kTypeTxt = 16;
constexpr UpstreamEngine kUpstream{.timeout_ms = 3000, .attempts = 1, .tcp_fallback = true};

// Documentation addresses: nothing is ever sent to them.
const std::string kRoot = "192.0.2.1";
const std::string kTld = "198.51.100.1";
const std::string kLeaf = "198.51.100.2";   // machine.test.
const std::string kOther = "198.51.100.3";  // other.test.
constexpr std::string_view kRootHints[] = {"192.0.2.1"};

// machine.test.: its SOA has TTL 3600 and MINIMUM 60, so its negative
// answers last 60 seconds (RFC 2308 3).
MiniAuthority leafZone() {
  MiniAuthority m;
  m.zone("machine.test.", 3600, 60)
      .a("www.machine.test.", "192.0.2.1", 300)
      .cname("alias.machine.test.", "www.machine.test.", 100)
      .a("zero.machine.test.", "192.0.2.2", 0)
      .cname("zero-alias.machine.test.", "www.machine.test.", 0)
      .cname("dangling.machine.test.", "nx.machine.test.", 300)
      .cname("far.machine.test.", "nx.other.test.", 300)
      .cname("lacking.machine.test.", "txtonly.machine.test.", 300)
      .add("txtonly.machine.test.", kTypeTxt, 300, test::rdataTxt({"only text"}));
  return m;
}

// other.test.: negative answers last 45 seconds.
MiniAuthority otherZone() {
  MiniAuthority m;
  m.zone("other.test.", 7200, 45).a("www.other.test.", "192.0.2.3");
  return m;
}

class TtlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    upstream_.serve(kRoot, test::rootZone(kTld));
    upstream_.serve(kTld, test::tldZone(kLeaf, kOther));
    upstream_.serve(kLeaf, leafZone());
    upstream_.serve(kOther, otherZone());
    ASSERT_TRUE(recursor_.init(IoContext(clock_),
                               {.root_hints = kRootHints, .nameserver_port = 53, .exchange = &upstream_}, false));
  }
  void TearDown() override { recursor_.deinit(); }

  Result<ResolveResult> resolve(std::string_view name) {
    return recursor_.resolveWithTransport(kUpstream, test::dnsName(name), QType::a);
  }

  // Questions that reached the servers of machine.test. and other.test.
  std::size_t leafQueries() const { return upstream_.queriesAt(kLeaf) + upstream_.queriesAt(kOther); }

  test::ManualClock clock_{1'700'000'000, true};
  test::CannedUpstream upstream_{clock_};
  Recursor recursor_;
};

// One question, as it is first resolved and as the cache hands it on later.
struct TtlCase {
  std::string what;
  std::string qname;
  RCode rcode;
  Lines answer, authority;              // resolved: "owner TTL type data"
  Lines answer_later, authority_later;  // from the cache 20 seconds later
  std::int64_t lifetime;                // seconds in the cache
};

class AnswerTtlTest : public TtlTest, public ::testing::WithParamInterface<TtlCase> {};

TEST_P(AnswerTtlTest, TtlsCountDownInTheCacheUntilTheAnswerExpires) {
  const TtlCase& c = GetParam();
  auto first = resolve(c.qname);
  ASSERT_TRUE(first) << errorName(first.error()) << "\n" << upstream_.describeQueries();
  EXPECT_FALSE(first->from_cache);
  EXPECT_EQ(first->rcode, c.rcode);
  EXPECT_EQ(test::sectionWithTtlsOf(first->packet, Section::answer), c.answer);
  EXPECT_EQ(test::sectionWithTtlsOf(first->packet, Section::authority), c.authority);
  EXPECT_EQ(first->answer_count, c.answer.size());
  const std::size_t asked = leafQueries();

  clock_.advance(20);
  auto later = resolve(c.qname);
  ASSERT_TRUE(later) << errorName(later.error());
  EXPECT_TRUE(later->from_cache);
  EXPECT_EQ(later->rcode, c.rcode);
  EXPECT_EQ(test::sectionWithTtlsOf(later->packet, Section::answer), c.answer_later);
  EXPECT_EQ(test::sectionWithTtlsOf(later->packet, Section::authority), c.authority_later);

  // The last second of its lifetime, then gone: asked again, full TTLs again.
  clock_.advance(c.lifetime - 20);
  auto last = resolve(c.qname);
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->from_cache);
  EXPECT_EQ(leafQueries(), asked);
  clock_.advance(1);
  auto renewed = resolve(c.qname);
  ASSERT_TRUE(renewed);
  EXPECT_FALSE(renewed->from_cache);
  EXPECT_GT(leafQueries(), asked);
  EXPECT_EQ(test::sectionWithTtlsOf(renewed->packet, Section::answer), c.answer);
  EXPECT_EQ(test::sectionWithTtlsOf(renewed->packet, Section::authority), c.authority);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, AnswerTtlTest,
    ::testing::Values(
        TtlCase{"address", "www.machine.test", RCode::no_error,
                {"www.machine.test. 300 1 192.0.2.1"}, {},
                {"www.machine.test. 280 1 192.0.2.1"}, {}, 300},
        TtlCase{"CNAME with the shorter TTL", "alias.machine.test", RCode::no_error,
                {"alias.machine.test. 100 5 www.machine.test.", "www.machine.test. 300 1 192.0.2.1"}, {},
                {"alias.machine.test. 80 5 www.machine.test.", "www.machine.test. 280 1 192.0.2.1"}, {}, 100},
        // RFC 2308 3: the SOA carries min(TTL, MINIMUM).
        TtlCase{"NXDOMAIN", "nx.machine.test", RCode::nx_domain,
                {}, {"machine.test. 60 6"},
                {}, {"machine.test. 40 6"}, 60},
        // RFC 2308 2.1, RFC 6604: the chain, then the SOA of the zone where
        // the last name does not exist.
        TtlCase{"dangling CNAME nx", "dangling.machine.test", RCode::nx_domain,
                {"dangling.machine.test. 300 5 nx.machine.test."}, {"machine.test. 60 6"},
                {"dangling.machine.test. 280 5 nx.machine.test."}, {"machine.test. 40 6"}, 60},
        TtlCase{"dangling CNAME into another zone", "far.machine.test", RCode::nx_domain,
                {"far.machine.test. 300 5 nx.other.test."}, {"other.test. 45 6"},
                {"far.machine.test. 280 5 nx.other.test."}, {"other.test. 25 6"}, 45},
        // RFC 2308 2.2: the target lacks the type asked.
        TtlCase{"CNAME to NODATA", "lacking.machine.test", RCode::no_error,
                {"lacking.machine.test. 300 5 txtonly.machine.test."}, {"machine.test. 60 6"},
                {"lacking.machine.test. 280 5 txtonly.machine.test."}, {"machine.test. 40 6"}, 60}),
    [](const ::testing::TestParamInfo<TtlCase>& info) {
      std::string name;
      for (char ch : info.param.what) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return name;
    });

// RFC 1035 3.2.1: a TTL of 0 lets the data answer the question in progress
// only. Asked twice in the same second, the upstream is asked twice.
TEST_F(TtlTest, TtlZeroIsAnsweredAndNotKept) {
  struct Case {
    std::string qname;
    Lines answer;
  };
  const Case cases[] = {
      {"zero.machine.test", {"zero.machine.test. 0 1 192.0.2.2"}},
      {"zero-alias.machine.test",
       {"zero-alias.machine.test. 0 5 www.machine.test.", "www.machine.test. 300 1 192.0.2.1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.qname);
    for (int round = 1; round <= 2; ++round) {
      const std::size_t asked = upstream_.queriesAt(kLeaf);
      auto result = resolve(c.qname);
      ASSERT_TRUE(result) << errorName(result.error());
      EXPECT_FALSE(result->from_cache) << "round " << round;
      EXPECT_GT(upstream_.queriesAt(kLeaf), asked) << "round " << round;
      EXPECT_EQ(test::sectionWithTtlsOf(result->packet, Section::answer), c.answer);
    }
  }
}

}  // namespace
}  // namespace dns
