// Final results of a resolution: the engine's response packet for a positive
// or negative upstream answer, stored in the answer cache when the
// resolution's policy allows it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "codec/constants.hpp"
#include "base/error.hpp"
#include "codec/name.hpp"
#include "codec/record.hpp"
#include "engine/recursor.hpp"
#include "engine/recursor_result_builder.hpp"

namespace dns {

// The positive result for (qname, qtype) from the final upstream `response`
// and the CNAME records followed to reach it. When `cache_answers` is set it is
// stored under (qname, qtype) for extractAnswerTtl seconds, unless that is 0.
// The result's RCODE is the upstream one. Errors: OutOfMemory, ServFail.
[[nodiscard]] Result<ResolveResult> buildCachedResult(Recursor& engine, const DnsName& qname,
                                                      QType qtype, const DnsMessage& response,
                                                      std::span<const DnsRecord> cname_chain,
                                                      bool validated, bool cache_answers);

// The negative result (rcode 3 NXDOMAIN or 0 NODATA) for (qname, qtype) from
// the CNAME records followed to reach the final name and the upstream
// `response`'s authority section; never validated. When `cache_answers` is
// set it is stored under (qname, qtype) for extractNegativeAnswerTtl seconds
// (based on `negative_cache_ttl` without an SOA record), unless that is 0.
// Errors: OutOfMemory, ServFail.
[[nodiscard]] Result<ResolveResult> buildNegativeResult(Recursor& engine, const DnsName& qname,
                                                        QType qtype, RCode rcode,
                                                        const DnsMessage& response,
                                                        std::span<const DnsRecord> cname_chain,
                                                        std::uint32_t negative_cache_ttl,
                                                        bool cache_answers);

// How the state machine treats one upstream response to (current_qname,
// qtype), decided on its AA bit, its answers (the records of its AnswerScope),
// NSCOUNT and RCODE.
enum class ResponseKind : std::uint8_t {
  answer,       // authoritative, with answer records
  nxdomain,     // authoritative NXDOMAIN, no answers, an SOA in the authority section
  nodata,       // authoritative NOERROR, no answers, an SOA in the authority section
  referral,     // anything else without answers but with authority records
  no_progress,  // anything else: a non-authoritative answer, an empty reply
};

[[nodiscard]] ResponseKind classifyResponse(const DnsMessage& response, const DnsName& current_qname,
                                           QType qtype);

// The CNAME record to follow: the first answer-section CNAME record of class
// IN, in message order, whose owner is `current_qname` (ignoring ASCII case). None for a
// question of type CNAME or RRSIG (followsCnames).
[[nodiscard]] const DnsRecord* findCnameToFollow(const DnsMessage& response,
                                                 const DnsName& current_qname, QType qtype);

// The CNAME record `cname` of `response`, then every answer-section RRSIG of
// `response` that covers it (its owner, ignoring ASCII case, its class, type
// covered CNAME), in message order: one link of a CNAME chain as it is handed
// on. The copies hold their own data and outlive `response`. Error:
// OutOfMemory.
[[nodiscard]] Result<std::vector<DnsRecord>> cnameWithSignatures(const DnsMessage& response,
                                                                 const DnsRecord& cname);

}  // namespace dns
