// The set of upstream name servers one resolution step asks.
//
// A set holds at most 13 addresses, in the order they were learned (glue order,
// NS order or root-hint order); producers stop at 13 and no server is ever
// ranked, reordered or forgotten. It holds each address (with its port) once:
// a referral may give one address to many name-server names, and an exchange
// sends one datagram to each address of its set, so a set that kept the copies
// would make the engine send that address many datagrams per exchange (a
// reflection).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>

#include "base/error.hpp"
#include "base/io.hpp"
#include "codec/rdata.hpp"

namespace dns {

struct NameserverSet {
  static constexpr std::size_t kCapacity = 13;

  std::size_t count = 0;
  std::array<SocketAddress, kCapacity> addrs{};

  // The root servers named by `hints` (numeric addresses), in their order,
  // with `port`; the first 13 when there are more. Error: InvalidAddress.
  [[nodiscard]] static Result<NameserverSet> loadRoots(std::span<const std::string_view> hints,
                                                       std::uint16_t port);

  // Adds `addr` at the end; dropped silently when the set holds it already
  // (same address and port) or is full.
  void append(const SocketAddress& addr);
  // The set holds `addr` (same address and port).
  [[nodiscard]] bool contains(const SocketAddress& addr) const;
  // The held addresses, in order.
  std::span<const SocketAddress> slice() const { return {addrs.data(), count}; }
  // Makes this set a copy of `other`.
  void replace(const NameserverSet& other);

  bool empty() const { return count == 0; }
  bool full() const { return count == kCapacity; }
};

// How long each name server this engine asked took to answer: what a wait on
// a server may be expected to last, so that whoever runs a resolution can tell
// a slow server from a silent one (RFC 6298's smoothed round trip, without
// its variance: the allowance is a multiple of it). A reply is timed for the
// server it came from only; a wait that ends without a reply backs the
// allowance of each server asked off (RFC 6298 5.5), until one of them
// answers again. Bounded: one slot per hash of the address, which a newer
// server takes over. Used from every worker thread at once.
class NameserverTimes {
 public:
  // The least a wait is allowed before its servers look silent: a little
  // beyond a round trip across the Internet.
  static constexpr std::int64_t kFloorMs = 200;
  // A wait is expected to end within this many smoothed round trips.
  static constexpr std::int64_t kRoundTrips = 3;
  // A server that never answered, and whose last wait was given up, gets one
  // wait of the whole time-out (a probe) at most this often: a slow server
  // is heard once, and a silent one holds one resolution's room at a time.
  static constexpr std::int64_t kProbeIntervalMs = 10000;
  // Each wait given up on a server that answered before doubles its
  // allowance, this many times at most (64 times: beyond any time-out).
  static constexpr std::uint8_t kMaxBackOffs = 6;
  static constexpr std::size_t kSlots = 4096;

  NameserverTimes() = default;
  NameserverTimes(const NameserverTimes&) = delete;
  NameserverTimes& operator=(const NameserverTimes&) = delete;

  // The monotonic time by which a reply from `servers`, asked at `now_ms`
  // with `timeout_ms` for the whole wait, is expected; the latest of theirs:
  // - a server that answered: kRoundTrips of its smoothed round trip,
  //   doubled for each wait given up on it since its last reply;
  // - one that never did: kRoundTrips of the typical round trip, or the
  //   whole time-out for its probe;
  // each at least kFloorMs and at most `timeout_ms`.
  [[nodiscard]] std::int64_t replyExpectedBy(std::span<const SocketAddress> servers, std::int64_t now_ms,
                                             std::int64_t timeout_ms) noexcept;
  // `server` answered `round_trip_ms` after it was asked.
  void answered(const SocketAddress& server, std::int64_t round_trip_ms) noexcept;
  // A wait on `servers` ended without a reply (its time-out, or the
  // resolution was ended early).
  void unanswered(std::span<const SocketAddress> servers) noexcept;

  // The smoothed round trip of `server`; none when it never answered.
  [[nodiscard]] std::optional<std::int64_t> roundTripMs(const SocketAddress& server) noexcept;
  // The typical round trip, for servers never heard from: the median of the
  // smoothed round trips of the servers that answered, each counted once
  // however often it is asked, so that the slow servers of one zone cannot
  // stretch it (half of all servers heard from would have to be as slow);
  // to the next power of two, rounded up. None before any server answered.
  [[nodiscard]] std::optional<std::int64_t> typicalRoundTripMs() const noexcept;

 private:
  struct Slot {
    SocketAddress server{};
    std::int64_t smoothed_ms = -1;  // -1: never answered
    bool unanswered = false;        // the last wait ended without a reply
    std::uint8_t back_offs = 0;     // waits given up since the last reply
    std::int64_t next_probe_ms = 0;
  };
  static constexpr std::size_t kShards = 16;
  // Servers by the bit width of their smoothed round trip: [2^(b-1), 2^b) ms
  // in bucket b; the last one holds everything slower.
  static constexpr std::size_t kBuckets = 16;

  // Calls `body` with the slot of `server`, its shard locked; a slot that
  // another server holds is taken over when `take_over`, else left alone.
  template <typename Body>
  void withSlot(const SocketAddress& server, bool take_over, Body&& body) noexcept;
  // Moves a server's count from the bucket of `from_ms` to that of `to_ms`
  // (-1: none).
  void recount(std::int64_t from_ms, std::int64_t to_ms) noexcept;

  std::array<std::mutex, kShards> locks_;
  std::array<Slot, kSlots> slots_{};
  std::array<std::atomic<std::uint32_t>, kBuckets> servers_by_round_trip_{};
};

// The address of an A or AAAA record's data with `port`; none for any other type.
std::optional<SocketAddress> nameserverAddress(const RData& rdata, std::uint16_t port);

}  // namespace dns
