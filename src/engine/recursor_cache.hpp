// The resolution engine's answer and delegation caches: finished response
// packets by (name, type), and name-server sets by zone.
//
// Entries carry an absolute expiry in whole wall-clock seconds, read from the
// cache's IoContext. An entry is live while the current second is at most its
// `expires_at` and expired once the second is greater. An entry goes away when
// a lookup finds it expired, when a store replaces it, when the cache is
// released, or when it is evicted.
//
// The TTLs of a stored answer count down: every copy handed out has each
// record's TTL lowered by the whole seconds the entry has spent in the cache,
// never below 0 (RFC 1035 3.2.1), so that a downstream cache keeps the data
// no longer than its owner allowed. The cache finds the TTL fields once, when
// the answer is stored, and rewrites them while it copies.
//
// Memory is bounded: the cache holds at most the byte budget given to init,
// 7/8 of it for the answers (split evenly among the shards) and 1/8 for the
// delegations. A shard counts its table (every slot, used or not) and the
// packets it stores with their TTL offsets; the delegation map, its table. A
// store that would go beyond the budget, or grow a table beyond it, first
// evicts the shard's entries in order of expiry, expired ones first, down to
// 7/8 of what it may hold, so that the next few stores need no eviction.
// Entries that expire in the same second are taken in the order of their
// keys' hashes, so that an eviction removes only as many of them as it needs.
// Under a flood of new names the cache stays at its budget instead of growing
// without end.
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
  bool chain_signatures = false;    // the answer section holds RRSIGs of followed CNAMEs
};

// Metadata of a stored answer.
struct CacheEntry {
  std::int64_t expires_at = 0;  // whole seconds since the Unix epoch
  std::uint16_t answer_count = 0;
  RCode rcode = RCode::no_error;
  bool validated = false;
  bool has_dnssec_records = false;
  bool chain_signatures = false;
  // Not an answer but a remembered failure (putFailure): how many failures of
  // the question followed each other; 0 for an answer.
  std::uint8_t failures = 0;
};

// Lifetimes of a remembered failure (RFC 9520 3): at least a second, doubled
// for each failure that follows the previous one's expiry within the streak
// window, and never beyond the ceiling, so that a server that comes back is
// asked again within seconds.
inline constexpr std::uint32_t kFailureTtlFloor = 1;
inline constexpr std::uint32_t kFailureTtlCeiling = 5;
inline constexpr std::int64_t kFailureStreakWindow = 60;

struct CachedAnswer {
  CacheEntry meta;
  // The cache's own copy of the wire response (its first `packet_size`
  // bytes), followed by where the TTL field of each of its records lies (2
  // bytes each, in the machine's order; OPT records left out; none when the
  // packet holds none or cannot be read as a message): one block, one
  // allocation per store, and a hit reads both from one place.
  std::vector<std::uint8_t> stored;
  std::size_t packet_size = 0;
  std::int64_t stored_at = 0;  // the second the packet was stored, whole seconds since the Unix epoch
};

// A hit of `getAnswerCopy`: the packet is a copy owned by the caller, its TTLs
// counted down.
struct CacheHit {
  CacheEntry meta;
  std::vector<std::uint8_t> packet;
};

// A hit of `copyAnswerInto`: the entry's metadata and the length of its
// packet, which is in the caller's buffer when it fitted (size <= the buffer's).
struct AnswerCopy {
  CacheEntry meta;
  std::size_t size = 0;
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


// An entry's place in the order of eviction: by expiry, then by the hash of
// its key (kept in its slot), which tells apart entries expiring together.
struct EvictionCandidate {
  std::int64_t expires_at = 0;
  std::uint64_t key_hash = 0;
  std::size_t heap_bytes = 0;
};

struct AnswerShard {
  OpenMap<CacheKey, CachedAnswer, CacheKeyContext> answers;
  std::size_t packet_bytes = 0;  // heap bytes of the stored packets and their TTL offsets
  std::size_t budget = 0;        // the most this shard may hold, table included
  std::vector<EvictionCandidate> scratch;  // reused by every eviction
  std::shared_mutex lock;
};

class Cache {
 public:
  static constexpr std::size_t kAnswerShardCount = 16;
  static constexpr std::size_t kInitialAnswersPerShard = 64;
  static constexpr std::size_t kInitialDelegations = 100;
  // The budget of a cache whose owner gives none; the programs give their
  // build setting (DNS_CACHE_MAX_MB).
  static constexpr std::size_t kDefaultMaxBytes = std::size_t{32} << 20;

