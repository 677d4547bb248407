#include "engine/recursor_cache.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>
#include <mutex>
#include <tuple>

#include "codec/header.hpp"
#include "codec/reader.hpp"

namespace dns {
namespace {

// Room reserved for a lookup's copy before the first look: the classic UDP
// message limit, which most answers fit.
constexpr std::size_t kCopyCapacityHint = 512;

// What the allocator adds to every block (its header and rounding), counted
// with each stored packet.
constexpr std::size_t kAllocationOverhead = 16;

template <typename T>
std::size_t heapBytesOf(const std::vector<T>& block) {
  return block.capacity() == 0 ? 0 : block.capacity() * sizeof(T) + kAllocationOverhead;
}

std::size_t answerHeap(const CachedAnswer& answer) { return heapBytesOf(answer.stored); }

// A record takes at least a root owner and the fixed part.
std::size_t mostRecordsIn(std::size_t bytes) { return bytes / (1 + kRecordHeaderSize); }

// Appends to `out` where the TTL field of each record of `packet` lies (RFC
// 1035 4.1.3), 2 bytes each, OPT records left out: their TTL field carries
// EDNS flags (RFC 6891 6.1.3). False, with some appended, when the packet is
// not one whole message.
bool appendTtlFieldOffsets(std::span<const std::uint8_t> packet, std::vector<std::uint8_t>& out) {
  if (packet.size() < kHeaderSize || packet.size() > std::numeric_limits<std::uint16_t>::max()) return false;
  const Header header = Header::fromSlice(packet);
  PacketReader reader(packet, kHeaderSize, kHeaderSize);
  for (std::size_t i = 0; i < header.qdCount(); ++i) {
    if (!reader.readName() || !reader.skip(4)) return false;
  }
  const std::size_t records = header.totalRecordCount();
  if (records > mostRecordsIn(reader.remaining())) return false;
  for (std::size_t i = 0; i < records; ++i) {
    if (!reader.readName()) return false;
    const auto ttl_at = static_cast<std::uint16_t>(reader.pos() + 4);
    const auto fixed = reader.readRecordHeader();
    if (!fixed || !reader.skip(fixed->rdlength)) return false;
    if (fixed->rtype == QType::opt) continue;
    std::uint8_t bytes[sizeof ttl_at];
    std::memcpy(bytes, &ttl_at, sizeof ttl_at);
    out.insert(out.end(), std::begin(bytes), std::end(bytes));
  }
  return reader.remaining() == 0;
}

// `packet` followed by the offsets of its TTL fields (none when it is not one
// whole message), in one allocation. Throws std::bad_alloc.
std::vector<std::uint8_t> packetWithTtlOffsets(std::span<const std::uint8_t> packet) {
  std::vector<std::uint8_t> stored;
  const std::size_t records = packet.size() < kHeaderSize ? 0 : Header::fromSlice(packet).totalRecordCount();
  stored.reserve(packet.size() + 2 * std::min(records, mostRecordsIn(packet.size())));
  stored.assign(packet.begin(), packet.end());
  if (!appendTtlFieldOffsets(packet, stored)) stored.resize(packet.size());
  return stored;
}

// Lowers every TTL at `offsets` (2 bytes each, as appendTtlFieldOffsets
// writes them) in `packet` by `elapsed` seconds, down to 0.
void countDownTtls(std::span<std::uint8_t> packet, std::span<const std::uint8_t> offsets, std::int64_t elapsed) {
  if (elapsed <= 0) return;
  constexpr std::int64_t kMost = std::numeric_limits<std::uint32_t>::max();
  const auto by = static_cast<std::uint32_t>(std::min(elapsed, kMost));
  for (std::size_t at = 0; at + sizeof(std::uint16_t) <= offsets.size(); at += sizeof(std::uint16_t)) {
    std::uint16_t offset = 0;
    std::memcpy(&offset, offsets.data() + at, sizeof offset);
    std::uint8_t* field = packet.data() + offset;
    const std::uint32_t ttl = readU32(field);
    writeU32(field, ttl > by ? ttl - by : 0);
  }
}

template <typename Map>
std::size_t tableBytes(std::size_t capacity) {
  return capacity * sizeof(typename Map::Slot);
}

// Pre-sizes `map` for `count` entries, fewer when that table alone would take
// more than `budget`.
template <typename Map>
void reserveWithin(Map& map, std::size_t count, std::size_t budget) {
  while (count > 1 && tableBytes<Map>(Map::capacityFor(count)) > budget) count /= 2;
  map.reserve(count);
}

bool evictedBefore(const EvictionCandidate& a, const EvictionCandidate& b) {
  return std::tie(a.expires_at, a.key_hash) < std::tie(b.expires_at, b.key_hash);
}

// How many of `entries` an eviction down to `max_entries` and
// `max_heap_bytes` (of `heap_bytes` now) will likely take, with a margin: the
// entries' heap bytes taken as their average.
std::size_t likelyEvictions(std::size_t entries, std::size_t max_entries, std::size_t heap_bytes,
                            std::size_t max_heap_bytes) {
  if (entries == 0) return 0;
  const std::size_t by_count = entries > max_entries ? entries - max_entries : 0;
  const std::size_t average = std::max<std::size_t>(heap_bytes / entries, 1);
  const std::size_t by_bytes = heap_bytes > max_heap_bytes ? (heap_bytes - max_heap_bytes) / average : 0;
  const std::size_t likely = std::max(by_count, by_bytes);
  return std::min(entries, likely + likely / 4 + 16);
}

// Evicts entries of `map` in order of expiry, the soonest first (so expired
// entries go first of all), until at most `max_entries` remain and the heap
// bytes of those left, `heap_bytes` in all now, are at most `max_heap_bytes`.
// Returns the heap bytes freed. Without memory for the ordering nothing is
// evicted: the budget is exceeded for a while rather than the store failed.
template <typename Map, typename Expiry, typename HeapBytes>
std::size_t evictSoonestToExpire(Map& map, std::vector<EvictionCandidate>& scratch, std::size_t max_entries,
                                 std::size_t heap_bytes, std::size_t max_heap_bytes, Expiry expiry_of,
                                 HeapBytes heap_of) {
  try {
    scratch.clear();
    scratch.reserve(map.size());
  } catch (const std::bad_alloc&) {
    return 0;
  }
  map.forEach([&](const auto& slot) { scratch.push_back({expiry_of(slot.value), slot.hash, heap_of(slot.value)}); });
  std::size_t chosen = 0;
  std::size_t freed = 0;
  const auto more = [&] {
    return chosen < scratch.size() && (scratch.size() - chosen > max_entries || heap_bytes - freed > max_heap_bytes);
  };
  // Only the front of the order is needed: the entries likely to go are put
  // in order, the rest only when those are not enough.
  const auto middle = scratch.begin() + static_cast<std::ptrdiff_t>(
                                            likelyEvictions(scratch.size(), max_entries, heap_bytes, max_heap_bytes));
  std::nth_element(scratch.begin(), middle, scratch.end(), evictedBefore);
  std::sort(scratch.begin(), middle, evictedBefore);
  while (scratch.begin() + static_cast<std::ptrdiff_t>(chosen) < middle && more()) {
    freed += scratch[chosen++].heap_bytes;
  }
  if (more()) {
    std::sort(middle, scratch.end(), evictedBefore);
    while (more()) freed += scratch[chosen++].heap_bytes;
  }
  if (chosen == 0) return 0;
  // The entries chosen are those up to the last one in the order of eviction;
  // only keys of equal hash expiring in the same second could take one more.
  const EvictionCandidate last = scratch[chosen - 1];
  freed = 0;
  map.eraseIf([&](const auto& slot) {
    if (evictedBefore(last, {expiry_of(slot.value), slot.hash, 0})) return false;
    freed += heap_of(slot.value);
    return true;
  });
  return freed;
}

std::int64_t answerExpiry(const CachedAnswer& answer) { return answer.meta.expires_at; }
std::int64_t delegationExpiry(const DelegationEntry& entry) { return entry.expires_at; }
std::size_t noHeap(const DelegationEntry&) { return 0; }

}  // namespace

VoidResult Cache::init(const IoContext& io, std::size_t max_bytes) {
  deinit();
  io_ = io;
  max_bytes_ = max_bytes;
  delegation_budget_ = max_bytes / 8;
  try {
    for (AnswerShard& shard : answers_) {
      shard.budget = (max_bytes - delegation_budget_) / kAnswerShardCount;
      reserveWithin(shard.answers, kInitialAnswersPerShard, shard.budget);
    }
    reserveWithin(delegations_, kInitialDelegations, delegation_budget_);
  } catch (const std::bad_alloc&) {
    deinit();
    return std::unexpected(Error::OutOfMemory);
  }
  return {};
}

void Cache::deinit() {
  for (AnswerShard& shard : answers_) {
    shard.answers.release();
    shard.packet_bytes = 0;
    std::vector<EvictionCandidate>().swap(shard.scratch);
  }
  delegations_.release();
  std::vector<EvictionCandidate>().swap(delegation_scratch_);
}

void Cache::makeRoomForAnswer(AnswerShard& shard, std::size_t heap_bytes) {
  AnswerMap& map = shard.answers;
  const std::size_t capacity_after = map.capacityForOneMore();
  if (tableBytes<AnswerMap>(capacity_after) + shard.packet_bytes + heap_bytes <= shard.budget) return;
  // The entry would grow the table beyond the budget: the table keeps its
  // size and entries make room in it.
  const bool would_grow = capacity_after != map.capacity();
  const std::size_t max_entries = would_grow ? map.entriesBeforeGrowth() * 7 / 8 : map.size();
  const std::size_t table = tableBytes<AnswerMap>(map.capacity());
  const std::size_t room = shard.budget > table + heap_bytes ? shard.budget - table - heap_bytes : 0;
  shard.packet_bytes -= evictSoonestToExpire(map, shard.scratch, max_entries, shard.packet_bytes, room / 8 * 7,
                                             answerExpiry, answerHeap);
}

void Cache::trimAnswers(AnswerShard& shard) {
  const std::size_t table = tableBytes<AnswerMap>(shard.answers.capacity());
  if (table + shard.packet_bytes <= shard.budget) return;
  const std::size_t room = shard.budget > table ? shard.budget - table : 0;
  shard.packet_bytes -= evictSoonestToExpire(shard.answers, shard.scratch, shard.answers.size(), shard.packet_bytes,
                                             room / 8 * 7, answerExpiry, answerHeap);
}

void Cache::makeRoomForDelegation() {
  if (tableBytes<DelegationMap>(delegations_.capacityForOneMore()) <= delegation_budget_) return;
  (void)evictSoonestToExpire(delegations_, delegation_scratch_, delegations_.entriesBeforeGrowth() * 7 / 8, 0, 0,
                             delegationExpiry, noHeap);
}

std::size_t Cache::answerShardIndex(const DnsName& name, QType qtype) noexcept {
  const CacheKey key{static_cast<std::uint16_t>(qtype), name};
  return CacheKeyContext::hash(key) & (kAnswerShardCount - 1);
}

VoidResult Cache::putAnswer(const DnsName& name, QType qtype, std::span<const std::uint8_t> packet,
                            const AnswerSummary& summary, std::uint32_t ttl) {
  CachedAnswer stored;
  CachedAnswer replaced;  // an older entry, freed after unlocking
  const CacheKey key{static_cast<std::uint16_t>(qtype), name};
  const std::uint64_t hash = CacheKeyContext::hash(key);
  stored.stored_at = now();
  stored.meta = CacheEntry{
      .expires_at = stored.stored_at + ttl,
      .answer_count = summary.answer_count,
      .rcode = summary.rcode,
      .validated = summary.validated,
      .has_dnssec_records = summary.has_dnssec_records,
      .chain_signatures = summary.chain_signatures,
  };
  AnswerShard& shard = shardFor(hash);
  try {
    stored.stored = packetWithTtlOffsets(packet);
    stored.packet_size = packet.size();
    const std::size_t heap_bytes = answerHeap(stored);
    std::unique_lock lock(shard.lock);
    if (shard.answers.find(key, hash) == nullptr) makeRoomForAnswer(shard, heap_bytes);
    CachedAnswer& entry = shard.answers.findOrInsert(key, hash).first->value;
    shard.packet_bytes += heap_bytes;
    shard.packet_bytes -= answerHeap(entry);
    replaced = std::exchange(entry, std::move(stored));
    trimAnswers(shard);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  return {};
}

Result<std::uint32_t> Cache::putFailure(const DnsName& name, QType qtype) {
  const CacheKey key{static_cast<std::uint16_t>(qtype), name};
  const std::uint64_t hash = CacheKeyContext::hash(key);
  AnswerShard& shard = shardFor(hash);
  const std::int64_t now_s = now();
  CachedAnswer replaced;  // an expired answer, freed after unlocking
  try {
    std::unique_lock lock(shard.lock);
    if (shard.answers.find(key, hash) == nullptr) makeRoomForAnswer(shard, 0);
    auto [slot, inserted] = shard.answers.findOrInsert(key, hash);
    CachedAnswer& entry = slot->value;
    std::uint8_t failures = 1;
    if (!inserted) {
      if (entry.meta.failures == 0 && isLive(entry.meta.expires_at)) return 0u;
      const bool streak = entry.meta.failures > 0 && now_s <= entry.meta.expires_at + kFailureStreakWindow;
      if (streak) failures = static_cast<std::uint8_t>(std::min(entry.meta.failures + 1, 8));
    }
    const std::uint32_t ttl = std::min(kFailureTtlFloor << (failures - 1), kFailureTtlCeiling);
    shard.packet_bytes -= answerHeap(entry);
    replaced = std::exchange(entry, CachedAnswer{});
    entry.meta = CacheEntry{.expires_at = now_s + ttl, .rcode = RCode::serv_fail, .failures = failures};
    entry.stored_at = now_s;
    return ttl;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

Result<std::optional<CacheHit>> Cache::getAnswerCopy(const DnsName& name, QType qtype) {
  // The copy buffer is allocated before the lock is taken. It starts with room
  // for a typical answer, so most hits need a single lookup; a longer packet
  // costs one allocation outside the lock and a second lookup.
  std::vector<std::uint8_t> buffer;
  std::size_t room = kCopyCapacityHint;
  for (;;) {
    try {
      buffer.resize(room);
    } catch (const std::bad_alloc&) {
      return std::unexpected(Error::OutOfMemory);
    }
    const std::optional<AnswerCopy> copy = copyAnswerInto(name, qtype, buffer);
    if (!copy) return std::nullopt;
    if (copy->size <= buffer.size()) {
      buffer.resize(copy->size);
      return CacheHit{copy->meta, std::move(buffer)};
    }
    // The entry may change before the next look, which then copies what it finds.
    room = copy->size;
  }
}

std::optional<AnswerCopy> Cache::copyAnswerInto(const DnsName& name, QType qtype, std::span<std::uint8_t> out) {
  const CacheKey key{static_cast<std::uint16_t>(qtype), name};
  const std::uint64_t hash = CacheKeyContext::hash(key);
  AnswerShard& shard = shardFor(hash);
  const std::int64_t now_s = now();
  std::shared_lock lock(shard.lock);
  const auto* slot = shard.answers.find(key, hash);
  if (slot == nullptr) return std::nullopt;
  const CachedAnswer& entry = slot->value;
  if (now_s > entry.meta.expires_at) {
    if (entry.meta.failures > 0) return std::nullopt;
    lock.unlock();
    removeExpiredAnswer(key);
    return std::nullopt;
  }
  if (entry.packet_size <= out.size()) {
    std::copy_n(entry.stored.begin(), entry.packet_size, out.begin());
    countDownTtls(out, std::span(entry.stored).subspan(entry.packet_size), now_s - entry.stored_at);
  }
  return AnswerCopy{entry.meta, entry.packet_size};
}

void Cache::prefetchAnswer(const DnsName& name, QType qtype) {
  const std::uint64_t hash = name.hash() ^ static_cast<std::uint16_t>(qtype);  // as CacheKeyContext::hash
  AnswerShard& shard = shardFor(hash);
  std::shared_lock lock(shard.lock);
  shard.answers.prefetch(hash);
}

void Cache::removeExpiredAnswer(const CacheKey& key) {
  const std::uint64_t hash = CacheKeyContext::hash(key);
  AnswerShard& shard = shardFor(hash);
  CachedAnswer removed;  // freed after unlocking
  std::unique_lock lock(shard.lock);
  auto* slot = shard.answers.find(key, hash);
  if (slot == nullptr || isLive(slot->value.meta.expires_at)) return;
  shard.packet_bytes -= answerHeap(slot->value);
  removed = std::move(slot->value);
  shard.answers.erase(slot);
}

std::optional<DelegationHit> Cache::findDelegation(const DnsName& name) {
  DnsName candidate = name;
  std::shared_lock lock(delegations_lock_);
  for (;;) {
    if (!lock.owns_lock()) lock.lock();
    if (const auto* slot = delegations_.find(candidate, candidate.hash())) {
      if (isLive(slot->value.expires_at)) return DelegationHit{slot->value.nameservers, candidate};
      lock.unlock();
      removeExpiredDelegation(candidate);
    }
    if (!candidate.chopOff()) return std::nullopt;  // the root (or the empty name) was the last try
  }
}

std::optional<DnsName> Cache::delegationZone(const DnsName& name) {
  DnsName candidate = name;
  std::shared_lock lock(delegations_lock_);
  for (;;) {
    const auto* slot = delegations_.find(candidate, candidate.hash());
    if (slot != nullptr && isLive(slot->value.expires_at)) return candidate;
    if (!candidate.chopOff()) return std::nullopt;
  }
}

VoidResult Cache::putDelegation(const DnsName& zone, const NameserverSet& set, std::uint32_t ttl) {
  const DelegationEntry entry{set, now() + ttl};
  const std::uint64_t hash = zone.hash();
  try {
    std::unique_lock lock(delegations_lock_);
    if (delegations_.find(zone, hash) == nullptr) makeRoomForDelegation();
    delegations_.findOrInsert(zone, hash).first->value = entry;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  return {};
}

void Cache::removeExpiredDelegation(const DnsName& zone) {
  std::unique_lock lock(delegations_lock_);
  auto* slot = delegations_.find(zone, zone.hash());
  if (slot != nullptr && !isLive(slot->value.expires_at)) delegations_.erase(slot);
}

std::size_t Cache::answerEntryCount() {
  std::size_t count = 0;
  for (AnswerShard& shard : answers_) {
    std::shared_lock lock(shard.lock);
    count += shard.answers.size();
  }
  return count;
}

std::size_t Cache::delegationEntryCount() {
  std::shared_lock lock(delegations_lock_);
  return delegations_.size();
}

std::size_t Cache::answerBytes() {
  std::size_t bytes = 0;
  for (AnswerShard& shard : answers_) {
    std::shared_lock lock(shard.lock);
    bytes += tableBytes<AnswerMap>(shard.answers.capacity()) + shard.packet_bytes;
  }
  return bytes;
}

std::size_t Cache::delegationBytes() {
  std::shared_lock lock(delegations_lock_);
  return tableBytes<DelegationMap>(delegations_.capacity());
}

}  // namespace dns
