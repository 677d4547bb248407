// The authoritative answering engine and its optional response cache.
//
// DnsServer<Backend> answers one DNS query at a time per calling thread, from
// the zone a backend holds under a given origin: it parses the query in a
// per-query arena, evaluates its DNS cookie when a secret is configured,
// checks the question (FORMERR, NOTIMP, REFUSED, BADVERS), consults the
// response cache when one exists and the query carries no cookie, opens a
// read session on the backend, looks the name up, builds a positive, NODATA
// or NXDOMAIN answer, offers it to the cache and counts it in its Metrics.
// Any number of threads may call answerTcpQuery at once.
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

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <new>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "auth/authoritative_response.hpp"
#include "auth/backend_types.hpp"
#include "auth/cookie.hpp"
#include "base/error.hpp"
#include "base/io.hpp"
#include "base/open_map.hpp"
#include "codec/constants.hpp"
#include "codec/edns.hpp"
#include "codec/name.hpp"
#include "daemon/authoritative_protocol.hpp"
#include "endpoints/metrics.hpp"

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
// parse or has no such record. An SOA record in the authority section counts
// with the smaller of its TTL and its MINIMUM field (RFC 2308 3), so a
// negative reply is kept no longer than the zone allows.
[[nodiscard]] std::uint32_t responseCacheTtl(std::span<const std::uint8_t> reply) noexcept;

// ---------------------------------------------------------------------------
// Query processing

struct DnsServerInitOptions {
  // Present: a response cache of this many entries.
  std::optional<std::size_t> response_cache_capacity = std::nullopt;
  // Present: DNS cookies are processed with this secret (hex text).
  std::optional<std::string_view> cookie_secret_hex = std::nullopt;
};

// The secret bytes of hex text: an even number of at least 16 hex digits (upper
// or lower case), two per byte. Errors: InvalidCookieSecretHex, OutOfMemory.
[[nodiscard]] Result<std::vector<std::uint8_t>> decodeCookieSecretHex(std::string_view text) noexcept;

// What DnsServer does apart from reaching into its backend: the counters, the
// cookie secret, the cache, and every step that needs no read session.
class DnsServerCore {
 public:
  DnsServerCore(const DnsServerCore&) = delete;
  DnsServerCore& operator=(const DnsServerCore&) = delete;
  // deinit: the cache, then the cookie secret, then the counters go.
  ~DnsServerCore() = default;

  [[nodiscard]] const Metrics& metrics() const noexcept { return metrics_; }
  [[nodiscard]] const ResponseCache* responseCache() const noexcept { return response_cache_.get(); }
  [[nodiscard]] bool cookiesEnabled() const noexcept { return cookie_secret_.has_value(); }

 protected:
  explicit DnsServerCore(IoContext io) noexcept : io_(io), metrics_(io) {}
  [[nodiscard]] VoidResult init(const DnsServerInitOptions& options) noexcept;

  // A parsed query, or the reply that ends it already.
  using ParsedOrReply = std::variant<QueryParseContext, std::vector<std::uint8_t>>;
  // The shared parser with its failures sorted: the malformed-message errors
  // give a FORMERR reply (counted), OutOfMemory and anything else are returned.
  [[nodiscard]] Result<ParsedOrReply> parseQuery(std::span<const std::uint8_t> query,
                                                 std::pmr::memory_resource* arena) noexcept;
  // The query's cookie evaluation; a FORMERR reply (not counted) for a
  // malformed COOKIE option or option list. No cookie without a secret or
  // without EDNS. Errors: OutOfMemory, OpenSSLError.
  using CookieOrReply = std::variant<std::optional<cookie::Evaluation>, std::vector<std::uint8_t>>;
  [[nodiscard]] Result<CookieOrReply> evaluateCookie(const QueryParseContext& ctx, std::span<const std::uint8_t> query,
                                                     const SocketAddress& client_addr) const noexcept;
  // The reply of the header, opcode, class, EDNS version and zone checks, in
  // that order, counted as they count; none when the query may be answered.
  [[nodiscard]] Result<std::optional<std::vector<std::uint8_t>>> checkQuery(const QueryParseContext& ctx,
                                                                             const DnsName& zone_origin) noexcept;
  // The cached reply, counted, when a cache exists and the query has no cookie.
  [[nodiscard]] std::optional<std::vector<std::uint8_t>> answerFromCache(const QueryParseContext& ctx,
                                                                         const DnsName& zone_origin,
                                                                         bool has_cookie) noexcept;
  // REFUSED for ZoneNotFound, SERVFAIL for the other backend errors, counted and
  // logged as "Backend <stage> error: error.<name>"; OutOfMemory is returned.
  [[nodiscard]] Result<std::vector<std::uint8_t>> mapBackendErrorFromContext(const QueryParseContext& ctx, Error error,
                                                                             std::string_view stage) noexcept;
  // SERVFAIL, counted and logged as "Authoritative build <stage> error:
  // error.<name>"; OutOfMemory is returned.
  [[nodiscard]] Result<std::vector<std::uint8_t>> mapResponseErrorFromContext(const QueryParseContext& ctx,
                                                                              Error error,
                                                                              std::string_view stage) noexcept;
  // Counts a built answer; without a cookie it is first offered to the cache.
  void finishResponse(const QueryParseContext& ctx, const DnsName& zone_origin, std::span<const std::uint8_t> reply,
                      RCode rcode, bool has_cookie) noexcept;

