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
#include "base/open_map.hpp"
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


struct AnswerShard {
  OpenMap<CacheKey, CachedAnswer, CacheKeyContext> answers;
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
  OpenMap<DnsName, DelegationEntry, DnsNameContext> delegations_;
  std::shared_mutex delegations_lock_;
};

}  // namespace dns
