#include "base/fiber.hpp"

#include <boost/context/detail/fcontext.hpp>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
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

std::size_t pageSize() noexcept {
  const long size = ::sysconf(_SC_PAGESIZE);
  return size > 0 ? static_cast<std::size_t>(size) : 4096;
}

}  // namespace

FiberStack::FiberStack(FiberStack&& other) noexcept
    : mapping_(std::exchange(other.mapping_, nullptr)),
      mapping_size_(std::exchange(other.mapping_size_, 0)),
      usable_(std::exchange(other.usable_, nullptr)),
      usable_size_(std::exchange(other.usable_size_, 0)),
      released_(std::exchange(other.released_, false)) {}

FiberStack& FiberStack::operator=(FiberStack&& other) noexcept {
  if (this != &other) {
    this->~FiberStack();
    new (this) FiberStack(std::move(other));
  }
  return *this;
}

FiberStack::~FiberStack() {
  if (mapping_ != nullptr) ::munmap(mapping_, mapping_size_);
}

Result<FiberStack> FiberStack::map(std::size_t bytes) noexcept {
  const std::size_t page = pageSize();
  const std::size_t usable = (bytes + page - 1) / page * page;
  // No memory is reserved: only the pages a fiber touches are ever backed.
  void* mapping = ::mmap(nullptr, usable + page, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (mapping == MAP_FAILED) return std::unexpected(Error::OutOfMemory);
  // Stacks grow down: the guard page is the lowest one.
  if (::mprotect(mapping, page, PROT_NONE) != 0) {
    ::munmap(mapping, usable + page);
    return std::unexpected(Error::OutOfMemory);
  }
  FiberStack stack;
  stack.mapping_ = mapping;
  stack.mapping_size_ = usable + page;
  stack.usable_ = static_cast<std::uint8_t*>(mapping) + page;
  stack.usable_size_ = usable;
  return stack;
}

std::size_t FiberStack::residentPages() const noexcept {
  const std::size_t page = pageSize();
  std::array<unsigned char, 256> flags{};  // a chunk at a time: no allocation
  std::size_t resident = 0;
  for (std::size_t done = 0; done < usable_size_;) {
    const std::size_t bytes = std::min(usable_size_ - done, flags.size() * page);
    if (::mincore(static_cast<std::uint8_t*>(usable_) + done, bytes, flags.data()) != 0) return 0;
    for (std::size_t i = 0; i < bytes / page; ++i) resident += flags[i] & 1u;
    done += bytes;
  }
  return resident;
}

void FiberStack::release() noexcept {
  // Private anonymous pages read back as zeros once dropped.
  if (usable_ != nullptr && !released_) (void)::madvise(usable_, usable_size_, MADV_DONTNEED);
  released_ = true;
}

bool FiberStackPool::prepare(std::size_t count) noexcept {
  count = std::min(count, max_kept_);
  const std::lock_guard lock(mutex_);
  try {
    kept_.reserve(count);
  } catch (const std::bad_alloc&) {
    return false;
  }
  while (kept_.size() < count) {
    auto stack = FiberStack::map(kStackBytes);
    if (!stack) return false;
    kept_.push_back(std::move(*stack));  // room reserved: cannot throw
  }
  return true;
}

Result<FiberStack> FiberStackPool::take() noexcept {
  {
    const std::lock_guard lock(mutex_);
    if (!kept_.empty()) {
      FiberStack stack = std::move(kept_.back());
      kept_.pop_back();
      low_water_ = std::min(low_water_, kept_.size());
      stack.markUsed();
      return stack;
    }
  }
  return FiberStack::map(kStackBytes);
}

void FiberStackPool::give(FiberStack stack) noexcept {
  const std::lock_guard lock(mutex_);
  if (kept_.size() >= max_kept_) return;  // unmapped as it goes
  try {
    kept_.push_back(std::move(stack));
  } catch (const std::bad_alloc&) {
  }
}

void FiberStackPool::releaseIdle() noexcept {
  // take() pops the end: the kWarmStacks at the end are the next taken, so
  // they keep their pages, and only the idle stacks below them give theirs.
  // Declared first, so that a stack there is no room for any more is
  // unmapped once the lock is no longer held.
  std::vector<FiberStack> idle;
  {
    const std::lock_guard lock(mutex_);
    const std::size_t warm_from = kept_.size() > kWarmStacks ? kept_.size() - kWarmStacks : 0;
    const auto end = static_cast<std::ptrdiff_t>(std::min(low_water_, warm_from));
    try {
      idle.reserve(static_cast<std::size_t>(end));
    } catch (const std::bad_alloc&) {
      return;  // tried again next time
    }
    std::move(kept_.begin(), kept_.begin() + end, std::back_inserter(idle));
    kept_.erase(kept_.begin(), kept_.begin() + end);
    low_water_ = kept_.size();
  }
  if (idle.empty()) return;
  for (FiberStack& stack : idle) stack.release();  // no-op for those released before
  const std::lock_guard lock(mutex_);
  // Back at the bottom, below the stacks given back meanwhile, so that those
  // are taken first; as many as the bound allows.
  const std::size_t room = max_kept_ > kept_.size() ? max_kept_ - kept_.size() : 0;
  const auto back = static_cast<std::ptrdiff_t>(std::min(room, idle.size()));
  try {
    kept_.insert(kept_.begin(), std::make_move_iterator(idle.begin()), std::make_move_iterator(idle.begin() + back));
  } catch (const std::bad_alloc&) {
    return;  // nothing inserted: unmapped with `idle`
  }
  low_water_ += static_cast<std::size_t>(back);
}

std::size_t FiberStackPool::keptCount() const noexcept {
  const std::lock_guard lock(mutex_);
  return kept_.size();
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
