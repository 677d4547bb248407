// The timing of one exchange of a resolution step: shows the wait to the
// resolution's watcher (when it was sent, by when a reply is expected) and
// notes in NameserverTimes how the servers asked did.
//
// A reply is timed for the server that sent it only. A truncated UDP reply
// times its server at once, and the TCP exchange that follows (a connection,
// then the query) is expected within that server's own allowance from the
// moment it starts: within what was left of the UDP allowance, a healthy
// server at a 70 ms round trip would look silent.
#pragma once

#include <cstdint>
#include <span>

#include "base/io.hpp"
#include "codec/name.hpp"
#include "engine/recursor_nameserver.hpp"
#include "engine/recursor_transport.hpp"
#include "engine/resolver.hpp"

namespace dns {

class ExchangeTiming final : public ExchangeObserver {
 public:
  // An exchange with `servers` (borrowed until finished), the name servers of
  // `zone`, starts now under `upstream` (borrowed too).
  ExchangeTiming(NameserverTimes& times, const IoContext& io, const UpstreamEngine& upstream,
                 std::span<const SocketAddress> servers, const DnsName& zone) noexcept;
  ExchangeTiming(const ExchangeTiming&) = delete;
  ExchangeTiming& operator=(const ExchangeTiming&) = delete;

  void turningToTcp(const SocketAddress& server) noexcept override;
  // The exchange ended with `reply`.
  void finished(const Result<QueryResult>& reply) noexcept;

 private:
  // From now on the exchange waits on `servers`.
  void waitOn(std::span<const SocketAddress> servers) noexcept;

  NameserverTimes& times_;
  const IoContext& io_;
  const UpstreamEngine& upstream_;
  std::span<const SocketAddress> waiting_on_;  // those a wait without a reply counts against
  SocketAddress tcp_server_;
  std::int64_t sent_ms_ = 0;  // when the current leg (UDP, then TCP) started
  bool over_tcp_ = false;
};

}  // namespace dns
