#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "base/fiber.hpp"

namespace dns {
namespace {

constexpr std::size_t kTouched = 256 << 10;  // as deep as a long walk of delegations
constexpr std::size_t kPage = 4096;          // the smallest page: a lower bound of the pages touched

// The top of a stack, where a fiber's frames start, as a deep fiber leaves it.
std::uint8_t* top(const FiberStack& stack) {
  return static_cast<std::uint8_t*>(stack.bottom()) + stack.size() - kTouched;
}
void touchTop(const FiberStack& stack) { std::memset(top(stack), 0xA5, kTouched); }

// Every kept stack, in the order fibers take them.
std::vector<FiberStack> takeAll(FiberStackPool& pool) {
  std::vector<FiberStack> taken;
  while (pool.keptCount() > 0) taken.push_back(*pool.take());
  return taken;
}
// Gives them back so that take() hands them out in the same order again.
void giveAll(FiberStackPool& pool, std::vector<FiberStack>& taken) {
  for (auto it = taken.rbegin(); it != taken.rend(); ++it) pool.give(std::move(*it));
  taken.clear();
}

constexpr std::size_t kBurst = FiberStackPool::kWarmStacks + 8;

// A burst of kBurst deep fibers at once, their stacks given back to `pool`.
void runBurst(FiberStackPool& pool) {
  std::vector<FiberStack> taken;
  for (std::size_t i = 0; i < kBurst; ++i) {
    taken.push_back(*pool.take());
    touchTop(taken.back());
    EXPECT_GE(taken.back().residentPages(), kTouched / kPage) << "the pages of fiber " << i << " while it runs";
  }
  giveAll(pool, taken);
  ASSERT_EQ(pool.keptCount(), kBurst) << "kept for reuse, mapped";
}

// After a burst, once no fiber took them for a while, the stacks beyond the
// warm set keep no page resident, and a released stack starts zeroed when
// used again. The warm ones are the stacks taken next: the fibers that start
// after an idle spell fault in nothing, and no warm stack sits untouched
// below released ones.
TEST(FiberStackPoolTest, TheStacksTakenAfterAnIdleSpellAreTheWarmOnes) {
  FiberStackPool pool(/*kept=*/kBurst);
  runBurst(pool);
  pool.releaseIdle();  // they were taken since the last time
  std::vector<FiberStack> taken = takeAll(pool);
  for (std::size_t i = 0; i < kBurst; ++i) {
    EXPECT_GE(taken[i].residentPages(), kTouched / kPage) << "stack " << i << ", in use a moment ago";
  }
  giveAll(pool, taken);

  pool.releaseIdle();  // taken since the last time again
  pool.releaseIdle();  // none taken since
  taken = takeAll(pool);
  ASSERT_EQ(taken.size(), kBurst);
  for (std::size_t i = 0; i < kBurst; ++i) {
    if (i < FiberStackPool::kWarmStacks) {
      EXPECT_GE(taken[i].residentPages(), kTouched / kPage) << "stack " << i << ", taken while warm";
      EXPECT_EQ(top(taken[i])[0], 0xA5) << "stack " << i << " keeps what it held";
    } else {
      EXPECT_EQ(taken[i].residentPages(), 0u) << "stack " << i << ", beyond the warm set";
      EXPECT_EQ(top(taken[i])[0], 0) << "stack " << i << " starts zeroed";
      EXPECT_EQ(top(taken[i])[kTouched - 1], 0) << "stack " << i << " starts zeroed";
    }
  }
  for (const FiberStack& stack : taken) touchTop(stack);
}

// A stack in steady use keeps its pages however many are kept: only the
// idle ones beyond the warm set give theirs back.
TEST(FiberStackPoolTest, StacksInSteadyUseKeepTheirPages) {
  FiberStackPool pool(/*kept=*/kBurst);
  runBurst(pool);
  pool.releaseIdle();
  std::vector<FiberStack> taken;
  const std::size_t steady = FiberStackPool::kWarmStacks + 4;  // more than the warm set, fewer than kept
  for (int second = 0; second < 3; ++second) {
    for (std::size_t i = 0; i < steady; ++i) taken.push_back(*pool.take());
    giveAll(pool, taken);
    pool.releaseIdle();
  }
  taken = takeAll(pool);
  for (std::size_t i = 0; i < kBurst; ++i) {
    if (i < steady) {
      EXPECT_GE(taken[i].residentPages(), kTouched / kPage) << "stack " << i << ", in steady use";
    } else {
      EXPECT_EQ(taken[i].residentPages(), 0u) << "stack " << i << ", idle";
    }
  }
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
  // Taken from the top: the first kWarmStacks are the warm set, the rest lie
  // beyond it.
  for (std::size_t i = FiberStackPool::kWarmStacks; i < burst; ++i) {
    EXPECT_EQ(all[i].residentPages(), 0u) << "stack " << i << " beyond the warm set";
  }
}

}  // namespace
}  // namespace dns
