// The engine's own response packets, built fresh from a final upstream
// response: positive answers carry the question and the answer section (the
// CNAME chain first), negative answers (NXDOMAIN, NODATA) the question, the
// CNAME chain that led to the missing name or type in the answer section
// (RFC 2308 2.1 and 2.2) and the authority section. Nothing of the upstream
// header is copied but its RCODE; the message ID is 0 and RD clear until the
// daemon writes the client's into its copy. No OPT record is ever written.
//
// TTLs are written as received, except that a TTL with its most significant
// bit set is written as 0 (RFC 2181 8), and that no authority record of a
// negative answer carries more than the negative answer's TTL (RFC 2308 3).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "codec/constants.hpp"
#include "base/error.hpp"
#include "codec/name.hpp"
#include "codec/record.hpp"

namespace dns {

// The engine's outcome for one question.
struct ResolveResult {
  std::vector<std::uint8_t> packet;  // complete response, message ID 0; owned by the caller
  std::uint16_t answer_count = 0;    // records in the answer section (a negative result's CNAME chain)
  RCode rcode = RCode::no_error;     // response code carried in `packet`
  bool from_cache = false;           // copied from the answer cache
  bool validated = false;            // proven secure by DNSSEC; the packet then carries AD
  bool has_dnssec_records = false;   // the upstream response held DNSSEC records
  // The answer section holds RRSIGs that came with followed CNAMEs; they are
  // for clients that set DO (RFC 4035 3.2.1), see withoutChainSignatures.
  bool chain_signatures = false;
};

// Cache lifetime of a positive answer without any record.
inline constexpr std::uint32_t kDefaultAnswerTtl = 300;
// TTL of a negative answer without an SOA record.
inline constexpr std::uint32_t kNegativeCacheTtl = 30;
// The largest TTL (RFC 2181 8): a TTL field with its most significant bit set
// is read as 0.
inline constexpr std::uint32_t kMaxTtl = 0x7FFF'FFFF;

[[nodiscard]] constexpr std::uint32_t effectiveTtl(std::uint32_t ttl) noexcept {
  return ttl > kMaxTtl ? 0 : ttl;
}

struct ResultPacket {
  std::vector<std::uint8_t> packet;
  std::uint16_t answer_count = 0;
};

// Whether a question of this type follows CNAMEs (RFC 1034 3.6.2): all but
// CNAME, which the CNAME record answers, and RRSIG, which the signatures at
// the name itself answer, as they sit beside a CNAME (RFC 4035 2.5).
[[nodiscard]] bool followsCnames(QType qtype);

// What an upstream response may tell about one question: the records of its
// answer section of class IN whose owner is the name asked or a name reached
// from it through the CNAME records of that section (RFC 1034 4.3.2), of the
// type asked (any type for ANY), CNAME, or RRSIG covering those; for a
// question of type RRSIG, the RRSIG records of the name asked. Everything
// else a server puts in its answer section (an OPT record, another class,
// another owner) is no part of the answer (RFC 2181 5.4.1): it is neither
// passed on nor cached.
class AnswerScope {
 public:
  // The scope of `response` to (name, qtype); a question for CNAME or RRSIG
  // follows no chain.
  [[nodiscard]] static AnswerScope of(const DnsMessage& response, const DnsName& name, QType qtype);

  [[nodiscard]] bool contains(const DnsRecord& record) const;
  // Records of `response` within the scope.
  [[nodiscard]] std::size_t countIn(const DnsMessage& response) const;

 private:
  bool ownsName(const DnsName& name) const;
  bool typeBelongs(const DnsRecord& record) const;

  // The name asked and the chain's targets; the chain is at most
  // kMaxChainNames - 1 links long in one response.
  static constexpr std::size_t kMaxChainNames = 12;
  std::array<DnsName, kMaxChainNames> names_{};
  std::size_t count_ = 0;
  QType qtype_{};
};

// The name a final response answers: the target of the last CNAME record of
// the chain (whose RRSIGs may come after it), else `qname`.
[[nodiscard]] const DnsName& finalName(const DnsName& qname, std::span<const DnsRecord> cname_chain);

// The positive response for (qname, qtype): header QR, RA, AD when
// `validated`, the upstream RCODE; the question; then every record of
// `cname_chain` in the order followed and the records of `response` within
// the AnswerScope of the final name, in message order. Errors: OutOfMemory;
// ServFail when a record cannot be written back.
[[nodiscard]] Result<ResultPacket> buildResult(const DnsName& qname, QType qtype,
                                               const DnsMessage& response,
                                               std::span<const DnsRecord> cname_chain,
                                               bool validated);

// The negative response for (qname, qtype): header QR, RA and `rcode`; the
// question; every record of `cname_chain` in the order followed, in the
// answer section; every authority-section record of `response` in message
// order, its TTL at most `negative_ttl` (RFC 2308 3: the SOA's TTL is the
// smaller of its own and its MINIMUM; records beside it, such as its RRSIG,
// keep no more, RFC 4034 3). Errors: OutOfMemory; ServFail when a record
// cannot be written back.
[[nodiscard]] Result<ResultPacket> buildNegativePacket(const DnsName& qname, QType qtype,
                                                       RCode rcode, const DnsMessage& response,
                                                       std::span<const DnsRecord> cname_chain,
                                                       std::uint32_t negative_ttl);

// The smallest TTL of the chain's records and the records of the result built
// by buildResult, 0 included (RFC 1035 3.2.1: such a result is not cached);
// kDefaultAnswerTtl when there is no record at all.
[[nodiscard]] std::uint32_t extractAnswerTtl(const DnsName& qname, QType qtype,
                                             const DnsMessage& response,
                                             std::span<const DnsRecord> cname_chain);

// The negative answer's TTL: for the first authority-section SOA record
// (RFC 2308 3 and 5), the smaller of its TTL and its MINIMUM;
// `negative_cache_ttl` when there is none.
[[nodiscard]] std::uint32_t extractNegativeTtl(const DnsMessage& response,
                                               std::uint32_t negative_cache_ttl);

// How long the packet of buildNegativePacket stays true: extractNegativeTtl,
// or less when a record of the chain or of the authority section has less.
[[nodiscard]] std::uint32_t extractNegativeAnswerTtl(const DnsMessage& response,
                                                     std::span<const DnsRecord> cname_chain,
                                                     std::uint32_t negative_cache_ttl);

// Whether the authority section holds a record of type SOA decoded as SOA.
[[nodiscard]] bool hasNegativeSoa(const DnsMessage& response);

// Whether the CNAME chain holds RRSIG records.
[[nodiscard]] bool hasChainSignatures(std::span<const DnsRecord> cname_chain);

// Whether any record, in any section, is a DS, RRSIG, NSEC, DNSKEY, NSEC3,
// NSEC3PARAM, CDS or CDNSKEY record.
[[nodiscard]] bool responseHasDnssecRecords(const DnsMessage& response);

}  // namespace dns
