#include "auth/server.hpp"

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

// The question name for a log line: labels joined by dots, a final dot.
std::string nameForLog(const DnsName& name) {
  if (name.isEmpty()) return "<invalid>";
  if (name.isRoot()) return ".";
  std::string out;
  const auto wire = name.wireBytes();
  for (std::size_t at = 0; at < wire.size() && wire[at] != 0; at += 1 + wire[at]) {
    out.append(reinterpret_cast<const char*>(wire.data() + at + 1), wire[at]);
    out += '.';
  }
  return out;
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

std::uint32_t responseCacheTtl(std::span<const std::uint8_t> reply) noexcept {
  // The parsed records are scratch: they go with the arena.
  std::array<std::byte, 4096> scratch;
  std::pmr::monotonic_buffer_resource arena(scratch.data(), scratch.size());
  auto message = DnsMessage::parse(reply, &arena);
  if (!message) return 0;
  std::uint32_t smallest = 0;
  for (const DnsRecord& record : message->records) {
    if (record.rtype == QType::opt || record.ttl == 0) continue;
    if (smallest == 0 || record.ttl < smallest) smallest = record.ttl;
  }
  return smallest;
}

}  // namespace dns
