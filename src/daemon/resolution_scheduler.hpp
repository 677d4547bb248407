// The client questions that missed the answer cache, resolved in fibers of the
// serving threads.
//
// A serving thread answers what the cache holds and hands every miss to its
// own ResolutionScheduler, then goes on with the next datagram. The scheduler
// resolves each question in a fiber of the thread's event loop: the fiber
// gives the thread back while it waits on a name server, so a thread carries
// any number of waiting resolutions and a cached name is answered however
// many of them wait. Handing a miss over takes no lock that a resolution
// holds while it works, starts no thread and waits for nothing.
//
// Identical questions share one resolution, across all serving threads: a
// question (its name ignoring ASCII case, and its type) that is waiting or
// being resolved gets the new asker added to that flight (FlightTable, whose
// locks are held only to add, take or count askers), and when the resolution
// ends every asker of the flight gets the result.
//
// Room: a scheduler runs at most `max_running` resolutions at once (each may
// hold a few descriptors, so this keeps the process within its open-file
// limit); further questions wait, the oldest first, or the newest first once
// the oldest has waited `overrun_after_ms` (a burst of questions that hang
// must not hold back the questions that come after it). When questions wait
// for room, a running resolution gives way to them (it is ended early, and
// its clients get SERVFAIL) only on evidence that its name servers will not
// answer: its current exchange has waited past the time by which its servers
// were expected to answer (their own round trip, or for servers never heard
// from a few typical round trips: NameserverTimes). A resolution that waits
// within its servers' round trip, or is not waiting on one at all, runs on;
// and the first half of the room, rounded up (resolutions that started while
// fewer than (max_running + 1) / 2 ran protected), runs to completion whatever
// happens, so that work is never all thrown away when the estimates are wrong:
// room for one resolution (a serving group's share under a low open-file
// limit) protects that one. So a burst into
// dead zones cannot keep new names waiting, and slow but healthy servers keep
// resolving under any load.
//
// Sharing the room between zones: a resolution's zone is the delegation it
// waits on (the zone of the name-server set of its current exchange, which
// its watch shows); a waiting question's is the delegation it will wait on
// first, the deepest the cache holds for its name (ZoneOf, asked when it
// comes), so a name that leads by CNAME into a busy zone, or lies below a
// busy TLD in a zone of its own, counts where it will wait, not where its
// name lies. Where the cache knows none (ZoneOf gives the name itself), its
// name is all there is: it counts as one of any crowded zone it lies in
// (the root, say, when the root's servers answer for every zone). While
// questions wait for room, the running resolutions are counted by zone
// every kShareEveryMs, and a zone holding more than a fair share (the room
// divided among the zones running and one more) is crowded. A waiting question of a crowded
// zone waits behind the questions of other zones and starts only when none
// of those wait; at every count the two queues are sorted again, so a held
// question whose zone is back within its share returns among the others in
// its order of arrival. When other zones' questions find no room, a crowded
// zone's newest resolutions outside the protected half give way to them,
// each zone down to its share, but only those whose current exchange has
// waited kJostleMs (Unbound's jostle-timeout) or past its servers'
// allowance: a zone whose servers answer within that is never cut short,
// and ending one frees a place that would otherwise stay taken for a while.
// They are ended early to share the room (their clients get SERVFAIL;
// nothing is remembered of their names or servers; one past its allowance
// counts as its servers' silence, as when it gives way for that).
// When nothing else waits, one zone may hold the whole room. So a slow zone
// asked for many new names (a random-subdomain flood) cannot keep other
// zones' names from resolving, and a busy healthy zone loses nothing.
//
// A question that is still waiting at its deadline is answered SERVFAIL
// (Timeout); one that cannot be started (no memory for its fiber's stack,
// say) is answered ServFail at once, as one without room to wait is. The
// askers held by all flights are bounded by the table: beyond them a miss is
// refused and the caller answers it at once, or takes the place of a waiting
// question of a zone that holds more of them (FlightTable), whose askers are
// then answered ServFail at once.
//
// Threads: a scheduler and its fibers run on their serving thread only; the
// FlightTable and the counters are shared. A question submitted on one
// thread may take the place of a waiting flight of another thread's
// scheduler: it answers that flight's askers itself, and the owner drops the
// flight at its next tick.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/event_loop.hpp"
#include "base/io.hpp"
#include "base/open_map.hpp"
#include "codec/constants.hpp"
#include "codec/name.hpp"
#include "engine/recursor_cache.hpp"
#include "engine/recursor_result_builder.hpp"
#include "engine/recursor_transport.hpp"

