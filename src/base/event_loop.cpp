#include "base/event_loop.hpp"

#include <sys/epoll.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <new>
#include <utility>

namespace dns {

namespace {

// The loop of this thread and its fiber being resumed, if any.
thread_local EventLoop* t_loop = nullptr;
thread_local EventLoop::FiberHandle t_fiber = nullptr;

// Events read per round; more wait for the next one.
constexpr int kEventsPerRound = 256;
// Fibers resumed per round, and the time they may take together; more wait
// for the next round (which does not wait).
constexpr std::size_t kResumesPerRound = 64;
constexpr std::int64_t kResumeBudgetMs = 3;

std::int64_t nowMs() noexcept { return systemClock().monotonicMs(); }

}  // namespace

Result<std::unique_ptr<EventLoop>> EventLoop::create(std::size_t kept_stacks, const PageMemory& memory) noexcept {
  Fd epoll(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll) return std::unexpected(systemError(errno, Error::Unexpected));
  std::unique_ptr<EventLoop> loop(new (std::nothrow) EventLoop(std::move(epoll), kept_stacks, memory));
  if (!loop) return std::unexpected(Error::OutOfMemory);
  (void)loop->stacks_.prepare(kept_stacks);
  return loop;
}

EventLoop::~EventLoop() {
  // Fibers still suspended hold objects on their stacks: run them to their
  // end, without the network, before the stacks go.
  while (!fibers_.empty()) {
    for (const auto& fiber : fibers_) cancel(fiber.get());
    std::vector<LoopFiber*> ready;
    ready.swap(ready_);
    for (LoopFiber* fiber : ready) resumeFiber(*fiber);
    if (ready.empty()) break;  // none can move on: leave them rather than spin
  }
}

VoidResult EventLoop::watch(int fd, std::function<void()> on_readable) noexcept {
  std::unique_ptr<Registration> registration(new (std::nothrow) Registration{});
  if (!registration) return std::unexpected(Error::OutOfMemory);
  registration->fd = fd;
  registration->on_readable = std::move(on_readable);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.ptr = registration.get();
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) != 0) return std::unexpected(Error::NetworkError);
  try {
    watched_.push_back(std::move(registration));
  } catch (const std::bad_alloc&) {
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
    return std::unexpected(Error::OutOfMemory);
  }
  return {};
}

void EventLoop::unwatch(int fd) noexcept {
  auto it = std::find_if(watched_.begin(), watched_.end(), [fd](const auto& r) { return r->fd == fd; });
  if (it == watched_.end()) return;
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
  watched_.erase(it);
}

Result<EventLoop::FiberHandle> EventLoop::spawn(Fiber::Body body) noexcept {
  if (Fiber::current() != nullptr) return std::unexpected(Error::Unexpected);
  std::unique_ptr<LoopFiber> entry(new (std::nothrow) LoopFiber{});
  if (!entry) return std::unexpected(Error::OutOfMemory);
  DNS_ASSIGN_OR_RETURN(entry->fiber, Fiber::create(stacks_, std::move(body)));
  LoopFiber* fiber = entry.get();
  try {
    fibers_.push_front(std::move(entry));
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  fiber->self = fibers_.begin();
  resumeFiber(*fiber);
  return fiber;
}

void EventLoop::cancel(FiberHandle fiber) noexcept {
  fiber->cancelled = true;
  if (fiber->waiting != nullptr) endWait(*fiber->waiting);
}

void EventLoop::resumeFiber(LoopFiber& fiber) noexcept {
  EventLoop* const outer_loop = std::exchange(t_loop, this);
  t_fiber = &fiber;
  fiber.fiber->resume();
  t_fiber = nullptr;
  t_loop = outer_loop;
  if (fiber.fiber->finished()) fibers_.erase(fiber.self);
}

void EventLoop::endWait(PollWait& wait) noexcept {
  if (wait.ended) return;
  wait.ended = true;
  try {
    ready_.push_back(wait.fiber);
  } catch (const std::bad_alloc&) {
    // Left on its timer, which ends the wait a little later.
    wait.ended = false;
  }
}

void EventLoop::forgetWait(PollWait& wait) noexcept {
  // A registration whose event came is disarmed (EPOLLONESHOT) and can
  // report nothing more; it stays in the interest list until its socket is
  // closed, which removes it, or is waited on again, which re-arms it. Only
  // the armed ones, which could still report into this wait once it is
  // gone, are taken out. An exchange's socket thus costs one epoll_ctl.
  for (const Registration& registration : wait.registrations) {
    if (!registration.fired) ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, registration.fd, nullptr);
  }
  wait.registrations = {};
  if (wait.timed) timers_.erase(wait.timer);
  wait.timed = false;
}

bool EventLoop::arm(Registration& registration, std::uint32_t events) noexcept {
  epoll_event event{};
  event.events = events | EPOLLONESHOT;
  event.data.ptr = &registration;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, registration.fd, &event) == 0) return true;
  // Still in the interest list from an earlier wait whose event came.
  return errno == EEXIST && ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, registration.fd, &event) == 0;
}

