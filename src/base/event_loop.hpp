// EventLoop: one thread's sockets and fibers, woken by epoll.
//
// A serving thread owns one loop. It watches the thread's own sockets
// (`watch`: a handler is called when one is readable) and runs fibers
// (`spawn`). A fiber that waits on sockets does so through pollEntries
// (base/socket.hpp), as any code does; inside a fiber of a loop that wait
// registers the sockets with the loop and suspends the fiber instead of
// blocking the thread, and the loop resumes it when one of them is ready or
// the wait's time is over. So code written as plain blocking calls (the
// resolution engine) waits on the network without holding a thread, and one
// thread serves any number of waiting fibers.
//
// One round (`runOnce`): wait for events at most the time given (less when a
// fiber's wait ends sooner), note which fiber waits ended, call the handlers
// of the readable watched sockets, then resume each fiber whose wait ended,
// and free the fibers that finished. A cancelled fiber's waits end at once
// (nothing ready) and its later waits do not wait at all, so its code runs to
// its end without the network.
//
// A descriptor is waited on by one fiber at a time (each exchange opens its
// own sockets). A wait's sockets are added to epoll for one event each: the
// one that reports stays there, disarmed, until it is closed or waited on
// again, so an exchange that waits once for its reply and closes its socket
// costs one epoll_ctl. Everything runs on the loop's thread; nothing here is
// shared with other threads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <memory_resource>
#include <optional>
#include <span>
#include <vector>

#include <poll.h>

#include "base/error.hpp"
#include "base/fiber.hpp"
#include "base/io.hpp"

namespace dns {

class EventLoop {
  struct PollWait;
  struct LoopFiber;
  // What an epoll event points at: a watched socket, or one entry of a wait.
  struct Registration {
    int fd = -1;
    std::function<void()> on_readable;  // watched sockets
    PollWait* wait = nullptr;           // fiber waits
    std::size_t index = 0;
    bool fired = false;  // a wait's one-shot event came: the kernel disarmed it
  };
  using Timers = std::pmr::multimap<std::int64_t, PollWait*>;
  // A wait's registrations: most waits are on one or two sockets (an
  // exchange holds one per address family), kept in the wait itself.
  static constexpr std::size_t kInlineRegistrations = 2;
  struct PollWait {
    LoopFiber* fiber = nullptr;
    std::span<pollfd> entries;
    std::array<Registration, kInlineRegistrations> inline_registrations;
    std::unique_ptr<Registration[]> more_registrations;
    std::span<Registration> registrations;  // the ones added to epoll
    Timers::iterator timer;
    bool timed = false;
    bool ended = false;  // on the ready list
  };
  // A fiber of the loop and the wait it is suspended in.
  struct LoopFiber {
    std::unique_ptr<Fiber> fiber;
    PollWait* waiting = nullptr;
    bool cancelled = false;
    std::list<std::unique_ptr<LoopFiber>>::iterator self;
  };

 public:
  // A fiber of this loop, valid until its body has returned.
  using FiberHandle = LoopFiber*;

  // A loop whose stack pool keeps up to `kept_stacks` stacks for reuse (as
  // many as it runs fibers at once, for a loop that runs many), mapped
  // through `memory`. Error: named by systemError, otherwise Unexpected (no
  // epoll instance).
  [[nodiscard]] static Result<std::unique_ptr<EventLoop>> create(
      std::size_t kept_stacks = FiberStackPool::kKeptStacks, const PageMemory& memory = systemPageMemory()) noexcept;
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;
  // Fibers still waiting are cancelled and run to their end first.
  ~EventLoop();

  // Calls `on_readable` (on this thread, between fibers) whenever `fd` has
  // data, until unwatch (which a handler must not call for another socket).
  // Errors: OutOfMemory, NetworkError.
  [[nodiscard]] VoidResult watch(int fd, std::function<void()> on_readable) noexcept;
  void unwatch(int fd) noexcept;

  // Runs `body` in a new fiber until it first waits (or ends). Not from
  // inside a fiber. Errors: OutOfMemory, Unexpected.
  [[nodiscard]] Result<FiberHandle> spawn(Fiber::Body body) noexcept;
  // Ends the fiber's current wait at once and makes its later waits return
  // at once; it is resumed in the next round.
  void cancel(FiberHandle fiber) noexcept;
  [[nodiscard]] std::size_t fiberCount() const noexcept { return fibers_.size(); }
  // Gives back the pages of the kept fiber stacks that no fiber used since
  // the last call, but those the next fibers take (FiberStackPool::releaseIdle).
  // From any thread.
  void releaseIdleStacks() noexcept { stacks_.releaseIdle(); }

  // One round, waiting at most `max_wait_ms` for something to happen.
  void runOnce(std::int64_t max_wait_ms) noexcept;

  // The wait of pollEntries when the calling code runs in a fiber of the
  // loop of its thread: the entries are filled as poll fills them and the
  // number ready returned (0 when the time ran out or the fiber was
  // cancelled). None when the caller is not such a fiber (it then polls
  // itself). Error: NetworkError (a socket could not be watched).
  [[nodiscard]] static std::optional<Result<int>> pollInFiber(std::span<pollfd> entries,
                                                              std::int64_t timeout_ms) noexcept;

 private:
  EventLoop(Fd epoll, std::size_t kept_stacks, const PageMemory& memory) noexcept
      : epoll_(std::move(epoll)), stacks_(kept_stacks, memory) {}
  Result<int> waitInFiber(LoopFiber& fiber, std::span<pollfd> entries, std::int64_t timeout_ms) noexcept;
  // Puts a fiber whose wait has ended on the ready list, once.
  void endWait(PollWait& wait) noexcept;
  void forgetWait(PollWait& wait) noexcept;
  // Adds a wait's socket to epoll for one event, or re-arms it when an
  // earlier wait left it there.
  bool arm(Registration& registration, std::uint32_t events) noexcept;
  void resumeFiber(LoopFiber& fiber) noexcept;
  void expireTimers(std::int64_t now_ms) noexcept;
  std::int64_t waitMs(std::int64_t max_wait_ms, std::int64_t now_ms) const noexcept;

  Fd epoll_;
  FiberStackPool stacks_;
  std::list<std::unique_ptr<Registration>> watched_;
  std::list<std::unique_ptr<LoopFiber>> fibers_;
  // Every wait has a timer: their nodes come from a pool, not one
  // allocation each.
  std::pmr::unsynchronized_pool_resource timer_nodes_;
  Timers timers_{&timer_nodes_};  // by end, monotonic ms
  std::vector<LoopFiber*> ready_;
};

}  // namespace dns
