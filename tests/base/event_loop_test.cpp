#include "base/event_loop.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/fiber.hpp"
#include "base/socket.hpp"

namespace dns {
namespace {

// A UDP socket on loopback and a way to make it readable. The socket is
// connected to its ringer, so no other program's datagram rings it.
struct Doorbell {
  Fd socket;
  Fd ringer;
  SocketAddress address;

  Doorbell() {
    const SocketAddress loopback = *SocketAddress::fromIp("127.0.0.1", 0);
    socket = *openSocket(AF_INET, SOCK_DGRAM);
    ringer = *openSocket(AF_INET, SOCK_DGRAM);
    EXPECT_TRUE(bindSocket(socket.get(), loopback).has_value());
    EXPECT_TRUE(bindSocket(ringer.get(), loopback).has_value());
    address = *localAddress(socket.get());
    EXPECT_TRUE(connectTo(socket.get(), *localAddress(ringer.get())).has_value());
  }
  void ring() const {
    const std::uint8_t byte = 1;
    EXPECT_TRUE(sendTo(ringer.get(), std::span(&byte, 1), address).has_value());
  }
};

// What one fiber's pollEntries call returned.
struct Outcome {
  bool done = false;
  int ready = -1;
  short revents = 0;
};

Fiber::Body waitOn(int fd, std::int64_t timeout_ms, Outcome& outcome) {
  return [fd, timeout_ms, &outcome] {
    pollfd entry{fd, POLLIN, 0};
    auto ready = pollEntries(std::span(&entry, 1), timeout_ms);
    outcome.ready = ready ? *ready : -2;
    outcome.revents = entry.revents;
    outcome.done = true;
  };
}

void runUntil(EventLoop& loop, const std::function<bool()>& done) {
  for (int round = 0; round < 1000 && !done(); ++round) loop.runOnce(20);
}

TEST(FiberTest, RunsUntilItSuspendsAndEndsWhereItLeftOff) {
  FiberStackPool stacks;
  std::vector<std::string> steps;
  auto fiber = Fiber::create(stacks, [&] {
    steps.push_back("first");
    EXPECT_NE(Fiber::current(), nullptr);
    Fiber::suspend();
    steps.push_back("second");
  });
  ASSERT_TRUE(fiber.has_value());
  EXPECT_TRUE(steps.empty()) << "nothing runs before the first resume";
  (*fiber)->resume();
  EXPECT_EQ(steps, std::vector<std::string>{"first"});
  EXPECT_FALSE((*fiber)->finished());
  EXPECT_EQ(Fiber::current(), nullptr);
  (*fiber)->resume();
  EXPECT_EQ(steps, (std::vector<std::string>{"first", "second"}));
  EXPECT_TRUE((*fiber)->finished());
}

// Many fibers wait on one thread at once, each on its own socket; each is
// resumed only when its own socket is readable, with poll's result.
TEST(EventLoopTest, FibersWaitOnTheirOwnSocketsWithoutHoldingTheThread) {
  auto loop = EventLoop::create();
  ASSERT_TRUE(loop.has_value());
  constexpr std::size_t kFibers = 200;
  std::vector<Doorbell> bells(kFibers);
  std::vector<Outcome> outcomes(kFibers);
  for (std::size_t i = 0; i < kFibers; ++i) {
    ASSERT_TRUE((*loop)->spawn(waitOn(bells[i].socket.get(), 60000, outcomes[i])).has_value());
  }
  EXPECT_EQ((*loop)->fiberCount(), kFibers) << "every fiber is waiting";
  for (std::size_t i = 0; i < kFibers; i += 2) bells[i].ring();
  runUntil(**loop, [&] { return (*loop)->fiberCount() == kFibers / 2; });
  for (std::size_t i = 0; i < kFibers; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(outcomes[i].done, i % 2 == 0);
    if (i % 2 == 0) {
      EXPECT_EQ(outcomes[i].ready, 1);
      EXPECT_TRUE(outcomes[i].revents & POLLIN);
    }
  }
  for (std::size_t i = 1; i < kFibers; i += 2) bells[i].ring();
  runUntil(**loop, [&] { return (*loop)->fiberCount() == 0; });
  for (const Outcome& outcome : outcomes) EXPECT_EQ(outcome.ready, 1);
}

TEST(EventLoopTest, AWaitWhoseTimeRunsOutReturnsNothingReady) {
  auto loop = EventLoop::create();
  ASSERT_TRUE(loop.has_value());
  Doorbell bell;
  Outcome outcome;
  ASSERT_TRUE((*loop)->spawn(waitOn(bell.socket.get(), 30, outcome)).has_value());
  runUntil(**loop, [&] { return outcome.done; });
  EXPECT_EQ(outcome.ready, 0);
  EXPECT_EQ(outcome.revents, 0);
  EXPECT_EQ((*loop)->fiberCount(), 0u);
}

// What reaches a socket after its wait is over wakes nobody: not the wait
// that timed out, nor one whose event came and whose socket was then closed
// while a duplicate kept it open, even though the next fiber's wait sits
// where theirs did on a reused stack.
TEST(EventLoopTest, NothingReachesALaterWaitThroughAnEarlierOnesSocket) {
  auto loop = EventLoop::create();
  ASSERT_TRUE(loop.has_value());
  Doorbell timed_out;
  Doorbell answered;
  Doorbell later;
  std::array<Outcome, 4> outcomes;
  ASSERT_TRUE((*loop)->spawn(waitOn(timed_out.socket.get(), 30, outcomes[0])).has_value());
  runUntil(**loop, [&] { return outcomes[0].done; });
  ASSERT_TRUE((*loop)->spawn(waitOn(answered.socket.get(), 60000, outcomes[1])).has_value());
  answered.ring();
  runUntil(**loop, [&] { return outcomes[1].done; });
  const Fd duplicate(::dup(answered.socket.get()));
  ASSERT_TRUE(duplicate);
  answered.socket.reset();
  timed_out.ring();
  answered.ring();

  ASSERT_TRUE((*loop)->spawn(waitOn(later.socket.get(), 100, outcomes[2])).has_value());
  runUntil(**loop, [&] { return outcomes[2].done; });
  ASSERT_TRUE((*loop)->spawn(waitOn(later.socket.get(), 60000, outcomes[3])).has_value());
  later.ring();
  runUntil(**loop, [&] { return outcomes[3].done; });
  EXPECT_EQ(outcomes[0].ready, 0);
  EXPECT_EQ(outcomes[1].ready, 1);
  EXPECT_EQ(outcomes[2].ready, 0) << "woken through an earlier wait's socket";
  EXPECT_EQ(outcomes[2].revents, 0);
  EXPECT_EQ(outcomes[3].ready, 1);
}

// A cancelled fiber's wait ends at once with nothing ready, and its later
// waits do not wait at all, so it runs to its end without the network.
TEST(EventLoopTest, CancelledFiberStopsWaiting) {
  auto loop = EventLoop::create();
  ASSERT_TRUE(loop.has_value());
  Doorbell bell;
  std::vector<int> results;
  auto fiber = (*loop)->spawn([&] {
    for (int i = 0; i < 3; ++i) {
      pollfd entry{bell.socket.get(), POLLIN, 0};
      auto ready = pollEntries(std::span(&entry, 1), 60000);
      results.push_back(ready ? *ready : -2);
    }
  });
  ASSERT_TRUE(fiber.has_value());
  (*loop)->cancel(*fiber);
  runUntil(**loop, [&] { return (*loop)->fiberCount() == 0; });
  EXPECT_EQ(results, (std::vector<int>{0, 0, 0}));
}

// A socket serves several waits of its fiber, and once the fiber has closed
// it, a socket opened later under the same number wakes its own waits: the
// loop does not take it for the one it knew.
TEST(EventLoopTest, SocketsWaitedOnAgainOrReopenedUnderTheSameNumberWake) {
  auto loop = EventLoop::create();
  ASSERT_TRUE(loop.has_value());
  std::vector<int> results;
  std::vector<int> numbers;
  ASSERT_TRUE((*loop)->spawn([&] {
    for (int socket = 0; socket < 2; ++socket) {
      Doorbell bell;
      numbers.push_back(bell.socket.get());
      for (int wait = 0; wait < 2; ++wait) {
        bell.ring();
        pollfd entry{bell.socket.get(), POLLIN, 0};
        auto ready = pollEntries(std::span(&entry, 1), 60000);
        results.push_back(ready ? *ready : -2);
        std::array<std::uint8_t, 4> byte{};
        SocketAddress from;
        EXPECT_TRUE(receiveFrom(bell.socket.get(), byte, from).has_value());
      }
    }
  }).has_value());
  runUntil(**loop, [&] { return (*loop)->fiberCount() == 0; });
  EXPECT_EQ(results, (std::vector<int>{1, 1, 1, 1}));
  ASSERT_EQ(numbers.size(), 2u);
  EXPECT_EQ(numbers[0], numbers[1]) << "the second socket took the first one's number";
}

// Watched sockets are served between fibers; code outside any fiber polls
// as it always did.
TEST(EventLoopTest, WatchedSocketsAreServedAndPlainCallersStillBlock) {
  auto loop = EventLoop::create();
  ASSERT_TRUE(loop.has_value());
  Doorbell bell;
  int calls = 0;
  ASSERT_TRUE((*loop)->watch(bell.socket.get(), [&] {
    std::array<std::uint8_t, 16> buffer{};
    SocketAddress from;
    (void)receiveFromNow(bell.socket.get(), buffer, from);
    ++calls;
  }).has_value());
  bell.ring();
  runUntil(**loop, [&] { return calls == 1; });
  EXPECT_EQ(calls, 1);
  (*loop)->unwatch(bell.socket.get());

  bell.ring();
  pollfd entry{bell.socket.get(), POLLIN, 0};
  auto ready = pollEntries(std::span(&entry, 1), 5000);
  ASSERT_TRUE(ready.has_value());
  EXPECT_EQ(*ready, 1) << "outside a fiber the caller itself waits";
  (*loop)->runOnce(0);
  EXPECT_EQ(calls, 1) << "no longer watched";
}

// A loop destroyed with fibers still waiting runs them to their end first,
// so nothing on their stacks is left behind.
TEST(EventLoopTest, DestroyingTheLoopEndsItsWaitingFibers) {
  Doorbell bell;
  Outcome outcome;
  {
    auto loop = EventLoop::create();
    ASSERT_TRUE(loop.has_value());
    ASSERT_TRUE((*loop)->spawn(waitOn(bell.socket.get(), 60000, outcome)).has_value());
  }
  EXPECT_TRUE(outcome.done);
  EXPECT_EQ(outcome.ready, 0);
}

}  // namespace
}  // namespace dns
