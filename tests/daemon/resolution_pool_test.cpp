// The resolution pool on its own: resolutions stand in for the engine and
// wait at a gate the test opens, so what runs at once, what waits and what is
// shared can be seen while it happens.
#include "daemon/resolution_pool.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/record_text.hpp"
#include "support/test_names.hpp"

namespace dns {
namespace {

using Asker = ResolutionPool::Asker;
using Admission = ResolutionPool::Admission;

// A pool of `threads` threads that neither grows nor shrinks.
ResolutionPool::Sizing fixed(std::size_t threads) { return {.kept_threads = threads, .max_threads = threads}; }

// Resolutions that wait until the test opens the gate, and the deliveries.
class Harness {
 public:
  explicit Harness(std::size_t max_askers = 64)
      : pool_([this](const DnsName& name, QType qtype, std::int64_t deadline) { return resolve(name, qtype, deadline); },
              [this](Asker& asker, const Result<ResolveResult>& result) { deliver(asker, result); }, max_askers) {}
  ~Harness() {
    open();
    pool_.stop();
  }

  ResolutionPool& pool() { return pool_; }

  Admission submit(std::string_view name, QType qtype, std::uint8_t tag) {
    Asker asker{{tag}, {}};
    return pool_.submit(test::dnsName(name), qtype, 1000 + tag, asker);
  }

  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Resolutions started from now on wait at the gate again.
  void close() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }

  // Waits until `count` resolutions have started (or run), or a few seconds.
  bool waitForResolutions(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return resolutions_.size() >= count; });
  }
  bool waitForDeliveries(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return delivered_.size() >= count; });
  }

  std::vector<std::string> resolutions() {
    std::lock_guard lock(mutex_);
    return resolutions_;
  }
  // Asker tag -> the answer count of the result it was given (the count
  // identifies the resolution: the number of resolutions started before it).
  std::map<std::uint8_t, int> delivered() {
    std::lock_guard lock(mutex_);
    return delivered_;
  }
  std::int64_t deadlineOf(std::size_t resolution) {
    std::lock_guard lock(mutex_);
    return deadlines_.at(resolution);
  }

 private:
  Result<ResolveResult> resolve(const DnsName& name, QType qtype, std::int64_t deadline) {
    std::unique_lock lock(mutex_);
    const auto number = static_cast<std::uint16_t>(resolutions_.size());
    resolutions_.push_back(test::text(name) + " " + std::to_string(static_cast<int>(qtype)));
    deadlines_.push_back(deadline);
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    if (qtype == QType::txt) return std::unexpected(Error::ServFail);
    return ResolveResult{.packet = {1, 2, 3}, .answer_count = number};
  }

  void deliver(Asker& asker, const Result<ResolveResult>& result) {
    std::lock_guard lock(mutex_);
    delivered_[asker.packet.at(0)] = result ? result->answer_count : -1;
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  std::vector<std::string> resolutions_;
  std::vector<std::int64_t> deadlines_;
  std::map<std::uint8_t, int> delivered_;
  ResolutionPool pool_;
};

