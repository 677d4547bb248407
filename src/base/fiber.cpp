#include "base/fiber.hpp"

#include <boost/context/detail/fcontext.hpp>

#include <algorithm>
#include <cstdint>
#include <new>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
#define DNS_FIBER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DNS_FIBER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define DNS_FIBER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define DNS_FIBER_TSAN 1
#endif
#endif

#ifdef DNS_FIBER_ASAN
#include <sanitizer/common_interface_defs.h>
#endif
#ifdef DNS_FIBER_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace dns {
namespace {

thread_local Fiber* t_current = nullptr;

namespace fcontext = boost::context::detail;

}  // namespace

FiberStack::FiberStack(FiberStack&& other) noexcept
    : memory_(std::exchange(other.memory_, nullptr)),
      usable_(std::exchange(other.usable_, nullptr)),
      usable_size_(std::exchange(other.usable_size_, 0)),
      slot_(std::exchange(other.slot_, kOwnMapping)) {}

FiberStack& FiberStack::operator=(FiberStack&& other) noexcept {
  if (this != &other) {
    this->~FiberStack();
    new (this) FiberStack(std::move(other));
  }
  return *this;
}

FiberStack::~FiberStack() {
  // A pool's stack belongs to the pool's chunk; one mapped on its own goes
  // with its guard page.
  if (usable_ != nullptr && slot_ == kOwnMapping) {
    const std::size_t page = memory_->pageSize();
    memory_->unmap(usable_ - page, usable_size_ + page);
  }
}

std::size_t FiberStack::residentPages() const noexcept {
  return usable_ != nullptr ? memory_->residentPages(usable_, usable_size_) : 0;
}

FiberStackPool::FiberStackPool(std::size_t kept, const PageMemory& memory) noexcept
    : memory_(&memory),
      max_kept_(kept),
      usable_bytes_((kStackBytes + memory.pageSize() - 1) / memory.pageSize() * memory.pageSize()),
      slot_bytes_(usable_bytes_ + memory.pageSize()) {}

FiberStackPool::~FiberStackPool() {
  for (const Chunk& chunk : chunks_) memory_->unmap(chunk.start, chunk.bytes);
}

bool FiberStackPool::addChunk(std::size_t count) noexcept {
  try {
    chunks_.reserve(chunks_.size() + 1);
    bottoms_.reserve(bottoms_.size() + count);
    states_.reserve(states_.size() + count);
  } catch (const std::bad_alloc&) {
    return false;
  }
  const std::size_t bytes = count * slot_bytes_;
  auto start = memory_->map(bytes);
  if (!start) return false;
  // Stacks grow down: each one's guard page is its lowest, so running off
  // one stack faults before it reaches the stack below.
  for (std::size_t i = 0; i < count; ++i) {
    if (!memory_->guard(*start + i * slot_bytes_, memory_->pageSize())) {
      memory_->unmap(*start, bytes);
      return false;
    }
  }
  lowest_free_ = std::min(lowest_free_, states_.size());
  chunks_.push_back({*start, bytes});  // room reserved: none of these throws
  for (std::size_t i = 0; i < count; ++i) {
    bottoms_.push_back(*start + i * slot_bytes_ + memory_->pageSize());
    states_.push_back(kFree);
  }
  free_count_ += count;
  return true;
}

bool FiberStackPool::prepare(std::size_t count) noexcept {
  count = std::min(count, max_kept_);
  const std::lock_guard lock(mutex_);
  return states_.size() >= count || addChunk(count - states_.size());
}

Result<FiberStack> FiberStackPool::take() noexcept {
  {
    const std::lock_guard lock(mutex_);
    if (free_count_ == 0 && states_.size() < max_kept_) {
      // Chunks double, so that a pool that was not prepared maps few.
      (void)addChunk(std::min(std::max(states_.size(), kWarmStacks), max_kept_ - states_.size()));
    }
    if (free_count_ > 0) {
      std::size_t slot = lowest_free_;
      while ((states_[slot] & kFree) == 0) ++slot;
      states_[slot] = kUsed | kResident;
      --free_count_;
      lowest_free_ = slot + 1;
      return FiberStack(*memory_, bottoms_[slot], usable_bytes_, slot);
    }
  }
  const std::size_t page = memory_->pageSize();
  DNS_ASSIGN_OR_RETURN(std::uint8_t * start, memory_->map(slot_bytes_));
  if (!memory_->guard(start, page)) {
    memory_->unmap(start, slot_bytes_);
    return std::unexpected(Error::OutOfMemory);
  }
  return FiberStack(*memory_, start + page, usable_bytes_, FiberStack::kOwnMapping);
}

void FiberStackPool::give(FiberStack stack) noexcept {
  if (stack.slot_ == FiberStack::kOwnMapping) return;  // unmapped as it goes
  const std::lock_guard lock(mutex_);
  const std::size_t slot = std::exchange(stack.slot_, FiberStack::kOwnMapping);
  stack.usable_ = nullptr;
  states_[slot] |= kFree | kUsed;
  ++free_count_;
  lowest_free_ = std::min(lowest_free_, slot);
}

