#include "endpoints/authoritative_format.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace dns {
namespace {

TEST(RenderStatsJsonTest, FreshCountersAndFiveSecondsOfUptime) {
  Snapshot snap;
  snap.uptime_seconds = 5;
  const auto json = renderStatsJson(snap);
  ASSERT_TRUE(json);
  EXPECT_EQ(*json,
            "{\"queries_total\":0,\"queries_success\":0,\"queries_nxdomain\":0,"
            "\"queries_servfail\":0,\"queries_refused\":0,\"queries_timeout\":0,"
            "\"cache_hits\":0,\"cache_misses\":0,\"uptime_seconds\":5}");
  EXPECT_EQ(json->size(), 172u);
}

// Every key shows its own field, in order; FORMERR and DNSSEC counts are not shown.
TEST(RenderStatsJsonTest, EachKeyShowsItsOwnCounter) {
  Snapshot snap;
  snap.queries_total = 1;
  snap.queries_success = 2;
  snap.queries_nxdomain = 3;
  snap.queries_servfail = 4;
  snap.queries_refused = 5;
  snap.queries_timeout = 6;
  snap.cache_hits = 7;
  snap.cache_misses = 8;
  snap.uptime_seconds = std::numeric_limits<std::uint64_t>::max();
  snap.queries_formerr = 99;
  snap.dnssec_validations_total = 98;
  snap.dnssec_validations_success = 97;
  snap.dnssec_validations_bogus = 96;
  snap.dnssec_validations_insecure = 95;
  EXPECT_EQ(renderStatsJson(snap).value(),
            "{\"queries_total\":1,\"queries_success\":2,\"queries_nxdomain\":3,"
            "\"queries_servfail\":4,\"queries_refused\":5,\"queries_timeout\":6,"
            "\"cache_hits\":7,\"cache_misses\":8,\"uptime_seconds\":18446744073709551615}");
}

}  // namespace
}  // namespace dns
