#include "engine/recursor_cache.hpp"

#include <mutex>

namespace dns {
namespace {

// Room reserved for a lookup's copy before the first look: the classic UDP
// message limit, which most answers fit.
constexpr std::size_t kCopyCapacityHint = 512;

}  // namespace

VoidResult Cache::init(const IoContext& io) {
  deinit();
  io_ = io;
  try {
    for (AnswerShard& shard : answers_) shard.answers.reserve(kInitialAnswersPerShard);
    delegations_.reserve(kInitialDelegations);
  } catch (const std::bad_alloc&) {
    deinit();
    return std::unexpected(Error::OutOfMemory);
  }
  return {};
}

void Cache::deinit() {
  for (AnswerShard& shard : answers_) shard.answers.release();
  delegations_.release();
}

std::size_t Cache::answerShardIndex(const DnsName& name, QType qtype) noexcept {
  const CacheKey key{static_cast<std::uint16_t>(qtype), name};
  return CacheKeyContext::hash(key) & (kAnswerShardCount - 1);
}

VoidResult Cache::putAnswer(const DnsName& name, QType qtype, std::span<const std::uint8_t> packet,
                            const AnswerSummary& summary, std::uint32_t ttl) {
  std::vector<std::uint8_t> copy;
  std::vector<std::uint8_t> replaced;  // an older packet, freed after unlocking
  const CacheKey key{static_cast<std::uint16_t>(qtype), name};
  const std::uint64_t hash = CacheKeyContext::hash(key);
  const CacheEntry meta{
      .expires_at = now() + ttl,
      .answer_count = summary.answer_count,
      .rcode = summary.rcode,
      .validated = summary.validated,
      .has_dnssec_records = summary.has_dnssec_records,
  };
  AnswerShard& shard = shardFor(hash);
  try {
    copy.assign(packet.begin(), packet.end());
    std::unique_lock lock(shard.lock);
    CachedAnswer& entry = shard.answers.findOrInsert(key, hash).first->value;
    replaced.swap(entry.packet);
    entry = CachedAnswer{meta, std::move(copy)};
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  return {};
}

Result<std::optional<CacheHit>> Cache::getAnswerCopy(const DnsName& name, QType qtype) {
  const CacheKey key{static_cast<std::uint16_t>(qtype), name};
  const std::uint64_t hash = CacheKeyContext::hash(key);
  AnswerShard& shard = shardFor(hash);
  // The copy buffer is allocated before the lock is taken. It starts with room
  // for a typical answer, so most hits need a single lookup; a longer packet
  // costs one allocation outside the lock and a second lookup.
  std::vector<std::uint8_t> buffer;
  try {
    buffer.reserve(kCopyCapacityHint);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  for (;;) {
    std::size_t needed = 0;
    {
      std::shared_lock lock(shard.lock);
      const auto* slot = shard.answers.find(key, hash);
      if (slot == nullptr) return std::nullopt;
      const CachedAnswer& entry = slot->value;
      if (!isLive(entry.meta.expires_at)) {
        lock.unlock();
        removeExpiredAnswer(key);
        return std::nullopt;
      }
      if (entry.packet.size() <= buffer.capacity()) {
        buffer.assign(entry.packet.begin(), entry.packet.end());  // within capacity: no allocation
        return CacheHit{entry.meta, std::move(buffer)};
      }
      needed = entry.packet.size();
    }
    // Grow outside the lock; the entry may change meanwhile, so look again.
    try {
      buffer.reserve(needed);
    } catch (const std::bad_alloc&) {
      return std::unexpected(Error::OutOfMemory);
    }
  }
}

void Cache::removeExpiredAnswer(const CacheKey& key) {
  const std::uint64_t hash = CacheKeyContext::hash(key);
  AnswerShard& shard = shardFor(hash);
  std::vector<std::uint8_t> removed;  // freed after unlocking
  std::unique_lock lock(shard.lock);
  auto* slot = shard.answers.find(key, hash);
  if (slot == nullptr || isLive(slot->value.meta.expires_at)) return;
  removed.swap(slot->value.packet);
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

VoidResult Cache::putDelegation(const DnsName& zone, const NameserverSet& set, std::uint32_t ttl) {
  const DelegationEntry entry{set, now() + ttl};
  const std::uint64_t hash = zone.hash();
  try {
    std::unique_lock lock(delegations_lock_);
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

}  // namespace dns
