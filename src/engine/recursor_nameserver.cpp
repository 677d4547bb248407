#include "engine/recursor_nameserver.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "base/wyhash.hpp"

namespace dns {
namespace {

std::uint64_t hashOf(const SocketAddress& server) noexcept {
  std::array<std::uint8_t, 18> key{};
  std::size_t length = 0;
  if (server.family() == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&server.storage);
    std::memcpy(key.data(), &v4->sin_addr, 4);
    std::memcpy(key.data() + 4, &v4->sin_port, 2);
    length = 6;
  } else if (server.family() == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&server.storage);
    std::memcpy(key.data(), &v6->sin6_addr, 16);
    std::memcpy(key.data() + 16, &v6->sin6_port, 2);
    length = 18;
  }
  return wyhash(0, std::span<const std::uint8_t>(key.data(), length));
}

// RFC 6298 2.3: the new sample weighs 1/8.
std::int64_t smoothed(std::int64_t previous_ms, std::int64_t sample_ms) noexcept {
  return previous_ms < 0 ? sample_ms : previous_ms + (sample_ms - previous_ms) / 8;
}

// The bucket of servers whose smoothed round trip is `round_trip_ms`: its bit
// width, the last bucket holding every longer one.
std::size_t bucketOf(std::int64_t round_trip_ms, std::size_t buckets) noexcept {
  return std::min<std::size_t>(std::bit_width(static_cast<std::uint64_t>(std::max<std::int64_t>(round_trip_ms, 0))),
                               buckets - 1);
}

}  // namespace

template <typename Body>
void NameserverTimes::withSlot(const SocketAddress& server, bool take_over, Body&& body) noexcept {
  const std::uint64_t hash = hashOf(server);
  const std::size_t index = hash % kSlots;
  std::lock_guard lock(locks_[index % kShards]);
  Slot& slot = slots_[index];
  if (!slot.server.sameEndpoint(server)) {
    if (!take_over) return;
    recount(slot.smoothed_ms, -1);
    slot = Slot{.server = server};
  }
  body(slot);
}

void NameserverTimes::recount(std::int64_t from_ms, std::int64_t to_ms) noexcept {
  if (from_ms >= 0) servers_by_round_trip_[bucketOf(from_ms, kBuckets)].fetch_sub(1, std::memory_order_relaxed);
  if (to_ms >= 0) servers_by_round_trip_[bucketOf(to_ms, kBuckets)].fetch_add(1, std::memory_order_relaxed);
}

std::optional<std::int64_t> NameserverTimes::typicalRoundTripMs() const noexcept {
  std::array<std::uint32_t, kBuckets> counts{};
  std::uint64_t servers = 0;
  for (std::size_t b = 0; b < kBuckets; ++b) {
    counts[b] = servers_by_round_trip_[b].load(std::memory_order_relaxed);
    servers += counts[b];
  }
  if (servers == 0) return std::nullopt;
  // The lower median: of two servers, the faster.
  const std::uint64_t median_rank = (servers + 1) / 2;
  std::uint64_t seen = 0;
  std::size_t bucket = 0;
  while (bucket + 1 < kBuckets && (seen += counts[bucket]) < median_rank) ++bucket;
  return (std::int64_t{1} << bucket) - 1;  // the bucket's slowest round trip
}

std::int64_t NameserverTimes::replyExpectedBy(std::span<const SocketAddress> servers, std::int64_t now_ms,
                                              std::int64_t timeout_ms) noexcept {
  const std::int64_t typical = typicalRoundTripMs().value_or(0);
  const std::int64_t floor = std::min(kFloorMs, timeout_ms);
  std::int64_t wait = floor;
  for (const SocketAddress& server : servers) {
    withSlot(server, true, [&](Slot& slot) {
      std::int64_t allowed = kRoundTrips * typical;
      if (slot.smoothed_ms >= 0) {
        allowed = std::max(kRoundTrips * slot.smoothed_ms, floor) << slot.back_offs;
      } else if (slot.unanswered && now_ms >= slot.next_probe_ms) {
        allowed = timeout_ms;
        slot.next_probe_ms = now_ms + kProbeIntervalMs;
      }
      wait = std::max(wait, std::clamp(allowed, floor, timeout_ms));
    });
  }
  return now_ms + wait;
}

void NameserverTimes::answered(const SocketAddress& server, std::int64_t round_trip_ms) noexcept {
  const std::int64_t sample = std::max<std::int64_t>(round_trip_ms, 0);
  withSlot(server, true, [&](Slot& slot) {
    const std::int64_t before = slot.smoothed_ms;
    slot.smoothed_ms = smoothed(before, sample);
    recount(before, slot.smoothed_ms);
    slot.unanswered = false;
    slot.back_offs = 0;  // RFC 6298 5.7: a new sample ends the back-off
  });
}

void NameserverTimes::unanswered(std::span<const SocketAddress> servers) noexcept {
  for (const SocketAddress& server : servers) {
    withSlot(server, true, [](Slot& slot) {
      slot.unanswered = true;
      if (slot.smoothed_ms >= 0 && slot.back_offs < kMaxBackOffs) ++slot.back_offs;
    });
  }
}

std::optional<std::int64_t> NameserverTimes::roundTripMs(const SocketAddress& server) noexcept {
  std::optional<std::int64_t> found;
  withSlot(server, false, [&](Slot& slot) {
    if (slot.smoothed_ms >= 0) found = slot.smoothed_ms;
  });
  return found;
}

Result<NameserverSet> NameserverSet::loadRoots(std::span<const std::string_view> hints,
                                               std::uint16_t port) {
  NameserverSet set;
  for (std::string_view hint : hints) {
    DNS_ASSIGN_OR_RETURN(const SocketAddress address, SocketAddress::fromIp(hint, port));
    set.append(address);
  }
  return set;
}

void NameserverSet::append(const SocketAddress& addr) {
  if (full() || contains(addr)) return;
  addrs[count++] = addr;
}

bool NameserverSet::contains(const SocketAddress& addr) const {
  return std::ranges::any_of(slice(), [&](const SocketAddress& held) { return held.sameEndpoint(addr); });
}

void NameserverSet::replace(const NameserverSet& other) { *this = other; }

std::optional<SocketAddress> nameserverAddress(const RData& rdata, std::uint16_t port) {
  SocketAddress out;
  if (const A* a = rdata.get<A>()) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out.storage);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    std::memcpy(&v4->sin_addr, a->addr.data(), a->addr.size());
    out.length = sizeof(sockaddr_in);
    return out;
  }
  if (const AAAA* aaaa = rdata.get<AAAA>()) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    std::memcpy(&v6->sin6_addr, aaaa->addr.data(), aaaa->addr.size());
    out.length = sizeof(sockaddr_in6);
    return out;
  }
  return std::nullopt;
}

}  // namespace dns