 private:
  IoContext io_;
  Metrics metrics_;
  std::optional<std::vector<std::uint8_t>> cookie_secret_;
  std::unique_ptr<ResponseCache> response_cache_;
};

// `Backend` offers read sessions (see auth/backend_types.hpp) whose `session`
// member exposes zone()->soa, as MemoryBackend's does. The backend must
// outlive the server.
template <class Backend>
class DnsServer final : public DnsServerCore {
 public:
  // Errors: InvalidCookieSecretHex, OutOfMemory.
  [[nodiscard]] static Result<std::unique_ptr<DnsServer>> init(IoContext io, Backend& backend,
                                                               const DnsServerInitOptions& options = {}) noexcept {
    std::unique_ptr<DnsServer> server(new (std::nothrow) DnsServer(io, backend));
    if (!server) return std::unexpected(Error::OutOfMemory);
    DNS_RETURN_IF_ERROR(server->DnsServerCore::init(options));
    return server;
  }

  // The complete reply (without a TCP length prefix) to `query` from
  // `client_addr` for the zone loaded under `zone_origin`. Errors: OutOfMemory,
  // OpenSSLError, and parse failures outside the malformed-message set; no
  // reply can be sent for them.
  [[nodiscard]] Result<std::vector<std::uint8_t>> answerTcpQuery(std::span<const std::uint8_t> query,
                                                                 const SocketAddress& client_addr,
                                                                 const DnsName& zone_origin) noexcept {
    // The parsed message and its context live in this arena, released in one
    // piece when the call returns; the reply does not.
    std::array<std::byte, 4096> scratch;
    std::pmr::monotonic_buffer_resource arena(scratch.data(), scratch.size());
    DNS_ASSIGN_OR_RETURN(ParsedOrReply parsed, parseQuery(query, &arena));
    if (auto* reply = std::get_if<std::vector<std::uint8_t>>(&parsed)) return std::move(*reply);
    const QueryParseContext& ctx = std::get<QueryParseContext>(parsed);

    DNS_ASSIGN_OR_RETURN(CookieOrReply cookie, evaluateCookie(ctx, query, client_addr));
    if (auto* reply = std::get_if<std::vector<std::uint8_t>>(&cookie)) return std::move(*reply);
    return answerQueryFromContext(ctx, zone_origin, std::get<std::optional<cookie::Evaluation>>(cookie));
  }

  // The checks, the cache, the lookup and the answer build for a parsed query.
  [[nodiscard]] Result<std::vector<std::uint8_t>> answerQueryFromContext(
      const QueryParseContext& ctx, const DnsName& zone_origin,
      const std::optional<cookie::Evaluation>& cookie) noexcept {
    DNS_ASSIGN_OR_RETURN(std::optional<std::vector<std::uint8_t>> rejected, checkQuery(ctx, zone_origin));
    if (rejected) return std::move(*rejected);
    const bool has_cookie = cookie.has_value();
    if (auto cached = answerFromCache(ctx, zone_origin, has_cookie)) return std::move(*cached);

    // The backend's lock is held shared from here until the session goes,
    // after the answer was counted and offered to the cache.
    auto opened = ReadSession<Backend>::open(*backend_, zone_origin);
    if (!opened) return mapBackendErrorFromContext(ctx, opened.error(), "open");
    const ReadSession<Backend>& read = *opened;
    auto found = read.lookup(ctx.qname, ctx.qtype);
    if (!found) return mapBackendErrorFromContext(ctx, found.error(), "lookup");

    std::array<EdnsOption, 1> cookie_option;
    std::span<const EdnsOption> options;
    if (cookie) {
      cookie_option[0] = EdnsOption{cookie::kOptionCode, cookie->option_data};
      options = cookie_option;
    }
    const auto& soa = read.session.zone()->soa;
    RCode rcode = RCode::no_error;
    Result<std::vector<std::uint8_t>> reply = std::unexpected(Error::Unexpected);
    std::string_view stage;
    switch (found->kind) {
      case LookupResult::Kind::found:
        stage = "build-positive";
        reply = buildPositiveResponse(ctx, read, found->records, options);
        break;
      case LookupResult::Kind::nodata:
        stage = "build-nodata";
        reply = buildNegativeResponse(ctx, RCode::no_error, soa, options);
        break;
      case LookupResult::Kind::nxdomain:
        stage = "build-nxdomain";
        rcode = RCode::nx_domain;
        reply = buildNegativeResponse(ctx, rcode, soa, options);
        break;
    }
    if (!reply) return mapResponseErrorFromContext(ctx, reply.error(), stage);
    finishResponse(ctx, zone_origin, *reply, rcode, has_cookie);
    return reply;
  }

 private:
  DnsServer(IoContext io, Backend& backend) noexcept : DnsServerCore(io), backend_(&backend) {}

  Backend* backend_;
};

}  // namespace dns
