// The seam between a resolution and its name servers: every upstream question
// of the engine (each step of the state machine, and through it the nested
// lookups of name-server addresses and the validator's key lookups) goes
// through one UpstreamExchange.
//
// NetworkExchange is the engine's own: the UDP exchange with one server or
// with all servers of a set at once, and TCP for a truncated reply
// (recursor_transport, resolver). Tests put canned replies in its place.
//
// An exchange is called from every worker thread at once; implementations
// keep no per-question state, or guard what they keep.
#pragma once

#include <span>

#include "base/error.hpp"
#include "base/io.hpp"
#include "codec/constants.hpp"
#include "codec/name.hpp"
#include "engine/recursor_transport.hpp"
#include "engine/resolver.hpp"

namespace dns {

class UpstreamExchange {
 public:
  virtual ~UpstreamExchange() = default;

  // Asks `servers` (one or more, in set order) for (name, qtype, class IN)
  // and returns the first acceptable reply, parsed. Several servers are asked
  // at once; among replies that arrive together the earlier server wins.
  // Errors: Timeout, NetworkError, Truncated, ParseError, QueryBuildError,
  // OutOfMemory.
  [[nodiscard]] virtual Result<QueryResult> exchange(std::span<const SocketAddress> servers,
                                                     const DnsName& name, QType qtype,
                                                     const UpstreamEngine& upstream) = 0;
};

// Real exchanges over the platform layer's sockets, timed by `io`.
class NetworkExchange final : public UpstreamExchange {
 public:
  explicit NetworkExchange(const IoContext& io) : io_(io) {}

  [[nodiscard]] Result<QueryResult> exchange(std::span<const SocketAddress> servers,
                                             const DnsName& name, QType qtype,
                                             const UpstreamEngine& upstream) override;

 private:
  IoContext io_;
};

}  // namespace dns
