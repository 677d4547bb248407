// Which name servers a resolution asks: where it starts (the closest cached
// delegation, else the root hints), how a referral becomes the next set (glue,
// else nested resolutions of the name servers' addresses), and how a learned
// set is stored in the delegation cache.
#pragma once

#include <cstdint>
#include <optional>

#include "codec/constants.hpp"
#include "base/error.hpp"
#include "codec/name.hpp"
#include "codec/record.hpp"
#include "engine/recursor_nameserver.hpp"
#include "engine/recursor_policy.hpp"

namespace dns {

class Cache;
struct Recursor;
struct UpstreamEngine;
class ResolutionBudget;

// A name-server set and the zone it stands for.
struct DelegationPoint {
  NameserverSet nameservers;
  DnsName zone;
};

// The closest live cached delegation enclosing `name`, else `roots` (the
// engine's root servers) with the root as zone. Never fails.
[[nodiscard]] DelegationPoint initialNameservers(Cache& cache, const DnsName& name,
                                                 const NameserverSet& roots);

// Where a question for (name, qtype) starts. As initialNameservers, except
// that a DS question starts from the delegation enclosing the name's parent:
// the DS RRset lives on the parent side of the zone cut (RFC 4035 3.1.4.1),
// and the child's own servers would answer NODATA.
[[nodiscard]] DelegationPoint startingNameservers(Cache& cache, const DnsName& name, QType qtype,
                                                  const NameserverSet& roots);

// The resolution that met a referral: what the referral is judged against and
// how nested address lookups run (one level deeper, same policy, same budget).
struct ReferralScope {
  const DnsName& current_name;
  const DnsName& current_zone;
  std::uint8_t depth = 0;
  ResolutionPolicy policy;
  ResolutionBudget& budget;
};

// The name servers of the zone `referral` delegates to, or none when the
// referral is not followed: no NS record, a zone that does not enclose the
// current name or does not lie strictly below the current zone, or servers
// without any address. The set is cached when the policy allows and its
// collection ran to its end: a set whose nested address lookups the
// question's budget or deadline cut short serves that question only.
// Error: OutOfMemory only.
[[nodiscard]] Result<std::optional<DelegationPoint>> lookupDelegationNameservers(
    Recursor& recursor, const UpstreamEngine& upstream, const DnsMessage& referral,
    const ReferralScope& scope);

// Stores `set` for the referral's zone for extractDelegationTtl seconds;
// nothing without a zone. Error: OutOfMemory.
[[nodiscard]] VoidResult cacheDelegation(Cache& cache, const DnsMessage& referral,
                                         const NameserverSet& set);

}  // namespace dns
