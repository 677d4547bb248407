#include "daemon/resolution_scheduler.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/socket.hpp"
#include "codec/name.hpp"
#include "support/test_names.hpp"

namespace dns {
namespace {

// Resolutions that wait on a loopback socket until the test rings it (or
// their deadline passes, or they are ended early): each records the name it
// resolved, in order.
class Harness {
 public:
  explicit Harness(std::size_t max_askers = 100) : table_(max_askers) {
    bell_ = *openSocket(AF_INET, SOCK_DGRAM);
    EXPECT_TRUE(bindSocket(bell_.get(), *SocketAddress::fromIp("127.0.0.1", 0)).has_value());
    loop_ = std::move(*EventLoop::create());
  }

  std::unique_ptr<ResolutionScheduler> scheduler(ResolutionScheduler::Limits limits) {
    return std::make_unique<ResolutionScheduler>(
        *loop_, IoContext(), table_,
        [this](const DnsName& name, QType, std::int64_t deadline_ms, const bool* ended_early) {
          return resolve(name, deadline_ms, ended_early);
        },
        [this](Asker& asker, const Result<ResolveResult>& result) {
          const auto id = static_cast<std::uint16_t>(asker.packet.at(0) << 8 | asker.packet.at(1));
          outcomes_[id] = result ? "answered" : std::string(errorName(result.error()));
        },
        limits);
  }

  // Asker `id` asks `name`, with a deadline `deadline_ms` from now.
  FlightTable::Admission ask(ResolutionScheduler& scheduler, std::uint16_t id, const std::string& name,
                             std::int64_t deadline_ms = 60000) {
    Asker asker{.packet = {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id & 0xFF)}, .client = {}};
    return scheduler.submit(*DnsName::fromStr(name), QType::a,
                            IoContext().monotonicMs() + deadline_ms, asker);
  }

  // Rounds of every scheduler and the loop until `done`.
  void runUntil(std::vector<ResolutionScheduler*> schedulers, const std::function<bool()>& done) {
    for (int round = 0; round < 2000 && !done(); ++round) {
      std::int64_t wait = 10;
      for (ResolutionScheduler* s : schedulers) wait = std::min(wait, s->tick(10));
      loop_->runOnce(wait);
    }
    for (ResolutionScheduler* s : schedulers) (void)s->tick(0);
  }

  void ring() {
    Fd sender = *openSocket(AF_INET, SOCK_DGRAM);
    const std::uint8_t byte = 1;
    EXPECT_TRUE(sendTo(sender.get(), std::span(&byte, 1), *localAddress(bell_.get())).has_value());
  }

  const std::map<std::uint16_t, std::string>& outcomes() const { return outcomes_; }
  const std::vector<std::string>& started() const { return started_; }
  FlightTable& table() { return table_; }

 private:
  Result<ResolveResult> resolve(const DnsName& name, std::int64_t deadline_ms, const bool* ended_early) {
    std::array<char, kNameTextBufferSize> text{};
    started_.push_back(std::string(name.toStr(text).value_or("?")));
    // Each waits on a descriptor of its own, as each exchange does.
    const Fd own(::dup(bell_.get()));
    pollfd entry{own.get(), POLLIN, 0};
    (void)pollEntries(std::span(&entry, 1), deadline_ms - IoContext().monotonicMs());
    if (*ended_early || entry.revents == 0) return std::unexpected(Error::Timeout);
    return ResolveResult{};
  }

