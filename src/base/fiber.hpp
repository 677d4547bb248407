// Fibers: functions that run on a stack of their own and give up their thread
// while they wait, so that one thread carries many waiting resolutions.
//
// A fiber runs only when its owner resumes it, on the owner's thread, and
// runs until it suspends itself or its body returns; then resume() returns.
// Nothing runs in parallel with the owner: a fiber and the code that resumed
// it take turns. A fiber must never suspend while it holds a lock (another
// fiber of the thread may want it), and its body must not throw.
//
// Stacks are mapped without reserving memory and guarded by a page below them
// that faults when touched, so a fiber only costs the pages it touches, and
// running off its stack faults instead of overwriting another one. Finished
// fibers' stacks are kept for reuse by their pool (one per thread), up to the
// pool's bound; the pages of those unused for a while are given back from
// whichever thread asks (FiberStackPool::releaseIdle).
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
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/error.hpp"
#include "base/io.hpp"

namespace dns {

// A fiber's stack: its usable bytes, with a guard page below them. Either
// one of a pool's stacks (the pool owns the mapping it was carved from) or,
// for a fiber that found every stack of its pool in use, one mapped on its
// own and unmapped when it is destroyed.
class FiberStack {
 public:
  FiberStack() = default;
  FiberStack(const FiberStack&) = delete;
  FiberStack& operator=(const FiberStack&) = delete;
  FiberStack(FiberStack&& other) noexcept;
  FiberStack& operator=(FiberStack&& other) noexcept;
  ~FiberStack();

  [[nodiscard]] void* bottom() const noexcept { return usable_; }
  [[nodiscard]] std::size_t size() const noexcept { return usable_size_; }
  // The stack's pages backed by memory now (none when that cannot be told).
  [[nodiscard]] std::size_t residentPages() const noexcept;

 private:
  friend class FiberStackPool;
  static constexpr std::size_t kOwnMapping = static_cast<std::size_t>(-1);

  FiberStack(const PageMemory& memory, std::uint8_t* usable, std::size_t usable_size, std::size_t slot) noexcept
      : memory_(&memory), usable_(usable), usable_size_(usable_size), slot_(slot) {}

  const PageMemory* memory_ = nullptr;
  std::uint8_t* usable_ = nullptr;
  std::size_t usable_size_ = 0;
  std::size_t slot_ = kOwnMapping;  // its place in the pool, or kOwnMapping
};

// The stacks of one thread's fibers, kept for reuse.
//
// The stacks are carved from a few large mappings (chunks), one after the
// other, each above a guard page of its own (made once, when the chunk is
// mapped, as a mark that leaves the mapping whole where the system can), so
// that idle stacks lie next to each other and give their pages back
// together: one system call, and one flush of every CPU's address cache, for
// each run of up to kStacksPerRelease adjacent idle stacks rather than for
// each stack.
// Fibers take the free stack at the lowest place (the first chunk's, lowest
// address first), so the stacks in use gather at the bottom and the idle
// ones above them form long runs.
//
// The pool's lock is held while stacks are taken, given back or marked for
// release, and while a chunk is mapped; never while pages are given back.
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
  // Most stacks whose pages one call gives back. A call holds a lock of the
  // memory it covers for as long as it frees pages (some 0.1 ms a MiB): the
  // chunk's one mapping's where guard pages leave it whole, the process's
  // whole map where they split it, and then a thread that maps, unmaps or
  // protects memory meanwhile waits. 8 stacks of a deep burst (under 3 MiB)
  // take well under a millisecond. Each call flushes the CPUs' address
  // caches once, so the hundreds of stacks a serving thread leaves idle
  // after a burst still go back in tens of flushes, not hundreds.
  static constexpr std::size_t kStacksPerRelease = 8;

  // Keeps up to `kept` stacks for reuse. A pool that keeps as many as its
  // thread runs fibers at once never maps or unmaps a stack once warm:
  // mapping, unmapping (which stops every CPU of the process to flush its
  // address cache) and touching fresh pages, thousands of times a second,
  // cost more than the fibers' work. Beyond kWarmStacks, the kept stacks
  // that no fiber used for a while give their pages back to the system
  // (releaseIdle), so that the memory a burst of deep resolutions touched
  // (some 340 KiB a stack for a walk of 20 delegations) is not kept after the
  // burst, while the stacks in steady use keep theirs. Pages are mapped,
  // guarded and given back through `memory`.
  explicit FiberStackPool(std::size_t kept = kKeptStacks, const PageMemory& memory = systemPageMemory()) noexcept;
  FiberStackPool(const FiberStackPool&) = delete;
  FiberStackPool& operator=(const FiberStackPool&) = delete;
  // Unmaps the chunks: no stack taken from the pool may be used afterwards.
  ~FiberStackPool();

  // Maps the stacks (in one chunk) until `count` are kept, so that fibers
  // started later map nothing: a mapping takes the process's address-space
  // lock for writing, which stalls every other thread's page faults. False
  // when the system refused (the pool then maps chunks as fibers need them).
  bool prepare(std::size_t count) noexcept;
  // The free stack at the lowest place, mapping a further chunk while fewer
  // than `kept` are mapped; one mapped on its own when every kept stack is
  // in use. Error: OutOfMemory.
  [[nodiscard]] Result<FiberStack> take() noexcept;
  // Keeps a stack `take` handed out for reuse; one mapped on its own is
  // unmapped.
  void give(FiberStack stack) noexcept;
  // Gives back the pages of the kept stacks that no fiber used (took or gave
  // back) since the last call, except the kWarmStacks that take() hands out
  // next (the lowest free ones), in one call for each run of up to
  // kStacksPerRelease adjacent ones.
  // Called now and then (a second apart, say), it costs nothing while the
  // thread's load is steady, and the fibers started after an idle spell run
  // on warm stacks. A stack in use is never touched.
  // From any thread, so that the pool's own thread, which may be answering
  // clients, does not wait for the release: the stacks of a run are taken
  // out of the pool while their pages are given back, and meanwhile its
  // thread takes others.
  void releaseIdle() noexcept;
  // The kept stacks a fiber can take now.
  [[nodiscard]] std::size_t keptCount() const noexcept;

 private:
  // A stack's state, as bits.
  static constexpr std::uint8_t kFree = 1;      // kept, and not being released
  static constexpr std::uint8_t kUsed = 2;      // taken or given back since releaseIdle
  static constexpr std::uint8_t kResident = 4;  // may hold pages: used since its last release

  struct Chunk {
    std::uint8_t* start;
    std::size_t bytes;
  };

  // Maps a chunk of `count` stacks. Only with the lock held.
  bool addChunk(std::size_t count) noexcept;
  // Stack `slot` lies right above stack `slot - 1`, their guard page between.
  [[nodiscard]] bool adjacent(std::size_t slot) const noexcept {
    return slot > 0 && bottoms_[slot] == bottoms_[slot - 1] + slot_bytes_;
  }

  const PageMemory* memory_;
  std::size_t max_kept_;
  std::size_t usable_bytes_;  // kStackBytes in whole pages
  std::size_t slot_bytes_;    // a guard page and the usable bytes
  mutable std::mutex mutex_;
  std::vector<Chunk> chunks_;
  // Each stack's usable bottom and state, in the order take() prefers.
  std::vector<std::uint8_t*> bottoms_;
  std::vector<std::uint8_t> states_;
  std::size_t free_count_ = 0;
  std::size_t lowest_free_ = 0;  // no stack below it is free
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
