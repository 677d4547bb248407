// Signed zone data for the canned servers of engine tests: RRsets with the
// RRSIG of a test key over them, and the signed root and test. zones most of
// those tests start from.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "support/mini_authority.hpp"
#include "support/test_signer.hpp"

namespace dns::test {

// Signs with one validity period and TTL 3600.
class ZoneSigner {
 public:
  ZoneSigner(std::uint32_t inception, std::uint32_t expiration) : inception_(inception), expiration_(expiration) {}

  // Adds the RRset (owner, type) of these record data and the RRSIG of `key` over it.
  void add(MiniAuthority& server, const TestZoneKey& key, const std::string& owner, std::uint16_t type,
           const std::vector<Bytes>& rdatas) const;
  // Adds the zone's DNSKEY RRset, `key` alone, signed by itself.
  void apex(MiniAuthority& server, const TestZoneKey& key) const;

  // The root, signed by `root_key`, delegating test. to ns.test. at
  // `tld_address` with the DS of `test_key`; and test. itself, signed by
  // `test_key`, its own NS and glue included.
  std::pair<MiniAuthority, MiniAuthority> rootAndTld(const TestZoneKey& root_key, const TestZoneKey& test_key,
                                                     const std::string& tld_address) const;

 private:
  std::uint32_t inception_;
  std::uint32_t expiration_;
};

}  // namespace dns::test
