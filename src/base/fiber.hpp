// Fibers: functions that run on a stack of their own and give up their thread
// while they wait, so that one thread carries many waiting resolutions.
//
// A fiber runs only when its owner resumes it, on the owner's thread, and
// runs until it suspends itself or its body returns; then resume() returns.
// Nothing runs in parallel with the owner: a fiber and the code that resumed
// it take turns. A fiber must never suspend while it holds a lock (another
// fiber of the thread may want it), and its body must not throw.
//
// Stacks are mapped without reserving memory and guarded by an unmapped page
// below them, so a fiber only costs the pages it touches, and running off its
// stack faults instead of overwriting another one. Finished fibers' stacks are
// kept for reuse by their pool (one per thread), up to the pool's bound; the
// pages of those unused for a while are given back from whichever thread
// asks (FiberStackPool::releaseIdle).
//
// A switch saves and restores only the registers a call preserves, in user
// space (Boost.Context's fcontext): no system call, unlike the C library's
// swapcontext, which saves and restores the signal mask at every switch.
// The sanitizers are told of every switch, so AddressSanitizer follows the
// stacks and ThreadSanitizer sees one fiber's work as ordered after the code
// that resumed it.
//
//   FiberStackPool stacks;
//   auto fiber = Fiber::create(stacks, [] { ...; Fiber::suspend(); ...; });
//   (*fiber)->resume();   // runs until the suspend
//   (*fiber)->resume();   // runs to the end: finished() is now true
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/error.hpp"

namespace dns {

// One mapped stack with its guard page.
class FiberStack {
 public:
  FiberStack() = default;
  FiberStack(const FiberStack&) = delete;
  FiberStack& operator=(const FiberStack&) = delete;
  FiberStack(FiberStack&& other) noexcept;
  FiberStack& operator=(FiberStack&& other) noexcept;
  ~FiberStack();

  // A stack of `bytes` usable bytes (rounded up to whole pages).
  // Error: OutOfMemory.
  [[nodiscard]] static Result<FiberStack> map(std::size_t bytes) noexcept;

  [[nodiscard]] void* bottom() const noexcept { return usable_; }
  [[nodiscard]] std::size_t size() const noexcept { return usable_size_; }

  // Gives the pages the stack's fibers touched back to the system; the
  // mapping stays, and the next fiber faults in fresh zeroed pages as it goes.
  void release() noexcept;
  void markUsed() noexcept { released_ = false; }
  // The stack's pages backed by memory now (none when that cannot be told).
  [[nodiscard]] std::size_t residentPages() const noexcept;

 private:
  void* mapping_ = nullptr;
  std::size_t mapping_size_ = 0;
  void* usable_ = nullptr;
  std::size_t usable_size_ = 0;
  bool released_ = false;
};

// The stacks of one thread's fibers, kept for reuse.
class FiberStackPool {
 public:
  // Deep enough for the deepest resolution (nested lookups and the
  // validator's walk each add frames, bounded by the exchanges a question may
  // cost); the sanitizers' larger frames get four times as much. Only the
  // pages touched are ever backed by memory.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  static constexpr std::size_t kStackBytes = 8u << 20;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  static constexpr std::size_t kStackBytes = 8u << 20;
#else
  static constexpr std::size_t kStackBytes = 2u << 20;
#endif
#else
  static constexpr std::size_t kStackBytes = 2u << 20;
#endif
  static constexpr std::size_t kKeptStacks = 64;
  // Kept stacks that keep their pages: enough for the fibers a thread runs
  // at once when it is not overrun, so that they fault in nothing.
  static constexpr std::size_t kWarmStacks = 16;

  // Keeps up to `kept` stacks of finished fibers. A pool that keeps as many
  // as its thread runs fibers at once never maps or unmaps a stack once warm:
  // mapping, unmapping (which stops every CPU of the process to flush its
  // address cache) and touching fresh pages, thousands of times a second,
  // cost more than the fibers' work. Beyond kWarmStacks, the kept stacks
  // that no fiber took for a while give their pages back to the system
  // (releaseIdle), so that the memory a burst of deep resolutions touched
  // (some 340 KiB a stack for a walk of 20 delegations) is not kept after the
  // burst, while the stacks in steady use keep theirs.
  explicit FiberStackPool(std::size_t kept = kKeptStacks) noexcept : max_kept_(kept) {}

