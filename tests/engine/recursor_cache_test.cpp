/*
 * Exercises the resolver's Cache through its public calls against a manual clock, so every expiry
 * is decided by the second the test sets. A fixture initialises the cache over that clock before
 * each test and deinitialises it after; its helpers store answers and delegations and turn a
 * lookup error into a test failure while a miss comes back as an empty optional. The tests cover
 * returned copies and metadata, expiry at second boundaries, the failure streak, TTL countdown
 * inside returned packets, case-insensitive keys and shard choice, the delegation walk toward the
 * root, eviction under a byte budget, and consistency under eight threads.
 */
#include "engine/recursor_cache.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "support/manual_clock.hpp"
#include "support/test_names.hpp"
#include "support/test_packets.hpp"

namespace dns {
namespace {

using test::dnsName;
using Bytes = std::vector<std::uint8_t>;

// Every ManualClock starts here, and expiries are checked as kStart plus the TTL. For example, a
// 60-second store expires at kStart + 60.
constexpr std::int64_t kStart = 1'700'000'000;

// Only the length and one repeated byte matter, so whole copies can be compared cheaply and told
// apart by their fill.
Bytes packetOf(std::size_t size, std::uint8_t fill) { return Bytes(size, fill); }

// Compares exact wire bytes, so unlike the cache's own lookups it tells "WWW" from "www". It is
// used to check which spelling a result keeps.
bool sameSpelling(const DnsName& a, const DnsName& b) {
  return std::ranges::equal(a.wireBytes(), b.wireBytes());
}

// Builds a one-address set on 127.53.0.<last_octet> port 10053, so a stored delegation can later
// be recognised by that octet alone.
NameserverSet serversOn(std::uint8_t last_octet) {
  NameserverSet set;
  const std::string host = "127.53.0." + std::to_string(last_octet);
  set.append(*SocketAddress::fromIp(host, 10053));
  return set;
}

std::uint16_t lastOctetOf(const NameserverSet& set) {
  const auto* in = reinterpret_cast<const sockaddr_in*>(set.slice().front().raw());
  return ntohl(in->sin_addr.s_addr) & 0xFF;
}

class CacheTest : public ::testing::Test {
 protected:
  // An ASSERT in SetUp ends the test if init fails, so no test body runs against an uninitialised
  // cache.
  void SetUp() override { ASSERT_TRUE(cache_.init(IoContext(clock_)).has_value()); }
  void TearDown() override { cache_.deinit(); }

  void put(std::string_view name, QType type, const Bytes& packet, std::uint32_t ttl,
           AnswerSummary summary = {}) {
    ASSERT_TRUE(cache_.putAnswer(dnsName(name), type, packet, summary, ttl).has_value());
  }
  // getAnswerCopy returns an outer result for errors that wraps an optional for hit or miss. This
  // helper reports an error as a failure and flattens both layers, so nullopt means a miss or an
  // error already reported.
  std::optional<CacheHit> get(std::string_view name, QType type) {
    auto hit = cache_.getAnswerCopy(dnsName(name), type);
    EXPECT_TRUE(hit.has_value());
    return hit.value_or(std::nullopt);
  }
  void putZone(std::string_view zone, std::uint8_t octet, std::uint32_t ttl) {
    ASSERT_TRUE(cache_.putDelegation(dnsName(zone), serversOn(octet), ttl).has_value());
  }

