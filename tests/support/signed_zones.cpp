#include "support/signed_zones.hpp"

namespace dns::test {
namespace {

constexpr std::uint16_t kTypeDs = 43, kTypeRrsig = 46, kTypeDnskey = 48;
constexpr std::uint32_t kTtl = 3600;

}  // namespace

void ZoneSigner::add(MiniAuthority& server, const TestZoneKey& key, const std::string& owner, std::uint16_t type,
                     const std::vector<Bytes>& rdatas) const {
  for (const Bytes& rdata : rdatas) server.add(owner, type, kTtl, rdata);
  server.add(owner, kTypeRrsig, kTtl, key.sign(owner, type, rdatas, kTtl, inception_, expiration_));
}

void ZoneSigner::apex(MiniAuthority& server, const TestZoneKey& key) const {
  add(server, key, key.zone(), kTypeDnskey, {key.dnskeyRdata()});
}

std::pair<MiniAuthority, MiniAuthority> ZoneSigner::rootAndTld(const TestZoneKey& root_key,
                                                               const TestZoneKey& test_key,
                                                               const std::string& tld_address) const {
  std::pair<MiniAuthority, MiniAuthority> zones;
  auto& [root, tld] = zones;
  root.zone(".").ns("test.", "ns.test.").a("ns.test.", tld_address);
  apex(root, root_key);
  add(root, root_key, "test.", kTypeDs, {test_key.dsRdata()});
  tld.zone("test.").ns("test.", "ns.test.").a("ns.test.", tld_address);
  apex(tld, test_key);
  return zones;
}

}  // namespace dns::test