  FlightTable table_;
  Fd bell_;
  std::unique_ptr<EventLoop> loop_;
  std::map<std::uint16_t, std::string> outcomes_;
  std::vector<std::string> started_;
};

// Askers of one question, on any serving thread's scheduler and in any
// spelling, share one resolution; every one of them is answered.
TEST(ResolutionSchedulerTest, IdenticalQuestionsShareOneResolutionAcrossSchedulers) {
  Harness h;
  auto first = h.scheduler({.max_running = 10});
  auto second = h.scheduler({.max_running = 10});
  EXPECT_EQ(h.ask(*first, 1, "www.example"), FlightTable::Admission::started);
  h.runUntil({first.get()}, [&] { return h.started().size() == 1; });
  EXPECT_EQ(h.ask(*second, 2, "WWW.Example"), FlightTable::Admission::joined);
  EXPECT_EQ(h.ask(*first, 3, "www.example"), FlightTable::Admission::joined);
  EXPECT_EQ(h.ask(*second, 4, "mail.example"), FlightTable::Admission::started);
  EXPECT_EQ(h.table().askerCount(), 4u);
  h.ring();
  h.runUntil({first.get(), second.get()}, [&] { return h.outcomes().size() == 4; });
  EXPECT_EQ(h.started(), (std::vector<std::string>{"www.example.", "mail.example."}));
  for (std::uint16_t id = 1; id <= 4; ++id) EXPECT_EQ(h.outcomes().at(id), "answered") << id;
  EXPECT_TRUE(first->idle());
  EXPECT_TRUE(second->idle());
  EXPECT_EQ(h.table().askerCount(), 0u);
  EXPECT_EQ(h.ask(*first, 5, "www.example"), FlightTable::Admission::started) << "a landed flight is gone";
}

TEST(ResolutionSchedulerTest, AskersBeyondTheTablesRoomAreRefused) {
  Harness h(/*max_askers=*/2);
  auto scheduler = h.scheduler({.max_running = 10});
  EXPECT_EQ(h.ask(*scheduler, 1, "a.example"), FlightTable::Admission::started);
  EXPECT_EQ(h.ask(*scheduler, 2, "a.example"), FlightTable::Admission::joined);
  EXPECT_EQ(h.ask(*scheduler, 3, "a.example"), FlightTable::Admission::refused);
  EXPECT_EQ(h.ask(*scheduler, 4, "b.example"), FlightTable::Admission::refused);
  h.ring();
  h.runUntil({scheduler.get()}, [&] { return h.outcomes().size() == 2; });
  EXPECT_EQ(h.ask(*scheduler, 5, "b.example"), FlightTable::Admission::started) << "room again";
}

// Beyond max_running, questions wait and start oldest first when there is
// room, as long as they have waited less than a resolution runs before it
// gives way.
TEST(ResolutionSchedulerTest, WaitingQuestionsStartOldestFirst) {
  Harness h;
  auto scheduler = h.scheduler({.max_running = 1, .give_way_after_ms = 600000});
  for (std::uint16_t id = 1; id <= 3; ++id) {
    ASSERT_EQ(h.ask(*scheduler, id, test::numbered("q", id, ".example")), FlightTable::Admission::started);
  }
  h.runUntil({scheduler.get()}, [&] { return h.started().size() == 1; });
  EXPECT_EQ(scheduler->runningCount(), 1u);
  EXPECT_EQ(scheduler->waitingCount(), 2u);
  h.ring();  // stays readable: every resolution from now on ends at once
  h.runUntil({scheduler.get()}, [&] { return h.outcomes().size() == 3; });
  EXPECT_EQ(h.started(), (std::vector<std::string>{"q1.example.", "q2.example.", "q3.example."}));
  EXPECT_EQ(scheduler->peakRunningCount(), 1u);
}

// Once the oldest waiting question has waited that long, the thread is
// overrun (a burst into dead zones, say): the newest goes first, so that a
// burst does not hold back what comes after it.
TEST(ResolutionSchedulerTest, AnOverrunSchedulerStartsTheNewestFirst) {
  Harness h;
  auto scheduler = h.scheduler({.max_running = 1, .give_way_after_ms = 50});
  ASSERT_EQ(h.ask(*scheduler, 1, "q1.example"), FlightTable::Admission::started);
  h.runUntil({scheduler.get()}, [&] { return h.started().size() == 1; });
  ASSERT_EQ(h.ask(*scheduler, 2, "q2.example"), FlightTable::Admission::started);
  ASSERT_EQ(h.ask(*scheduler, 3, "q3.example"), FlightTable::Admission::started);
  std::this_thread::sleep_for(std::chrono::milliseconds(60));  // q2 and q3 have waited that long
  h.runUntil({scheduler.get()}, [&] { return h.started().size() == 2; });
  EXPECT_EQ(h.started().back(), "q3.example.");
  EXPECT_EQ(h.outcomes().at(1), "Timeout") << "gave way";
}

// Questions that wait only for their turn to start, with room to run, make
// nothing give way however long the others have run.
TEST(ResolutionSchedulerTest, QuestionsWaitingWithRoomMakeNothingGiveWay) {
  const std::size_t questions = ResolutionScheduler::kStartsPerTick + 4;
  Harness h(questions);
  auto scheduler = h.scheduler({.max_running = 2 * questions, .give_way_after_ms = 0});
  for (std::size_t i = 0; i < questions; ++i) {
    ASSERT_EQ(h.ask(*scheduler, static_cast<std::uint16_t>(i), test::numbered("q", static_cast<long>(i), ".example")),
              FlightTable::Admission::started);
  }
  EXPECT_EQ(scheduler->tick(10), 0) << "more to start at once";
  EXPECT_GE(scheduler->waitingCount(), 4u) << "a tick starts a bounded number";
  h.runUntil({scheduler.get()}, [&] { return h.started().size() == questions; });
  h.ring();
  h.runUntil({scheduler.get()}, [&] { return h.outcomes().size() == questions; });
  for (const auto& [id, outcome] : h.outcomes()) EXPECT_EQ(outcome, "answered") << int(id);
}

// A question that waits for room makes the oldest resolution that has run
// long enough give way: its askers get Timeout, and the waiting one runs.
TEST(ResolutionSchedulerTest, AResolutionThatRanLongGivesWayToAWaitingQuestion) {
  Harness h;
  auto scheduler = h.scheduler({.max_running = 1, .give_way_after_ms = 50});
  ASSERT_EQ(h.ask(*scheduler, 1, "dead.example"), FlightTable::Admission::started);
  h.runUntil({scheduler.get()}, [&] { return h.started().size() == 1; });
  ASSERT_EQ(h.ask(*scheduler, 2, "healthy.example"), FlightTable::Admission::started);
  h.runUntil({scheduler.get()}, [&] { return h.started().size() == 2; });
  EXPECT_EQ(h.outcomes().at(1), "Timeout") << "ended early";
  EXPECT_EQ(h.outcomes().count(2), 0u) << "runs in its place";
  h.ring();
  h.runUntil({scheduler.get()}, [&] { return h.outcomes().size() == 2; });
  EXPECT_EQ(h.outcomes().at(2), "answered");
}

// A question still waiting at its deadline is answered with Timeout, never
// started; one running ends by its own deadline.
TEST(ResolutionSchedulerTest, EveryQuestionEndsByItsDeadline) {
  Harness h;
  auto scheduler = h.scheduler({.max_running = 1, .give_way_after_ms = 600000});
  ASSERT_EQ(h.ask(*scheduler, 1, "running.example", 100), FlightTable::Admission::started);
  h.runUntil({scheduler.get()}, [&] { return h.started().size() == 1; });
  ASSERT_EQ(h.ask(*scheduler, 2, "waiting.example", 50), FlightTable::Admission::started);
  h.runUntil({scheduler.get()}, [&] { return h.outcomes().size() == 2; });
  EXPECT_EQ(h.outcomes().at(1), "Timeout");
  EXPECT_EQ(h.outcomes().at(2), "Timeout");
  EXPECT_EQ(h.started(), std::vector<std::string>{"running.example."}) << "the waiting one never started";
  EXPECT_TRUE(scheduler->idle());
}

}  // namespace
}  // namespace dns
