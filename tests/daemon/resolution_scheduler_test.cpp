#include "daemon/resolution_scheduler.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <string_view>
#include <vector>

#include "base/socket.hpp"
#include "codec/name.hpp"
#include "engine/exchange_timing.hpp"
#include "support/manual_clock.hpp"
#include "support/test_names.hpp"

namespace dns {
namespace {

// Resolutions that wait on a loopback socket until the test rings it (or
// their deadline passes, or they are ended early): each records the name it
// resolved, in order, and shows its wait as an exchange with the servers of
// the name's parent zone (or the zone set with waitsOn), expected to answer
// within the time set for its name (200 ms unless set). A name given a reply
// time (replyAfter) is answered that long after its resolution started, on
// its own socket, when the test moves the clock past it.
// The scheduler's time is a manual clock: it moves only when the test moves
// it, so what gives way does not depend on how busy the machine is.
// A waiting question's zone (ZoneOf) is the deepest delegation "cached" for
// its name (cache), else the name itself, as the daemon's cache tells it.
class Harness {
 public:
  // The loop's fiber stacks are mapped through `pages`, `kept_stacks` at most.
  explicit Harness(std::size_t max_askers = 100, const PageMemory& pages = systemPageMemory(),
                   std::size_t kept_stacks = FiberStackPool::kKeptStacks)
      : table_(max_askers) {
    const SocketAddress loopback = *SocketAddress::fromIp("127.0.0.1", 0);
    bell_ = *openSocket(AF_INET, SOCK_DGRAM);
    ringer_ = *openSocket(AF_INET, SOCK_DGRAM);
    EXPECT_TRUE(bindSocket(bell_.get(), loopback).has_value());
    EXPECT_TRUE(bindSocket(ringer_.get(), loopback).has_value());
    // Only the ringer rings it: another program's datagram to its port
    // would end the resolutions early.
    EXPECT_TRUE(connectTo(bell_.get(), *localAddress(ringer_.get())).has_value());
    tcp_bell_ = *openSocket(AF_INET, SOCK_DGRAM);
    EXPECT_TRUE(bindSocket(tcp_bell_.get(), loopback).has_value());
    EXPECT_TRUE(connectTo(tcp_bell_.get(), *localAddress(ringer_.get())).has_value());
    loop_ = std::move(*EventLoop::create(kept_stacks, pages));
  }

  // A scheduler whose questions' zones are given by `zone_of` (by what is
  // "cached" when none).
  std::unique_ptr<ResolutionScheduler> scheduler(ResolutionScheduler::Limits limits,
                                                 ResolutionScheduler::ZoneOf zone_of = {}) {
    if (!zone_of) zone_of = [this](const DnsName& name) { return zoneOf(name); };
    return std::make_unique<ResolutionScheduler>(
        *loop_, IoContext(clock_), table_,
        [this](const DnsName& name, QType, std::int64_t deadline_ms, ExchangeWatch* watch) {
          return resolve(name, deadline_ms, *watch);
        },
        [this](Asker& asker, const Result<ResolveResult>& result) {
          const auto id = static_cast<std::uint16_t>(asker.packet.at(0) << 8 | asker.packet.at(1));
          outcomes_[id] = result ? "answered" : std::string(errorName(result.error()));
          answered_ms_[id] = clock_.monotonicMs();
        },
        limits, std::move(zone_of));
  }

  // The delegation of `zone` is cached: the questions for names in it (and
  // in no deeper cached zone) will wait on it first.
  void cache(const std::string& zone) { cached_.insert(zone + "."); }
  // A resolution of `name` waits on the servers of `zone`.
  void waitsOn(const std::string& name, const std::string& zone) { waits_on_[name] = *DnsName::fromStr(zone); }
  // A resolution of `name` is answered `ms` after it started.
  void replyAfter(const std::string& name, std::int64_t ms) { reply_after_ms_[name] = ms; }