  // Maps stacks until `count` are kept, so that fibers started later map
  // nothing: a mapping takes the process's address-space lock for writing,
  // which stalls every other thread's page faults. False when the system
  // refused one (fibers then map their own as they start).
  bool prepare(std::size_t count) noexcept;
  // A kept stack, or a new one. Error: OutOfMemory.
  [[nodiscard]] Result<FiberStack> take() noexcept;
  // Keeps `stack` for reuse, or unmaps it when the pool's bound is kept.
  void give(FiberStack stack) noexcept;
  // Releases the pages of the kept stacks that no fiber took since the last
  // call, except the kWarmStacks that take() hands out next (the last given
  // back are the first taken, so the idle ones lie below every stack taken
  // meanwhile). Called now and then (a second apart, say), it costs nothing
  // while the thread's load is steady, and the fibers started after an idle
  // spell run on warm stacks.
  // From any thread, so that the pool's own thread, which may be answering
  // clients, does not wait for the release: each stack's release is a system
  // call that stops every CPU running the process to flush the stack's pages
  // from its address cache (a few hundred microseconds each, on a virtual
  // machine sometimes milliseconds, for each of up to hundreds of stacks).
  // The stacks are taken out of the pool for their release; meanwhile its
  // thread takes others, or maps new ones.
  void releaseIdle() noexcept;
  [[nodiscard]] std::size_t keptCount() const noexcept;

 private:
  std::size_t max_kept_;
  // Held while stacks move in or out (and while prepare maps the first
  // ones), never while a stack is released or unmapped.
  mutable std::mutex mutex_;
  std::vector<FiberStack> kept_;  // the last given back at the end
  std::size_t low_water_ = 0;     // the fewest kept since releaseIdle
};

class Fiber {
 public:
  using Body = std::function<void()>;

  Fiber(const Fiber&) = delete;
  Fiber& operator=(const Fiber&) = delete;
  // A fiber is destroyed only when it has finished or was never resumed.
  ~Fiber();

  // A fiber that will run `body` on a stack from `stacks`; it starts at the
  // first resume. Error: OutOfMemory.
  [[nodiscard]] static Result<std::unique_ptr<Fiber>> create(FiberStackPool& stacks, Body body) noexcept;

  // Runs the fiber until it suspends or finishes. Not from inside a fiber.
  void resume() noexcept;
  // Gives the thread back to the code that resumed the running fiber.
  // Only from inside a fiber.
  static void suspend() noexcept;
  // The fiber running on this thread; none outside every fiber.
  [[nodiscard]] static Fiber* current() noexcept;

  [[nodiscard]] bool finished() const noexcept { return finished_; }

 private:
  friend struct FiberEntry;

  Fiber(FiberStackPool& stacks, FiberStack stack, Body body) noexcept;
  // Runs the body on the fiber's stack; `resumer` is the context to go back
  // to. Never returns.
  [[noreturn]] void run(void* resumer) noexcept;
  // Switches from this fiber back to its resumer; `ending` when it never
  // comes back.
  void switchOut(bool ending) noexcept;

  FiberStackPool* stacks_;
  FiberStack stack_;
  Body body_;
  // The saved contexts (Boost.Context's fcontext_t): the fiber's while it is
  // suspended, its resumer's while it runs.
  void* context_ = nullptr;
  void* resumer_ = nullptr;
  bool finished_ = false;
  // Sanitizer state of the switches (unused without sanitizers).
  [[maybe_unused]] void* fake_stack_ = nullptr;
  [[maybe_unused]] const void* resumer_stack_bottom_ = nullptr;
  [[maybe_unused]] std::size_t resumer_stack_size_ = 0;
  [[maybe_unused]] void* tsan_fiber_ = nullptr;
  [[maybe_unused]] void* tsan_resumer_ = nullptr;
};

}  // namespace dns