  // Declared before cache_, so it is constructed first and destroyed after the cache that holds an
  // IoContext over it.
  test::ManualClock clock_{kStart};
  Cache cache_;
};

TEST_F(CacheTest, HitReturnsOwnCopyOfPacketAndAllMetadata) {
  const Bytes packet = {0x00, 0x00, 0x84, 0x03, 1, 2, 3};
  put("www.example.com", QType::a, packet, 60,
      {.rcode = RCode::nx_domain, .answer_count = 2, .validated = true, .has_dnssec_records = true});

  auto hit = get("www.example.com", QType::a);
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(hit->packet, packet);
  EXPECT_EQ(hit->meta.expires_at, kStart + 60);
  EXPECT_EQ(hit->meta.rcode, RCode::nx_domain);
  EXPECT_EQ(hit->meta.answer_count, 2);
  EXPECT_TRUE(hit->meta.validated);
  EXPECT_TRUE(hit->meta.has_dnssec_records);

  hit->packet[0] = 0xFF;  // the caller's copy; the stored packet is untouched
  EXPECT_EQ(get("www.example.com", QType::a)->packet, packet);
}

// A hit needs both name and type to match. A different name, a different type, and a subdomain of
// a stored name all miss.
TEST_F(CacheTest, MissForUnknownNameAndForOtherType) {
  put("example.com", QType::a, packetOf(20, 1), 60);
  EXPECT_FALSE(get("example.org", QType::a).has_value());
  EXPECT_FALSE(get("example.com", QType::aaaa).has_value());
  EXPECT_FALSE(get("www.example.com", QType::a).has_value());
}

// Expiry is inclusive: TTL 10 stored at kStart gives expires_at kStart + 10, and a lookup in that
// second still hits. At kStart + 11 the lookup itself removes the entry, so the count drops to 0
// without any sweep.
TEST_F(CacheTest, EntryIsLiveThroughItsExpirySecondAndRemovedOneSecondLater) {
  put("example.com", QType::a, packetOf(20, 1), 10);
  clock_.set(kStart + 10);
  EXPECT_TRUE(get("example.com", QType::a).has_value());
  EXPECT_EQ(cache_.answerEntryCount(), 1u);

  clock_.set(kStart + 11);
  EXPECT_FALSE(get("example.com", QType::a).has_value());
  EXPECT_EQ(cache_.answerEntryCount(), 0u) << "the lookup that saw it expired removes it";
}

// RFC 9520: a failure is remembered for a second, doubled for each failure
// that follows within the streak window, at most five seconds; an answer
// ends the streak.
TEST_F(CacheTest, FailuresAreRememberedLongerWhileTheyRepeat) {
  // One putFailure call: when it happens and the TTL it must report.
  struct Step {
    std::int64_t at;  // seconds after the start
    std::uint32_t ttl;
  };
  // Trace: 1 at 0; 2 at 2; 4 at 5; 8 capped to 5 at 10; 5 again at 16. The last step comes more
  // than kFailureStreakWindow seconds after the failure stored at 16 expired (16 + 5), so the
  // streak starts over at 1.
  const Step streak[] = {{0, 1}, {2, 2}, {5, 4}, {10, 5}, {16, 5}, {16 + 6 + kFailureStreakWindow, 1}};
  for (const Step& step : streak) {
    SCOPED_TRACE(step.at);
    clock_.set(kStart + step.at);
    auto ttl = cache_.putFailure(dnsName("dead.example"), QType::a);
    ASSERT_TRUE(ttl.has_value());
    EXPECT_EQ(*ttl, step.ttl);
    // The upper-case spelling shows failure entries are keyed case-insensitively. A failure hit
    // carries serv_fail, a nonzero failure count and an empty packet.
    auto hit = get("DEAD.example", QType::a);
    ASSERT_TRUE(hit.has_value());
    EXPECT_GT(hit->meta.failures, 0);
    EXPECT_EQ(hit->meta.rcode, RCode::serv_fail);
    EXPECT_TRUE(hit->packet.empty());
    // One second past expiry the lookup misses, yet unlike an expired answer the entry stays. The
    // next putFailure reads its failure count to double the TTL.
    clock_.set(kStart + step.at + step.ttl + 1);
    EXPECT_FALSE(get("dead.example", QType::a).has_value()) << "over once its time is up";
    EXPECT_EQ(cache_.answerEntryCount(), 1u) << "kept for the streak";
  }
  // A real answer resets the failure count to 0. After that answer expires (61 seconds), the next
  // failure reports 1 rather than continuing the old streak.
  put("dead.example", QType::a, packetOf(20, 1), 60);
  EXPECT_EQ(get("dead.example", QType::a)->meta.failures, 0);
  clock_.advance(61);
  EXPECT_EQ(cache_.putFailure(dnsName("dead.example"), QType::a).value(), 1u) << "the answer ended the streak";
}

// A failure reported while an answer is live stores nothing, returns a TTL of 0 and leaves the
// answer's packet in place.
TEST_F(CacheTest, FailureNeverReplacesALiveAnswer) {
  put("www.example.com", QType::a, packetOf(20, 1), 60);
  EXPECT_EQ(cache_.putFailure(dnsName("www.example.com"), QType::a).value(), 0u);
  EXPECT_EQ(get("www.example.com", QType::a)->packet, packetOf(20, 1));
}

// With TTL 0, expires_at equals the store second, and inclusive expiry keeps the entry until the
// clock moves by one second.
TEST_F(CacheTest, TtlZeroLastsForTheRestOfTheCurrentSecond) {
  put("example.com", QType::a, packetOf(20, 1), 0);
  EXPECT_TRUE(get("example.com", QType::a).has_value());
  clock_.advance(1);
  EXPECT_FALSE(get("example.com", QType::a).has_value());
}

// RFC 1035 3.2.1: what a cache hands on says how long it may still be kept,
// the time spent in this cache taken off, never below 0. Names compressed to
// pointers, an RDATA that holds a name, and the OPT record's flags (which sit
// where a TTL would, RFC 6891 6.1.3) must come through as they were.
struct CountdownCase {
  // The TTLs expected after elapsed seconds, each the stored TTL minus elapsed, floored at 0. For
  // elapsed 50 these are 300 - 50 = 250, 100 - 50 = 50 and 50 - 50 = 0.
  std::int64_t elapsed;  // seconds in the cache
  std::uint32_t cname_ttl, address_ttl, soa_ttl;
};

// A CNAME, the target's address, an SOA and an OPT record with the DO bit.
Bytes answerWithTtls(std::uint32_t cname_ttl, std::uint32_t address_ttl, std::uint32_t soa_ttl) {
  // The question name at 12..29, the CNAME's RDATA at 46.
  return test::MessageBuilder()
      .flags(test::kFlagQr | test::kFlagRa)
      .question("www.example.test", 1)
      .answer({test::pointer(12), 5, 1, cname_ttl, test::wireName("web.example.test")})
      .answer({test::pointer(46), 1, 1, address_ttl, test::rdataA("192.0.2.1")})
      .authority(test::record("example.test", 6, soa_ttl,
                              test::rdataSoa("ns.example.test", "h.example.test", 1, 2, 3, 4, 5)))
      .opt(1232, true)
      .build();
}

// Mixes the fixture into a parameterised suite so each CountdownCase runs on a fresh cache.
class CountdownTest : public CacheTest, public ::testing::WithParamInterface<CountdownCase> {};

// Both read paths, the owned copy and copyAnswerInto's caller buffer, must rewrite TTLs
// identically. The expected packet comes from the same builder, so only TTL fields may differ;
// pointers, RDATA names and OPT flags must match byte for byte.
TEST_P(CountdownTest, BothCopiesCarryTheTtlsLessTheTimeSpentInTheCache) {
  const CountdownCase& c = GetParam();
  // Kept longer than its shortest TTL, to show that no TTL goes below 0.
  put("www.example.test", QType::a, answerWithTtls(300, 100, 50), 400);
  // Elapsed 400 is the entry's last live second under its 400-second storage TTL, so it still hits
  // with every record TTL at 0.
  clock_.advance(c.elapsed);
  const Bytes expected = answerWithTtls(c.cname_ttl, c.address_ttl, c.soa_ttl);

  auto hit = get("WWW.example.test", QType::a);
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(hit->packet, expected);

  std::array<std::uint8_t, 512> buffer{};
  // copy->size reports how many bytes were written, and only that prefix of the buffer is
  // compared.
  const auto copy = cache_.copyAnswerInto(dnsName("www.example.test"), QType::a, buffer);
  ASSERT_TRUE(copy.has_value());
  ASSERT_EQ(copy->size, expected.size());
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(copy->size)), expected);
}

