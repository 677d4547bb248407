#include "engine/recursor_response.hpp"

#include <new>
#include <utility>

namespace dns {
namespace {

// Stores `result` under (qname, qtype) for `ttl` seconds. A result with TTL 0
// is for this question only (RFC 1035 3.2.1) and is not stored.
VoidResult store(Recursor& engine, const DnsName& qname, QType qtype, const ResolveResult& result,
                 std::uint32_t ttl) {
  if (ttl == 0) return {};
  const AnswerSummary summary{result.rcode, result.answer_count, result.validated,
                              result.has_dnssec_records, result.chain_signatures};
  if (!engine.cache.putAnswer(qname, qtype, result.packet, summary, ttl))
    return std::unexpected(Error::OutOfMemory);
  return {};
}

}  // namespace

Result<ResolveResult> buildCachedResult(Recursor& engine, const DnsName& qname, QType qtype,
                                        const DnsMessage& response,
                                        std::span<const DnsRecord> cname_chain, bool validated,
                                        bool cache_answers) {
  DNS_ASSIGN_OR_RETURN(auto built, buildResult(qname, qtype, response, cname_chain, validated));
  ResolveResult result{
      .packet = std::move(built.packet),
      .answer_count = built.answer_count,
      .rcode = response.header.rcode(),
      .from_cache = false,
      .validated = validated,
      .has_dnssec_records = responseHasDnssecRecords(response),
      .chain_signatures = hasChainSignatures(cname_chain),
  };
  if (cache_answers) {
    DNS_RETURN_IF_ERROR(store(engine, qname, qtype, result,
                              extractAnswerTtl(qname, qtype, response, cname_chain)));
  }
  return result;
}

Result<ResolveResult> buildNegativeResult(Recursor& engine, const DnsName& qname, QType qtype,
                                          RCode rcode, const DnsMessage& response,
                                          std::span<const DnsRecord> cname_chain,
                                          std::uint32_t negative_cache_ttl, bool cache_answers) {
  DNS_ASSIGN_OR_RETURN(auto built,
                       buildNegativePacket(qname, qtype, rcode, response, cname_chain,
                                           extractNegativeTtl(response, negative_cache_ttl)));
  ResolveResult result{
      .packet = std::move(built.packet),
      .answer_count = built.answer_count,
      .rcode = rcode,
      .from_cache = false,
      .validated = false,
      .has_dnssec_records = responseHasDnssecRecords(response),
      .chain_signatures = hasChainSignatures(cname_chain),
  };
  if (cache_answers) {
    DNS_RETURN_IF_ERROR(store(engine, qname, qtype, result,
                              extractNegativeAnswerTtl(response, cname_chain, negative_cache_ttl)));
  }
  return result;
}

ResponseKind classifyResponse(const DnsMessage& response, const DnsName& current_qname, QType qtype) {
  const Header& header = response.header;
  // Records that answer another question do not make this an answer.
  const bool has_answers = AnswerScope::of(response, current_qname, qtype).countIn(response) > 0;
  if (header.aa() && has_answers) return ResponseKind::answer;
  if (header.aa() && hasNegativeSoa(response)) {
    if (header.rcode() == RCode::nx_domain) return ResponseKind::nxdomain;
    if (header.rcode() == RCode::no_error) return ResponseKind::nodata;
  }
  // Without authority (or with answers that are not authoritative) nothing
  // moves the resolution forward.
  if (!has_answers && header.nsCount() > 0) return ResponseKind::referral;
  return ResponseKind::no_progress;
}

const DnsRecord* findCnameToFollow(const DnsMessage& response, const DnsName& current_qname,
                                   QType qtype) {
  if (!followsCnames(qtype)) return nullptr;
  for (const DnsRecord& record : response.records) {
    if (record.section != Section::answer || record.rtype != QType::cname) continue;
    if (record.rclass != QClass::in) continue;
    if (record.rdata.is<CNAME>() && record.name.eql(current_qname)) return &record;
  }
  return nullptr;
}

Result<std::vector<DnsRecord>> cnameWithSignatures(const DnsMessage& response, const DnsRecord& cname) {
  std::vector<DnsRecord> link;
  try {
    link.push_back(cname);
    for (const DnsRecord& record : response.records) {
      const RRSIG* rrsig = record.rdata.get<RRSIG>();
      if (record.section != Section::answer || rrsig == nullptr || record.rtype != QType::rrsig) continue;
      if (QType{rrsig->type_covered} != QType::cname || record.rclass != cname.rclass) continue;
      if (!record.name.eql(cname.name)) continue;
      DNS_ASSIGN_OR_RETURN(RData owned, record.rdata.copyOwned());
      DnsRecord copy = record;
      copy.rdata = std::move(owned);
      link.push_back(std::move(copy));
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  return link;
}

}  // namespace dns
