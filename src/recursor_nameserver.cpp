#include "recursor_nameserver.hpp"

#include "build_settings.hpp"

namespace dns {

static_assert(build_settings::kRootHints.size() <= NameserverSet::kCapacity,
              "more root hints than a name-server set can hold");

NameserverSet NameserverSet::loadRoots(std::uint16_t port) {
  NameserverSet set;
  for (std::string_view hint : build_settings::kRootHints) {
    // The hints are checked to be IPv4 addresses when the build is configured.
    if (auto addr = SocketAddress::fromIp(hint, port)) set.append(*addr);
  }
  return set;
}

void NameserverSet::append(const SocketAddress& addr) {
  if (full()) return;
  addrs[count++] = addr;
}

void NameserverSet::replace(const NameserverSet& other) { *this = other; }

}  // namespace dns