// The cases cover no time spent, a small step, the SOA reaching exactly 0, the address reaching 0
// while the SOA clamps, and the last live second with every TTL at 0.
INSTANTIATE_TEST_SUITE_P(Elapsed, CountdownTest,
                         ::testing::Values(CountdownCase{0, 300, 100, 50}, CountdownCase{2, 298, 98, 48},
                                           CountdownCase{50, 250, 50, 0}, CountdownCase{100, 200, 0, 0},
                                           CountdownCase{400, 0, 0, 0}));

// The countdown runs from the latest store. Five seconds after the replacement at +30, the TTLs
// are 295/95/45, not 265/65/15.
TEST_F(CacheTest, AReplacedAnswerCountsDownFromItsOwnStore) {
  put("www.example.test", QType::a, answerWithTtls(300, 100, 50), 50);
  clock_.advance(30);
  put("www.example.test", QType::a, answerWithTtls(300, 100, 50), 50);
  clock_.advance(5);
  EXPECT_EQ(get("www.example.test", QType::a)->packet, answerWithTtls(295, 95, 45));
}

// A TTL of 2^32 - 1 is added to the start second without a cap. expires_at is 64-bit, so the sum
// does not wrap.
TEST_F(CacheTest, HugeTtlIsNotBounded) {
  put("example.com", QType::a, packetOf(20, 1), 0xFFFFFFFFu);
  EXPECT_EQ(get("example.com", QType::a)->meta.expires_at, kStart + 0xFFFFFFFFll);
}