std::optional<Result<int>> EventLoop::pollInFiber(std::span<pollfd> entries, std::int64_t timeout_ms) noexcept {
  if (t_loop == nullptr || t_fiber == nullptr || Fiber::current() == nullptr) return std::nullopt;
  return t_loop->waitInFiber(*t_fiber, entries, timeout_ms);
}

Result<int> EventLoop::waitInFiber(LoopFiber& fiber, std::span<pollfd> entries, std::int64_t timeout_ms) noexcept {
  for (pollfd& entry : entries) entry.revents = 0;
  if (fiber.cancelled) return 0;
  PollWait wait;
  wait.fiber = &fiber;
  wait.entries = entries;
  // Their addresses go to epoll: they stay where they are until the wait ends.
  std::span<Registration> slots(wait.inline_registrations);
  try {
    if (entries.size() > slots.size()) {
      wait.more_registrations = std::make_unique<Registration[]>(entries.size());
      slots = std::span(wait.more_registrations.get(), entries.size());
    }
    wait.timer = timers_.emplace(nowMs() + std::max<std::int64_t>(timeout_ms, 0), &wait);
    wait.timed = true;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::NetworkError);
  }
  std::size_t added = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].fd < 0) continue;
    Registration& registration = slots[added];
    registration.fd = entries[i].fd;
    registration.wait = &wait;
    registration.index = i;
    if (!arm(registration, static_cast<std::uint32_t>(static_cast<std::uint16_t>(entries[i].events)))) {
      wait.registrations = slots.first(added);
      forgetWait(wait);
      return std::unexpected(Error::NetworkError);
    }
    ++added;
  }
  wait.registrations = slots.first(added);
  fiber.waiting = &wait;
  Fiber::suspend();
  fiber.waiting = nullptr;
  forgetWait(wait);
  return static_cast<int>(std::count_if(entries.begin(), entries.end(), [](const pollfd& e) { return e.revents != 0; }));
}

void EventLoop::expireTimers(std::int64_t now_ms) noexcept {
  while (!timers_.empty() && timers_.begin()->first <= now_ms) {
    PollWait* wait = timers_.begin()->second;
    timers_.erase(timers_.begin());
    wait->timed = false;
    endWait(*wait);
  }
}

std::int64_t EventLoop::waitMs(std::int64_t max_wait_ms, std::int64_t now_ms) const noexcept {
  if (!ready_.empty()) return 0;
  std::int64_t wait = std::max<std::int64_t>(max_wait_ms, 0);
  if (!timers_.empty()) wait = std::min(wait, std::max<std::int64_t>(timers_.begin()->first - now_ms, 0));
  return wait;
}

void EventLoop::runOnce(std::int64_t max_wait_ms) noexcept {
  std::array<epoll_event, kEventsPerRound> events{};
  const int wait = static_cast<int>(std::min<std::int64_t>(waitMs(max_wait_ms, nowMs()), 1 << 30));
  const int count = ::epoll_wait(epoll_.get(), events.data(), kEventsPerRound, wait);
  // First only note what happened: every wait named by an event is still
  // alive until its fiber is resumed below.
  // On the stack: a round that only answers cached names allocates nothing,
  // so it never waits on a heap arena's lock (which a release of the heap's
  // free memory on another thread holds for as long as it walks the arena).
  std::array<Registration*, kEventsPerRound> readable{};
  std::size_t readable_count = 0;
  for (int i = 0; i < count; ++i) {
    auto* registration = static_cast<Registration*>(events[static_cast<std::size_t>(i)].data.ptr);
    if (registration->wait != nullptr) {
      registration->fired = true;
      registration->wait->entries[registration->index].revents =
          static_cast<short>(events[static_cast<std::size_t>(i)].events & 0xffffu);
      endWait(*registration->wait);
    } else {
      readable[readable_count++] = registration;
    }
  }
  expireTimers(nowMs());
  EventLoop* const outer_loop = std::exchange(t_loop, this);
  for (std::size_t i = 0; i < readable_count; ++i) readable[i]->on_readable();
  t_loop = outer_loop;
  // A bounded number per round, for a bounded time, oldest first, so that the
  // thread's watched sockets are read between them however many waits end at
  // once (a fiber's first steps on a fresh stack fault its pages in, which can
  // take a millisecond on a busy machine).
  const std::int64_t round_end = nowMs() + kResumeBudgetMs;
  std::size_t resumed = 0;
  while (resumed < ready_.size() && resumed < kResumesPerRound && (resumed == 0 || nowMs() < round_end)) {
    resumeFiber(*ready_[resumed]);
    ++resumed;
  }
  ready_.erase(ready_.begin(), ready_.begin() + static_cast<std::ptrdiff_t>(resumed));
}

}  // namespace dns
