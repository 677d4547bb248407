#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "base/fiber.hpp"

namespace dns {
namespace {

constexpr std::size_t kTouched = 256 << 10;  // as deep as a long walk of delegations

// Pages of [start, start + bytes) backed by memory now.
std::size_t residentPages(void* start, std::size_t bytes) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> pages((bytes + page - 1) / page);
  EXPECT_EQ(::mincore(start, bytes, pages.data()), 0);
  std::size_t resident = 0;
  for (unsigned char flags : pages) resident += flags & 1;
  return resident;
}

// The top of a stack, where a fiber's frames start, as a deep fiber leaves it.
struct Touched {
  void* start;
  std::size_t bytes;
};
Touched touchTop(const FiberStack& stack) {
  auto* top = static_cast<std::uint8_t*>(stack.bottom()) + stack.size() - kTouched;
  std::memset(top, 0xA5, kTouched);
  return {top, kTouched};
}

// After a burst, once no fiber took them for a while, the stacks beyond the
// warm set keep no page resident; the warm ones keep theirs, and a released
// stack starts zeroed when used again.
TEST(FiberStackPoolTest, StacksBeyondTheWarmSetGiveTheirPagesBack) {
  const std::size_t burst = FiberStackPool::kWarmStacks + 8;
  FiberStackPool pool(/*kept=*/burst);
  std::vector<FiberStack> taken;
  std::vector<Touched> touched;
  for (std::size_t i = 0; i < burst; ++i) {
    taken.push_back(*pool.take());
    touched.push_back(touchTop(taken.back()));
  }
  std::size_t resident_in_use = 0;
  for (const Touched& t : touched) resident_in_use += residentPages(t.start, t.bytes);
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  EXPECT_EQ(resident_in_use, burst * kTouched / page) << "the fibers' pages while they run";

  for (FiberStack& stack : taken) pool.give(std::move(stack));
  ASSERT_EQ(pool.keptCount(), burst) << "kept for reuse, mapped";
  pool.releaseIdle();  // they were taken since the last time
  std::size_t resident_kept = 0;
  for (const Touched& t : touched) resident_kept += residentPages(t.start, t.bytes);
  EXPECT_EQ(resident_kept, resident_in_use) << "stacks in use a moment ago keep their pages";
  pool.releaseIdle();  // none taken since
  for (std::size_t i = 0; i < burst; ++i) {
    const std::size_t resident = residentPages(touched[i].start, touched[i].bytes);
    if (i < FiberStackPool::kWarmStacks) {
      EXPECT_EQ(resident, kTouched / page) << "warm stack " << i;
    } else {
      EXPECT_EQ(resident, 0u) << "stack " << i << " beyond the warm set";
    }
  }

  FiberStack again = *pool.take();  // the last given back: released
  const auto* top = static_cast<const std::uint8_t*>(again.bottom()) + again.size() - kTouched;
  EXPECT_EQ(top[0], 0);
  EXPECT_EQ(top[kTouched - 1], 0);
  (void)touchTop(again);
}

// Another thread (the program's main thread) releases the idle stacks while
// the pool's own thread takes and gives stacks: a stack in use never loses
// its contents, no stack goes missing, and once the pool's thread has
// stopped taking, every stack beyond the warm set gives its pages back.
TEST(FiberStackPoolTest, AnotherThreadReleasesIdleStacksButNeverOneInUse) {
  const std::size_t burst = FiberStackPool::kWarmStacks + 8;
  FiberStackPool pool(/*kept=*/burst);
  {
    std::vector<FiberStack> taken;
    for (std::size_t i = 0; i < burst; ++i) {
      taken.push_back(*pool.take());
      (void)touchTop(taken.back());
    }
    for (FiberStack& stack : taken) pool.give(std::move(stack));
  }
  std::atomic<bool> done{false};
  std::thread releaser([&] {
    while (!done.load(std::memory_order_relaxed)) pool.releaseIdle();
  });
  constexpr int kRounds = 500;
  int intact_rounds = 0;
  for (int round = 0; round < kRounds; ++round) {
    FiberStack held = *pool.take();
    auto* top = static_cast<std::uint8_t*>(held.bottom()) + held.size() - 64;
    const auto mark = static_cast<std::uint8_t>(round | 1);  // never the zero of a released page
    std::memset(top, mark, 64);
    // The releaser gets its turns while `held` is in use.
    for (int i = 0; i < 4; ++i) pool.give(*pool.take());
    if (top[0] != mark || top[63] != mark) break;
    ++intact_rounds;
    pool.give(std::move(held));
  }
  done.store(true, std::memory_order_relaxed);
  releaser.join();
  ASSERT_EQ(intact_rounds, kRounds) << "a stack in use was released";

  pool.releaseIdle();
  pool.releaseIdle();  // none taken since the last
  ASSERT_EQ(pool.keptCount(), burst) << "every stack back in the pool";
  std::vector<FiberStack> all;
  for (std::size_t i = 0; i < burst; ++i) all.push_back(*pool.take());
  // Taken from the top: the first burst - kWarmStacks lie beyond the warm set.
  for (std::size_t i = 0; i < burst - FiberStackPool::kWarmStacks; ++i) {
    EXPECT_EQ(residentPages(all[i].bottom(), all[i].size()), 0u) << "stack " << i << " beyond the warm set";
  }
}

}  // namespace
}  // namespace dns
