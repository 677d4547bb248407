#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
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

}  // namespace
}  // namespace dns