TEST(ResolutionPoolTest, IdenticalQuestionsShareOneResolution) {
  Harness h;
  ASSERT_TRUE(h.pool().start(fixed(4)));
  EXPECT_EQ(h.submit("www.example.test", QType::a, 1), Admission::started);
  ASSERT_TRUE(h.waitForResolutions(1));
  EXPECT_EQ(h.submit("WWW.Example.TEST", QType::a, 2), Admission::joined) << "ASCII case does not matter";
  EXPECT_EQ(h.submit("www.example.test", QType::aaaa, 3), Admission::started) << "another type";
  EXPECT_EQ(h.submit("www.example.test", QType::a, 4), Admission::joined);
  ASSERT_TRUE(h.waitForResolutions(2));
  EXPECT_EQ(h.pool().flightCount(), 2u);
  h.open();
  ASSERT_TRUE(h.waitForDeliveries(4));
  EXPECT_EQ(h.resolutions(), (std::vector<std::string>{"www.example.test. 1", "www.example.test. 28"}));
  const auto delivered = h.delivered();
  EXPECT_EQ(delivered.at(1), 0);
  EXPECT_EQ(delivered.at(2), 0) << "the second asker got the first one's result";
  EXPECT_EQ(delivered.at(4), 0);
  EXPECT_EQ(delivered.at(3), 1);
  EXPECT_EQ(h.deadlineOf(0), 1001) << "the flight keeps its first asker's deadline";

  // A landed flight is over: the same question later is resolved anew.
  for (int i = 0; i < 100 && h.pool().flightCount() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(h.submit("www.example.test", QType::a, 5), Admission::started);
  ASSERT_TRUE(h.waitForDeliveries(5));
  EXPECT_EQ(h.delivered().at(5), 2);
}

TEST(ResolutionPoolTest, FailuresAreDeliveredToEveryAsker) {
  Harness h;
  ASSERT_TRUE(h.pool().start(fixed(1)));
  EXPECT_EQ(h.submit("dead.test", QType::txt, 1), Admission::started);
  EXPECT_EQ(h.submit("dead.test", QType::txt, 2), Admission::joined);
  h.open();
  ASSERT_TRUE(h.waitForDeliveries(2));
  EXPECT_EQ(h.delivered(), (std::map<std::uint8_t, int>{{1, -1}, {2, -1}}));
}

TEST(ResolutionPoolTest, ThreadsBoundWhatRunsAndTheRestWaitsInOrder) {
  Harness h;
  ASSERT_TRUE(h.pool().start(fixed(2)));
  EXPECT_EQ(h.pool().threadCount(), 2u);
  for (std::uint8_t i = 1; i <= 4; ++i) {
    EXPECT_EQ(h.submit("n" + std::to_string(i) + ".test", QType::a, i), Admission::started);
  }
  ASSERT_TRUE(h.waitForResolutions(2));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(h.resolutions().size(), 2u) << "two threads, two resolutions at a time";
  EXPECT_EQ(h.pool().queuedCount(), 2u);
  EXPECT_EQ(h.submit("n4.test", QType::a, 5), Admission::joined) << "a queued flight is joined too";
  h.open();
  ASSERT_TRUE(h.waitForDeliveries(5));
  // Both threads are free at once here, so n3 and n4 may start in either order.
  auto later = h.resolutions();
  later.erase(later.begin(), later.begin() + 2);
  std::sort(later.begin(), later.end());
  EXPECT_EQ(later, (std::vector<std::string>{"n3.test. 1", "n4.test. 1"}));
  EXPECT_EQ(h.delivered().at(5), h.delivered().at(4)) << "the joiner shares the queued flight's result";
}

TEST(ResolutionPoolTest, OneThreadTakesQueuedFlightsOldestFirst) {
  Harness h;
  ASSERT_TRUE(h.pool().start(fixed(1)));
  for (std::uint8_t i = 1; i <= 4; ++i) {
    EXPECT_EQ(h.submit("n" + std::to_string(i) + ".test", QType::a, i), Admission::started);
  }
  ASSERT_TRUE(h.waitForResolutions(1));
  EXPECT_EQ(h.pool().queuedCount(), 3u);
  h.open();
  ASSERT_TRUE(h.waitForDeliveries(4));
  EXPECT_EQ(h.resolutions(), (std::vector<std::string>{"n1.test. 1", "n2.test. 1", "n3.test. 1", "n4.test. 1"}))
      << "the oldest waits least";
}

TEST(ResolutionPoolTest, FullPoolRefusesAndLeavesTheAskerToTheCaller) {
  Harness h(2);
  ASSERT_TRUE(h.pool().start(fixed(1)));
  EXPECT_EQ(h.submit("a.test", QType::a, 1), Admission::started);
  EXPECT_EQ(h.submit("a.test", QType::a, 2), Admission::joined);
  Asker third{{3, 33}, *SocketAddress::fromIp("127.0.0.1", 4242)};
  EXPECT_EQ(h.pool().submit(test::dnsName("b.test"), QType::a, 0, third), Admission::refused);
  EXPECT_EQ(third.packet, (std::vector<std::uint8_t>{3, 33})) << "untouched";
  EXPECT_EQ(h.submit("a.test", QType::a, 4), Admission::refused) << "joining needs room too";
  h.open();
  ASSERT_TRUE(h.waitForDeliveries(2));
  for (int i = 0; i < 100 && h.pool().flightCount() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(h.submit("b.test", QType::a, 5), Admission::started) << "room again once delivered";
}

TEST(ResolutionPoolTest, StopFinishesEveryQueuedFlight) {
  Harness h;
  ASSERT_TRUE(h.pool().start(fixed(1)));
  for (std::uint8_t i = 1; i <= 5; ++i) {
    EXPECT_EQ(h.submit("q" + std::to_string(i) + ".test", QType::a, i), Admission::started);
  }
  ASSERT_TRUE(h.waitForResolutions(1));
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    h.open();
  });
  h.pool().stop();
  opener.join();
  EXPECT_EQ(h.delivered().size(), 5u);
  EXPECT_EQ(h.pool().threadCount(), 0u);
  h.pool().stop();  // harmless
}

