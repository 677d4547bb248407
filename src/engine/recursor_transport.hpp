// Upstream queries of the resolution engine: builds the iterative query for one
// step and exchanges it with the current name-server set.
//
// Upstream query wire form: a random ID, every header flag clear (recursion
// not desired), one question of class IN with the name exactly as held (no
// case randomisation), and an OPT record advertising 4096 bytes with the DO
// bit set (RFC 6891, RFC 3225), whether or not validation is on.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "codec/constants.hpp"
#include "base/error.hpp"
#include "base/io.hpp"
#include "codec/name.hpp"
#include "engine/resolver.hpp"

namespace dns {

// What a running resolution shows of its current exchange to whoever runs it,
// and how that runner ends it early. The resolution writes the times; the
// runner reads them and raises `ended_early`, on the same thread.
struct ExchangeWatch {
  bool ended_early = false;  // from now on the resolution counts as expired
  // Raised with `ended_early` when the resolution gave its room to another
  // zone's question rather than for its servers' silence: the wait it ended
  // says nothing of them.
  bool ended_for_share = false;
  // The zone whose name servers the current exchange asks (the delegation
  // the resolution waits on), kept until the next exchange; empty before the
  // first.
  DnsName zone{};
  // Monotonic milliseconds: when the exchange now waiting was sent (none:
  // not waiting on a name server), and by when its servers' reply is
  // expected (NameserverTimes; renewed when the exchange turns to TCP); a
  // wait beyond it is evidence of silence.
  std::optional<std::int64_t> waiting_since_ms{};
  std::int64_t reply_expected_by_ms = 0;
};

// Upstream transport settings: fixed values held by the daemon and passed by
// reference to every resolution. `timeout_ms` must fit a signed 32-bit count.
//
// A client question's resolution runs on a copy that carries its deadline, so
// every resolution it starts (name-server address lookups, the validator's key
// lookups) and every exchange they make ends by then.
struct UpstreamEngine {
  std::uint32_t timeout_ms = 3000;  // one reply; also the TCP connect and read deadline
  std::uint8_t attempts = 1;        // send-and-wait rounds per exchange
  bool tcp_fallback = true;         // ask a truncated UDP reply again over TCP
  // Monotonic milliseconds by which the whole client question ends; none: no
  // bound beyond the limits of each resolution.
  std::optional<std::int64_t> deadline_ms{};
  // Kept up to date by every exchange of the question, whose runner may end
  // it before its deadline through it (the daemon gives the room of a
  // resolution whose servers look silent to a newer question). Borrowed;
  // none: nobody watches and it is never ended early.
  ExchangeWatch* watch = nullptr;
  // Told how the exchange now running goes on (set by the resolution step
  // that runs it). Borrowed; none: nobody is told.
  ExchangeObserver* observer = nullptr;

  [[nodiscard]] bool endedEarly() const { return watch != nullptr && watch->ended_early; }
  [[nodiscard]] bool endedForShare() const { return endedEarly() && watch->ended_for_share; }
  [[nodiscard]] bool expiredAt(std::int64_t now_ms) const {
    return (deadline_ms && now_ms >= *deadline_ms) || endedEarly();
  }
};

// UDP payload size advertised in every upstream query.
inline constexpr std::uint16_t kUpstreamUdpPayloadSize = 4096;

struct UpstreamRequest {
  std::vector<std::uint8_t> packet;  // the query in wire form
  std::uint16_t query_id = 0;        // its message ID
};

// Builds the query for (name, qtype) with an ID of two random bytes from `io`.
// Errors: OutOfMemory; QueryBuildError for any other failure.
[[nodiscard]] Result<UpstreamRequest> prepareUpstreamRequest(const IoContext& io,
                                                             const DnsName& name, QType qtype);

[[nodiscard]] ResolverOptions resolverOptions(const UpstreamEngine& upstream);

// Asks one server. Errors: those of queryWithPacket and prepareUpstreamRequest.
[[nodiscard]] Result<QueryResult> queryUpstream(const IoContext& io, const SocketAddress& server,
                                                const DnsName& name, QType qtype,
                                                const UpstreamEngine& upstream);

// Asks every server at once with one request; the first acceptable reply wins.
[[nodiscard]] Result<QueryResult> queryUpstreamFanout(const IoContext& io,
                                                      std::span<const SocketAddress> servers,
                                                      const DnsName& name, QType qtype,
                                                      const UpstreamEngine& upstream);

}  // namespace dns
