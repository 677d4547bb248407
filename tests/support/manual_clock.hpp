// A clock the test moves by hand: wall time stands still until the test sets
// or advances it. Safe to read and move from several threads.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/io.hpp"

namespace dns::test {

class ManualClock : public Clock {
 public:
  explicit ManualClock(std::int64_t wall_seconds = 1'700'000'000) : seconds_(wall_seconds) {}

  std::int64_t wallSeconds() const override { return seconds_.load(std::memory_order_relaxed); }
  std::int64_t wallMicros() const override { return wallSeconds() * 1'000'000; }

  void set(std::int64_t wall_seconds) { seconds_.store(wall_seconds, std::memory_order_relaxed); }
  void advance(std::int64_t seconds) { seconds_.fetch_add(seconds, std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> seconds_;
};

}  // namespace dns::test