// Far more questions than kept threads: each one that finds no idle thread
// starts one, so all of them wait at the gate at once, up to the pool's most.
TEST(ResolutionPoolTest, ThreadsStartOnDemandUpToTheMost) {
  struct Case {
    std::size_t max_threads;
    std::size_t questions;
  };
  for (const Case c : {Case{250, 200}, Case{3, 5}}) {
    SCOPED_TRACE(c.max_threads);
    Harness h(1000);
    ASSERT_TRUE(h.pool().start({.kept_threads = 1, .max_threads = c.max_threads}));
    EXPECT_EQ(h.pool().threadCount(), 1u);
    for (std::size_t i = 0; i < c.questions; ++i) {
      ASSERT_EQ(h.submit("n" + std::to_string(i) + ".test", QType::a, static_cast<std::uint8_t>(i)),
                Admission::started);
    }
    const std::size_t running = std::min(c.questions, c.max_threads);
    ASSERT_TRUE(h.waitForResolutions(running)) << h.resolutions().size() << " started";
    EXPECT_EQ(h.pool().threadCount(), running);
    EXPECT_EQ(h.pool().queuedCount(), c.questions - running) << "the rest waits for a free thread";
    h.open();
    ASSERT_TRUE(h.waitForDeliveries(c.questions));
    EXPECT_EQ(h.resolutions().size(), c.questions);
    EXPECT_EQ(h.pool().peakThreadCount(), running);
  }
}

// Questions one after the other reuse the thread that became idle rather
// than starting one each.
TEST(ResolutionPoolTest, OneQuestionAtATimeReusesItsThread) {
  Harness h(1000);
  h.open();
  ASSERT_TRUE(h.pool().start({.kept_threads = 1, .max_threads = 100}));
  constexpr std::uint8_t kQuestions = 40;
  for (std::uint8_t i = 0; i < kQuestions; ++i) {
    ASSERT_EQ(h.submit("n" + std::to_string(i) + ".test", QType::a, i), Admission::started);
    ASSERT_TRUE(h.waitForDeliveries(i + 1u));
  }
  // A question asked between a delivery and its thread's return to the queue
  // may start another thread (more often on a busy machine); a thread per
  // question would make 40.
  EXPECT_LT(h.pool().peakThreadCount(), kQuestions / 4u);
}

// Threads beyond the kept ones end once idle for idle_ms; the kept ones stay
// and the pool grows again for the next burst.
TEST(ResolutionPoolTest, IdleThreadsBeyondTheKeptOnesEnd) {
  Harness h(1000);
  h.open();
  ASSERT_TRUE(h.pool().start({.kept_threads = 2, .max_threads = 50, .idle_ms = 20}));
  for (int burst = 0; burst < 2; ++burst) {
    SCOPED_TRACE(burst);
    h.close();
    for (std::uint8_t i = 0; i < 20; ++i) {
      const std::string name = "b" + std::to_string(burst) + "-" + std::to_string(i) + ".test";
      ASSERT_EQ(h.submit(name, QType::a, static_cast<std::uint8_t>(burst * 20 + i)), Admission::started);
    }
    ASSERT_TRUE(h.waitForResolutions(20 * (burst + 1u)));
    EXPECT_EQ(h.pool().threadCount(), 20u);
    h.open();
    ASSERT_TRUE(h.waitForDeliveries(20 * (burst + 1u)));
    for (int i = 0; i < 500 && h.pool().threadCount() > 2; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(h.pool().threadCount(), 2u) << "back to the kept threads";
  }
}

}  // namespace
}  // namespace dns