void FiberStackPool::releaseIdle() noexcept {
  // A run of adjacent idle stacks, from the first that may hold pages to the
  // last (the idle stacks between them, released before, cost the call
  // nothing but keep the run whole), at most kStacksPerRelease of them.
  struct Run {
    std::size_t first;
    std::size_t count;
    std::uint8_t* start;
    std::size_t bytes;
  };
  std::vector<Run> runs;
  {
    const std::lock_guard lock(mutex_);
    try {
      runs.reserve(states_.size() / 2 + 1);  // runs are parted by other stacks
    } catch (const std::bad_alloc&) {
      return;  // tried again next time
    }
    std::size_t warm = kWarmStacks;
    std::size_t first = 0;
    std::size_t last = 0;
    bool open = false;  // first..last is a run of idle stacks, both resident
    auto close = [&] {
      if (!open) return;
      open = false;
      for (std::size_t slot = first; slot <= last; ++slot) states_[slot] &= static_cast<std::uint8_t>(~(kFree | kResident));
      free_count_ -= last - first + 1;
      runs.push_back({first, last - first + 1, bottoms_[first], (last - first) * slot_bytes_ + usable_bytes_});
    };
    for (std::size_t slot = 0; slot < states_.size(); ++slot) {
      const std::uint8_t state = states_[slot];
      states_[slot] = static_cast<std::uint8_t>(state & ~kUsed);
      bool idle = (state & (kFree | kUsed)) == kFree;
      if ((state & kFree) != 0 && warm > 0) {  // the next taken
        --warm;
        idle = false;
      }
      if (!idle || !adjacent(slot) || (open && slot - first >= kStacksPerRelease)) close();
      if (!idle || (state & kResident) == 0) continue;
      if (!open) first = slot;
      open = true;
      last = slot;
    }
    close();
  }
  for (const Run& run : runs) memory_->release(run.start, run.bytes);
  if (runs.empty()) return;
  const std::lock_guard lock(mutex_);
  for (const Run& run : runs) {
    for (std::size_t slot = run.first; slot < run.first + run.count; ++slot) states_[slot] |= kFree;
    free_count_ += run.count;
    lowest_free_ = std::min(lowest_free_, run.first);
  }
}

std::size_t FiberStackPool::keptCount() const noexcept {
  const std::lock_guard lock(mutex_);
  return free_count_;
}

Fiber::Fiber(FiberStackPool& stacks, FiberStack stack, Body body) noexcept
    : stacks_(&stacks), stack_(std::move(stack)), body_(std::move(body)) {}

Fiber::~Fiber() {
#ifdef DNS_FIBER_TSAN
  if (tsan_fiber_ != nullptr) __tsan_destroy_fiber(tsan_fiber_);
#endif
  stacks_->give(std::move(stack_));
}

// The first code a fiber runs, on its own stack.
struct FiberEntry {
  static void start(fcontext::transfer_t from) noexcept { static_cast<Fiber*>(from.data)->run(from.fctx); }
};

Result<std::unique_ptr<Fiber>> Fiber::create(FiberStackPool& stacks, Body body) noexcept {
  DNS_ASSIGN_OR_RETURN(FiberStack stack, stacks.take());
  std::unique_ptr<Fiber> fiber(new (std::nothrow) Fiber(stacks, std::move(stack), std::move(body)));
  if (!fiber) return std::unexpected(Error::OutOfMemory);
  // The context is made at the stack's top: stacks grow down.
  void* const top = static_cast<std::uint8_t*>(fiber->stack_.bottom()) + fiber->stack_.size();
  fiber->context_ = fcontext::make_fcontext(top, fiber->stack_.size(), &FiberEntry::start);
#ifdef DNS_FIBER_TSAN
  fiber->tsan_fiber_ = __tsan_create_fiber(0);
#endif
  return fiber;
}

void Fiber::run(void* resumer) noexcept {
  resumer_ = resumer;
#ifdef DNS_FIBER_ASAN
  __sanitizer_finish_switch_fiber(nullptr, &resumer_stack_bottom_, &resumer_stack_size_);
#endif
  try {
    body_();
  } catch (...) {
    // Bodies do not throw; one that does ends here rather than unwinding
    // into a context that is not its caller.
  }
  finished_ = true;
  switchOut(/*ending=*/true);
  __builtin_unreachable();  // a finished fiber is never resumed
}

void Fiber::resume() noexcept {
  if (finished_ || t_current != nullptr) return;
  t_current = this;
#ifdef DNS_FIBER_TSAN
  tsan_resumer_ = __tsan_get_current_fiber();
  __tsan_switch_to_fiber(tsan_fiber_, 0);
#endif
#ifdef DNS_FIBER_ASAN
  void* resumer_fake_stack = nullptr;
  __sanitizer_start_switch_fiber(&resumer_fake_stack, stack_.bottom(), stack_.size());
#endif
  // Comes back with the fiber's context as it suspended (or ended).
  context_ = fcontext::jump_fcontext(context_, this).fctx;
#ifdef DNS_FIBER_ASAN
  __sanitizer_finish_switch_fiber(resumer_fake_stack, nullptr, nullptr);
#endif
  t_current = nullptr;
}

void Fiber::switchOut(bool ending) noexcept {
#ifdef DNS_FIBER_ASAN
  __sanitizer_start_switch_fiber(ending ? nullptr : &fake_stack_, resumer_stack_bottom_, resumer_stack_size_);
#else
  (void)ending;
#endif
#ifdef DNS_FIBER_TSAN
  __tsan_switch_to_fiber(tsan_resumer_, 0);
#endif
  // Comes back, at the next resume, with that resumer's context.
  resumer_ = fcontext::jump_fcontext(resumer_, nullptr).fctx;
#ifdef DNS_FIBER_ASAN
  __sanitizer_finish_switch_fiber(fake_stack_, &resumer_stack_bottom_, &resumer_stack_size_);
#endif
}

void Fiber::suspend() noexcept {
  if (t_current != nullptr) t_current->switchOut(/*ending=*/false);
}

Fiber* Fiber::current() noexcept { return t_current; }

}  // namespace dns
