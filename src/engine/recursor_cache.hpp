// The resolution engine's answer and delegation caches: finished response
// packets by (name, type), and name-server sets by zone.
//
// Entries carry an absolute expiry in whole wall-clock seconds, read from the
// cache's IoContext. An entry is live while the current second is at most its
// `expires_at` and expired once the second is greater. There is no size limit,
// no eviction and no sweeper: an entry goes away when a lookup finds it
// expired, when a store replaces it, or when the cache is released.
//
// Locking rules (17 reader-writer locks):
//  - Each of the 16 answer shards has its own lock, guarding the shard's map and
//    every packet stored in it; `delegations_lock_` guards the delegation map.
//  - Lookups take a lock shared; stores and removals take it exclusively.
//  - Locks are never nested: no operation holds two cache locks at once, and a
//    shared lock is always released before the exclusive one is requested
//    (there is no upgrade in place). Removal re-checks expiry under the
//    exclusive lock, so an entry refreshed in between stays.
//  - Nothing waits on the network or allocates a lookup's copy under a cache
//    lock. `putAnswer` copies the packet before locking; only the growth of a
//    map happens under an exclusive lock.
//  - Stored packets never leave their shard's lock: `getAnswerCopy` hands out
//    the caller's own copy.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <shared_mutex>
#include <span>
#include <utility>
#include <vector>

#include "codec/constants.hpp"
#include "codec/dns_name_context.hpp"
#include "base/error.hpp"
#include "base/io.hpp"
#include "codec/name.hpp"
#include "engine/recursor_nameserver.hpp"

namespace dns {

// Key of the answer cache. `name` keeps the spelling of the first writer.
struct CacheKey {
  std::uint16_t qtype = 0;
  DnsName name;
};

// Hash and equality of answer-cache keys: names compare and hash without regard
// to ASCII case.
struct CacheKeyContext {
  static std::uint64_t hash(const CacheKey& key) noexcept { return key.name.hash() ^ key.qtype; }
  static bool eql(const CacheKey& a, const CacheKey& b) noexcept {
    return a.qtype == b.qtype && a.name.eql(b.name);
  }
};

// What the engine knows about an answer besides its packet.
struct AnswerSummary {
  RCode rcode = RCode::no_error;
  std::uint16_t answer_count = 0;
  bool validated = false;           // proven secure by DNSSEC
  bool has_dnssec_records = false;  // the upstream response held DNSSEC records
};

// Metadata of a stored answer.
struct CacheEntry {
  std::int64_t expires_at = 0;  // whole seconds since the Unix epoch
  std::uint16_t answer_count = 0;
  RCode rcode = RCode::no_error;
  bool validated = false;
  bool has_dnssec_records = false;
};

struct CachedAnswer {
  CacheEntry meta;
  std::vector<std::uint8_t> packet;  // the cache's own copy of the wire response
};

// A hit of `getAnswerCopy`: the packet is a copy owned by the caller.
struct CacheHit {
  CacheEntry meta;
  std::vector<std::uint8_t> packet;
};

struct DelegationEntry {
  NameserverSet nameservers;
  std::int64_t expires_at = 0;  // whole seconds since the Unix epoch
};

// A hit of `findDelegation`: the servers and the zone under which they were found.
struct DelegationHit {
  NameserverSet nameservers;
  DnsName zone;
};

namespace cache_detail {

// Open-addressing hash map with linear probing, kept at most 80 % full. Each
// slot keeps its key's 64-bit hash, so a lookup hashes the key once and
// compares names only on a full hash match. The home slot comes from the top
// bits of the hash: the answer shards already select on its low bits, which
// are therefore the same for every key of one shard.
template <typename Key, typename Value, typename Context>
class OpenMap {
 public:
  struct Slot {
    std::uint64_t hash = 0;
    bool used = false;
    Key key{};
    Value value{};
  };

  std::size_t size() const { return size_; }

  // Room for `count` entries without growing. Throws std::bad_alloc, leaving
  // the map unchanged.
  void reserve(std::size_t count) {
    if (count > maxEntries(slots_.size())) rehash(capacityFor(count));
  }

  Slot* find(const Key& key, std::uint64_t hash) {
    if (size_ == 0) return nullptr;
    for (std::size_t i = home(hash);; i = next(i)) {
      Slot& slot = slots_[i];
      if (!slot.used) return nullptr;
      if (slot.hash == hash && Context{}.eql(slot.key, key)) return &slot;
    }
  }
  const Slot* find(const Key& key, std::uint64_t hash) const {
    return const_cast<OpenMap*>(this)->find(key, hash);
  }

  // The slot of `key`; when absent, a new slot holding `key` and a default
  // value, with `inserted` true. Throws std::bad_alloc when the map must grow
  // and cannot, leaving it unchanged.
  std::pair<Slot*, bool> findOrInsert(const Key& key, std::uint64_t hash) {
    if (Slot* slot = find(key, hash)) return {slot, false};
    if (size_ + 1 > maxEntries(slots_.size())) rehash(capacityFor(size_ + 1));
    Slot& slot = slots_[freeSlot(hash)];
    slot.hash = hash;
    slot.used = true;
    slot.key = key;
    ++size_;
    return {&slot, true};
  }

