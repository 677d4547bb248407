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

// What the nested address lookups of a referral found, and whether they
// ran to their end. A collection the question's allowance or deadline cut
// short holds only the servers looked up before: it may serve the question
// that made it, but cached it would stand for the zone for every client
// until its TTL ends, though the zone has more (and perhaps other) servers.
struct CollectedNameservers {
  NameserverSet set;
  bool complete = true;
};

// The addresses of the referral's NS targets, found by nested resolutions of
// each target's A, then AAAA records, one level deeper with the same policy.
// A lookup that fails for any reason but OutOfMemory is skipped.
Result<CollectedNameservers> resolveAuthorityNameservers(Recursor& recursor,
                                                         const UpstreamEngine& upstream,
                                                         const DnsMessage& referral,
                                                         const ReferralScope& scope) {
  CollectedNameservers collected;
  NameserverSet& set = collected.set;
  const auto nested_depth = static_cast<std::uint8_t>(scope.depth + 1);
  // A lookup that fails on its own account (its servers, its data, the depth
  // limit) says nothing of the others. One that wanted an exchange or a check
  // the question had no more of, or that ran into the question's deadline
  // (or its end, when its room was given to another question), was cut
  // short: the engine reports both as ServFail, so the budget and the
  // deadline are asked after the collection whether they ran out during it.
  const std::uint32_t refusals_before = scope.budget.refusals();
  for (const DnsRecord& record : referral.records) {
    if (set.full()) break;  // at 13 the collection is at its end
    if (record.section != Section::authority || record.rtype != QType::ns) continue;
    const NS* ns = record.rdata.get<NS>();
    if (ns == nullptr) continue;
    for (QType qtype : {QType::a, QType::aaaa}) {
      if (set.full()) break;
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
  collected.complete = scope.budget.refusals() == refusals_before &&
                       !upstream.expiredAt(recursor.io.monotonicMs());
  return collected;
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

  CollectedNameservers collected{
      extractGlueNameservers(referral, *zone, recursor.default_nameserver_port)};
  if (collected.set.empty()) {
    DNS_ASSIGN_OR_RETURN(collected, resolveAuthorityNameservers(recursor, upstream, referral, scope));
  }
  const NameserverSet& set = collected.set;
  if (set.empty()) return std::nullopt;
  if (scope.policy.cache_delegations && collected.complete) {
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

