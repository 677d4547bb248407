#include "engine/upstream_exchange.hpp"

namespace dns {

Result<QueryResult> NetworkExchange::exchange(std::span<const SocketAddress> servers,
                                              const DnsName& name, QType qtype,
                                              const UpstreamEngine& upstream) {
  if (servers.empty()) return std::unexpected(Error::NetworkError);
  if (servers.size() == 1) return queryUpstream(io_, servers.front(), name, qtype, upstream);
  return queryUpstreamFanout(io_, servers, name, qtype, upstream);
}

}  // namespace dns
