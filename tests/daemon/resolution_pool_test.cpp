// The resolution pool on its own: resolutions stand in for the engine and
// wait at a gate the test opens, so what runs at once, what waits and what is
// shared can be seen while it happens.
#include "daemon/resolution_pool.hpp"

#include <gtest/gtest.h>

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
  ASSERT_TRUE(h.pool().start(4));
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
  ASSERT_TRUE(h.pool().start(1));
  EXPECT_EQ(h.submit("dead.test", QType::txt, 1), Admission::started);
  EXPECT_EQ(h.submit("dead.test", QType::txt, 2), Admission::joined);
  h.open();
  ASSERT_TRUE(h.waitForDeliveries(2));
  EXPECT_EQ(h.delivered(), (std::map<std::uint8_t, int>{{1, -1}, {2, -1}}));
}

TEST(ResolutionPoolTest, ThreadsBoundWhatRunsAndTheRestWaitsInOrder) {
  Harness h;
  ASSERT_TRUE(h.pool().start(2));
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
  const auto order = h.resolutions();
  EXPECT_EQ(std::vector<std::string>(order.begin() + 2, order.end()),
            (std::vector<std::string>{"n3.test. 1", "n4.test. 1"}))
      << "the oldest waits least";
}

TEST(ResolutionPoolTest, FullPoolRefusesAndLeavesTheAskerToTheCaller) {
  Harness h(2);
  ASSERT_TRUE(h.pool().start(1));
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
  ASSERT_TRUE(h.pool().start(1));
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

}  // namespace
}  // namespace dns
