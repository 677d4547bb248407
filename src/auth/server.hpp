// The authoritative answering engine and its optional response cache.
//
// ResponseCache keeps finished authoritative replies so that a repeated
// question is answered without opening the backend. Queries that carry a DNS
// cookie bypass it both ways, because their replies depend on the client.
//
// Locking: the cache has one reader-writer lock, shared for lookups, exclusive
// for inserts and teardown; it is never held while waiting for anything else.
// Lookups happen before the backend's read session is opened, inserts while it
// is still open, so the only nesting is backend lock, then cache lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "base/io.hpp"
#include "base/open_map.hpp"
#include "codec/constants.hpp"
#include "codec/name.hpp"
#include "daemon/authoritative_protocol.hpp"

namespace dns {

struct ResponseCacheKey {
  QType qtype{};
  QClass qclass{};
  // The query's advertised UDP payload size as received (not clamped); 0
  // without an OPT record.
  std::uint16_t edns_payload_size = 0;
  DnsName zone;
  DnsName qname;  // as received; compared ignoring case
  bool edns_dnssec_ok = false;
};

// Hash and equality of cache keys: names compare and hash ignoring ASCII case.
struct ResponseCacheContext {
  // wyhash (seed 0) over DnsName::hash of the zone and of the name (8 bytes
  // little-endian each), qtype, qclass and payload size (2 bytes little-endian
  // each) and the DO bit (1 byte).
  [[nodiscard]] static std::uint64_t hash(const ResponseCacheKey& key) noexcept;
  [[nodiscard]] bool eql(const ResponseCacheKey& a, const ResponseCacheKey& b) const noexcept;
};

struct ResponseCacheEntry {
  std::vector<std::uint8_t> packet;  // as built, with the ID of the query that produced it
  std::int64_t expires_at = 0;       // wall clock, microseconds since the epoch
  RCode rcode = RCode::no_error;
};

struct ResponseCacheHit {
  std::vector<std::uint8_t> packet;  // the caller's copy, carrying the new query's ID
  RCode rcode = RCode::no_error;
};

class ResponseCache {
 public:
  // An empty cache that holds at most `max_entries` replies.
  ResponseCache(IoContext io, std::size_t max_entries) noexcept : io_(io), max_entries_(max_entries) {}
  ResponseCache(const ResponseCache&) = delete;
  ResponseCache& operator=(const ResponseCache&) = delete;
  ~ResponseCache() { deinit(); }

  // A copy of the live entry for `key` with `query_id` written into it; none
  // when there is no entry or it expired at or before `now_us` (an expired
  // entry stays until it is replaced or evicted). Error: OutOfMemory.
  [[nodiscard]] Result<std::optional<ResponseCacheHit>> get(const ResponseCacheKey& key, std::uint16_t query_id,
                                                            std::int64_t now_us) const noexcept;
  // Stores a copy of `packet` for `ttl_us` microseconds from now, replacing an
  // entry of the same key. A full cache first evicts one entry (also when the
  // key is already present). Error: OutOfMemory (nothing stored).
  [[nodiscard]] VoidResult put(const ResponseCacheKey& key, std::span<const std::uint8_t> packet, RCode rcode,
                               std::uint64_t ttl_us) noexcept;
  // Drops the first entry in table order (expired or not); nothing when empty.
  void evictOne() noexcept;
  // Releases every entry and the table.
  void deinit() noexcept;

  [[nodiscard]] std::size_t size() const noexcept;
  [[nodiscard]] std::size_t maxEntries() const noexcept { return max_entries_; }
  // The clock that dates the entries.
  [[nodiscard]] const IoContext& io() const noexcept { return io_; }

 private:
  void evictOneLocked() noexcept;

  IoContext io_;
  std::size_t max_entries_;
  mutable std::shared_mutex lock_;
  OpenMap<ResponseCacheKey, ResponseCacheEntry, ResponseCacheContext> entries_;
};

// The cache key of a parsed query: its question, the served zone, and the EDNS
// payload size and DO bit (0 and false without EDNS).
[[nodiscard]] ResponseCacheKey cacheKey(const DnsName& zone_origin, const QueryParseContext& ctx) noexcept;

// The reply cached for the query, or none. A failed lookup logs a warning
// "Response cache lookup failed for <name>: error.<name>" and counts as a miss.
[[nodiscard]] std::optional<ResponseCacheHit> cacheGet(const ResponseCache& cache, const QueryParseContext& ctx,
                                                       const DnsName& zone_origin) noexcept;

// Offers a reply to the cache (absent: nothing is stored, the work before the
// insert is still done). Not stored when responseCacheTtl gives 0. A failed
// insert logs a warning "Response cache insert failed for <name>: error.<name>"
// and leaves the reply unaffected.
void cachePut(ResponseCache* cache, const QueryParseContext& ctx, const DnsName& zone_origin,
              std::span<const std::uint8_t> reply, RCode rcode) noexcept;

// How long to keep a reply, in seconds: the smallest TTL above 0 among its
// records (every section, OPT excluded); 0 (do not store) when it does not
// parse or has no such record. The SOA's MINIMUM field plays no part.
[[nodiscard]] std::uint32_t responseCacheTtl(std::span<const std::uint8_t> reply) noexcept;

}  // namespace dns
