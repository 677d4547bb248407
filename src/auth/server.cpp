#include "auth/server.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory_resource>
#include <mutex>
#include <new>
#include <string>

#include "base/log.hpp"
#include "base/wyhash.hpp"
#include "codec/header.hpp"
#include "codec/record.hpp"

namespace dns {
namespace {

void putLittleEndian(std::uint8_t* out, std::uint64_t value, std::size_t size) noexcept {
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// The question name for a log line; "<invalid>" when it has no text form.
std::string nameForLog(const DnsName& name) {
  std::array<char, kNameTextBufferSize> buffer;
  const auto text = name.toStr(buffer);
  return text ? std::string(*text) : std::string("<invalid>");
}

}  // namespace

std::uint64_t ResponseCacheContext::hash(const ResponseCacheKey& key) noexcept {
  std::array<std::uint8_t, 8 + 8 + 2 + 2 + 2 + 1> bytes{};
  putLittleEndian(bytes.data(), key.zone.hash(), 8);
  putLittleEndian(bytes.data() + 8, key.qname.hash(), 8);
  putLittleEndian(bytes.data() + 16, static_cast<std::uint16_t>(key.qtype), 2);
  putLittleEndian(bytes.data() + 18, static_cast<std::uint16_t>(key.qclass), 2);
  putLittleEndian(bytes.data() + 20, key.edns_payload_size, 2);
  bytes[22] = key.edns_dnssec_ok ? 1 : 0;
  return wyhash(0, bytes);
}

bool ResponseCacheContext::eql(const ResponseCacheKey& a, const ResponseCacheKey& b) const noexcept {
  return a.qtype == b.qtype && a.qclass == b.qclass && a.edns_payload_size == b.edns_payload_size &&
         a.edns_dnssec_ok == b.edns_dnssec_ok && a.zone.eql(b.zone) && a.qname.eql(b.qname);
}

Result<std::optional<ResponseCacheHit>> ResponseCache::get(const ResponseCacheKey& key, std::uint16_t query_id,
                                                           std::int64_t now_us) const noexcept {
  std::shared_lock guard(lock_);
  const auto* slot = entries_.find(key, ResponseCacheContext::hash(key));
  if (slot == nullptr || slot->value.expires_at <= now_us) return std::nullopt;
  try {
    ResponseCacheHit hit{slot->value.packet, slot->value.rcode};
    if (hit.packet.size() >= 2) writeU16(hit.packet.data(), query_id);
    return hit;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

VoidResult ResponseCache::put(const ResponseCacheKey& key, std::span<const std::uint8_t> packet, RCode rcode,
                              std::uint64_t ttl_us) noexcept {
  std::unique_lock guard(lock_);
  if (entries_.size() >= max_entries_) evictOneLocked();
  try {
    std::vector<std::uint8_t> copy(packet.begin(), packet.end());
    const std::int64_t expires_at = io_.wallMicros() + static_cast<std::int64_t>(ttl_us);
    auto [slot, inserted] = entries_.findOrInsert(key, ResponseCacheContext::hash(key));
    (void)inserted;  // a replaced entry's packet goes with the assignment
    slot->value = ResponseCacheEntry{std::move(copy), expires_at, rcode};
    return {};
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

void ResponseCache::evictOne() noexcept {
  std::unique_lock guard(lock_);
  evictOneLocked();
}

void ResponseCache::evictOneLocked() noexcept {
  if (auto* slot = entries_.first()) entries_.erase(slot);
}

void ResponseCache::deinit() noexcept {
  std::unique_lock guard(lock_);
  entries_.release();
}

std::size_t ResponseCache::size() const noexcept {
  std::shared_lock guard(lock_);
  return entries_.size();
}

ResponseCacheKey cacheKey(const DnsName& zone_origin, const QueryParseContext& ctx) noexcept {
  ResponseCacheKey key;
  key.qtype = ctx.qtype;
  key.qclass = ctx.qclass;
  key.zone = zone_origin;
  key.qname = ctx.qname;
  if (ctx.edns_info) {
    key.edns_payload_size = ctx.edns_info->udp_payload_size;
    key.edns_dnssec_ok = ctx.edns_info->dnssec_ok;
  }
  return key;
}

std::optional<ResponseCacheHit> cacheGet(const ResponseCache& cache, const QueryParseContext& ctx,
                                         const DnsName& zone_origin) noexcept {
  const ResponseCacheKey key = cacheKey(zone_origin, ctx);
  auto hit = cache.get(key, ctx.query_id, cache.io().wallMicros());
  if (!hit) {
    log::warning("Response cache lookup failed for ", nameForLog(ctx.qname), ": error.", errorName(hit.error()));
    return std::nullopt;
  }
  return std::move(*hit);
}

void cachePut(ResponseCache* cache, const QueryParseContext& ctx, const DnsName& zone_origin,
              std::span<const std::uint8_t> reply, RCode rcode) noexcept {
  const std::uint32_t ttl = responseCacheTtl(reply);
  if (ttl == 0) return;
  const ResponseCacheKey key = cacheKey(zone_origin, ctx);
  if (cache == nullptr) return;
  if (auto stored = cache->put(key, reply, rcode, std::uint64_t{ttl} * 1'000'000); !stored) {
    log::warning("Response cache insert failed for ", nameForLog(ctx.qname), ": error.", errorName(stored.error()));
  }
}

namespace {

// RFC 2308 3 and 5: an SOA in the authority section says how long the
// negative answer it comes with may be kept, the smaller of its TTL and its
// MINIMUM field.
std::uint32_t cacheableTtl(const DnsRecord& record) noexcept {
  const auto* soa = record.rdata.get<SOA>();
  if (record.section != Section::authority || soa == nullptr) return record.ttl;
  return std::min(record.ttl, soa->minimum);
}

}  // namespace

std::uint32_t responseCacheTtl(std::span<const std::uint8_t> reply) noexcept {
  // The parsed records are scratch: they go with the arena.
  std::array<std::byte, 4096> scratch;
  std::pmr::monotonic_buffer_resource arena(scratch.data(), scratch.size());
  auto message = DnsMessage::parse(reply, &arena);
  if (!message) return 0;
  std::uint32_t smallest = 0;
  for (const DnsRecord& record : message->records) {
    if (record.rtype == QType::opt) continue;
    const std::uint32_t ttl = cacheableTtl(record);
    if (ttl == 0) continue;
    if (smallest == 0 || ttl < smallest) smallest = ttl;
  }
  return smallest;
}

// ---------------------------------------------------------------------------
// Query processing

namespace {

// Parse failures of a malformed query: answered with FORMERR and counted.
constexpr Error kMalformedQueryErrors[] = {
    Error::NameTooLong,      Error::LabelTooLong,    Error::PacketTooShort,       Error::InvalidCompressionPointer,
    Error::InvalidLabelType, Error::CompressionLoop, Error::InvalidHeader,        Error::InvalidQuestion,
    Error::TruncatedRecord,  Error::RdataLengthMismatch, Error::LengthMismatch,   Error::UnsupportedVersion,
    Error::InvalidGatewayType, Error::MalformedEdns,
};

// Backend failures and the reply they get; OutOfMemory gets none.
struct BackendErrorReply {
  Error error;
  RCode rcode;
};
constexpr BackendErrorReply kBackendErrorReplies[] = {
    {Error::ZoneNotFound, RCode::refused},          {Error::IndexCorrupted, RCode::serv_fail},
    {Error::InvalidZoneFile, RCode::serv_fail},     {Error::IoError, RCode::serv_fail},
    {Error::PermissionDenied, RCode::serv_fail},    {Error::RecordNotFound, RCode::serv_fail},
    {Error::UnsupportedOperation, RCode::serv_fail},
};

bool isMalformedQueryError(Error error) noexcept {
  for (Error malformed : kMalformedQueryErrors) {
    if (malformed == error) return true;
  }
  return false;
}

RCode backendErrorRcode(Error error) noexcept {
  for (const BackendErrorReply& row : kBackendErrorReplies) {
    if (row.error == error) return row.rcode;
  }
  return RCode::serv_fail;  // an error outside the backend set
}

Result<std::vector<std::uint8_t>> buildFormErrResponse(std::span<const std::uint8_t> query) noexcept {
  return buildErrorResponse(query, RCode::form_err);
}

std::optional<std::uint8_t> hexDigit(char c) noexcept {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
  return std::nullopt;
}

}  // namespace

Result<std::vector<std::uint8_t>> decodeCookieSecretHex(std::string_view text) noexcept {
  if (text.size() < 16 || text.size() % 2 != 0) return std::unexpected(Error::InvalidCookieSecretHex);
  std::vector<std::uint8_t> secret;
  try {
    secret.resize(text.size() / 2);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  for (std::size_t i = 0; i < secret.size(); ++i) {
    const auto high = hexDigit(text[2 * i]);
    const auto low = hexDigit(text[2 * i + 1]);
    if (!high || !low) return std::unexpected(Error::InvalidCookieSecretHex);
    secret[i] = static_cast<std::uint8_t>(*high << 4 | *low);
  }
  return secret;
}

VoidResult DnsServerCore::init(const DnsServerInitOptions& options) noexcept {
  if (options.cookie_secret_hex) {
    DNS_ASSIGN_OR_RETURN(cookie_secret_, decodeCookieSecretHex(*options.cookie_secret_hex));
  }
  if (options.response_cache_capacity) {
    response_cache_.reset(new (std::nothrow) ResponseCache(io_, *options.response_cache_capacity));
    if (!response_cache_) return std::unexpected(Error::OutOfMemory);
  }
  return {};
}

Result<DnsServerCore::ParsedOrReply> DnsServerCore::parseQuery(std::span<const std::uint8_t> query,
                                                               std::pmr::memory_resource* arena) noexcept {
  auto parsed = parseQueryForAuthoritativeAnswer(query, arena);
  if (parsed) return ParsedOrReply(std::move(*parsed));
  if (!isMalformedQueryError(parsed.error())) return std::unexpected(parsed.error());
  metrics_.recordQuery(RCode::form_err);
  DNS_ASSIGN_OR_RETURN(std::vector<std::uint8_t> reply, buildFormErrResponse(query));
  return ParsedOrReply(std::move(reply));
}

Result<DnsServerCore::CookieOrReply> DnsServerCore::evaluateCookie(const QueryParseContext& ctx,
                                                                   std::span<const std::uint8_t> query,
                                                                   const SocketAddress& client_addr) const noexcept {
  if (!cookie_secret_ || !ctx.edns_info) return CookieOrReply(std::nullopt);
  auto evaluation = cookie::evaluate(ctx.edns_info->options_data, client_addr, *cookie_secret_);
  if (evaluation) return CookieOrReply(*evaluation);
  if (evaluation.error() != Error::MalformedEdns) return std::unexpected(evaluation.error());
  DNS_ASSIGN_OR_RETURN(std::vector<std::uint8_t> reply, buildFormErrResponse(query));
  return CookieOrReply(std::move(reply));
}

Result<std::optional<std::vector<std::uint8_t>>> DnsServerCore::checkQuery(const QueryParseContext& ctx,
                                                                           const DnsName& zone_origin) noexcept {
  const Header& header = ctx.msg.header;
  std::optional<RCode> rcode;
  if (!ctx.valid_question || header.qr()) {
    rcode = RCode::form_err;
  } else if (header.opcode() != Opcode::query) {
    rcode = RCode::not_imp;  // RFC 1035 4.1.1: only standard queries are served
  } else if (ctx.qclass != QClass::in) {
    rcode = RCode::refused;
  } else {
    // RFC 6891 6.1.3: an unsupported EDNS version gets BADVERS, not counted.
    DNS_ASSIGN_OR_RETURN(std::optional<std::vector<std::uint8_t>> badvers, checkEdnsBadVers(ctx));
    if (badvers) return badvers;
    if (!ctx.qname.isPartOf(zone_origin)) rcode = RCode::refused;
  }
  if (!rcode) return std::nullopt;
  metrics_.recordQuery(*rcode);
  DNS_ASSIGN_OR_RETURN(std::vector<std::uint8_t> reply, buildErrorResponseFromContext(ctx, *rcode));
  // RFC 1035 4.1.1: the opcode is copied into the response; clients match
  // replies by it and drop a NOTIMP that claims to answer a standard query.
  if (*rcode == RCode::not_imp) HeaderView(reply).setOpcode(header.opcode());
  return reply;
}

std::optional<std::vector<std::uint8_t>> DnsServerCore::answerFromCache(const QueryParseContext& ctx,
                                                                        const DnsName& zone_origin,
                                                                        bool has_cookie) noexcept {
  if (has_cookie || !response_cache_) return std::nullopt;
  auto hit = cacheGet(*response_cache_, ctx, zone_origin);
  if (!hit) return std::nullopt;
  metrics_.recordQuery(hit->rcode);
  return std::move(hit->packet);
}

Result<std::vector<std::uint8_t>> DnsServerCore::mapBackendErrorFromContext(const QueryParseContext& ctx, Error error,
                                                                            std::string_view stage) noexcept {
  if (error == Error::OutOfMemory) return std::unexpected(error);
  const RCode rcode = backendErrorRcode(error);
  metrics_.recordQuery(rcode);
  log::error("Backend ", stage, " error: error.", errorName(error));
  return buildErrorResponseFromContext(ctx, rcode);
}

Result<std::vector<std::uint8_t>> DnsServerCore::mapResponseErrorFromContext(const QueryParseContext& ctx,
                                                                             Error error,
                                                                             std::string_view stage) noexcept {
  if (error == Error::OutOfMemory) return std::unexpected(error);
  metrics_.recordQuery(RCode::serv_fail);
  log::error("Authoritative build ", stage, " error: error.", errorName(error));
  return buildErrorResponseFromContext(ctx, RCode::serv_fail);
}

void DnsServerCore::finishResponse(const QueryParseContext& ctx, const DnsName& zone_origin,
                                   std::span<const std::uint8_t> reply, RCode rcode, bool has_cookie) noexcept {
  // Replies to cookie queries depend on the client: never cached. Without a
  // cache there is nothing to compute for it.
  if (!has_cookie && response_cache_) cachePut(response_cache_.get(), ctx, zone_origin, reply, rcode);
  metrics_.recordQuery(rcode);
}

}  // namespace dns
