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

FlightTable::Admitted FlightTable::admit(const Question& question, Asker& asker,
                                         std::atomic<std::size_t>& owner_displaced) noexcept {
  Admitted admitted;
  const std::uint64_t zone_hash = question.zone.hash();
  if (!reserve()) {
    admitted.displaced = displaceFor(zone_hash);
    // Its place was freed meanwhile when the flight chosen landed first.
    if (admitted.displaced.empty() && !reserve()) return admitted;
  }
  const CacheKey key = keyOf(question.name, question.qtype);
  const std::uint64_t hash = CacheKeyContext::hash(key);
  Shard& shard = shardOf(hash);
  try {
    std::lock_guard lock(shard.mutex);
    if (auto* slot = shard.flights.find(key, hash)) {
      Flight& flight = *slot->value;
      flight.askers.push_back(std::move(asker));
      // A flight in the table has askers, so its zone is counted.
      const std::lock_guard zones_lock(zones_mutex_);
      ZonePlaces& zone = *findZone(flight.zone_hash);
      setAskers(flight.zone_hash, zone, zone.askers + 1);
      admitted.admission = Admission::joined;
      return admitted;
    }
    auto flight = std::make_shared<Flight>();
    flight->name = question.name;
    flight->qtype = question.qtype;
    flight->deadline_ms = question.deadline_ms;
    flight->zone = question.zone;
    flight->zone_hash = zone_hash;
    flight->owner_displaced = &owner_displaced;
    flight->askers.reserve(1);
    auto* slot = shard.flights.findOrInsert(key, hash).first;
    if (!placeWaiting(*flight)) {
      shard.flights.erase(slot);
      askers_.fetch_sub(1, std::memory_order_relaxed);
      return admitted;
    }
    slot->value = flight;
    flight->askers.push_back(std::move(asker));  // room reserved: cannot throw
    admitted.admission = Admission::started;
    admitted.created = std::move(flight);
  } catch (const std::bad_alloc&) {
    askers_.fetch_sub(1, std::memory_order_relaxed);
  }
  return admitted;
}

bool FlightTable::placeWaiting(Flight& flight) noexcept {
  const std::lock_guard zones_lock(zones_mutex_);
  ZonePlaces* zone = findOrAddZone(flight.zone_hash);
  if (zone == nullptr) return false;
  setAskers(flight.zone_hash, *zone, zone->askers + 1);
  link(flight.zone_hash, *zone, flight);
  return true;
}

bool FlightTable::reserve() noexcept {
  // Counted before any lock, so that threads admitting at once never pass
  // the bound together.
  if (askers_.fetch_add(1, std::memory_order_relaxed) < max_askers_) return true;
  askers_.fetch_sub(1, std::memory_order_relaxed);
  return false;
}

std::vector<Asker> FlightTable::displaceFor(std::uint64_t zone_hash) noexcept {
  std::shared_ptr<Flight> taken;
  {
    const std::lock_guard zones_lock(zones_mutex_);
    if (ranking_.empty()) return {};
    const auto [most, most_hash] = *ranking_.rbegin();
    const ZonePlaces* own = findZone(zone_hash);
    if (most_hash == zone_hash || (own != nullptr ? own->askers : 0) + 1 >= most) return {};
    ZonePlaces& crowded = *findZone(most_hash);
    Flight& newest = *crowded.newest_waiting;
    unlink(most_hash, crowded, newest);
    newest.displaced.store(true, std::memory_order_relaxed);
    // Its owner is still there: it takes this lock to start or land the
    // flight, which is linked, so it has done neither.
    newest.owner_displaced->fetch_add(1, std::memory_order_release);
    // Linked, so its owner or its shard holds it: alive.
    taken = newest.shared_from_this();
  }
  std::vector<Asker> askers = remove(*taken);
  if (askers.empty()) return askers;
  askers_.fetch_sub(askers.size() - 1, std::memory_order_relaxed);  // one kept for the question
  return askers;
}

bool FlightTable::board(Flight& flight) noexcept {
  const std::lock_guard zones_lock(zones_mutex_);
  if (flight.displaced.load(std::memory_order_relaxed)) return false;
  if (flight.waits_in_zone) unlink(flight.zone_hash, *findZone(flight.zone_hash), flight);
  return true;
}

std::vector<Asker> FlightTable::land(Flight& flight) noexcept {
  std::vector<Asker> askers = remove(flight);
  askers_.fetch_sub(askers.size(), std::memory_order_relaxed);
  return askers;
}

std::vector<Asker> FlightTable::remove(Flight& flight) noexcept {
  const CacheKey key = keyOf(flight.name, flight.qtype);
  const std::uint64_t hash = CacheKeyContext::hash(key);
  Shard& shard = shardOf(hash);
  std::vector<Asker> askers;
  const std::lock_guard lock(shard.mutex);
  auto* slot = shard.flights.find(key, hash);
  if (slot != nullptr && slot->value.get() == &flight) shard.flights.erase(slot);
  askers.swap(flight.askers);
  const std::lock_guard zones_lock(zones_mutex_);
  if (flight.waits_in_zone) unlink(flight.zone_hash, *findZone(flight.zone_hash), flight);
  if (!askers.empty()) removeAskers(flight.zone_hash, askers.size());
  return askers;
}