// The second put at +5 with TTL 10 gives expires_at kStart + 15. The packet and every summary
// field change, and the case-variant spelling lands on the same entry, so the count stays 1.
TEST_F(CacheTest, PutReplacesPacketAndEveryField) {
  put("example.com", QType::mx, packetOf(100, 1), 300,
      {.rcode = RCode::no_error, .answer_count = 5, .validated = true, .has_dnssec_records = true});
  clock_.advance(5);
  put("EXAMPLE.com", QType::mx, packetOf(30, 2), 10,
      {.rcode = RCode::nx_domain, .answer_count = 0, .validated = false, .has_dnssec_records = false});

  auto hit = get("example.COM", QType::mx);
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(hit->packet, packetOf(30, 2));
  EXPECT_EQ(hit->meta.expires_at, kStart + 15);
  EXPECT_EQ(hit->meta.rcode, RCode::nx_domain);
  EXPECT_EQ(hit->meta.answer_count, 0);
  EXPECT_FALSE(hit->meta.validated);
  EXPECT_FALSE(hit->meta.has_dnssec_records);
  EXPECT_EQ(cache_.answerEntryCount(), 1u);
}

// ASCII case variants must agree on both shard index and entry, including '-' and '_', which have
// no case. The fill rises per case, so each hit is shown to be the packet just stored.
TEST_F(CacheTest, NamesDifferingOnlyInAsciiCaseShareShardAndEntry) {
  struct Case {
    const char* stored;
    const char* asked;
  };
  const Case cases[] = {
      {"www.example.com", "WWW.EXAMPLE.COM"},
      {"MiXeD.CaSe.TeSt", "mixed.case.test"},
      {"a-b_c.z", "A-B_C.Z"},
  };
  std::uint8_t fill = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    EXPECT_EQ(Cache::answerShardIndex(dnsName(c.stored), QType::a),
              Cache::answerShardIndex(dnsName(c.asked), QType::a));
    put(c.stored, QType::a, packetOf(12, ++fill), 60);
    auto hit = get(c.asked, QType::a);
    ASSERT_TRUE(hit.has_value());
    EXPECT_EQ(hit->packet, packetOf(12, fill));
  }
}

// The two names differ only in storage[1]. There 0xC1 and 0xE1 differ by 0x20, as an ASCII case
// pair would, but lie above 0x7F, so folding must keep them apart. The outer result succeeds and
// the inner optional is empty.
TEST_F(CacheTest, BytesAboveAsciiAreNotCaseFolded) {
  DnsName upper = dnsName("x.test");
  DnsName lower = upper;
  upper.storage[1] = 0xC1;
  lower.storage[1] = 0xE1;
  ASSERT_TRUE(cache_.putAnswer(upper, QType::a, packetOf(12, 1), {}, 60).has_value());
  EXPECT_FALSE(cache_.getAnswerCopy(lower, QType::a)->has_value());
}

// Pins the shard formula. The mask 15 keeps four bits, so there are 16 answer shards, and type
// 65535 shows that all 16 type bits enter the XOR.
TEST_F(CacheTest, ShardIndexIsLowBitsOfNameHashXorType) {
  for (const char* text : {".", "com", "www.example.com"}) {
    const DnsName name = dnsName(text);
    for (QType type : {QType::a, QType::ns, QType::aaaa, static_cast<QType>(65535)}) {
      const auto expected = (name.hash() ^ static_cast<std::uint16_t>(type)) & 15;
      EXPECT_EQ(Cache::answerShardIndex(name, type), expected) << text;
    }
  }
}