namespace dns {

// One client waiting for a resolution: its datagram and where the reply goes.
struct Asker {
  std::vector<std::uint8_t> packet;
  SocketAddress client;
};

// One question being resolved (or waiting to be) and the clients that asked it.
struct Flight : std::enable_shared_from_this<Flight> {
  DnsName name;  // as the first asker spelled it
  QType qtype{};
  std::int64_t deadline_ms = 0;
  // The zone it will wait on first (ZoneOf), as judged when it came, and
  // its hash; its askers hold that zone's places in the table.
  DnsName zone{};
  std::uint64_t zone_hash = 0;
  std::vector<Asker> askers;  // guarded by the table's shard lock

  // Its place among its zone's waiting flights, oldest first, until it
  // starts or lands: guarded by the table's zone lock.
  Flight* older_in_zone = nullptr;
  Flight* newer_in_zone = nullptr;
  bool waits_in_zone = false;
  // Raised under the zone lock once a question of another zone took its
  // place: its askers are answered by that question's scheduler, and it
  // never starts. Counted in `owner_displaced`, its scheduler's note.
  std::atomic<bool> displaced{false};
  std::atomic<std::size_t>* owner_displaced = nullptr;

  // Of the scheduler that owns the flight, on its thread only.
  std::int64_t arrived_ms = 0;  // handed to the scheduler
  std::int64_t started_ms = 0;
  EventLoop::FiberHandle fiber = nullptr;
  ExchangeWatch watch;          // the resolution's current wait; ended early through it
  bool runs_to_completion = false;  // started in the protected half of the room
  bool landed = false;          // answered: the fiber is gone or going
};

// The flights of every serving thread, by question.
//
// Its places (one per asker, max_askers in all) are shared between zones as
// the room is: each asker holds a place of its flight's zone. When every
// place is taken, a question of a zone that holds fewer places than the zone
// holding the most (of those with a flight still waiting to start), by more
// than one, takes the place of that zone's newest waiting flight, whose
// askers are handed to the new question's caller to be answered at once and
// which then never starts; otherwise the question is refused. So a flood of
// new names in one zone may take every free place, but never keeps another
// zone's question out. Identical questions share one flight; a running
// flight's place is never taken.
//
// Locks: a shard lock guards its flights and their askers; the zone lock
// guards the places held by zone and the zones' lists of waiting flights.
// The zone lock is taken last, inside a shard lock or alone, and held only
// to count, link or unlink, never to allocate but for a zone first seen.
class FlightTable {
 public:
  enum class Admission : std::uint8_t {
    started,  // a new flight: the caller schedules it
    joined,   // the question was already waiting or being resolved
    refused,  // no place for it: the asker is left to the caller
  };
  struct Question {
    const DnsName& name;
    QType qtype;
    const DnsName& zone;  // the zone it will wait on first
    std::int64_t deadline_ms;
  };
  struct Admitted {
    Admission admission = Admission::refused;
    std::shared_ptr<Flight> created;  // started: the new flight
    // The askers of the flight whose place the question took (any
    // admission): the caller answers them.
    std::vector<Asker> displaced;
  };

  explicit FlightTable(std::size_t max_askers) noexcept : max_askers_(max_askers) {}

