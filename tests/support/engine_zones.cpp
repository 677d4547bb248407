#include "support/engine_zones.hpp"

namespace dns::test {

MiniAuthority rootZone(const std::string& tld) {
  MiniAuthority m;
  m.zone(".").ns("test.", "ns1.nic.test.").a("ns1.nic.test.", tld);
  return m;
}

MiniAuthority tldZone(const std::string& leaf, const std::string& other, std::uint32_t leaf_ttl) {
  MiniAuthority m;
  m.zone("test.")
      .ns("machine.test.", "ns1.machine.test.", leaf_ttl)
      .a("ns1.machine.test.", leaf)
      .ns("other.test.", "ns1.other.test.")
      .a("ns1.other.test.", other);
  return m;
}

}  // namespace dns::test
