// A clock the test moves by hand: wall time stands still until the test sets
// or advances it. Safe to read and move from several threads. The monotonic
// clock stays the system's, so network deadlines still run out.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/io.hpp"

namespace dns::test {

class ManualClock : public Clock {
 public:
  explicit ManualClock(std::int64_t wall_seconds = 1'700'000'000) : micros_(wall_seconds * kMicros) {}

  std::int64_t wallSeconds() const override { return wallMicros() / kMicros; }
  std::int64_t wallMicros() const override { return micros_.load(std::memory_order_relaxed); }

  void set(std::int64_t wall_seconds) { micros_.store(wall_seconds * kMicros, std::memory_order_relaxed); }
  void advance(std::int64_t seconds) { advanceMs(seconds * 1000); }
  void advanceMs(std::int64_t ms) { micros_.fetch_add(ms * 1000, std::memory_order_relaxed); }

 private:
  static constexpr std::int64_t kMicros = 1'000'000;
  std::atomic<std::int64_t> micros_;
};

}  // namespace dns::test