TEST_F(CacheTest, RemoveExpiredAnswerKeepsAnEntryRefreshedMeanwhile) {
  // The same type-and-name key a lookup would pass when asking for removal of an entry it saw
  // expired.
  const CacheKey key{static_cast<std::uint16_t>(QType::a), dnsName("example.com")};
  put("example.com", QType::a, packetOf(20, 1), 0);
  clock_.advance(1);  // now expired, as a lookup would have seen it
  put("example.com", QType::a, packetOf(20, 2), 60);  // another thread refreshes it
  // removeExpiredAnswer checks expiry against the entry as it is now, so the refresh made between
  // the stale lookup and this call survives.
  cache_.removeExpiredAnswer(key);
  EXPECT_EQ(get("example.com", QType::a)->packet, packetOf(20, 2));

  // Sixty-one seconds later the refreshed entry has itself expired, and the same call removes it.
  clock_.advance(61);
  cache_.removeExpiredAnswer(key);
  EXPECT_EQ(cache_.answerEntryCount(), 0u);
}

// Far more entries than the initial reservation, spread over every shard, with
// half of them expiring: growth and removal must leave every live entry reachable.
TEST_F(CacheTest, ManyEntriesSurviveGrowthAndRemovalOfTheirNeighbours) {
  // Odd i get TTL 100 and even i TTL 10, so after 50 seconds exactly the even half has expired.
  // Size 12 + i % 50 and fill i mod 256 make each packet checkable.
  constexpr int kNames = 3000;
  auto nameOf = [](int i) { return "host" + std::to_string(i) + ".example"; };
  for (int i = 0; i < kNames; ++i) {
    put(nameOf(i), QType::a, packetOf(12 + i % 50, static_cast<std::uint8_t>(i)), i % 2 ? 100 : 10);
  }
  EXPECT_EQ(cache_.answerEntryCount(), static_cast<std::size_t>(kNames));

  clock_.advance(50);
  // Each of these misses also removes its entry, so the count reaches 1500 only after this loop.
  for (int i = 0; i < kNames; i += 2) EXPECT_FALSE(get(nameOf(i), QType::a).has_value());
  EXPECT_EQ(cache_.answerEntryCount(), static_cast<std::size_t>(kNames / 2));
  for (int i = 1; i < kNames; i += 2) {
    auto hit = get(nameOf(i), QType::a);
    ASSERT_TRUE(hit.has_value()) << nameOf(i);
    EXPECT_EQ(hit->packet, packetOf(12 + i % 50, static_cast<std::uint8_t>(i)));
  }
}

TEST_F(CacheTest, PacketsOfEverySizeComeBackWhole) {
  // Sizes straddle 512 and reach 65535, the largest length a 16-bit DNS length field allows. Each
  // put replaces the one before. The i * 7 pattern, wrapped mod 256, exposes shifted or truncated
  // copies.
  for (std::size_t size : {0u, 1u, 511u, 512u, 513u, 4096u, 65535u}) {
    SCOPED_TRACE(size);
    Bytes packet(size);
    for (std::size_t i = 0; i < size; ++i) packet[i] = static_cast<std::uint8_t>(i * 7);
    put("example.com", QType::a, packet, 60);
    auto hit = get("example.com", QType::a);
    ASSERT_TRUE(hit.has_value());
    EXPECT_EQ(hit->packet, packet);
  }
}

// deinit must empty both the answer and the delegation maps. A second init must give a usable
// cache with no stale entry, shown by the fill-3 packet.
TEST_F(CacheTest, DeinitReleasesEverythingAndInitStartsEmpty) {
  put("example.com", QType::a, packetOf(20, 1), 60);
  putZone("com", 1, 60);
  cache_.deinit();
  EXPECT_EQ(cache_.answerEntryCount(), 0u);
  EXPECT_EQ(cache_.delegationEntryCount(), 0u);
  ASSERT_TRUE(cache_.init(IoContext(clock_)).has_value());
  EXPECT_FALSE(get("example.com", QType::a).has_value());
  put("example.com", QType::a, packetOf(20, 3), 60);
  EXPECT_EQ(get("example.com", QType::a)->packet, packetOf(20, 3));
}

