#include "auth/server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/manual_clock.hpp"
#include "support/test_packets.hpp"

namespace dns {
namespace {

using test::Bytes;
using test::MessageBuilder;
using test::record;

// ---------------------------------------------------------------------------
// Response cache

const DnsName kZone = test::dnsName("example.com");

QueryParseContext parse(const Bytes& query) {
  auto ctx = parseQueryForAuthoritativeAnswer(query);
  EXPECT_TRUE(ctx.has_value());
  return std::move(*ctx);
}

Bytes query(std::string_view name, std::uint16_t type, std::uint16_t id = 1) {
  return MessageBuilder().id(id).question(name, type).build();
}

Bytes ednsQuery(std::string_view name, std::uint16_t payload, bool dnssec_ok, std::uint16_t id = 1) {
  return MessageBuilder().id(id).question(name, 1).opt(payload, dnssec_ok).build();
}

// An authoritative reply with one A record of `ttl` seconds.
Bytes replyWithTtl(const Bytes& q, std::uint32_t ttl, std::string_view address = "192.0.2.1") {
  return test::replyTo(q, test::kFlagAa).answer(record("www.example.com", 1, ttl, test::rdataA(address))).build();
}

struct TtlCase {
  const char* name;
  Bytes reply;
  std::uint32_t expected;
};

class ResponseCacheTtl : public ::testing::TestWithParam<TtlCase> {};

TEST_P(ResponseCacheTtl, IsTheSmallestPositiveRecordTtl) {
  EXPECT_EQ(responseCacheTtl(GetParam().reply), GetParam().expected);
}

Bytes soaRdata(std::uint32_t minimum) {
  return test::rdataSoa("ns1.example.com", "admin.example.com", 1, 3600, 900, 604800, minimum);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, ResponseCacheTtl,
    ::testing::Values(
        TtlCase{"NoRecords", test::replyTo(query("www.example.com", 1)).build(), 0},
        TtlCase{"OneRecord", replyWithTtl(query("www.example.com", 1), 300), 300},
        TtlCase{"SmallestOfSections",
                test::replyTo(query("www.example.com", 1))
                    .answer(record("www.example.com", 1, 300, test::rdataA("192.0.2.1")))
                    .authority(record("example.com", 2, 120, test::rdataName("ns1.example.com")))
                    .additional(record("ns1.example.com", 1, 600, test::rdataA("192.0.2.2")))
                    .build(),
                120},
        TtlCase{"ZeroTtlsAreSkipped",
                test::replyTo(query("www.example.com", 1))
                    .answer(record("www.example.com", 1, 0, test::rdataA("192.0.2.1")))
                    .answer(record("www.example.com", 1, 90, test::rdataA("192.0.2.2")))
                    .build(),
                90},
        TtlCase{"OnlyZeroTtls", replyWithTtl(query("www.example.com", 1), 0), 0},
        TtlCase{"OptIsNotARecordToCount", test::replyTo(query("www.example.com", 1)).opt(4096, true).build(), 0},
        // A negative reply keeps the SOA record's own TTL, not its MINIMUM.
        TtlCase{"SoaTtlNotMinimum",
                test::replyTo(query("nx.example.com", 1)).authority(record("example.com", 6, 3600, soaRdata(60))).build(),
                3600},
        TtlCase{"Unparsable", Bytes{0, 1, 0x80}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

class ResponseCacheTest : public ::testing::Test {
 protected:
  std::optional<ResponseCacheHit> lookup(const ResponseCache& cache, const Bytes& q) {
    return cacheGet(cache, parse(q), kZone);
  }
  void store(ResponseCache& cache, const Bytes& q, const Bytes& reply, RCode rcode = RCode::no_error) {
    cachePut(&cache, parse(q), kZone, reply, rcode);
  }

  test::ManualClock clock_;
  IoContext io_{clock_};
};

TEST_F(ResponseCacheTest, HitCarriesTheNewIdAndTheStoredRcode) {
  ResponseCache cache(io_, 10);
  const Bytes first = query("www.example.com", 1, 0x1111);
  const Bytes reply = replyWithTtl(first, 300);
  store(cache, first, reply, RCode::nx_domain);

  auto hit = lookup(cache, query("www.example.com", 1, 0xabcd));
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(hit->rcode, RCode::nx_domain);
  EXPECT_EQ(test::readU16At(hit->packet, 0), 0xabcd);
  EXPECT_EQ(Bytes(hit->packet.begin() + 2, hit->packet.end()), Bytes(reply.begin() + 2, reply.end()));
}

TEST_F(ResponseCacheTest, DoBitAndPayloadSizeMakeSeparateEntries) {
  ResponseCache cache(io_, 10);
  const Bytes plain = query("www.example.com", 1);
  const Bytes do_1232 = ednsQuery("www.example.com", 1232, true);
  const Bytes no_do_1232 = ednsQuery("www.example.com", 1232, false);
  const Bytes do_4096 = ednsQuery("www.example.com", 4096, true);
  store(cache, plain, replyWithTtl(plain, 300, "192.0.2.1"));
  store(cache, do_1232, replyWithTtl(do_1232, 300, "192.0.2.2"));
  store(cache, no_do_1232, replyWithTtl(no_do_1232, 300, "192.0.2.3"));
  store(cache, do_4096, replyWithTtl(do_4096, 300, "192.0.2.4"));
  EXPECT_EQ(cache.size(), 4u);
  // Each question gets back its own reply (the address is the reply's last byte).
  const std::pair<Bytes, std::uint8_t> expected[] = {{plain, 1}, {do_1232, 2}, {no_do_1232, 3}, {do_4096, 4}};
  for (const auto& [q, last_octet] : expected) {
    auto hit = lookup(cache, q);
    ASSERT_TRUE(hit.has_value());
    EXPECT_EQ(hit->packet.back(), last_octet);
  }
  EXPECT_FALSE(lookup(cache, query("www.example.com", 28)).has_value());  // another type
  EXPECT_FALSE(lookup(cache, ednsQuery("www.example.com", 512, true)).has_value());
}

TEST_F(ResponseCacheTest, NameCaseHitsTheSameEntryAndKeepsTheFirstQuestion) {
  ResponseCache cache(io_, 10);
  const Bytes lower = query("www.example.com", 1);
  store(cache, lower, replyWithTtl(lower, 300));
  auto hit = lookup(cache, query("WWW.Example.COM", 1));
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(test::decodeQuery(hit->packet)->qname, test::wireName("www.example.com"));
}

TEST_F(ResponseCacheTest, ExpiredEntryIsHiddenUntilStoredAgain) {
  ResponseCache cache(io_, 10);
  const Bytes q = query("www.example.com", 1);
  store(cache, q, replyWithTtl(q, 60, "192.0.2.1"));
  clock_.advance(59);
  EXPECT_TRUE(lookup(cache, q).has_value());
  clock_.advance(1);  // expires_at is not later than now
  EXPECT_FALSE(lookup(cache, q).has_value());
  EXPECT_EQ(cache.size(), 1u);  // left in place

  store(cache, q, replyWithTtl(q, 60, "192.0.2.9"));
  EXPECT_EQ(cache.size(), 1u);
  auto hit = lookup(cache, q);
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(hit->packet.back(), 9);
}

TEST_F(ResponseCacheTest, RepliesWithoutAPositiveTtlAreNotStored) {
  ResponseCache cache(io_, 10);
  const Bytes q = query("www.example.com", 1);
  store(cache, q, replyWithTtl(q, 0));
  store(cache, q, test::replyTo(q).build());
  EXPECT_EQ(cache.size(), 0u);
}

TEST_F(ResponseCacheTest, NoCacheStoresNothing) {
  const Bytes q = query("www.example.com", 1);
  cachePut(nullptr, parse(q), kZone, replyWithTtl(q, 300), RCode::no_error);  // must not crash
}

TEST_F(ResponseCacheTest, EvictsAtCapacityButNeverTheNewcomer) {
  ResponseCache cache(io_, 2);
  const Bytes a = query("a.example.com", 1), b = query("b.example.com", 1), c = query("c.example.com", 1);
  store(cache, a, replyWithTtl(a, 300));
  store(cache, b, replyWithTtl(b, 300));
  store(cache, c, replyWithTtl(c, 300));
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_TRUE(lookup(cache, c).has_value());
  EXPECT_NE(lookup(cache, a).has_value(), lookup(cache, b).has_value());  // exactly one of them went
}

TEST_F(ResponseCacheTest, StoringACachedQuestionIntoAFullCacheStillEvicts) {
  ResponseCache cache(io_, 2);
  const Bytes a = query("a.example.com", 1), b = query("b.example.com", 1);
  store(cache, a, replyWithTtl(a, 300));
  store(cache, b, replyWithTtl(b, 300));
  // Storing a question again: one entry goes first. When the victim was the
  // other question, the cache ends one below its capacity.
  store(cache, a, replyWithTtl(a, 300));
  EXPECT_TRUE(lookup(cache, a).has_value());
  const bool b_left = lookup(cache, b).has_value();
  EXPECT_EQ(cache.size(), b_left ? 2u : 1u);
}

TEST_F(ResponseCacheTest, EvictOneOnAnEmptyCacheDoesNothing) {
  ResponseCache cache(io_, 2);
  cache.evictOne();
  EXPECT_EQ(cache.size(), 0u);
}

TEST_F(ResponseCacheTest, KeyHashIgnoresNameCaseAndSeesEveryField) {
  ResponseCacheKey key = cacheKey(kZone, parse(ednsQuery("www.example.com", 1232, true)));
  ResponseCacheKey upper = cacheKey(test::dnsName("EXAMPLE.com"), parse(ednsQuery("WWW.example.com", 1232, true)));
  EXPECT_EQ(ResponseCacheContext::hash(key), ResponseCacheContext::hash(upper));
  EXPECT_TRUE(ResponseCacheContext{}.eql(key, upper));
  ResponseCacheKey other = key;
  other.edns_dnssec_ok = false;
  EXPECT_NE(ResponseCacheContext::hash(key), ResponseCacheContext::hash(other));
  EXPECT_FALSE(ResponseCacheContext{}.eql(key, other));
  other = key;
  other.zone = test::dnsName("example.net");
  EXPECT_FALSE(ResponseCacheContext{}.eql(key, other));
}

TEST_F(ResponseCacheTest, ConcurrentLookupsAndInsertsStayConsistent) {
  ResponseCache cache(io_, 8);
  std::vector<Bytes> questions;
  for (int i = 0; i < 16; ++i) questions.push_back(query("h" + std::to_string(i) + ".example.com", 1));
  std::atomic<bool> wrong{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 500; ++round) {
        const Bytes& q = questions[(round + t) % questions.size()];
        store(cache, q, replyWithTtl(q, 300));
        if (auto hit = lookup(cache, q); hit && test::decodeQuery(hit->packet)->qname != test::decodeQuery(q)->qname) {
          wrong = true;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(wrong.load());
  EXPECT_LE(cache.size(), 8u);
}

}  // namespace
}  // namespace dns
