#include "engine/recursor_nameserver.hpp"

#include <arpa/inet.h>

#include <cstring>

namespace dns {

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
  if (full()) return;
  addrs[count++] = addr;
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
