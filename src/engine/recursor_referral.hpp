// Reading a referral: the delegated zone, how long its servers may be cached,
// and the glue addresses of its name servers.
//
// A referral is a non-authoritative response whose authority section holds
// the NS RRset of a zone cut (RFC 1034 4.3.2 step 3b). Every helper walks the
// records in message order; nothing here decides whether a referral is
// followed (see recursor_delegation).
#pragma once

#include <cstdint>
#include <optional>

#include "codec/name.hpp"
#include "codec/record.hpp"
#include "engine/recursor_nameserver.hpp"

namespace dns {

// Cache lifetime of a delegation whose NS records all carry TTL 0.
inline constexpr std::uint32_t kDefaultDelegationTtl = 300;

// The owner of the first authority-section NS record: the zone the referral
// delegates to. None without such a record.
[[nodiscard]] std::optional<DnsName> extractDelegationName(const DnsMessage& referral);

// The smallest non-zero TTL among the authority-section NS records (any owner);
// kDefaultDelegationTtl when there is none.
[[nodiscard]] std::uint32_t extractDelegationTtl(const DnsMessage& referral);

// Whether an authority-section NS record names `host` as its name server
// (compared without regard to ASCII case).
[[nodiscard]] bool authorityContainsNameserver(const DnsMessage& referral, const DnsName& host);

// The glue addresses, with `port`, in message order: additional-section A and
// AAAA records whose owner lies in `zone` and is named by an authority NS
// record. Glue for a server outside the zone is not trusted (it could claim
// any name), so it is passed over. Stops at 13 addresses.
[[nodiscard]] NameserverSet extractGlueNameservers(const DnsMessage& referral, const DnsName& zone,
                                                   std::uint16_t port);

}  // namespace dns
