#include "engine/recursor_delegation.hpp"

#include <array>

#include "engine/recursor.hpp"
#include "engine/recursor_machine.hpp"
#include "engine/recursor_referral.hpp"
#include "engine/recursor_transport.hpp"

namespace dns {
namespace {

// A referral is followed only towards the name (the zone encloses it) and only
// downwards (strictly below the zone whose servers were asked), so that no
// server can send a resolution sideways, back up or round in circles.
bool acceptsReferral(const DnsName& zone, const ReferralScope& scope) {
  return scope.current_name.isPartOf(zone) && zone.isPartOf(scope.current_zone) &&
         !zone.eql(scope.current_zone);
}

// Appends the addresses of the answer-section records of type `qtype` of an
// engine-built result packet. A packet that cannot be decoded counts as a
// failed lookup. Error: OutOfMemory.
VoidResult appendAnswerAddresses(const std::vector<std::uint8_t>& packet, QType qtype,
                                 std::uint16_t port, NameserverSet& set) {
  auto message = DnsMessage::parse(packet);
  if (!message) {
    if (message.error() == Error::OutOfMemory) return std::unexpected(Error::OutOfMemory);
    return {};
  }
  for (const DnsRecord& record : message->records) {
    if (set.full()) break;
    if (record.section != Section::answer || record.rdata.rtype() != qtype) continue;
    if (auto address = nameserverAddress(record.rdata, port)) set.append(*address);
  }
  return {};
}

// The addresses of the referral's NS targets, found by nested resolutions of
// each target's A, then AAAA records, one level deeper with the same policy.
// A lookup that fails for any reason but OutOfMemory is skipped.
Result<NameserverSet> resolveAuthorityNameservers(Recursor& recursor,
                                                  const UpstreamEngine& upstream,
                                                  const DnsMessage& referral,
                                                  const ReferralScope& scope) {
  NameserverSet set;
  const auto nested_depth = static_cast<std::uint8_t>(scope.depth + 1);
  for (const DnsRecord& record : referral.records) {
    if (record.section != Section::authority || record.rtype != QType::ns) continue;
    const NS* ns = record.rdata.get<NS>();
    if (ns == nullptr) continue;
    for (QType qtype : {QType::a, QType::aaaa}) {
      if (set.full()) return set;
      auto result = recursor.resolveFromNetworkWithPolicy(upstream, ns->nsdname, qtype,
                                                          nested_depth, scope.policy,
                                                          &scope.budget);
      if (!result) {
        if (result.error() == Error::OutOfMemory) return std::unexpected(Error::OutOfMemory);
        continue;
      }
      DNS_RETURN_IF_ERROR(
          appendAnswerAddresses(result->packet, qtype, recursor.default_nameserver_port, set));
    }
  }
  return set;
}

}  // namespace

DelegationPoint initialNameservers(Cache& cache, const DnsName& name, const NameserverSet& roots) {
  if (auto hit = cache.findDelegation(name)) return {hit->nameservers, hit->zone};
  return {roots, DnsName::root()};
}

DelegationPoint startingNameservers(Cache& cache, const DnsName& name, QType qtype,
                                    const NameserverSet& roots) {
  if (qtype != QType::ds) return initialNameservers(cache, name, roots);
  DnsName parent = name;
  parent.chopOff();  // the root stays the root
  return initialNameservers(cache, parent, roots);
}

Result<std::optional<DelegationPoint>> lookupDelegationNameservers(
    Recursor& recursor, const UpstreamEngine& upstream, const DnsMessage& referral,
    const ReferralScope& scope) {
  const std::optional<DnsName> zone = extractDelegationName(referral);
  if (!zone || !acceptsReferral(*zone, scope)) return std::nullopt;

  NameserverSet set = extractGlueNameservers(referral, *zone, recursor.default_nameserver_port);
  if (set.empty()) {
    DNS_ASSIGN_OR_RETURN(set, resolveAuthorityNameservers(recursor, upstream, referral, scope));
  }
  if (set.empty()) return std::nullopt;
  if (scope.policy.cache_delegations) {
    DNS_RETURN_IF_ERROR(cacheDelegation(recursor.cache, referral, set));
  }
  return DelegationPoint{set, *zone};
}

VoidResult cacheDelegation(Cache& cache, const DnsMessage& referral, const NameserverSet& set) {
  const std::optional<DnsName> zone = extractDelegationName(referral);
  if (!zone) return {};
  return cache.putDelegation(*zone, set, extractDelegationTtl(referral));
}

}  // namespace dns