  // Asker `id` asks `name`, with a deadline `deadline_ms` from now.
  FlightTable::Admission ask(ResolutionScheduler& scheduler, std::uint16_t id, const std::string& name,
                             std::int64_t deadline_ms = 60000) {
    Asker asker{.packet = {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id & 0xFF)}, .client = {}};
    return scheduler.submit(*DnsName::fromStr(name), QType::a, clock_.monotonicMs() + deadline_ms, asker);
  }
  // The servers of `name` are expected to answer within `ms`.
  void expect(const std::string& name, std::int64_t ms) { expected_ms_[name] = ms; }
  // Askers `first` to `last` each ask a new name in `zone` (prefix, the
  // asker's number, the zone), whose servers never look silent; the zone's
  // delegation is cached.
  void askInZone(ResolutionScheduler& scheduler, std::uint16_t first, std::uint16_t last, const std::string& prefix,
                 const std::string& zone) {
    cache(zone);
    for (std::uint16_t id = first; id <= last; ++id) {
      expect(test::numbered(prefix, id, "." + zone + "."), 600000);
      ASSERT_EQ(ask(scheduler, id, test::numbered(prefix, id, "." + zone)), FlightTable::Admission::started);
    }
  }
  // Asker `id` starts a resolution that takes the protected part of room for
  // two, so that the next one started may give way.
  void holdProtectedRoom(ResolutionScheduler& scheduler, std::uint16_t id,
                         const std::string& name = "protected.example") {
    const std::size_t before = started_.size();
    ASSERT_EQ(ask(scheduler, id, name), FlightTable::Admission::started);
    runUntil({&scheduler}, [&] { return started_.size() == before + 1; });
    ASSERT_EQ(started_.back(), name + ".");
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
  // Moves the scheduler's time on, then lets it and the loop act on it.
  void advance(ResolutionScheduler& scheduler, std::int64_t ms) {
    clock_.advanceMs(ms);
    ringDue();
    for (int round = 0; round < 3; ++round) {
      (void)scheduler.tick(0);
      loop_->runOnce(0);
    }
  }

  void ring() { ring(bell_); }
  // Rings the second bell: the reply over TCP of a resolution whose UDP
  // reply was truncated.
  void ringTcp() { ring(tcp_bell_); }
  // Resolutions that have turned to TCP.
  std::size_t turnedToTcp() const { return turned_to_tcp_; }

  const std::map<std::uint16_t, std::string>& outcomes() const { return outcomes_; }
  // When each asker was answered, on the scheduler's clock.
  const std::map<std::uint16_t, std::int64_t>& answeredMs() const { return answered_ms_; }
  const std::vector<std::string>& started() const { return started_; }
  FlightTable& table() { return table_; }
  std::int64_t nowMs() const { return clock_.monotonicMs(); }

 private:
  // A resolution waiting for its reply at `at_ms` on `bell`.
  struct Due {
    std::int64_t at_ms;
    int bell;
    bool rung = false;
  };

  DnsName zoneOf(const DnsName& name) const {
    DnsName zone = name;
    do {
      std::array<char, kNameTextBufferSize> text{};
      if (cached_.contains(std::string(zone.toStr(text).value_or("")))) return zone;
    } while (zone.chopOff());
    return name;
  }

  // Rings the sockets of the resolutions whose reply is due.
  void ringDue() {
    for (Due& due : due_) {
      if (due.rung || due.at_ms > clock_.monotonicMs()) continue;
      const std::uint8_t byte = 1;
      EXPECT_EQ(::write(due.bell, &byte, 1), 1);
      due.rung = true;
    }
  }

  void ring(const Fd& bell) {
    const std::uint8_t byte = 1;
    EXPECT_TRUE(sendTo(ringer_.get(), std::span(&byte, 1), *localAddress(bell.get())).has_value());
  }

  // Waits on a descriptor of its own for `bell`; whether it rang.
  bool waitFor(const Fd& bell, std::int64_t deadline_ms) {
    const Fd own(::dup(bell.get()));
    pollfd entry{own.get(), POLLIN, 0};
    (void)pollEntries(std::span(&entry, 1), deadline_ms - clock_.monotonicMs());
    return entry.revents != 0;
  }

  Result<ResolveResult> resolve(const DnsName& name, std::int64_t deadline_ms, ExchangeWatch& watch) {
    std::array<char, kNameTextBufferSize> text{};
    const std::string spelled(name.toStr(text).value_or("?"));
    started_.push_back(spelled);
    DnsName zone = name;
    zone.chopOff();
    if (spelled.starts_with("tc.")) return resolveTruncated(deadline_ms, zone, watch);
    const auto expected = expected_ms_.find(spelled);
    const auto waits_on = waits_on_.find(spelled);
    watch.zone = waits_on != waits_on_.end() ? waits_on->second : zone;
    watch.waiting_since_ms = clock_.monotonicMs();
    watch.reply_expected_by_ms = *watch.waiting_since_ms + (expected != expected_ms_.end() ? expected->second : 200);
    bool rang = false;
    if (const auto reply = reply_after_ms_.find(spelled); reply != reply_after_ms_.end()) {
      int pair[2];
      EXPECT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);
      const Fd bell(pair[0]);
      const Fd ringer(pair[1]);
      const auto due = due_.insert(due_.end(), {.at_ms = *watch.waiting_since_ms + reply->second, .bell = ringer.get()});
      rang = waitFor(bell, deadline_ms);
      due_.erase(due);
    } else {
      // Each waits on a descriptor of its own, as each exchange does.
      rang = waitFor(bell_, deadline_ms);
    }
    watch.waiting_since_ms.reset();
    if (watch.ended_early || !rang) return std::unexpected(Error::Timeout);
    return ResolveResult{};
  }

  // An exchange timed as the engine times it, with a server whose UDP reply
  // (the first bell) is truncated and whose reply over TCP is the second.
  Result<ResolveResult> resolveTruncated(std::int64_t deadline_ms, const DnsName& zone, ExchangeWatch& watch) {
    const UpstreamEngine upstream{.timeout_ms = 3000, .deadline_ms = deadline_ms, .watch = &watch};
    const SocketAddress servers[] = {*SocketAddress::fromIp("192.0.2.53", 53)};
    ExchangeTiming timing(*times_, io_, upstream, servers, zone);
    Result<QueryResult> reply = std::unexpected(Error::Timeout);
    if (waitFor(bell_, deadline_ms) && !watch.ended_early) {
      timing.turningToTcp(servers[0]);
      ++turned_to_tcp_;
      if (waitFor(tcp_bell_, deadline_ms) && !watch.ended_early) reply = headerOnlyReply(servers[0]);
    }
    timing.finished(reply);
    if (!reply) return std::unexpected(reply.error());
    return ResolveResult{};
  }

  static Result<QueryResult> headerOnlyReply(const SocketAddress& server) {
    std::vector<std::uint8_t> packet(12, 0);
    packet[2] = 0x80;  // QR
    auto message = DnsMessage::parse(packet);
    if (!message) return std::unexpected(message.error());
    return QueryResult(std::move(packet), std::move(*message), server);
  }