// --- delegations ---

TEST_F(CacheTest, NearestEnclosingDelegationWins) {
  // Three nested zones with distinct octets. findDelegation walks from the asked name toward the
  // root and returns the first live zone it finds stored.
  putZone("com", 1, 600);
  putZone("example.com", 2, 600);
  putZone("deep.sub.example.com", 3, 600);

  struct Case {
    const char* asked;
    std::optional<std::uint8_t> octet;
    const char* zone;
  };
  // The returned zone keeps the asked name's spelling. "xcom" must not match "com", since the walk
  // goes by whole labels, not string suffixes. With no root stored, "." misses.
  const Case cases[] = {
      {"www.example.com", 2, "example.com"},
      {"EXAMPLE.COM", 2, "EXAMPLE.COM"},  // the zone as the walk spelled it
      {"a.sub.example.com", 2, "example.com"},
      {"x.deep.sub.example.com", 3, "deep.sub.example.com"},
      {"other.com", 1, "com"},
      {"com", 1, "com"},
      {"example.org", std::nullopt, nullptr},
      {"xcom", std::nullopt, nullptr},
      {".", std::nullopt, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    auto hit = cache_.findDelegation(dnsName(c.asked));
    ASSERT_EQ(hit.has_value(), c.octet.has_value());
    if (!hit) continue;
    EXPECT_EQ(lastOctetOf(hit->nameservers), *c.octet);
    EXPECT_TRUE(sameSpelling(hit->zone, dnsName(c.zone)));
  }
}

// The root and the empty name both miss until the root is stored. After that, any name with no
// nearer zone falls through to it.
TEST_F(CacheTest, RootDelegationIsFoundOnlyWhenStored) {
  EXPECT_FALSE(cache_.findDelegation(DnsName::root()).has_value());
  EXPECT_FALSE(cache_.findDelegation(DnsName{}).has_value()) << "the empty name";
  putZone(".", 9, 600);
  auto hit = cache_.findDelegation(DnsName::root());
  ASSERT_TRUE(hit.has_value());
  EXPECT_TRUE(hit->zone.isRoot());
  auto below = cache_.findDelegation(dnsName("www.example.net"));
  ASSERT_TRUE(below.has_value());
  EXPECT_TRUE(below->zone.isRoot());
  EXPECT_EQ(lastOctetOf(below->nameservers), 9);
}

// Each walk removes the expired zones it passes. At +10 only sub.example.com (TTL 5) goes, 3 to 2.
// At +11 example.com goes too. At +101 com goes, leaving 0 and a miss.
TEST_F(CacheTest, ExpiredDelegationsAreRemovedOnTheWayUp) {
  putZone("com", 1, 100);
  putZone("example.com", 2, 10);
  putZone("sub.example.com", 3, 5);
  clock_.set(kStart + 10);  // example.com's last second; sub.example.com expired
  auto hit = cache_.findDelegation(dnsName("www.sub.example.com"));
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(hit->zone, dnsName("example.com"));
  EXPECT_EQ(cache_.delegationEntryCount(), 2u);

  clock_.set(kStart + 11);
  hit = cache_.findDelegation(dnsName("www.sub.example.com"));
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(hit->zone, dnsName("com"));
  EXPECT_EQ(lastOctetOf(hit->nameservers), 1);
  EXPECT_EQ(cache_.delegationEntryCount(), 1u);

  clock_.set(kStart + 101);
  EXPECT_FALSE(cache_.findDelegation(dnsName("www.sub.example.com")).has_value());
  EXPECT_EQ(cache_.delegationEntryCount(), 0u);
}

// A case-variant put replaces both the set and the expiry. At +50 the first TTL of 10 would have
// run out, yet the zone hits with octet 2.
TEST_F(CacheTest, PutDelegationReplacesSetAndExpiry) {
  putZone("example.com", 1, 10);
  putZone("Example.COM", 2, 100);
  EXPECT_EQ(cache_.delegationEntryCount(), 1u);
  clock_.advance(50);
  auto hit = cache_.findDelegation(dnsName("example.com"));
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(lastOctetOf(hit->nameservers), 2);
}

// All 13 addresses come back, in the order they were appended.
TEST_F(CacheTest, FullNameserverSetIsReturnedWhole) {
  NameserverSet set;
  for (int i = 1; i <= 13; ++i) set.append(*SocketAddress::fromIp("127.53.1." + std::to_string(i), 10053));
  ASSERT_TRUE(cache_.putDelegation(dnsName("example.com"), set, 60).has_value());
  auto hit = cache_.findDelegation(dnsName("a.example.com"));
  ASSERT_TRUE(hit.has_value());
  ASSERT_EQ(hit->nameservers.count, 13u);
  for (std::size_t i = 0; i < 13; ++i) {
    EXPECT_TRUE(hit->nameservers.addrs[i].sameEndpoint(set.addrs[i])) << i;
  }
}

// The same refresh race as for answers: the entry stored at TTL 60 survives removal, and only the
// case-variant call after it expires removes it.
TEST_F(CacheTest, RemoveExpiredDelegationKeepsARefreshedEntry) {
  putZone("example.com", 1, 0);
  clock_.advance(1);
  putZone("example.com", 2, 60);
  cache_.removeExpiredDelegation(dnsName("example.com"));
  EXPECT_EQ(cache_.delegationEntryCount(), 1u);
  clock_.advance(61);
  cache_.removeExpiredDelegation(dnsName("EXAMPLE.com"));
  EXPECT_EQ(cache_.delegationEntryCount(), 0u);
}

// The map under both caches: a key equal to a stored one (ignoring case) finds
// the stored slot, whose key keeps the first writer's spelling.
TEST(CacheMapTest, KeyKeepsTheFirstWritersSpelling) {
  // findOrInsert takes the key with its precomputed hash and returns a slot pointer and an
  // inserted flag. A key equal ignoring case returns the same slot without inserting.
  OpenMap<CacheKey, CachedAnswer, CacheKeyContext> map;
  const CacheKey first{1, dnsName("WWW.Example.COM")};
  const CacheKey second{1, dnsName("www.example.com")};
  auto [slot, inserted] = map.findOrInsert(first, CacheKeyContext::hash(first));
  ASSERT_TRUE(inserted);
  auto [again, inserted_again] = map.findOrInsert(second, CacheKeyContext::hash(second));
  EXPECT_FALSE(inserted_again);
  EXPECT_EQ(again, slot);
  EXPECT_TRUE(sameSpelling(again->key.name, first.name));
}

// --- the budget ---

// Answers stored in the same second with the same TTL expire together. An
// eviction removes only what brings the cache back under its budget (down to
// 7/8 of a shard, so that the next stores need none), not every entry that
// expires in the same second as the last one it chose. Small packets fill a
// shard's table first, large ones its packet bytes.
class EvictionTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(EvictionTest, EqualTtlsStoredInOneSecondKeepTheCacheNearItsBudget) {
  // init is given 1 << 20 here, and answer_budget is 7/8 of maxBytes, the level the header comment
  // says eviction brings the cache down to.
  const std::size_t packet_size = GetParam();
  test::ManualClock clock(kStart);  // never moves: every entry expires in the same second
  Cache cache;
  ASSERT_TRUE(cache.init(IoContext(clock), std::size_t{1} << 20).has_value());
  const std::size_t answer_budget = cache.maxBytes() - cache.maxBytes() / 8;
  std::size_t most = 0;
  // 12,000 stores with TTL 300 and a frozen clock, so every entry shares one expiry second and
  // eviction cannot pick by expiry alone.
  for (int i = 0; i < 12'000; ++i) {
    const DnsName name = dnsName(test::numbered("host", i, ".example"));
    ASSERT_TRUE(cache.putAnswer(name, QType::a, packetOf(packet_size, 1), {}, 300).has_value());
    const std::size_t count = cache.answerEntryCount();
    most = std::max(most, count);
    ASSERT_LE(cache.answerBytes(), answer_budget) << "after " << i + 1 << " stores";
    // The count may never fall below 3/4 of the highest count seen. For example, a peak of 8000
    // requires at least 6000 entries after every store, which rules out evicting a whole
    // same-second cohort.
    ASSERT_GE(count * 4, most * 3) << "after " << i + 1 << " stores, " << most << " at most";
  }
  // Fewer than 12,000 at peak shows the budget was reached and eviction ran.
  EXPECT_LT(most, 12'000u) << "the budget was reached";
  cache.deinit();
}

// 40-byte packets fill a shard's table first, 1200-byte packets its packet bytes.
INSTANTIATE_TEST_SUITE_P(PacketSizes, EvictionTest, ::testing::Values(40, 1200));

// --- many threads ---

// Readers check that every hit is one whole packet as some writer stored it
// (size and fill derived from each other), while writers replace packets with
// ones of other sizes, lookups remove expired entries and the clock moves.
TEST(CacheStressTest, ConcurrentStoresLookupsAndRemovalsStayConsistent) {
  test::ManualClock clock(kStart);
  Cache cache;
  ASSERT_TRUE(cache.init(IoContext(clock)).has_value());

  // 8 threads, each making 20,000 operations on 40 names spread over 5 zones.
  constexpr int kThreads = 8;
  constexpr int kIterations = 20000;
  constexpr int kNames = 40;
  std::vector<DnsName> names;
  std::vector<DnsName> zones;
  for (int i = 0; i < kNames; ++i) {
    // Name i lies under zone z(i % 5), so delegation stores and walks from different threads hit
    // the same zones.
    zones.push_back(dnsName(test::numbered("z", i % 5, ".test")));
    names.push_back(dnsName(test::numbered("h", i, ".") + test::numbered("z", i % 5, ".test")));
  }

  std::atomic<int> torn{0};
  std::atomic<int> hits{0};
  auto work = [&](int thread) {
    // Each thread seeds its own xorshift generator. Bit fields of r choose the name, the type, the
    // operation, the size and the TTL.
    std::uint32_t state = 2463534242u + static_cast<std::uint32_t>(thread);
    auto random = [&] {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      return state;
    };
    for (int i = 0; i < kIterations; ++i) {
      const std::uint32_t r = random();
      const DnsName& name = names[r % kNames];
      const QType type = (r >> 8) % 2 ? QType::a : QType::aaaa;
      // Eight cases: 0-1 store an answer, 2 stores a delegation, 3 finds one, 4 advances the clock
      // (thread 0 only), 5-7 read an answer.
      switch ((r >> 12) % 8) {
        case 0:
        case 1: {
          const std::size_t size = 12 + (r >> 16) % 1000;  // below and above the first copy buffer
          // The fill is the size's low byte and answer_count is the size, so a reader can check
          // packet and metadata against each other.
          const Bytes packet(size, static_cast<std::uint8_t>(size));
          ASSERT_TRUE(cache.putAnswer(name, type, packet, {.answer_count = static_cast<std::uint16_t>(size)},
                                      (r >> 24) % 3).has_value());
          break;
        }
        case 2:
          // Every stored set has exactly one address, so a found set of any other count counts as
          // torn.
          ASSERT_TRUE(cache.putDelegation(zones[r % kNames], serversOn(static_cast<std::uint8_t>(1 + r % 200)),
                                          (r >> 24) % 3).has_value());
          break;
        case 3:
          if (auto hit = cache.findDelegation(name); hit && hit->nameservers.count != 1) ++torn;
          break;
        case 4:
          if (thread == 0) clock.advance(1);
          break;
        default: {
          auto hit = cache.getAnswerCopy(name, type);
          ASSERT_TRUE(hit.has_value());
          if (!*hit) break;
          ++hits;
          const CacheHit& h = **hit;
          // A hit is whole only if answer_count equals the packet size and every byte equals that
          // size's low byte. Metadata from one store paired with bytes from another fails this
          // check.
          bool whole = h.meta.answer_count == h.packet.size();
          for (std::uint8_t byte : h.packet) whole = whole && byte == static_cast<std::uint8_t>(h.packet.size());
          if (!whole) ++torn;
        }
      }
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(work, t);
  for (auto& t : threads) t.join();

  // No torn result was seen, and there was at least one hit, so the checks actually ran.
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(hits.load(), 0);
  cache.deinit();
}

}  // namespace
}  // namespace dns