  // Adds `asker` to the flight of the question, or makes one with its
  // deadline and zone (noting in `owner_displaced` when its place is taken
  // later), taking another zone's place when none is free. Takes the asker's
  // contents unless refused.
  [[nodiscard]] Admitted admit(const Question& question, Asker& asker,
                               std::atomic<std::size_t>& owner_displaced) noexcept;
  // The flight's scheduler starts it: from now on its place is not taken.
  // False when it was taken already (the flight has no askers left and is
  // not to run).
  [[nodiscard]] bool board(Flight& flight) noexcept;
  // Removes `flight`, so that later askers start a new one, and hands over
  // its askers.
  [[nodiscard]] std::vector<Asker> land(Flight& flight) noexcept;

  [[nodiscard]] std::size_t askerCount() const noexcept { return askers_.load(std::memory_order_relaxed); }
  // The places the askers of `zone`'s flights hold.
  [[nodiscard]] std::size_t zoneAskerCount(const DnsName& zone) const noexcept;

 private:
  static constexpr std::size_t kShards = 16;
  struct Shard {
    std::mutex mutex;
    OpenMap<CacheKey, std::shared_ptr<Flight>, CacheKeyContext> flights;
  };
  // (places held, zone hash) of the zones with a flight waiting to start,
  // the zone holding the most last.
  using Ranking = std::set<std::pair<std::size_t, std::uint64_t>>;
  struct ZonePlaces {
    std::size_t askers = 0;
    Flight* oldest_waiting = nullptr;
    Flight* newest_waiting = nullptr;
    Ranking::node_type parked;  // its rank while none of its flights waits
  };

  [[nodiscard]] Shard& shardOf(std::uint64_t hash) noexcept {
    return shards_[(hash >> 32) % kShards];
  }
  // Counts the place of a new flight's first asker and puts the flight
  // among its zone's waiting ones; false when there is no memory for its
  // zone.
  [[nodiscard]] bool placeWaiting(Flight& flight) noexcept;
  // Takes a free place for one asker.
  [[nodiscard]] bool reserve() noexcept;
  // Takes the place of the newest waiting flight of the zone holding the
  // most places, for a question of the zone `zone_hash` holding fewer by
  // more than one: that flight's askers (none when no place may be taken),
  // whose places but one are freed.
  [[nodiscard]] std::vector<Asker> displaceFor(std::uint64_t zone_hash) noexcept;
  // Removes `flight` from its shard and from its zone's waiting flights and
  // takes its askers, whose places its zone no longer holds.
  [[nodiscard]] std::vector<Asker> remove(Flight& flight) noexcept;

  // With the zone lock held.
  [[nodiscard]] ZonePlaces* findZone(std::uint64_t zone_hash) noexcept;
  // Null when there is no memory for a new zone.
  [[nodiscard]] ZonePlaces* findOrAddZone(std::uint64_t zone_hash) noexcept;
  // Counts `askers` places for `zone`, ranking it anew.
  void setAskers(std::uint64_t zone_hash, ZonePlaces& zone, std::size_t askers) noexcept;
  void removeAskers(std::uint64_t zone_hash, std::size_t count) noexcept;
  void link(std::uint64_t zone_hash, ZonePlaces& zone, Flight& flight) noexcept;
  void unlink(std::uint64_t zone_hash, ZonePlaces& zone, Flight& flight) noexcept;

  const std::size_t max_askers_;
  std::atomic<std::size_t> askers_{0};
  std::array<Shard, kShards> shards_;
  mutable std::mutex zones_mutex_;
  std::unordered_map<std::uint64_t, ZonePlaces> zones_;  // by zone hash
  Ranking ranking_;
};

class ResolutionScheduler {
 public:
  // Resolves (name, qtype) by the monotonic deadline, or sooner once
  // `watch->ended_early` is raised, keeping `watch` up to date with its
  // exchanges; runs in a fiber.
  using Resolve = std::function<Result<ResolveResult>(const DnsName& name, QType qtype, std::int64_t deadline_ms,
                                                      ExchangeWatch* watch)>;
  // Answers one asker with the shared result.
  using Deliver = std::function<void(Asker& asker, const Result<ResolveResult>& result)>;
  // The zone a question for `name` will wait on first: the deepest
  // delegation the cache holds for it, or the name itself when the cache
  // knows none. Without one, every question's zone is its name.
  using ZoneOf = std::function<DnsName(const DnsName& name)>;

