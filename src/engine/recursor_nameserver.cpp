#include "engine/recursor_nameserver.hpp"

#include <arpa/inet.h>

#include <algorithm>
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

}  // namespace

template <typename Body>
void NameserverTimes::withSlot(const SocketAddress& server, bool take_over, Body&& body) noexcept {
  const std::uint64_t hash = hashOf(server);
  const std::size_t index = hash % kSlots;
  std::lock_guard lock(locks_[index % kShards]);
  Slot& slot = slots_[index];
  if (!slot.server.sameEndpoint(server)) {
    if (!take_over) return;
    slot = Slot{.server = server};
  }
  body(slot);
}

std::int64_t NameserverTimes::replyExpectedBy(std::span<const SocketAddress> servers, std::int64_t now_ms,
                                              std::int64_t timeout_ms) noexcept {
  const std::int64_t typical = typical_ms_.load(std::memory_order_relaxed);
  const std::int64_t floor = std::min(kFloorMs, timeout_ms);
  std::int64_t wait = floor;
  for (const SocketAddress& server : servers) {
    withSlot(server, true, [&](Slot& slot) {
      std::int64_t allowed = kRoundTrips * std::max<std::int64_t>(typical, 0);
      if (slot.smoothed_ms >= 0) {
        allowed = kRoundTrips * slot.smoothed_ms;
      } else if (slot.unanswered && now_ms >= slot.next_probe_ms) {
        allowed = timeout_ms;
        slot.next_probe_ms = now_ms + kProbeIntervalMs;
      }
      wait = std::max(wait, std::clamp(allowed, floor, timeout_ms));
    });
  }
  return now_ms + wait;
}

void NameserverTimes::answered(std::span<const SocketAddress> servers, std::int64_t round_trip_ms) noexcept {
  const std::int64_t sample = std::max<std::int64_t>(round_trip_ms, 0);
  for (const SocketAddress& server : servers) {
    withSlot(server, true, [&](Slot& slot) {
      slot.smoothed_ms = smoothed(slot.smoothed_ms, sample);
      slot.unanswered = false;
    });
  }
  // Threads that answer at once may lose one another's sample: an estimate.
  typical_ms_.store(smoothed(typical_ms_.load(std::memory_order_relaxed), sample), std::memory_order_relaxed);
}

void NameserverTimes::unanswered(std::span<const SocketAddress> servers) noexcept {
  for (const SocketAddress& server : servers) {
    withSlot(server, true, [](Slot& slot) { slot.unanswered = true; });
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
