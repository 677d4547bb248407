#include "endpoints/metrics.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>
#include <vector>

#include "support/manual_clock.hpp"

namespace dns {
namespace {

class MetricsTest : public ::testing::Test {
 protected:
  test::ManualClock clock_;
  Metrics metrics_{IoContext(clock_)};
};

TEST_F(MetricsTest, StartsAtZeroWithStartTimeFromTheWallClock) {
  EXPECT_EQ(metrics_.start_time, 1'700'000'000);
  const Snapshot snap = metrics_.snapshot();
  const std::array<std::uint64_t, 14> all = {
      snap.queries_total,          snap.queries_success,          snap.queries_nxdomain,
      snap.queries_formerr,        snap.queries_servfail,         snap.queries_refused,
      snap.queries_timeout,        snap.cache_hits,               snap.cache_misses,
      snap.dnssec_validations_total, snap.dnssec_validations_success,
      snap.dnssec_validations_bogus, snap.dnssec_validations_insecure, snap.uptime_seconds};
  for (std::uint64_t value : all) EXPECT_EQ(value, 0u);
}

TEST_F(MetricsTest, UptimeFollowsTheClockAndNeverGoesNegative) {
  clock_.advance(42);
  EXPECT_EQ(metrics_.snapshot().uptime_seconds, 42u);
  EXPECT_EQ(metrics_.uptimeSeconds(), 42u);
  clock_.set(metrics_.start_time - 3600);  // clock set back
  EXPECT_EQ(metrics_.snapshot().uptime_seconds, 0u);
}

// Which counter besides the total each RCODE raises.
struct RcodeCase {
  std::uint8_t rcode;
  std::uint64_t Snapshot::*counter;  // null: the total only
};

TEST_F(MetricsTest, RecordQueryCountsTheTotalAndOneCounterByCode) {
  const RcodeCase cases[] = {
      {0, &Snapshot::queries_success},  {1, &Snapshot::queries_formerr},
      {2, &Snapshot::queries_servfail}, {3, &Snapshot::queries_nxdomain},
      {4, nullptr},                     {5, &Snapshot::queries_refused},
      {6, nullptr},                     {9, nullptr},
      {15, nullptr},                    {255, nullptr},
  };
  const std::array<std::uint64_t Snapshot::*, 5> per_code = {
      &Snapshot::queries_success, &Snapshot::queries_formerr, &Snapshot::queries_servfail,
      &Snapshot::queries_nxdomain, &Snapshot::queries_refused};

  for (const RcodeCase& c : cases) {
    const Snapshot before = metrics_.snapshot();
    metrics_.recordQuery(static_cast<RCode>(c.rcode));
    const Snapshot after = metrics_.snapshot();
    EXPECT_EQ(after.queries_total, before.queries_total + 1) << int(c.rcode);
    for (auto counter : per_code) {
      const std::uint64_t expected = before.*counter + (counter == c.counter ? 1 : 0);
      EXPECT_EQ(after.*counter, expected) << "rcode " << int(c.rcode);
    }
    EXPECT_EQ(after.queries_timeout, 0u);
    EXPECT_EQ(after.dnssec_validations_total, 0u);
  }
}

TEST_F(MetricsTest, TimeoutsCountTheTotalAndNoResponseCode) {
  metrics_.recordTimeout();
  metrics_.recordTimeout();
  const Snapshot snap = metrics_.snapshot();
  EXPECT_EQ(snap.queries_total, 2u);
  EXPECT_EQ(snap.queries_timeout, 2u);
  const std::array<std::uint64_t, 5> per_code = {snap.queries_success, snap.queries_formerr, snap.queries_servfail,
                                                 snap.queries_nxdomain, snap.queries_refused};
  for (std::uint64_t value : per_code) EXPECT_EQ(value, 0u) << "a timeout counts in no RCODE's counter";
}

TEST_F(MetricsTest, DnssecOutcomesCountTheTotalAndTheirOwnCounter) {
  metrics_.recordDnssecValidation(DnssecValidationResult::bogus);
  metrics_.recordDnssecValidation(DnssecValidationResult::bogus);
  metrics_.recordDnssecValidation(DnssecValidationResult::secure);
  Snapshot snap = metrics_.snapshot();
  EXPECT_EQ(snap.dnssec_validations_total, 3u);
  EXPECT_EQ(snap.dnssec_validations_bogus, 2u);
  EXPECT_EQ(snap.dnssec_validations_success, 1u);
  EXPECT_EQ(snap.dnssec_validations_insecure, 0u);

  metrics_.recordDnssecValidation(DnssecValidationResult::insecure);
  snap = metrics_.snapshot();
  EXPECT_EQ(snap.dnssec_validations_total, 4u);
  EXPECT_EQ(snap.dnssec_validations_insecure, 1u);
  EXPECT_EQ(snap.queries_total, 0u);
}

TEST_F(MetricsTest, DirectCacheCountsAppearInTheSnapshot) {
  metrics_.cache_hits.fetch_add(3);
  metrics_.cache_misses.fetch_add(1);
  const Snapshot snap = metrics_.snapshot();
  EXPECT_EQ(snap.cache_hits, 3u);
  EXPECT_EQ(snap.cache_misses, 1u);
  EXPECT_EQ(snap.queries_total, 0u);
}

// Counting threads and snapshot readers at once: no count is lost, and no
// reader ever sees a counter go down.
TEST_F(MetricsTest, ConcurrentCountersAndReaders) {
  constexpr int kWriters = 4;
  constexpr int kPerWriter = 20000;
  std::atomic<bool> done{false};
  std::atomic<int> backwards{0};

  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      Snapshot last;
      while (!done.load()) {
        const Snapshot now = metrics_.snapshot();
        if (now.queries_total < last.queries_total || now.queries_success < last.queries_success ||
            now.queries_nxdomain < last.queries_nxdomain ||
            now.dnssec_validations_total < last.dnssec_validations_total ||
            now.cache_hits < last.cache_hits) {
          backwards.fetch_add(1);
        }
        last = now;
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&] {
      for (int i = 0; i < kPerWriter; ++i) {
        metrics_.recordQuery(i % 2 == 0 ? RCode::no_error : RCode::nx_domain);
        metrics_.recordDnssecValidation(DnssecValidationResult::secure);
        metrics_.cache_hits.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  for (auto& t : writers) t.join();
  done.store(true);
  for (auto& t : readers) t.join();

  const Snapshot snap = metrics_.snapshot();
  const std::uint64_t total = std::uint64_t{kWriters} * kPerWriter;
  EXPECT_EQ(snap.queries_total, total);
  EXPECT_EQ(snap.queries_success, total / 2);
  EXPECT_EQ(snap.queries_nxdomain, total / 2);
  EXPECT_EQ(snap.dnssec_validations_total, total);
  EXPECT_EQ(snap.dnssec_validations_success, total);
  EXPECT_EQ(snap.cache_hits, total);
  EXPECT_EQ(backwards.load(), 0);
}

}  // namespace
}  // namespace dns
