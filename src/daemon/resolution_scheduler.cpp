#include "daemon/resolution_scheduler.hpp"

#include <algorithm>
#include <iterator>
#include <new>
#include <utility>

#include "engine/recursor_nameserver.hpp"

namespace dns {
namespace {

CacheKey keyOf(const DnsName& name, QType qtype) { return CacheKey{static_cast<std::uint16_t>(qtype), name}; }

}  // namespace

// ---------------------------------------------------------------------------
// FlightTable

FlightTable::Admission FlightTable::admit(const DnsName& name, QType qtype, std::int64_t deadline_ms, Asker& asker,
                                          std::shared_ptr<Flight>& created) noexcept {
  // Counted before any lock, so that threads admitting at once never pass
  // the bound together.
  if (askers_.fetch_add(1, std::memory_order_relaxed) >= max_askers_) {
    askers_.fetch_sub(1, std::memory_order_relaxed);
    return Admission::refused;
  }
  const CacheKey key = keyOf(name, qtype);
  const std::uint64_t hash = CacheKeyContext::hash(key);
  Shard& shard = shards_[(hash >> 32) % kShards];
  try {
    std::lock_guard lock(shard.mutex);
    if (auto* slot = shard.flights.find(key, hash)) {
      slot->value->askers.push_back(std::move(asker));
      return Admission::joined;
    }
    auto flight = std::make_shared<Flight>();
    flight->name = name;
    flight->qtype = qtype;
    flight->deadline_ms = deadline_ms;
    flight->askers.reserve(1);
    shard.flights.findOrInsert(key, hash).first->value = flight;
    flight->askers.push_back(std::move(asker));  // room reserved: cannot throw
    created = std::move(flight);
    return Admission::started;
  } catch (const std::bad_alloc&) {
    askers_.fetch_sub(1, std::memory_order_relaxed);
    return Admission::refused;
  }
}

std::vector<Asker> FlightTable::land(Flight& flight) noexcept {
  const CacheKey key = keyOf(flight.name, flight.qtype);
  const std::uint64_t hash = CacheKeyContext::hash(key);
  Shard& shard = shards_[(hash >> 32) % kShards];
  std::vector<Asker> askers;
  {
    std::lock_guard lock(shard.mutex);
    auto* slot = shard.flights.find(key, hash);
    if (slot != nullptr && slot->value.get() == &flight) shard.flights.erase(slot);
    askers.swap(flight.askers);
  }
  askers_.fetch_sub(askers.size(), std::memory_order_relaxed);
  return askers;
}

// ---------------------------------------------------------------------------
// ResolutionScheduler

ResolutionScheduler::ResolutionScheduler(EventLoop& loop, IoContext io, FlightTable& table, Resolve resolve,
                                         Deliver deliver, Limits limits, ZoneOf zone_of) noexcept
    : loop_(loop),
      io_(io),
      table_(table),
      resolve_(std::move(resolve)),
      deliver_(std::move(deliver)),
      limits_(limits),
      zone_of_(std::move(zone_of)) {
  limits_.max_running = std::max<std::size_t>(limits_.max_running, 1);
}

ResolutionScheduler::~ResolutionScheduler() {
  for (int round = 0; round < 1000 && !(running_.empty() && ending_.empty()); ++round) {
    while (!running_.empty()) {
      Flight& flight = *running_.front();
      flight.watch.ended_early = true;
      ending_.splice(ending_.end(), running_, running_.begin());
      if (flight.fiber != nullptr) loop_.cancel(flight.fiber);
    }
    loop_.runOnce(0);
  }
  for (FlightQueue* queue : {&waiting_, &held_}) {
    while (!queue->empty()) {
      std::shared_ptr<Flight> flight = std::move(queue->front());
      queue->pop_front();
      answer(*flight, std::unexpected(Error::Timeout));
    }
  }
}

FlightTable::Admission ResolutionScheduler::submit(const DnsName& name, QType qtype, std::int64_t deadline_ms,
                                                   Asker& asker) noexcept {
  std::shared_ptr<Flight> created;
  const FlightTable::Admission admission = table_.admit(name, qtype, deadline_ms, asker, created);
  if (admission != FlightTable::Admission::started) return admission;
  created->arrived_ms = io_.monotonicMs();
  created->zone = zone_of_ ? zone_of_(created->name) : created->name;
  created->zone_hash = created->zone.hash();
  try {
    (waitsOnACrowdedZone(*created) ? held_ : waiting_).push_back(created);
  } catch (const std::bad_alloc&) {
    // Nobody would start it: its askers are answered now.
    answer(*created, std::unexpected(Error::OutOfMemory));
  }
  updateCounts();
  return admission;
}

std::int64_t ResolutionScheduler::tick(std::int64_t max_wait_ms) noexcept {
  const std::int64_t now = io_.monotonicMs();
  expireWaiting(now);
  // Oldest first while questions wait only for their turn; once the oldest
  // has waited longer than a round trip should take, the thread is overrun
  // (a burst into dead zones, say), and the newest go first: the burst that
  // came before them has had its chance. A bounded number for a bounded
  // time, so that the thread reads its socket between them.
  // The questions of crowded zones wait behind the others.
  for (std::size_t started = 0; started < kStartsPerTick && hasRoom(); ++started) {
    if (started > 0 && io_.monotonicMs() >= now + kTickBudgetMs) break;
    FlightQueue& queue = waiting_.empty() ? held_ : waiting_;
    const bool overrun = now - queue.front()->arrived_ms >= limits_.overrun_after_ms;
    std::shared_ptr<Flight> flight = std::move(overrun ? queue.back() : queue.front());
    overrun ? queue.pop_back() : queue.pop_front();
    start(flight, now);  // counts it
  }
  giveWay(now);
  shareRoom(now);
  updateCounts();

  std::int64_t next = max_wait_ms;
  if (hasRoom() || hasExpired(now)) return 0;  // more to do at once
  for (const FlightQueue* queue : {&waiting_, &held_}) {
    if (!queue->empty()) next = std::min(next, queue->front()->deadline_ms - now);
  }
  if (waitingTotal() > 0) {
    // Past it, nothing may give way until a question finds no room again.
    if (next_give_way_ms_ > now) next = std::min(next, next_give_way_ms_ - now);
    next = std::min(next, std::max(next_share_ms_ - now, std::int64_t{1}));
  }
  return std::max<std::int64_t>(next, 0);
}

void ResolutionScheduler::start(const std::shared_ptr<Flight>& flight, std::int64_t now_ms) noexcept {
  flight->started_ms = now_ms;
  flight->runs_to_completion = protected_running_ < protectedRoom();
  FlightList::iterator self;
  try {
    self = running_.insert(running_.end(), flight);
  } catch (const std::bad_alloc&) {
    answer(*flight, std::unexpected(Error::OutOfMemory));
    return;
  }
  if (flight->runs_to_completion) ++protected_running_;
  peak_running_.store(std::max(peak_running_.load(std::memory_order_relaxed), running_.size() + ending_.size()),
                      std::memory_order_relaxed);
  // The fiber runs until its first wait on the network, and may even end
  // before spawn returns.
  auto fiber = loop_.spawn([this, flight, self] { run(flight, self); });
  if (!fiber) {
    running_.erase(self);
    if (flight->runs_to_completion) --protected_running_;
    answer(*flight, std::unexpected(fiber.error()));
    return;
  }
  if (!flight->landed) flight->fiber = *fiber;
  updateCounts();
}

void ResolutionScheduler::run(const std::shared_ptr<Flight>& flight, FlightList::iterator self) noexcept {
  const Result<ResolveResult> result = resolve_(flight->name, flight->qtype, flight->deadline_ms, &flight->watch);
  (flight->watch.ended_early ? ending_ : running_).erase(self);
  if (flight->runs_to_completion) --protected_running_;
  answer(*flight, result);
  updateCounts();
}

void ResolutionScheduler::answer(Flight& flight, const Result<ResolveResult>& result) noexcept {
  flight.landed = true;
  std::vector<Asker> askers = table_.land(flight);
  for (Asker& asker : askers) deliver_(asker, result);
}

ResolutionScheduler::FlightQueue* ResolutionScheduler::expiredQueue(std::int64_t now_ms) noexcept {
  for (FlightQueue* queue : {&waiting_, &held_}) {
    if (!queue->empty() && queue->front()->deadline_ms <= now_ms) return queue;
  }
  return nullptr;
}

void ResolutionScheduler::expireWaiting(std::int64_t now_ms) noexcept {
  // Deadlines follow arrival, so the oldest flight of each queue ends first.
  for (std::size_t answered = 0; answered < kExpiriesPerTick; ++answered) {
    FlightQueue* queue = expiredQueue(now_ms);
    if (queue == nullptr || (answered > 0 && io_.monotonicMs() >= now_ms + kTickBudgetMs)) break;
    std::shared_ptr<Flight> flight = std::move(queue->front());
    queue->pop_front();
    answer(*flight, std::unexpected(Error::Timeout));
  }
}

void ResolutionScheduler::giveWay(std::int64_t now_ms) noexcept {
  // Only questions that find no room make a resolution give way, and those
  // already ending make room for as many.
  const std::size_t busy = running_.size() + ending_.size();
  const std::size_t room = limits_.max_running > busy ? limits_.max_running - busy : 0;
  const std::size_t no_room = waitingTotal() > room ? waitingTotal() - room : 0;
  std::size_t to_end = no_room > ending_.size() ? no_room - ending_.size() : 0;
  if (to_end == 0 || now_ms < next_give_way_ms_) return;
  // A wait that starts from now on is allowed at least the floor.
  next_give_way_ms_ = now_ms + NameserverTimes::kFloorMs;
  for (auto it = running_.begin(); it != running_.end();) {
    Flight& flight = **it;
    const auto next = std::next(it);
    if (to_end > 0 && mayGiveWay(flight, now_ms)) {
      endEarly(it, /*for_share=*/false);
      --to_end;
    } else if (!flight.runs_to_completion && flight.watch.waiting_since_ms) {
      next_give_way_ms_ = std::min(next_give_way_ms_, std::max(flight.watch.reply_expected_by_ms, now_ms + 1));
    }
    it = next;
  }
}

bool ResolutionScheduler::mayGiveWay(const Flight& flight, std::int64_t now_ms) const noexcept {
  return !flight.runs_to_completion && flight.watch.waiting_since_ms &&
         now_ms >= flight.watch.reply_expected_by_ms;
}

void ResolutionScheduler::shareRoom(std::int64_t now_ms) noexcept {
  if (waitingTotal() == 0) {
    crowded_.clear();
    return;
  }
  if (hasRoom() || now_ms < next_share_ms_) return;
  next_share_ms_ = now_ms + kShareEveryMs;

  // The running resolutions by zone, each zone's oldest first. Zones are
  // told apart by the hash of their names.
  zone_runs_.clear();
  try {
    for (auto it = running_.begin(); it != running_.end(); ++it) {
      const DnsName& zone = (*it)->watch.zone;
      if (!zone.isEmpty()) zone_runs_.push_back({.zone_hash = zone.hash(), .flight = it});
    }
  } catch (const std::bad_alloc&) {
    return;  // as last counted
  }
  std::ranges::stable_sort(zone_runs_, {}, &ZoneRun::zone_hash);
  struct Zone {
    std::size_t begin;   // its runs in zone_runs_
    std::size_t cursor;  // the runs from here on were looked at to give way
    std::size_t count;   // the resolutions it holds
  };
  std::vector<Zone> zones;
  std::vector<Crowded> crowded;
  std::size_t share = 1;
  try {
    for (std::size_t i = 0; i < zone_runs_.size();) {
      std::size_t end = i + 1;
      while (end < zone_runs_.size() && zone_runs_[end].zone_hash == zone_runs_[i].zone_hash) ++end;
      zones.push_back({.begin = i, .cursor = end, .count = end - i});
      i = end;
    }
    // The room shared among the zones running and one more, that of a
    // question waiting.
    share = std::max<std::size_t>(limits_.max_running / (zones.size() + 1), 1);
    std::erase_if(zones, [&](const Zone& zone) { return zone.count <= share; });
    crowded.reserve(zones.size());
    for (const Zone& zone : zones) {  // in order of hash
      crowded.push_back({.hash = zone_runs_[zone.begin].zone_hash,
                         .zone = (*zone_runs_[zone.begin].flight)->watch.zone});
    }
  } catch (const std::bad_alloc&) {
    return;  // as last counted
  }
  const bool changed = !std::ranges::equal(crowded, crowded_, [](const Crowded& a, const Crowded& b) {
    return a.hash == b.hash && a.zone.eql(b.zone);
  });
  crowded_.swap(crowded);
  // A zone that became crowded holds back its waiting questions; one back
  // within its share lets its held ones go.
  if (changed) holdBack();

  // Other zones' questions that find no room, beyond those the resolutions
  // already ending make room for: the zone furthest over its share gives
  // way first, its newest resolution that may first.
  std::size_t others = waiting_.size() > ending_.size() ? waiting_.size() - ending_.size() : 0;
  while (others > 0) {
    Zone* furthest = nullptr;
    for (Zone& zone : zones) {
      if (zone.count > share && zone.cursor > zone.begin && (furthest == nullptr || zone.count > furthest->count)) {
        furthest = &zone;
      }
    }
    if (furthest == nullptr) return;
    const FlightList::iterator it = zone_runs_[--furthest->cursor].flight;
    if (!mayShareRoom(**it, now_ms)) continue;
    // One past its servers' allowance gives way for their silence.
    endEarly(it, /*for_share=*/!mayGiveWay(**it, now_ms));
    --furthest->count;
    --others;
  }
}

bool ResolutionScheduler::mayShareRoom(const Flight& flight, std::int64_t now_ms) const noexcept {
  return !flight.runs_to_completion && flight.watch.waiting_since_ms &&
         (now_ms - *flight.watch.waiting_since_ms >= kJostleMs || now_ms >= flight.watch.reply_expected_by_ms);
}

bool ResolutionScheduler::waitsOnACrowdedZone(const Flight& flight) const noexcept {
  if (!flight.zone.eql(flight.name)) return isCrowded(flight.zone, flight.zone_hash);
  // The cache knew no delegation for its name (its zone is the name
  // itself): where the name lies is all there is to go by. So while the
  // root is crowded, names of zones nobody has been referred to yet wait on
  // it as they will.
  DnsName zone = flight.name;
  do {
    if (isCrowded(zone, zone.hash())) return true;
  } while (zone.chopOff());
  return false;
}

bool ResolutionScheduler::isCrowded(const DnsName& zone, std::uint64_t zone_hash) const noexcept {
  auto it = std::ranges::lower_bound(crowded_, zone_hash, {}, &Crowded::hash);
  for (; it != crowded_.end() && it->hash == zone_hash; ++it) {
    if (it->zone.eql(zone)) return true;
  }
  return false;
}

void ResolutionScheduler::holdBack() noexcept {
  const auto crowded = [&](const std::shared_ptr<Flight>& flight) { return waitsOnACrowdedZone(*flight); };
  if (std::ranges::none_of(waiting_, crowded) && std::ranges::all_of(held_, crowded)) return;
  try {
    FlightQueue stay, held_back, stay_held, let_go;
    for (const std::shared_ptr<Flight>& flight : waiting_) (crowded(flight) ? held_back : stay).push_back(flight);
    for (const std::shared_ptr<Flight>& flight : held_) (crowded(flight) ? stay_held : let_go).push_back(flight);
    FlightQueue waiting;
    FlightQueue held;
    std::ranges::merge(stay, let_go, std::back_inserter(waiting), {}, &Flight::arrived_ms, &Flight::arrived_ms);
    std::ranges::merge(stay_held, held_back, std::back_inserter(held), {}, &Flight::arrived_ms,
                       &Flight::arrived_ms);
    waiting_.swap(waiting);
    held_.swap(held);
  } catch (const std::bad_alloc&) {
    // They keep their places: only the order in which they start differs.
  }
}

void ResolutionScheduler::endEarly(FlightList::iterator it, bool for_share) noexcept {
  Flight& flight = **it;
  flight.watch.ended_early = true;
  flight.watch.ended_for_share = for_share;
  ending_.splice(ending_.end(), running_, it);  // the fiber's iterator stays valid
  if (flight.fiber != nullptr) loop_.cancel(flight.fiber);
}

void ResolutionScheduler::updateCounts() noexcept {
  running_count_.store(running_.size() + ending_.size(), std::memory_order_relaxed);
  waiting_count_.store(waitingTotal(), std::memory_order_relaxed);
}

}  // namespace dns
