#include <gtest/gtest.h>
#include <sys/mman.h>

#include <atomic>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/fiber.hpp"
#include "base/io.hpp"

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

// The process's mappings that overlap [low, high), from /proc/self/maps.
std::size_t mappingsWithin(std::uintptr_t low, std::uintptr_t high) {
  std::ifstream maps("/proc/self/maps");
  std::size_t count = 0;
  for (std::string line; std::getline(maps, line);) {
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
    if (std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR, &start, &end) == 2 && start < high && low < end) {
      ++count;
    }
  }
  return count;
}

// Whether the system can mark a guard page in the page tables, leaving the
// mapping whole (Linux 6.13 and later), asked of the system itself.
bool systemMarksGuardPages() {
  const std::size_t page = systemPageMemory().pageSize();
  void* const start = ::mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (start == MAP_FAILED) return false;
  constexpr int kGuardInstall = 102;  // MADV_GUARD_INSTALL, which headers may lack
  const bool marked = ::madvise(static_cast<std::uint8_t*>(start) + page, page, kGuardInstall) == 0;
  ::munmap(start, 3 * page);
  return marked;
}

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

// Stacks touched by a burst, in the order take() handed them out after an
// idle spell: the first kWarmStacks still hold their pages and contents, the
// rest gave theirs back and read zeros.
void expectWarmThenReleased(const std::vector<FiberStack>& taken) {
  for (std::size_t i = 0; i < taken.size(); ++i) {
    if (i < FiberStackPool::kWarmStacks) {
      EXPECT_GE(taken[i].residentPages(), kTouched / kPage) << "stack " << i << ", taken while warm";
      EXPECT_EQ(top(taken[i])[0], 0xA5) << "stack " << i << " keeps what it held";
    } else {
      EXPECT_EQ(taken[i].residentPages(), 0u) << "stack " << i << ", beyond the warm set";
      EXPECT_EQ(top(taken[i])[0], 0) << "stack " << i << " starts zeroed";
      EXPECT_EQ(top(taken[i])[kTouched - 1], 0) << "stack " << i << " starts zeroed";
    }
  }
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
  expectWarmThenReleased(taken);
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

// The system's pages, with the calls that give pages back counted and the
// longest of them kept.
class CountingPages : public PageMemory {
 public:
  void release(std::uint8_t* start, std::size_t bytes) const noexcept override {
    releases.fetch_add(1, std::memory_order_relaxed);
    std::size_t seen = longest.load(std::memory_order_relaxed);
    while (bytes > seen && !longest.compare_exchange_weak(seen, bytes, std::memory_order_relaxed)) {
    }
    PageMemory::release(start, bytes);
  }
  mutable std::atomic<int> releases{0};
  mutable std::atomic<std::size_t> longest{0};
};

struct RunCase {
  std::string name;
  std::set<std::size_t> in_use;  // by the order take() handed them out
  int runs;                      // of idle stacks beyond the warm ones
};

void PrintTo(const RunCase& row, std::ostream* out) { *out << row.name; }

class ReleaseRunsTest : public testing::TestWithParam<RunCase> {};

// After a burst of kStacks deep fibers, with some still running, the idle
// stacks beyond the warm set give their pages back in one call for each run
// of adjacent ones, a long run cut into calls of at most kStacksPerRelease
// stacks (a call holds a lock of the memory it covers); the warm ones and the
// ones in use keep theirs.
TEST_P(ReleaseRunsTest, IdleStacksGoBackInOneCallPerRunOfAFew) {
  constexpr std::size_t kStacks = 48;
  const RunCase& row = GetParam();
  CountingPages pages;
  FiberStackPool pool(/*kept=*/kStacks, pages);
  ASSERT_TRUE(pool.prepare(kStacks));  // one chunk: its stacks lie side by side
  std::vector<FiberStack> taken;
  for (std::size_t i = 0; i < kStacks; ++i) {
    taken.push_back(*pool.take());
    touchTop(taken.back());
    if (i > 0) {
      ASSERT_GT(taken[i].bottom(), taken[i - 1].bottom()) << "taken lowest first";
    }
  }
  std::vector<FiberStack> running;
  for (std::size_t i = 0; i < kStacks; ++i) {
    if (row.in_use.contains(i)) {
      std::memset(top(taken[i]), static_cast<int>(i + 1), kTouched);
      running.push_back(std::move(taken[i]));
    } else {
      pool.give(std::move(taken[i]));
    }
  }
  taken.clear();
  pool.releaseIdle();
  EXPECT_EQ(pages.releases.load(), 0) << "every stack was used since the last time";
  pool.releaseIdle();
  EXPECT_EQ(pages.releases.load(), row.runs);
  EXPECT_LE(pages.longest.load(),
            FiberStackPool::kStacksPerRelease * (FiberStackPool::kStackBytes + systemPageMemory().pageSize()))
      << "the most one call covers: kStacksPerRelease stacks and their guard pages";
  pool.releaseIdle();
  EXPECT_EQ(pages.releases.load(), row.runs) << "nothing is released twice";

  for (const FiberStack& stack : running) {
    const auto mark = top(stack)[0];
    EXPECT_GE(stack.residentPages(), kTouched / kPage) << "a stack in use, marked " << int{mark};
    EXPECT_EQ(top(stack)[kTouched - 1], mark) << "a stack in use keeps what it holds";
  }
  taken = takeAll(pool);
  ASSERT_EQ(taken.size(), kStacks - row.in_use.size());
  expectWarmThenReleased(taken);
}

std::set<std::size_t> everyOther(std::size_t from, std::size_t to) {
  std::set<std::size_t> slots;
  for (std::size_t i = from; i < to; i += 2) slots.insert(i);
  return slots;
}

INSTANTIATE_TEST_SUITE_P(
    InUse, ReleaseRunsTest,
    // 32 idle stacks in a row take 4 calls of 8; 31 as many.
    testing::Values(RunCase{"none", {}, 4},
                    // The warm stacks are the lowest free ones: 0-2 and 4-16.
                    RunCase{"one_below_the_warm", {3}, 4},
                    // Runs of 14, 9 and 7 stacks.
                    RunCase{"two_among_the_idle", {30, 40}, 5},
                    RunCase{"every_other_above_the_warm", everyOther(17, 48), 16},
                    RunCase{"the_highest", {47}, 4}),
    [](const testing::TestParamInfo<RunCase>& info) { return info.param.name; });

// A stack's lowest page faults when touched, whether the stack was carved
// from the pool's chunk (right above another stack), carved there and
// released with the stack below it in one call, or, the pool's stacks all in
// use, mapped on its own: running off a stack never reaches the next.
TEST(FiberStackPoolDeathTest, RunningOffAStackFaultsOnItsGuardPage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constexpr std::size_t kStacks = FiberStackPool::kWarmStacks + 2;
  FiberStackPool pool(/*kept=*/kStacks);
  ASSERT_TRUE(pool.prepare(kStacks));
  std::vector<FiberStack> taken = takeAll(pool);
  for (FiberStack& stack : taken) touchTop(stack);
  giveAll(pool, taken);
  pool.releaseIdle();
  pool.releaseIdle();  // the two beyond the warm set, in one call
  taken = takeAll(pool);
  const FiberStack& below = taken[kStacks - 2];
  const FiberStack& above = taken[kStacks - 1];
  ASSERT_EQ(above.residentPages(), 0u) << "released";
  ASSERT_EQ(static_cast<std::uint8_t*>(above.bottom()),
            static_cast<std::uint8_t*>(below.bottom()) + below.size() + systemPageMemory().pageSize())
      << "carved side by side, a guard page between";
  FiberStack alone = *pool.take();  // none kept is free
  for (const FiberStack* stack : {&std::as_const(taken[1]), &above, &std::as_const(alone)}) {
    volatile std::uint8_t* const guard = static_cast<std::uint8_t*>(stack->bottom()) - 1;
    EXPECT_DEATH(*guard = 1, "");
    EXPECT_DEATH((void)*guard, "");
  }
  pool.give(std::move(alone));
  giveAll(pool, taken);
}

// Where the system marks guard pages in the page tables, a chunk stays one
// mapping, guard pages and all, so that a call giving back a run of its
// stacks locks that mapping alone: a serving thread mapping memory meanwhile
// (its heap growing) does not wait for it.
TEST(FiberStackPoolTest, AChunkStaysOneMappingWhereGuardPagesAreMarks) {
  if (!systemMarksGuardPages()) GTEST_SKIP() << "guard pages split mappings on this system";
  constexpr std::size_t kStacks = 8;
  FiberStackPool pool(/*kept=*/kStacks);
  ASSERT_TRUE(pool.prepare(kStacks));
  std::vector<FiberStack> taken = takeAll(pool);
  const auto low = reinterpret_cast<std::uintptr_t>(taken.front().bottom()) - systemPageMemory().pageSize();
  const auto high = reinterpret_cast<std::uintptr_t>(taken.back().bottom()) + taken.back().size();
  EXPECT_EQ(mappingsWithin(low, high), 1u);
  giveAll(pool, taken);
}

}  // namespace
}  // namespace dns
