// A clock the test moves by hand: wall time stands still until the test sets
// or advances it. Safe to read and move from several threads. The monotonic
// clock is the system's plus every advance, so network deadlines still run
// out on their own, and time the test passes (a canned exchange's timeout,
// say) counts against deadlines too.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/io.hpp"

namespace dns::test {

class ManualClock : public Clock {
 public:
  // With `monotonic_by_hand`, the monotonic clock too moves only when the
  // test advances it (for tests without any real wait, such as those through
  // the upstream seam, whose deadlines are then exact).
  explicit ManualClock(std::int64_t wall_seconds = 1'700'000'000, bool monotonic_by_hand = false)
      : micros_(wall_seconds * kMicros), monotonic_by_hand_(monotonic_by_hand) {}

  std::int64_t wallSeconds() const override { return wallMicros() / kMicros; }
  std::int64_t wallMicros() const override { return micros_.load(std::memory_order_relaxed); }
  std::int64_t monotonicMs() const override {
    return (monotonic_by_hand_ ? 0 : Clock::monotonicMs()) + advanced_ms_.load(std::memory_order_relaxed);
  }

  void set(std::int64_t wall_seconds) { micros_.store(wall_seconds * kMicros, std::memory_order_relaxed); }
  void advance(std::int64_t seconds) { advanceMs(seconds * 1000); }
  void advanceMs(std::int64_t ms) {
    micros_.fetch_add(ms * 1000, std::memory_order_relaxed);
    advanced_ms_.fetch_add(ms, std::memory_order_relaxed);
  }

 private:
  static constexpr std::int64_t kMicros = 1'000'000;
  std::atomic<std::int64_t> micros_;
  std::atomic<std::int64_t> advanced_ms_{0};
  const bool monotonic_by_hand_;
};

}  // namespace dns::test