  // Removes the entry `slot` (a pointer from find), shifting later members of
  // its probe run back so that no lookup stops early (no tombstones).
  void erase(Slot* slot) {
    std::size_t hole = static_cast<std::size_t>(slot - slots_.data());
    for (std::size_t i = next(hole); slots_[i].used; i = next(i)) {
      const std::size_t want = home(slots_[i].hash);
      // The entry at i may fill the hole unless its home lies cyclically in (hole, i].
      const bool stays = hole <= i ? (hole < want && want <= i) : (hole < want || want <= i);
      if (stays) continue;
      slots_[hole] = std::move(slots_[i]);
      hole = i;
    }
    slots_[hole] = Slot{};
    --size_;
  }

  void release() {
    std::vector<Slot>().swap(slots_);
    size_ = 0;
    shift_ = 64;
  }

 private:
  static constexpr std::size_t kMinCapacity = 8;

  static std::size_t maxEntries(std::size_t capacity) { return capacity / 5 * 4; }
  static std::size_t capacityFor(std::size_t count) {
    std::size_t capacity = kMinCapacity;
    while (maxEntries(capacity) < count) capacity *= 2;
    return capacity;
  }

  std::size_t home(std::uint64_t hash) const { return static_cast<std::size_t>(hash >> shift_); }
  std::size_t next(std::size_t i) const { return (i + 1) & (slots_.size() - 1); }
  std::size_t freeSlot(std::uint64_t hash) const {
    std::size_t i = home(hash);
    while (slots_[i].used) i = next(i);
    return i;
  }

  // Moves every entry into a table of `capacity` slots (a power of two).
  void rehash(std::size_t capacity) {
    std::vector<Slot> old(capacity);  // may throw; nothing has changed yet
    old.swap(slots_);
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(capacity));
    for (Slot& slot : old) {
      if (slot.used) slots_[freeSlot(slot.hash)] = std::move(slot);
    }
  }

  std::vector<Slot> slots_;
  std::size_t size_ = 0;
  unsigned shift_ = 64;  // 64 - log2(capacity)
};

}  // namespace cache_detail

struct AnswerShard {
  cache_detail::OpenMap<CacheKey, CachedAnswer, CacheKeyContext> answers;
  std::shared_mutex lock;
};

class Cache {
 public:
  static constexpr std::size_t kAnswerShardCount = 16;
  static constexpr std::size_t kInitialAnswersPerShard = 64;
  static constexpr std::size_t kInitialDelegations = 100;

  Cache() = default;
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // Empties the cache, takes time from `io` and pre-sizes the maps. Error: OutOfMemory.
  VoidResult init(const IoContext& io);
  // Frees every stored packet and both kinds of map. Only when no other thread
  // uses the cache.
  void deinit();

  // The wall clock in whole seconds.
  std::int64_t now() const { return io_.wallSeconds(); }

  // (DnsName.hash of `name` XOR qtype) AND 15: the low bits of the key's hash.
  static std::size_t answerShardIndex(const DnsName& name, QType qtype) noexcept;

  // Stores a copy of `packet` under (name, qtype) for `ttl` seconds, replacing
  // the packet and metadata of an existing entry (whose key keeps its
  // spelling). A TTL of 0 keeps the entry for the rest of the current second.
  // Error: OutOfMemory, with the cache unchanged.
  VoidResult putAnswer(const DnsName& name, QType qtype, std::span<const std::uint8_t> packet,
                       const AnswerSummary& summary, std::uint32_t ttl);
  // A live entry's metadata and a copy of its packet; none when absent or
  // expired (an expired entry is removed). Error: OutOfMemory for the copy.
  Result<std::optional<CacheHit>> getAnswerCopy(const DnsName& name, QType qtype);
  // Removes the entry of `key` only if it is still expired.
  void removeExpiredAnswer(const CacheKey& key);

  // The closest live delegation enclosing `name`: the name itself, then each
  // ancestor up to the root. Expired entries met on the way are removed.
  std::optional<DelegationHit> findDelegation(const DnsName& name);
  // Stores `set` for `zone` for `ttl` seconds, replacing any earlier entry.
  // Error: OutOfMemory, with the cache unchanged.
  VoidResult putDelegation(const DnsName& zone, const NameserverSet& set, std::uint32_t ttl);
  // Removes the entry of `zone` only if it is still expired.
  void removeExpiredDelegation(const DnsName& zone);

  // Entries held, expired ones included (for tests and diagnostics).
  std::size_t answerEntryCount();
  std::size_t delegationEntryCount();

 private:
  bool isLive(std::int64_t expires_at) const { return now() <= expires_at; }
  AnswerShard& shardFor(std::uint64_t key_hash) { return answers_[key_hash & (kAnswerShardCount - 1)]; }

  IoContext io_;
  std::array<AnswerShard, kAnswerShardCount> answers_;
  cache_detail::OpenMap<DnsName, DelegationEntry, DnsNameContext> delegations_;
  std::shared_mutex delegations_lock_;
};

}  // namespace dns