  struct Limits {
    std::size_t max_running = 1;           // resolutions at once (at least 1)
    std::int64_t overrun_after_ms = 200;   // the oldest waiting question's wait before the newest start first
  };

  // Resolutions started by one tick (each runs its first step at once) and
  // waiting questions answered by one tick when their deadline has passed:
  // bounded, so that the thread reads its socket between them.
  static constexpr std::size_t kStartsPerTick = 256;
  static constexpr std::size_t kExpiriesPerTick = 128;
  // The time each of the two may take in one tick (a first step on a fresh
  // stack faults its pages in, which can take a millisecond on a busy
  // machine).
  static constexpr std::int64_t kTickBudgetMs = 1;
  // How often the running resolutions are counted by zone (and the held
  // questions looked at again) while questions wait for room.
  static constexpr std::int64_t kShareEveryMs = 10;
  // A crowded zone's resolution gives way to share the room only once its
  // current exchange has waited this long (or past its servers' allowance):
  // Unbound's jostle-timeout, beyond the round trip of a server that answers.
  static constexpr std::int64_t kJostleMs = 200;

  ResolutionScheduler(EventLoop& loop, IoContext io, FlightTable& table, Resolve resolve, Deliver deliver,
                      Limits limits, ZoneOf zone_of = {}) noexcept;
  ResolutionScheduler(const ResolutionScheduler&) = delete;
  ResolutionScheduler& operator=(const ResolutionScheduler&) = delete;
  // Its fibers hold the scheduler: those still running are ended early and
  // run to their end through the loop, and waiting questions are answered
  // (Timeout), before it goes. Not from inside a fiber.
  ~ResolutionScheduler();

  // Adds `asker` to the flight of its question, a new one waiting for the
  // next tick when there is none. The caller answers a refused asker.
  [[nodiscard]] FlightTable::Admission submit(const DnsName& name, QType qtype, std::int64_t deadline_ms,
                                              Asker& asker) noexcept;
  // Answers the waiting flights whose deadline has passed, starts the
  // waiting flights there is room for (at most kStartsPerTick and
  // kExpiriesPerTick), and for those that still wait ends early the oldest
  // running ones whose servers look silent. Not from inside a fiber. Returns
  // the milliseconds until it has something to do again (at most
  // `max_wait_ms`; 0 while it has more to start or answer).
  std::int64_t tick(std::int64_t max_wait_ms) noexcept;

  // No flight of this scheduler is waiting or running.
  [[nodiscard]] bool idle() const noexcept {
    return waiting_.empty() && held_.empty() && running_.empty() && ending_.empty();
  }
  // Counts, readable from any thread.
  [[nodiscard]] std::size_t runningCount() const noexcept { return running_count_.load(std::memory_order_relaxed); }
  [[nodiscard]] std::size_t waitingCount() const noexcept { return waiting_count_.load(std::memory_order_relaxed); }
  [[nodiscard]] std::size_t peakRunningCount() const noexcept { return peak_running_.load(std::memory_order_relaxed); }

 private:
  using FlightList = std::list<std::shared_ptr<Flight>>;
  using FlightQueue = std::deque<std::shared_ptr<Flight>>;
  // A running resolution and the hash of its zone, as counted.
  struct ZoneRun {
    std::uint64_t zone_hash = 0;
    FlightList::iterator flight;
  };