  test::ManualClock clock_{1'700'000'000, /*monotonic_by_hand=*/true};
  FlightTable table_;
  IoContext io_{clock_};
  std::unique_ptr<NameserverTimes> times_ = std::make_unique<NameserverTimes>();
  Fd bell_;
  Fd tcp_bell_;
  Fd ringer_;
  std::size_t turned_to_tcp_ = 0;
  std::unique_ptr<EventLoop> loop_;
  std::map<std::uint16_t, std::string> outcomes_;
  std::map<std::uint16_t, std::int64_t> answered_ms_;
  std::vector<std::string> started_;
  std::map<std::string, std::int64_t> expected_ms_;
  std::set<std::string> cached_;
  std::map<std::string, DnsName> waits_on_;
  std::map<std::string, std::int64_t> reply_after_ms_;
  std::list<Due> due_;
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

// Beyond the table's places, a question is refused when no zone with a
// question waiting to start holds more places than its own zone by more than
// one: here the only flight runs, and a running flight's place is never taken.
TEST(ResolutionSchedulerTest, AskersBeyondTheTablesRoomAreRefused) {
  Harness h(/*max_askers=*/2);
  auto scheduler = h.scheduler({.max_running = 10});
  EXPECT_EQ(h.ask(*scheduler, 1, "a.example"), FlightTable::Admission::started);
  EXPECT_EQ(h.ask(*scheduler, 2, "a.example"), FlightTable::Admission::joined);
  h.runUntil({scheduler.get()}, [&] { return h.started().size() == 1; });
  EXPECT_EQ(h.ask(*scheduler, 3, "a.example"), FlightTable::Admission::refused);
  EXPECT_EQ(h.ask(*scheduler, 4, "b.example"), FlightTable::Admission::refused);
  EXPECT_TRUE(h.outcomes().empty()) << "nobody's place was taken";
  h.ring();
  h.runUntil({scheduler.get()}, [&] { return h.outcomes().size() == 2; });
  EXPECT_EQ(h.ask(*scheduler, 5, "b.example"), FlightTable::Admission::started) << "room again";
}

// The zone of a name: its parent.
DnsName parentZone(const DnsName& name) {
  DnsName zone = name;
  zone.chopOff();
  return zone;
}

// Once the table is full, a question of a zone holding fewer places than the
// zone holding the most, by more than one, takes the place of that zone's
// newest question still waiting, whichever scheduler holds it: those askers
// are answered ServFail at once, and their question never starts. Places are
// taken until the zones hold as many; identical questions share a flight.
TEST(ResolutionSchedulerTest, AFullTablesPlacesAreSharedBetweenZones) {
  Harness h(/*max_askers=*/7);
  auto flooded = h.scheduler({.max_running = 1, .overrun_after_ms = 600000}, parentZone);
  auto other = h.scheduler({.max_running = 4, .overrun_after_ms = 600000}, parentZone);
  h.askInZone(*flooded, 1, 6, "f", "flood.example");  // f1 runs, f2..f6 wait
  h.runUntil({flooded.get()}, [&] { return h.started().size() == 1; });
  ASSERT_EQ(h.ask(*other, 10, "h1.healthy.example"), FlightTable::Admission::started);
  ASSERT_EQ(h.table().askerCount(), 7u) << "full";

  EXPECT_EQ(h.ask(*other, 11, "h1.healthy.example"), FlightTable::Admission::joined);
  EXPECT_EQ(h.outcomes().at(6), "ServFail") << "the newest of the zone holding the most";
  EXPECT_EQ(h.ask(*other, 12, "h2.healthy.example"), FlightTable::Admission::started);
  EXPECT_EQ(h.outcomes().at(5), "ServFail");
  EXPECT_EQ(h.ask(*other, 13, "h3.healthy.example"), FlightTable::Admission::refused) << "3 places against 4";
  EXPECT_EQ(h.ask(*flooded, 7, "f7.flood.example"), FlightTable::Admission::refused) << "its own zone holds the most";
  EXPECT_EQ(h.outcomes().size(), 2u);
  EXPECT_EQ(h.table().zoneAskerCount(*DnsName::fromStr("flood.example")), 4u);
  EXPECT_EQ(h.table().zoneAskerCount(*DnsName::fromStr("healthy.example")), 3u);
  EXPECT_EQ(h.table().askerCount(), 7u);

  h.runUntil({flooded.get(), other.get()}, [&] { return h.started().size() == 3; });
  EXPECT_EQ(flooded->waitingCount(), 3u) << "the displaced are dropped from its queue";
  h.ring();
  h.runUntil({flooded.get(), other.get()}, [&] { return h.outcomes().size() == 9; });
  for (const std::uint16_t id : {1, 2, 3, 4, 10, 11, 12}) EXPECT_EQ(h.outcomes().at(id), "answered") << int(id);
  for (const std::string name : {"f5.flood.example.", "f6.flood.example."}) {
    EXPECT_EQ(std::ranges::count(h.started(), name), 0) << name << " never started";
  }
  EXPECT_TRUE(flooded->idle());
  EXPECT_EQ(h.table().askerCount(), 0u);
  EXPECT_EQ(h.table().zoneAskerCount(*DnsName::fromStr("flood.example")), 0u);
}

// Pages that the system maps `maps` times, then refuses: an address space
// that is spent.
class ScarcePages : public PageMemory {
 public:
  explicit ScarcePages(int maps) : maps_left_(maps) {}
  Result<std::uint8_t*> map(std::size_t bytes) const noexcept override {
    if (maps_left_ == 0) return std::unexpected(Error::OutOfMemory);
    --maps_left_;
    return PageMemory::map(bytes);
  }

 private:
  mutable int maps_left_;
};

// A question whose resolution cannot have a fiber (no stack can be mapped)
// is answered ServFail at once, every asker of it, as a miss without room to
// wait is: the caller sends nothing for OutOfMemory. The resolutions that
// have their fibers run on.
TEST(ResolutionSchedulerTest, AQuestionWithoutAFiberIsAnsweredServFail) {
  const ScarcePages pages(/*maps=*/1);  // the loop's two kept stacks, mapped when it is made
  Harness h(/*max_askers=*/100, pages, /*kept_stacks=*/2);
  auto scheduler = h.scheduler({.max_running = 4});
  for (std::uint16_t id = 1; id <= 4; ++id) {
    ASSERT_EQ(h.ask(*scheduler, id, test::numbered("q", id, ".example")), FlightTable::Admission::started);
  }
  ASSERT_EQ(h.ask(*scheduler, 5, "q4.example"), FlightTable::Admission::joined);
  (void)scheduler->tick(0);
  EXPECT_EQ(h.started(), (std::vector<std::string>{"q1.example.", "q2.example."}));
  for (const std::uint16_t id : {3, 4, 5}) EXPECT_EQ(h.outcomes().at(id), "ServFail") << int(id);
  EXPECT_EQ(scheduler->runningCount(), 2u);
  EXPECT_EQ(h.table().askerCount(), 2u) << "the places of the answered are free";
  h.ring();
  h.runUntil({scheduler.get()}, [&] { return h.outcomes().size() == 5; });
  EXPECT_EQ(h.outcomes().at(1), "answered");
  EXPECT_EQ(h.outcomes().at(2), "answered");
  EXPECT_TRUE(scheduler->idle());
}

// Beyond max_running, questions wait and start oldest first when there is
// room, as long as the oldest has waited less than a round trip.
TEST(ResolutionSchedulerTest, WaitingQuestionsStartOldestFirst) {
  Harness h;
  auto scheduler = h.scheduler({.max_running = 1});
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
  auto scheduler = h.scheduler({.max_running = 2, .overrun_after_ms = 50});
  h.expect("protected.example.", 600000);
  h.holdProtectedRoom(*scheduler, 4);
  h.expect("q1.example.", 30);
  ASSERT_EQ(h.ask(*scheduler, 1, "q1.example"), FlightTable::Admission::started);
  h.runUntil({scheduler.get()}, [&] { return h.started().size() == 2; });
  ASSERT_EQ(h.ask(*scheduler, 2, "q2.example"), FlightTable::Admission::started);
  ASSERT_EQ(h.ask(*scheduler, 3, "q3.example"), FlightTable::Admission::started);
  h.advance(*scheduler, 60);  // q2 and q3 have waited that long; q1's servers are silent
  h.runUntil({scheduler.get()}, [&] { return h.started().size() == 3; });
  EXPECT_EQ(h.started().back(), "q3.example.");
  EXPECT_EQ(h.outcomes().at(1), "Timeout") << "gave way";
}

// Questions that wait only for their turn to start, with room to run, make
// nothing give way however long the others have waited on silent servers.
TEST(ResolutionSchedulerTest, QuestionsWaitingWithRoomMakeNothingGiveWay) {
  const std::size_t questions = ResolutionScheduler::kStartsPerTick + 4;
  Harness h(questions);
  auto scheduler = h.scheduler({.max_running = 2 * questions});
  for (std::size_t i = 0; i < questions; ++i) {
    ASSERT_EQ(h.ask(*scheduler, static_cast<std::uint16_t>(i), test::numbered("q", static_cast<long>(i), ".example")),
              FlightTable::Admission::started);
  }
  EXPECT_EQ(scheduler->tick(10), 0) << "more to start at once";
  EXPECT_GE(scheduler->waitingCount(), 4u) << "a tick starts a bounded number";
  h.advance(*scheduler, 10000);
  h.runUntil({scheduler.get()}, [&] { return h.started().size() == questions; });
  h.ring();
  h.runUntil({scheduler.get()}, [&] { return h.outcomes().size() == questions; });
  for (const auto& [id, outcome] : h.outcomes()) EXPECT_EQ(outcome, "answered") << int(id);
}

// A question that waits for room makes a running resolution give way only
// once its wait has outlasted the time its servers were expected to answer
// in: a slow server's resolution waiting within its round trip runs on, one
// whose server is silent gives way (its askers get Timeout) and the waiting
// question runs in its place.
TEST(ResolutionSchedulerTest, OnlyAResolutionWhoseServersAreSilentGivesWay) {
  struct Case {
    std::int64_t expected_ms;  // the running resolution's servers answer within
    std::int64_t waited_ms;    // how long it has waited when the question comes
    bool gives_way;
  };
  const Case cases[] = {
      {.expected_ms = 1500, .waited_ms = 1000, .gives_way = false},  // slow, within its round trip
      {.expected_ms = 1500, .waited_ms = 1499, .gives_way = false},
      {.expected_ms = 1500, .waited_ms = 1500, .gives_way = true},   // silent past it
      {.expected_ms = 200, .waited_ms = 250, .gives_way = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "expected " << c.expected_ms << " ms, waited " << c.waited_ms << " ms");
    Harness h;
    auto scheduler = h.scheduler({.max_running = 2, .overrun_after_ms = 600000});
    h.cache("example");  // all three wait on it: one zone, which sharing leaves alone
    h.expect("protected.example.", 600000);
    h.holdProtectedRoom(*scheduler, 3);
    h.expect("running.example.", c.expected_ms);
    ASSERT_EQ(h.ask(*scheduler, 1, "running.example"), FlightTable::Admission::started);
    h.runUntil({scheduler.get()}, [&] { return h.started().size() == 2; });
    ASSERT_EQ(h.ask(*scheduler, 2, "waiting.example"), FlightTable::Admission::started);
    h.advance(*scheduler, c.waited_ms);
    if (!c.gives_way) {
      EXPECT_EQ(h.outcomes().count(1), 0u) << "runs on";
      EXPECT_EQ(h.started().size(), 2u) << "the question still waits";
      h.ring();
      h.runUntil({scheduler.get()}, [&] { return h.outcomes().size() == 3; });
      EXPECT_EQ(h.outcomes().at(1), "answered");
    } else {
      h.runUntil({scheduler.get()}, [&] { return h.started().size() == 3; });
      EXPECT_EQ(h.outcomes().at(1), "Timeout") << "ended early";
      EXPECT_EQ(h.outcomes().count(2), 0u) << "runs in its place";
      h.ring();
      h.runUntil({scheduler.get()}, [&] { return h.outcomes().size() == 3; });
    }
    EXPECT_EQ(h.outcomes().at(2), "answered");
    EXPECT_EQ(h.outcomes().at(3), "answered") << "protected";
  }
}

// A truncated UDP reply continues over TCP within the same exchange: a
// connection, then the query. The wait is then expected within the server's
// allowance from the turn (three of its round trips, at least the floor), not
// within what is left of the UDP one: a server at a 70 ms round trip, whose
// TCP reply comes 210 ms after the query was sent, past the 200 ms floor,
// runs on under load; one whose TCP wait outlasts that allowance gives way.
TEST(ResolutionSchedulerTest, ATruncatedReplyRenewsTheAllowanceForTcp) {
  constexpr std::int64_t kRoundTripMs = 70;
  constexpr std::int64_t kTcpAllowanceMs = NameserverTimes::kRoundTrips * kRoundTripMs;
  struct Case {
    std::int64_t tcp_waited_ms;  // since the turn to TCP
    bool gives_way;
  };
  const Case cases[] = {
      {.tcp_waited_ms = 2 * kRoundTripMs, .gives_way = false},  // the connection and the query
      {.tcp_waited_ms = kTcpAllowanceMs - 1, .gives_way = false},
      {.tcp_waited_ms = kTcpAllowanceMs, .gives_way = true},
  };
  static_assert(kTcpAllowanceMs > NameserverTimes::kFloorMs);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "waited " << c.tcp_waited_ms << " ms over TCP");
    Harness h;
    auto scheduler = h.scheduler({.max_running = 2, .overrun_after_ms = 600000});
    h.cache("example");  // all three wait on it: one zone, which sharing leaves alone
    // The protected one turns to TCP as well, so that the same bells move it.
    h.holdProtectedRoom(*scheduler, 3, "tc.protected.example");
    ASSERT_EQ(h.ask(*scheduler, 1, "tc.example"), FlightTable::Admission::started);
    h.runUntil({scheduler.get()}, [&] { return h.started().size() == 2; });
    ASSERT_EQ(h.ask(*scheduler, 2, "waiting.example"), FlightTable::Admission::started);
    h.advance(*scheduler, kRoundTripMs);
    h.ring();  // the truncated UDP replies
    h.runUntil({scheduler.get()}, [&] { return h.turnedToTcp() == 2; });
    ASSERT_EQ(h.turnedToTcp(), 2u);
    h.advance(*scheduler, c.tcp_waited_ms);
    if (!c.gives_way) {
      EXPECT_EQ(h.outcomes().count(1), 0u) << "runs on";
      EXPECT_EQ(h.started().size(), 2u) << "the question still waits";
      h.ringTcp();
      h.runUntil({scheduler.get()}, [&] { return h.outcomes().size() == 3; });
      EXPECT_EQ(h.outcomes().at(1), "answered");
    } else {
      h.runUntil({scheduler.get()}, [&] { return h.started().size() == 3; });
      EXPECT_EQ(h.outcomes().at(1), "Timeout") << "ended early";
      h.ringTcp();
      h.runUntil({scheduler.get()}, [&] { return h.outcomes().size() == 3; });
    }
    EXPECT_EQ(h.outcomes().at(2), "answered");
    EXPECT_EQ(h.outcomes().at(3), "answered") << "protected";
  }
}

// The first half of the room, rounded up, runs to completion whatever
// happens: with every server silent and as many questions again waiting,
// only the resolutions that started beyond it give way, and room for one
// resolution protects that one.
struct ProtectedRoomCase {
  std::size_t max_running;
  std::size_t protected_count;  // the first started, which run to completion
};
class HalfTheRoomTest : public testing::TestWithParam<ProtectedRoomCase> {};

TEST_P(HalfTheRoomTest, RunsToCompletion) {
  const auto [room, protected_count] = GetParam();
  Harness h;
  auto scheduler = h.scheduler({.max_running = room, .overrun_after_ms = 600000});
  const auto ids = static_cast<std::uint16_t>(room);
  for (std::uint16_t id = 1; id <= ids; ++id) {
    ASSERT_EQ(h.ask(*scheduler, id, test::numbered("silent", id, ".example")), FlightTable::Admission::started);
  }
  h.runUntil({scheduler.get()}, [&] { return h.started().size() == room; });
  for (std::uint16_t id = ids + 1; id <= 2 * ids; ++id) {
    ASSERT_EQ(h.ask(*scheduler, id, test::numbered("new", id, ".example")), FlightTable::Admission::started);
  }
  h.advance(*scheduler, 10000);
  // Each that gave way made room for one waiting question.
  h.runUntil({scheduler.get()}, [&] { return h.started().size() == 2 * room - protected_count; });
  for (std::uint16_t id = 1; id <= ids; ++id) {
    if (id <= protected_count) {
      EXPECT_EQ(h.outcomes().count(id), 0u) << "resolution " << id << " is protected";
    } else {
      EXPECT_EQ(h.outcomes().at(id), "Timeout") << "resolution " << id << " gave way";
    }
  }
  h.ring();
  h.runUntil({scheduler.get()}, [&] { return h.outcomes().size() == 2 * room; });
  for (std::uint16_t id = 1; id <= protected_count; ++id) EXPECT_EQ(h.outcomes().at(id), "answered") << int(id);
  EXPECT_EQ(h.started().size(), 2 * room) << "every waiting question ran";
}

INSTANTIATE_TEST_SUITE_P(Rooms, HalfTheRoomTest,
                         testing::Values(ProtectedRoomCase{.max_running = 1, .protected_count = 1},
                                         ProtectedRoomCase{.max_running = 2, .protected_count = 1},
                                         ProtectedRoomCase{.max_running = 3, .protected_count = 2},
                                         ProtectedRoomCase{.max_running = 4, .protected_count = 2}),
                         [](const testing::TestParamInfo<ProtectedRoomCase>& info) {
                           return "room_for_" + std::to_string(info.param.max_running);
                         });

// While another zone's question finds no room, a zone holding more than its
// share (the room divided among the zones running and one more) gives way
// once its resolutions' exchanges have waited kJostleMs, although its
// servers have not yet overrun their allowance: its newest resolution
// outside the protected half ends early, and the other zone's question runs
// before the zone's own new names, which wait behind it. Before that, it
// runs on.
TEST(ResolutionSchedulerTest, AZoneOverItsShareGivesWayToAnotherZonesQuestion) {
  Harness h;
  auto scheduler = h.scheduler({.max_running = 4, .overrun_after_ms = 600000});
  h.askInZone(*scheduler, 1, 4, "s", "slow.example");
  h.runUntil({scheduler.get()}, [&] { return h.started().size() == 4; });
  h.askInZone(*scheduler, 5, 5, "s", "slow.example");
  h.advance(*scheduler, ResolutionScheduler::kShareEveryMs);
  EXPECT_EQ(h.started().size(), 4u) << "alone the zone keeps the room";
  ASSERT_EQ(h.ask(*scheduler, 6, "www.healthy.example"), FlightTable::Admission::started);
  h.advance(*scheduler, ResolutionScheduler::kShareEveryMs);
  h.advance(*scheduler, ResolutionScheduler::kJostleMs - 3 * ResolutionScheduler::kShareEveryMs);
  EXPECT_EQ(h.started().size(), 4u) << "exchanges within kJostleMs run on";
  EXPECT_TRUE(h.outcomes().empty());
  h.advance(*scheduler, ResolutionScheduler::kShareEveryMs);
  h.runUntil({scheduler.get()}, [&] { return h.started().size() == 5; });
  EXPECT_EQ(h.started().back(), "www.healthy.example.") << "ahead of the zone's own new name";
  EXPECT_EQ(h.outcomes().at(4), "Timeout") << "the newest gave way";
  EXPECT_EQ(h.outcomes().size(), 1u) << "no more than one question needed";
  EXPECT_EQ(scheduler->waitingCount(), 1u);
  h.ring();
  h.runUntil({scheduler.get()}, [&] { return h.outcomes().size() == 6; });
  for (const std::uint16_t id : {1, 2, 3, 5, 6}) EXPECT_EQ(h.outcomes().at(id), "answered") << int(id);
}

// When nothing else waits, one zone may use the whole room: its own new
// names wait for room however long its resolutions take, and nothing gives
// way to them.
TEST(ResolutionSchedulerTest, AloneAZoneKeepsTheWholeRoom) {
  Harness h;
  auto scheduler = h.scheduler({.max_running = 4, .overrun_after_ms = 600000});
  h.askInZone(*scheduler, 1, 8, "s", "slow.example");
  for (int round = 0; round < 20; ++round) h.advance(*scheduler, ResolutionScheduler::kShareEveryMs);
  EXPECT_EQ(h.started().size(), 4u);
  EXPECT_EQ(scheduler->runningCount(), 4u);
  EXPECT_EQ(scheduler->waitingCount(), 4u);
  EXPECT_TRUE(h.outcomes().empty()) << "nothing gave way";
  h.ring();
  h.runUntil({scheduler.get()}, [&] { return h.outcomes().size() == 8; });
  for (const auto& [id, outcome] : h.outcomes()) EXPECT_EQ(outcome, "answered") << int(id);
}

// However many questions of other zones wait, a crowded zone's resolutions
// in the protected half run to completion; once the room is shared, the
// other zone's further questions wait behind as well.
TEST(ResolutionSchedulerTest, TheProtectedHalfOfACrowdedZoneRunsToCompletion) {
  Harness h;
  auto scheduler = h.scheduler({.max_running = 4, .overrun_after_ms = 600000});
  h.askInZone(*scheduler, 1, 4, "s", "slow.example");
  h.runUntil({scheduler.get()}, [&] { return h.started().size() == 4; });
  h.askInZone(*scheduler, 5, 8, "h", "healthy.example");
  for (int round = 0; round < 20; ++round) h.advance(*scheduler, ResolutionScheduler::kShareEveryMs);
  h.runUntil({scheduler.get()}, [&] { return h.started().size() == 6; });
  EXPECT_EQ(h.outcomes().at(3), "Timeout");
  EXPECT_EQ(h.outcomes().at(4), "Timeout");
  EXPECT_EQ(h.outcomes().size(), 2u) << "the protected two run on";
  EXPECT_EQ(h.started().size(), 6u);
  h.ring();
  h.runUntil({scheduler.get()}, [&] { return h.outcomes().size() == 8; });
  for (const std::uint16_t id : {1, 2, 5, 6, 7, 8}) EXPECT_EQ(h.outcomes().at(id), "answered") << int(id);
}

// Loads on the room, run on the manual clock a millisecond at a time: streams
// of questions, each name answered a set time after its resolution starts
// and shown waiting on a set zone, with the zones' delegations cached as the
// daemon's cache would hold them. Each row says, per stream, how many of its
// questions may end without an answer, and how soon each of the others must
// be answered.
struct Stream {
  // Names and their zones; "{}" stands for the question's number in the
  // stream. `waits_on` is the zone a resolution waits on (the stream's zone
  // when empty); `cached`: the zone's delegation is cached, so a waiting
  // question counts under it.
  std::string names;
  std::string zone;
  std::string waits_on{};
  bool cached = true;
  std::int64_t reply_ms = 50;  // after its resolution starts
  std::int64_t first_ms = 0;   // the first question asked
  std::int64_t every_ms = 0;   // then another each
  int per = 1;                 // questions asked each time
  int times = 1;
  std::int64_t deadline_ms = 60000;
  // Expected: how many end without an answer (ended early or at their
  // deadline), and the longest any other may take from its question to its
  // answer (0: no bound, but answered).
  int unanswered = 0;
  std::int64_t within_ms = 0;
};
struct LoadCase {
  std::string label;
  std::size_t room;
  std::vector<Stream> streams;
};

void PrintTo(const LoadCase& load, std::ostream* out) { *out << load.label; }

std::string spell(std::string_view pattern, int number) {
  std::string out;
  for (std::size_t at = 0; at < pattern.size(); ++at) {
    if (pattern.substr(at, 2) == "{}") {
      out += std::to_string(number);
      ++at;
    } else {
      out += pattern[at];
    }
  }
  return out;
}

class RoomLoadTest : public testing::TestWithParam<LoadCase> {};

TEST_P(RoomLoadTest, EveryStreamGetsWhatItShould) {
  const LoadCase& load = GetParam();
  Harness h(/*max_askers=*/60000);
  auto scheduler = h.scheduler({.max_running = load.room, .overrun_after_ms = 600000});
  struct Question {
    std::size_t stream;
    std::int64_t asked_ms;
  };
  std::map<std::uint16_t, Question> questions;
  std::vector<int> asked(load.streams.size(), 0);
  const std::int64_t start = h.nowMs();
  std::int64_t last_asked = 0;
  for (const Stream& stream : load.streams) {
    last_asked = std::max(last_asked, stream.first_ms + stream.every_ms * (stream.times - 1));
  }
  std::uint16_t next_id = 1;
  for (std::int64_t t = 0; t < 30000 && (t <= last_asked || h.outcomes().size() < questions.size()); ++t) {
    for (std::size_t k = 0; k < load.streams.size(); ++k) {
      const Stream& stream = load.streams[k];
      const int time = stream.every_ms > 0 ? static_cast<int>((t - stream.first_ms) / stream.every_ms) : 0;
      const bool due = t >= stream.first_ms && (stream.every_ms > 0 ? (t - stream.first_ms) % stream.every_ms == 0
                                                                    : t == stream.first_ms);
      if (!due || time >= stream.times) continue;
      for (int i = 0; i < stream.per; ++i, ++asked[k]) {
        const std::string name = spell(stream.names, asked[k]);
        const std::string zone = spell(stream.zone, asked[k]);
        if (stream.cached) h.cache(zone);
        h.waitsOn(name + ".", stream.waits_on.empty() ? zone : stream.waits_on);
        h.replyAfter(name + ".", stream.reply_ms);
        h.expect(name + ".", 600000);  // never overdue: only sharing may end it
        questions[next_id] = {.stream = k, .asked_ms = h.nowMs()};
        ASSERT_EQ(h.ask(*scheduler, next_id++, name, stream.deadline_ms), FlightTable::Admission::started) << name;
      }
    }
    h.advance(*scheduler, 1);
  }
  ASSERT_EQ(h.outcomes().size(), questions.size()) << "every question ended, by " << h.nowMs() - start << " ms";
  for (std::size_t k = 0; k < load.streams.size(); ++k) {
    const Stream& stream = load.streams[k];
    SCOPED_TRACE(stream.names);
    int unanswered = 0;
    std::int64_t slowest = 0;
    for (const auto& [id, question] : questions) {
      if (question.stream != k) continue;
      if (h.outcomes().at(id) != "answered") {
        ++unanswered;
      } else {
        slowest = std::max(slowest, h.answeredMs().at(id) - question.asked_ms);
      }
    }
    EXPECT_EQ(unanswered, stream.unanswered);
    if (stream.within_ms > 0) {
      EXPECT_LE(slowest, stream.within_ms);
    }
  }
  EXPECT_TRUE(scheduler->idle());
}

INSTANTIATE_TEST_SUITE_P(
    Loads, RoomLoadTest,
    testing::Values(
        // A zone whose servers answer in 50 ms holds 80% of the room; another
        // zone's question comes every 20 ms, with the room full: none of the
        // busy zone's resolutions is ended for it.
        LoadCase{.label = "healthy_zone_filling_room_of_10",
                 .room = 10,
                 .streams = {{.names = "h{}.healthy.example", .zone = "healthy.example", .every_ms = 6, .times = 84},
                             {.names = "o{}.other.example", .zone = "other.example", .every_ms = 20, .times = 25}}},
        LoadCase{.label = "healthy_zone_filling_room_of_64",
                 .room = 64,
                 .streams = {{.names = "h{}.healthy.example",
                              .zone = "healthy.example",
                              .every_ms = 2,
                              .per = 3,
                              .times = 250},
                             {.names = "o{}.other.example", .zone = "other.example", .every_ms = 20, .times = 25}}},
        // Names of many zones that lead by CNAME into one CDN: their
        // resolutions all wait on cdn.example. (50 ms), while a waiting
        // question counts under its own site's zone. A burst of the room and
        // two more, then a steady load 25% above what the room resolves:
        // nothing is ended, everything answered.
        LoadCase{.label = "cnames_into_a_cdn_burst",
                 .room = 8,
                 .streams = {{.names = "w{}.site{}.example",
                              .zone = "site{}.example",
                              .waits_on = "cdn.example",
                              .per = 10,
                              .within_ms = 110}}},
        LoadCase{.label = "cnames_into_a_cdn_burst_of_room_64_and_32",
                 .room = 64,
                 .streams = {{.names = "w{}.site{}.example",
                              .zone = "site{}.example",
                              .waits_on = "cdn.example",
                              .per = 96,
                              .within_ms = 110}}},
        LoadCase{.label = "cnames_into_a_cdn_steady",
                 .room = 8,
                 .streams = {{.names = "w{}.site{}.example",
                              .zone = "site{}.example",
                              .waits_on = "cdn.example",
                              .every_ms = 5,
                              .times = 100}}},
        // A flood of new names under a TLD (they wait on com.'s servers,
        // 1.4 s) fills the room: a name below it whose own delegation is
        // cached (servers answering in 20 ms) is not held behind the flood,
        // and is answered as soon as a .net name asked at the same moment,
        // once the flood's resolutions have waited kJostleMs.
        LoadCase{.label = "name_below_a_crowded_tld",
                 .room = 8,
                 .streams = {{.names = "f{}.com", .zone = "com", .reply_ms = 1400, .every_ms = 2, .times = 60,
                              .unanswered = 2},
                             {.names = "www.healthy.com", .zone = "healthy.com", .reply_ms = 20, .first_ms = 100,
                              .within_ms = 200},
                             {.names = "www.example.net", .zone = "net", .reply_ms = 20, .first_ms = 100,
                              .within_ms = 200}}},
        // Nothing is cached for the names (the root's servers answer for
        // their zone too, 300 ms away): every resolution waits on the root,
        // and so do the waiting questions, judged by their names. One zone
        // alone: nothing is cut, although every exchange outlasts
        // kJostleMs.
        LoadCase{.label = "nothing_cached_all_wait_on_the_root",
                 .room = 8,
                 .streams = {{.names = "r{}.miss.bench",
                              .zone = "miss.bench",
                              .waits_on = ".",
                              .cached = false,
                              .reply_ms = 300,
                              .every_ms = 5,
                              .times = 100}}},
        // A zone crowded at one count holds back its next question; once
        // its resolutions are answered and the room is taken by other zones'
        // names, the held question starts in its order of arrival, long
        // before its deadline, however many other zones' names keep coming.
        LoadCase{.label = "held_question_released",
                 .room = 4,
                 .streams = {{.names = "s{}.slow.example", .zone = "slow.example", .reply_ms = 100, .per = 4},
                             {.names = "late.slow.example", .zone = "slow.example", .reply_ms = 30, .first_ms = 20,
                              .deadline_ms = 500, .within_ms = 250},
                             {.names = "o{}.other{}.example",
                              .zone = "other{}.example",
                              .reply_ms = 30,
                              .every_ms = 5,
                              .times = 80}}}),
    [](const testing::TestParamInfo<LoadCase>& info) { return info.param.label; });

// A question still waiting at its deadline is answered with Timeout, never
// started; one running ends by its own deadline.
TEST(ResolutionSchedulerTest, EveryQuestionEndsByItsDeadline) {
  Harness h;
  auto scheduler = h.scheduler({.max_running = 1, .overrun_after_ms = 600000});
  h.expect("running.example.", 600000);
  ASSERT_EQ(h.ask(*scheduler, 1, "running.example", 100), FlightTable::Admission::started);
  h.runUntil({scheduler.get()}, [&] { return h.started().size() == 1; });
  ASSERT_EQ(h.ask(*scheduler, 2, "waiting.example", 50), FlightTable::Admission::started);
  h.advance(*scheduler, 60);
  EXPECT_EQ(h.outcomes().at(2), "Timeout");
  h.runUntil({scheduler.get()}, [&] { return h.outcomes().size() == 2; });
  EXPECT_EQ(h.outcomes().at(1), "Timeout");
  EXPECT_EQ(h.started(), std::vector<std::string>{"running.example."}) << "the waiting one never started";
  EXPECT_TRUE(scheduler->idle());
}

// Serving threads admit, start and land flights of one table at once, asking
// some of the same questions and taking each other's places: every asker is
// answered exactly once (by its flight's landing, by the question that took
// its place, or by its caller when refused), and the table ends empty.
TEST(FlightTableTest, ThreadsTakingEachOthersPlacesAnswerEveryAskerOnce) {
  constexpr std::size_t kThreads = 4;
  constexpr std::uint32_t kQuestions = 3000;
  FlightTable table(/*max_askers=*/16);
  std::vector<std::atomic<int>> answers(kThreads * kQuestions);
  std::atomic<std::size_t> taken{0};
  std::atomic<std::size_t> refused{0};
  const auto answer = [&](const Asker& asker) {
    std::uint32_t id = 0;
    for (const std::uint8_t byte : asker.packet) id = id << 8 | byte;
    answers.at(id).fetch_add(1);
  };
  const auto serve = [&](std::size_t thread) {
    std::atomic<std::size_t> displaced{0};
    std::deque<std::shared_ptr<Flight>> mine;
    const auto landOldest = [&] {
      if (!mine.empty() && table.board(*mine.front())) {
        for (const Asker& asker : table.land(*mine.front())) answer(asker);
      }
      if (!mine.empty()) mine.pop_front();
    };
    for (std::uint32_t i = 0; i < kQuestions; ++i) {
      const std::uint32_t id = static_cast<std::uint32_t>(thread) * kQuestions + i;
      // Most in one flooded zone, a third of them asked by every thread;
      // the rest in a zone of the thread's own.
      const std::string name = i % 4 == 0 ? test::numbered("h", i, ".own" + std::to_string(thread) + ".example")
                                          : test::numbered("f", i % 3 == 0 ? i : id, ".flood.example");
      const DnsName qname = *DnsName::fromStr(name);
      Asker asker{.packet = {static_cast<std::uint8_t>(id >> 16), static_cast<std::uint8_t>(id >> 8),
                             static_cast<std::uint8_t>(id)},
                  .client = {}};
      FlightTable::Admitted admitted = table.admit(
          {.name = qname, .qtype = QType::a, .zone = parentZone(qname), .deadline_ms = 0}, asker, displaced);
      for (const Asker& other : admitted.displaced) answer(other);
      taken += admitted.displaced.size();
      if (admitted.admission == FlightTable::Admission::refused) {
        answer(asker);
        ++refused;
      }
      if (admitted.created) mine.push_back(std::move(admitted.created));
      if (mine.size() > 24) landOldest();  // more than the places: one thread alone fills them
    }
    while (!mine.empty()) landOldest();
  };
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < kThreads; ++t) threads.emplace_back(serve, t);
  for (std::thread& thread : threads) thread.join();
  for (std::size_t id = 0; id < answers.size(); ++id) ASSERT_EQ(answers[id].load(), 1) << "asker " << id;
  EXPECT_EQ(table.askerCount(), 0u);
  EXPECT_EQ(table.zoneAskerCount(*DnsName::fromStr("flood.example")), 0u);
  EXPECT_GT(taken.load(), 0u) << "places were taken";
  EXPECT_GT(refused.load(), 0u) << "and questions refused";
}

}  // namespace
}  // namespace dns