  Cache() = default;
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // Empties the cache, takes time from `io`, sets the byte budget and
  // pre-sizes the maps (within it). Error: OutOfMemory.
  VoidResult init(const IoContext& io, std::size_t max_bytes = kDefaultMaxBytes);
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
  // The TTLs of the packet's records count down from now on; `ttl` should be
  // at most the smallest of them, so that none is handed out expired.
  // Error: OutOfMemory, with the cache unchanged.
  VoidResult putAnswer(const DnsName& name, QType qtype, std::span<const std::uint8_t> packet,
                       const AnswerSummary& summary, std::uint32_t ttl);
  // Remembers that (name, qtype) failed to resolve: an entry without a packet
  // whose `failures` counts the streak, live for kFailureTtlFloor seconds
  // doubled per earlier failure of the streak, at most kFailureTtlCeiling. A
  // live answer stored meanwhile by another resolution is kept. Returns the
  // lifetime given, 0 when nothing was stored. Error: OutOfMemory.
  Result<std::uint32_t> putFailure(const DnsName& name, QType qtype);
  // A live entry's metadata and a copy of its packet, TTLs counted down; none
  // when absent or expired (an expired answer is removed; an expired failure
  // stays, to carry its streak, until it is replaced or evicted). Error:
  // OutOfMemory for the copy.
  Result<std::optional<CacheHit>> getAnswerCopy(const DnsName& name, QType qtype);
  // What getAnswerCopy finds, the packet copied into `out` (TTLs counted
  // down) when it fits and left out when it does not; allocates nothing, and
  // takes the shard's lock shared only (an expired answer is removed under
  // the exclusive lock afterwards, as by getAnswerCopy).
  std::optional<AnswerCopy> copyAnswerInto(const DnsName& name, QType qtype, std::span<std::uint8_t> out);
  // Loads the table slot of (name, qtype) ahead of a copyAnswerInto for it, so
  // that the lookups of a batch of questions overlap their waits for memory
  // instead of taking them in turn.
  void prefetchAnswer(const DnsName& name, QType qtype);
  // Removes the entry of `key` only if it is still expired.
  void removeExpiredAnswer(const CacheKey& key);

  // The closest live delegation enclosing `name`: the name itself, then each
  // ancestor up to the root. Expired entries met on the way are removed.
  std::optional<DelegationHit> findDelegation(const DnsName& name);
  // The zone of the closest live delegation enclosing `name`, as
  // findDelegation finds it, without copying its servers or removing
  // anything.
  std::optional<DnsName> delegationZone(const DnsName& name);
  // Stores `set` for `zone` for `ttl` seconds, replacing any earlier entry.
  // Error: OutOfMemory, with the cache unchanged.
  VoidResult putDelegation(const DnsName& zone, const NameserverSet& set, std::uint32_t ttl);
  // Removes the entry of `zone` only if it is still expired.
  void removeExpiredDelegation(const DnsName& zone);

  // Entries held, expired ones included (for tests and diagnostics).
  std::size_t answerEntryCount();
  std::size_t delegationEntryCount();
  // Bytes held by the answers and by the delegations, as counted against the
  // budget.
  std::size_t answerBytes();
  std::size_t delegationBytes();
  std::size_t maxBytes() const { return max_bytes_; }

 private:
  using AnswerMap = OpenMap<CacheKey, CachedAnswer, CacheKeyContext>;
  using DelegationMap = OpenMap<DnsName, DelegationEntry, DnsNameContext>;

  bool isLive(std::int64_t expires_at) const { return now() <= expires_at; }
  AnswerShard& shardFor(std::uint64_t key_hash) { return answers_[key_hash & (kAnswerShardCount - 1)]; }
  // Under the shard's exclusive lock: makes room for a new entry whose packet
  // takes `heap_bytes`, evicting when a table growth or the packet would go
  // beyond the shard's budget.
  void makeRoomForAnswer(AnswerShard& shard, std::size_t heap_bytes);
  // Under the shard's exclusive lock: evicts down to 7/8 of the budget once
  // the shard holds more than it.
  void trimAnswers(AnswerShard& shard);
  // Under the exclusive lock of the delegations: makes room for a new zone.
  void makeRoomForDelegation();

  IoContext io_;
  std::size_t max_bytes_ = kDefaultMaxBytes;
  std::array<AnswerShard, kAnswerShardCount> answers_;
  DelegationMap delegations_;
  std::size_t delegation_budget_ = 0;
  std::vector<EvictionCandidate> delegation_scratch_;
  std::shared_mutex delegations_lock_;
};

}  // namespace dns