  [[nodiscard]] std::size_t waitingTotal() const noexcept { return waiting_.size() + held_.size(); }
  // The queue whose oldest question's deadline has passed, if any.
  [[nodiscard]] FlightQueue* expiredQueue(std::int64_t now_ms) noexcept;
  [[nodiscard]] bool hasExpired(std::int64_t now_ms) noexcept { return expiredQueue(now_ms) != nullptr; }
  [[nodiscard]] bool hasRoom() const noexcept {
    return waitingTotal() > 0 && running_.size() + ending_.size() < limits_.max_running;
  }
  // The resolutions that run to completion: half the room, rounded up, so
  // that at least one does (max_running is at least 1).
  [[nodiscard]] std::size_t protectedRoom() const noexcept { return (limits_.max_running + 1) / 2; }
  void start(const std::shared_ptr<Flight>& flight, std::int64_t now_ms) noexcept;
  void run(const std::shared_ptr<Flight>& flight, FlightList::iterator self) noexcept;
  void answer(Flight& flight, const Result<ResolveResult>& result) noexcept;
  // Answers ServFail at once a question that cannot be resolved: no memory
  // to keep it waiting, or no fiber to run it in.
  void answerUnresolvable(Flight& flight) noexcept;
  void expireWaiting(std::int64_t now_ms) noexcept;
  void giveWay(std::int64_t now_ms) noexcept;
  [[nodiscard]] bool mayGiveWay(const Flight& flight, std::int64_t now_ms) const noexcept;
  // Counts the running resolutions by zone, sorts the waiting questions
  // into the two queues by the zones over their share, and ends early what
  // those zones hold beyond it (waited kJostleMs or overdue) while other
  // zones' questions find no room.
  void shareRoom(std::int64_t now_ms) noexcept;
  // Whether a crowded zone's `flight` may give way to share the room.
  [[nodiscard]] bool mayShareRoom(const Flight& flight, std::int64_t now_ms) const noexcept;
  // Whether the zone `zone` (of hash `zone_hash`) holds more than its share,
  // as last counted.
  [[nodiscard]] bool isCrowded(const DnsName& zone, std::uint64_t zone_hash) const noexcept;
  // Whether `flight` will wait on a crowded zone: its zone is crowded, or,
  // when the cache knew no delegation for it, its name lies in one.
  [[nodiscard]] bool waitsOnACrowdedZone(const Flight& flight) const noexcept;
  // Puts every waiting question of a crowded zone in held_ and every other
  // one in waiting_, keeping both queues in order of arrival.
  void holdBack() noexcept;
  // Ends the running resolution at `it` early and moves it to ending_.
  void endEarly(FlightList::iterator it, bool for_share) noexcept;
  void updateCounts() noexcept;
  // Drops from the queues the flights whose places questions of other zones
  // took (noted in displaced_).
  void dropDisplaced() noexcept;

  EventLoop& loop_;
  IoContext io_;
  FlightTable& table_;
  Resolve resolve_;
  Deliver deliver_;
  Limits limits_;
  ZoneOf zone_of_;
  FlightQueue waiting_;  // oldest first; started newest first
  FlightQueue held_;     // the same, of zones over their share at the last count: started after waiting_
  FlightList running_;   // oldest first
  FlightList ending_;    // ended early, still unwinding
  // The zones over their share, as last counted, by hash.
  struct Crowded {
    std::uint64_t hash = 0;
    DnsName zone;
  };
  std::vector<Crowded> crowded_;
  std::vector<ZoneRun> zone_runs_;  // kept for the next count
  std::int64_t next_share_ms_ = 0;  // when the running resolutions are counted by zone again
  std::size_t protected_running_ = 0;            // running flights that run to completion
  // No running flight may give way before then (the earliest time by which
  // a watched wait's servers were expected to answer, when last looked).
  std::int64_t next_give_way_ms_ = 0;
  // This scheduler's flights whose places were taken since it last looked
  // (raised by any serving thread).
  std::atomic<std::size_t> displaced_{0};
  std::atomic<std::size_t> running_count_{0};
  std::atomic<std::size_t> waiting_count_{0};
  std::atomic<std::size_t> peak_running_{0};
};

}  // namespace dns
