#include "engine/recursor_referral.hpp"

namespace dns {
namespace {

bool isAuthorityNs(const DnsRecord& record) {
  return record.section == Section::authority && record.rtype == QType::ns;
}

}  // namespace

std::optional<DnsName> extractDelegationName(const DnsMessage& referral) {
  for (const DnsRecord& record : referral.records) {
    if (isAuthorityNs(record)) return record.name;
  }
  return std::nullopt;
}

std::uint32_t extractDelegationTtl(const DnsMessage& referral) {
  std::optional<std::uint32_t> smallest;
  for (const DnsRecord& record : referral.records) {
    if (!isAuthorityNs(record) || record.ttl == 0) continue;
    if (!smallest || record.ttl < *smallest) smallest = record.ttl;
  }
  return smallest.value_or(kDefaultDelegationTtl);
}

bool authorityContainsNameserver(const DnsMessage& referral, const DnsName& host) {
  for (const DnsRecord& record : referral.records) {
    if (!isAuthorityNs(record)) continue;
    const NS* ns = record.rdata.get<NS>();
    if (ns != nullptr && ns->nsdname.eql(host)) return true;
  }
  return false;
}

NameserverSet extractGlueNameservers(const DnsMessage& referral, const DnsName& zone,
                                     std::uint16_t port) {
  NameserverSet set;
  for (const DnsRecord& record : referral.records) {
    if (set.full()) break;
    if (record.section != Section::additional || !record.name.isPartOf(zone)) continue;
    if (!authorityContainsNameserver(referral, record.name)) continue;
    if (auto address = nameserverAddress(record.rdata, port)) set.append(*address);
  }
  return set;
}

}  // namespace dns
