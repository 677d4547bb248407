// The upper zones of the engine tests' hierarchy, for any server addresses:
// the root delegates test. to `tld`, which delegates machine.test. to `leaf`
// and other.test. to `other`, each with the glue of its one name server.
#pragma once

#include <cstdint>
#include <string>

#include "support/mini_authority.hpp"

namespace dns::test {

MiniAuthority rootZone(const std::string& tld);
// `leaf_ttl`: the TTL of machine.test.'s NS record, which bounds its cached delegation.
MiniAuthority tldZone(const std::string& leaf, const std::string& other, std::uint32_t leaf_ttl = 3600);

}  // namespace dns::test