std::size_t FlightTable::zoneAskerCount(const DnsName& zone) const noexcept {
  const std::lock_guard zones_lock(zones_mutex_);
  const auto it = zones_.find(zone.hash());
  return it != zones_.end() ? it->second.askers : 0;
}

FlightTable::ZonePlaces* FlightTable::findZone(std::uint64_t zone_hash) noexcept {
  const auto it = zones_.find(zone_hash);
  return it != zones_.end() ? &it->second : nullptr;
}

FlightTable::ZonePlaces* FlightTable::findOrAddZone(std::uint64_t zone_hash) noexcept {
  if (ZonePlaces* zone = findZone(zone_hash)) return zone;
  try {
    // Its rank's node is made now, so that ranking it later allocates
    // nothing.
    Ranking::node_type rank = ranking_.extract(ranking_.emplace(0, zone_hash).first);
    ZonePlaces& zone = zones_[zone_hash];
    zone.parked = std::move(rank);
    return &zone;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void FlightTable::setAskers(std::uint64_t zone_hash, ZonePlaces& zone, std::size_t askers) noexcept {
  if (!zone.parked) {
    Ranking::node_type rank = ranking_.extract({zone.askers, zone_hash});
    rank.value().first = askers;
    ranking_.insert(std::move(rank));
  }
  zone.askers = askers;
}

void FlightTable::removeAskers(std::uint64_t zone_hash, std::size_t count) noexcept {
  const auto it = zones_.find(zone_hash);
  setAskers(zone_hash, it->second, it->second.askers - count);
  // A zone without askers has no flights: it goes with its rank.
  if (it->second.askers == 0) zones_.erase(it);
}

void FlightTable::link(std::uint64_t zone_hash, ZonePlaces& zone, Flight& flight) noexcept {
  flight.waits_in_zone = true;
  flight.older_in_zone = zone.newest_waiting;
  flight.newer_in_zone = nullptr;
  if (zone.newest_waiting != nullptr) {
    zone.newest_waiting->newer_in_zone = &flight;
  } else {
    zone.oldest_waiting = &flight;
    zone.parked.value() = {zone.askers, zone_hash};
    ranking_.insert(std::move(zone.parked));
  }
  zone.newest_waiting = &flight;
}

void FlightTable::unlink(std::uint64_t zone_hash, ZonePlaces& zone, Flight& flight) noexcept {
  flight.waits_in_zone = false;
  (flight.older_in_zone != nullptr ? flight.older_in_zone->newer_in_zone : zone.oldest_waiting) =
      flight.newer_in_zone;
  (flight.newer_in_zone != nullptr ? flight.newer_in_zone->older_in_zone : zone.newest_waiting) =
      flight.older_in_zone;
  flight.older_in_zone = flight.newer_in_zone = nullptr;
  if (zone.oldest_waiting == nullptr) zone.parked = ranking_.extract({zone.askers, zone_hash});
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
  const DnsName zone = zone_of_ ? zone_of_(name) : name;
  FlightTable::Admitted admitted =
      table_.admit({.name = name, .qtype = qtype, .zone = zone, .deadline_ms = deadline_ms}, asker, displaced_);
  // The askers of the question whose place this one took, of any thread:
  // answered as a miss without a place is.
  for (Asker& other : admitted.displaced) deliver_(other, std::unexpected(Error::ServFail));
  if (admitted.admission != FlightTable::Admission::started) return admitted.admission;
  const std::shared_ptr<Flight>& created = admitted.created;
  created->arrived_ms = io_.monotonicMs();
  try {
    (waitsOnACrowdedZone(*created) ? held_ : waiting_).push_back(created);
  } catch (const std::bad_alloc&) {
    answerUnresolvable(*created);  // nobody would start it
  }
  updateCounts();
  return admitted.admission;
}

std::int64_t ResolutionScheduler::tick(std::int64_t max_wait_ms) noexcept {
  const std::int64_t now = io_.monotonicMs();
  if (displaced_.load(std::memory_order_relaxed) > 0 && displaced_.exchange(0, std::memory_order_acquire) > 0) {
    dropDisplaced();
  }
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
  if (!table_.board(*flight)) return;  // its place was taken since the queues were last looked at
  flight->started_ms = now_ms;
  flight->runs_to_completion = protected_running_ < protectedRoom();
  FlightList::iterator self;
  try {
    self = running_.insert(running_.end(), flight);
  } catch (const std::bad_alloc&) {
    answerUnresolvable(*flight);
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
    answerUnresolvable(*flight);  // no stack for its fiber, say: the address space is spent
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

void ResolutionScheduler::answerUnresolvable(Flight& flight) noexcept {
  // ServFail, as for a miss the table has no room for: the caller answers
  // OutOfMemory with nothing at all, and these askers would never hear.
  answer(flight, std::unexpected(Error::ServFail));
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

void ResolutionScheduler::dropDisplaced() noexcept {
  // Their askers were answered by the questions that took their places.
  const auto displaced = [](const std::shared_ptr<Flight>& flight) {
    return flight->displaced.load(std::memory_order_relaxed);
  };
  std::erase_if(waiting_, displaced);
  std::erase_if(held_, displaced);
  updateCounts();
}

void ResolutionScheduler::updateCounts() noexcept {
  running_count_.store(running_.size() + ending_.size(), std::memory_order_relaxed);
  waiting_count_.store(waitingTotal(), std::memory_order_relaxed);
}

}  // namespace dns
