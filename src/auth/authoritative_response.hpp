// The authoritative answer builders: the wire bytes of a positive, NODATA or
// NXDOMAIN reply from the result of a backend lookup.
//
// Every reply carries the query's ID, QR and AA (RD is not copied; TC, RA, AD
// and CD are never set), the question as received, and an OPT record only when
// the query had one: version 0, the query's DO bit, its payload size clamped
// to 512..4096 and the given options (none, or this server's COOKIE option).
//
// A positive reply holds the owner's records of the asked type (every record
// for ANY) in zone order and an additional section with the A and then AAAA
// records of the first eight distinct name servers and mail exchangers its
// NS and MX records name, each address record once. A negative reply holds the
// zone's SOA record in the authority section, its TTL lowered to the SOA's
// MINIMUM field when that is smaller (RFC 2308 3), so that a resolver keeps
// the non-existence no longer than the zone asks.
//
// Replies are built whole or not at all: a record that cannot be written fails
// the whole build, which the caller answers with SERVFAIL.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "auth/backend_types.hpp"
#include "auth/zone.hpp"
#include "base/error.hpp"
#include "codec/constants.hpp"
#include "codec/edns.hpp"
#include "codec/name.hpp"
#include "codec/writer.hpp"
#include "daemon/authoritative_protocol.hpp"

namespace dns {

inline constexpr std::size_t kMaxAdditionalTargets = 8;

// The names whose address records go into the additional section: distinct
// (ignoring case), in the order first met, at most eight.
struct AdditionalTargets {
  std::array<DnsName, kMaxAdditionalTargets> names;
  std::size_t count = 0;

  [[nodiscard]] std::span<const DnsName> view() const noexcept { return {names.data(), count}; }
};

// Identity of a record already in the additional section. The text is a view
// into the zone, which stays unchanged while the read session is open.
struct AdditionalRecordKey {
  std::string_view text;
  QType rtype{};
  DnsName name;
};
using WrittenRecords = std::vector<AdditionalRecordKey>;

// The target of an NS (its nsdname) or MX record (its exchange), from the
// record's typed data; none for every other type and for text-only records.
[[nodiscard]] const DnsName* recordAdditionalTarget(const ZoneRecord& record) noexcept;
[[nodiscard]] bool containsDnsName(std::span<const DnsName> names, const DnsName& name) noexcept;
// Same type, owner equal ignoring case, data text equal byte for byte.
[[nodiscard]] bool containsWrittenRecord(const WrittenRecords& written, const ZoneRecord& record) noexcept;
// Targets of the records of `found` that match `qtype` (every record for ANY).
[[nodiscard]] AdditionalTargets collectAdditionalTargets(std::span<const ZoneRecord> found, QType qtype) noexcept;

// A writer holding the reply's header (ID, QR, AA, `rcode`) and question.
// Error: OutOfMemory.
[[nodiscard]] Result<PacketWriter> startAuthoritativeReply(const QueryParseContext& query, RCode rcode) noexcept;
// The answer section of a positive reply. Errors: the first failing record's;
// InvalidZoneData (logged) when no record matched.
[[nodiscard]] VoidResult writeAnswerSection(PacketWriter& pw, const QueryParseContext& query,
                                            std::span<const ZoneRecord> found) noexcept;
// Writes the records of a target lookup whose type is `qtype` and that are not
// in `written` yet, and remembers them. Errors: the writer's, OutOfMemory.
[[nodiscard]] VoidResult appendAdditionalRecords(PacketWriter& pw, const LookupResult& result, QType qtype,
                                                 WrittenRecords& written) noexcept;
// The OPT record when the query had EDNS, then the finished message.
[[nodiscard]] Result<std::vector<std::uint8_t>> finishAuthoritativeReply(PacketWriter& pw,
                                                                         const QueryParseContext& query,
                                                                         std::span<const EdnsOption> options) noexcept;

// Looks `target_name` up and writes its records of `qtype` (A or AAAA) into
// the additional section. A target outside the zone or without such records
// adds nothing. Errors: the lookup's and the writer's.
template <class Session>
[[nodiscard]] VoidResult appendAdditionalLookupResults(PacketWriter& pw, const Session& read,
                                                       const DnsName& target_name, QType qtype,
                                                       WrittenRecords& written) noexcept {
  DNS_ASSIGN_OR_RETURN(const LookupResult result, read.lookup(target_name, qtype));
  return appendAdditionalRecords(pw, result, qtype, written);
}

// The additional section of a positive reply: for each target in order, its
// A records, then its AAAA records.
template <class Session>
[[nodiscard]] VoidResult addPositiveAdditionalRecords(PacketWriter& pw, const Session& read,
                                                      std::span<const ZoneRecord> found, QType qtype) noexcept {
  const AdditionalTargets targets = collectAdditionalTargets(found, qtype);
  if (targets.count == 0) return {};
  WrittenRecords written;
  for (const DnsName& target : targets.view()) {
    DNS_RETURN_IF_ERROR(appendAdditionalLookupResults(pw, read, target, QType::a, written));
    DNS_RETURN_IF_ERROR(appendAdditionalLookupResults(pw, read, target, QType::aaaa, written));
  }
  return {};
}

// A positive reply (RCODE NOERROR) from the owner's whole record list `found`;
// `read` is the open session the list came from, used again for the
// additional section. Errors: OutOfMemory, the records' and the writer's
// errors, the lookups' errors, InvalidZoneData.
template <class Session>
[[nodiscard]] Result<std::vector<std::uint8_t>> buildPositiveResponse(const QueryParseContext& query,
                                                                      const Session& read,
                                                                      std::span<const ZoneRecord> found,
                                                                      std::span<const EdnsOption> options) noexcept {
  DNS_ASSIGN_OR_RETURN(PacketWriter pw, startAuthoritativeReply(query, RCode::no_error));
  DNS_RETURN_IF_ERROR(writeAnswerSection(pw, query, found));
  DNS_RETURN_IF_ERROR(addPositiveAdditionalRecords(pw, read, found, query.qtype));
  return finishAuthoritativeReply(pw, query, options);
}

// The TTL of the SOA record in a negative answer (RFC 2308 3): the smaller of
// the SOA's own TTL and its MINIMUM field; the record's TTL when it holds no
// typed SOA data.
[[nodiscard]] std::uint32_t negativeAnswerTtl(const ZoneRecord& soa) noexcept;

// A NODATA (`rcode` NOERROR) or NXDOMAIN reply with the zone's SOA record, if
// it has one, at its negative-answer TTL in the authority section. Errors: the
// SOA's and the writer's.
[[nodiscard]] Result<std::vector<std::uint8_t>> buildNegativeResponse(const QueryParseContext& query, RCode rcode,
                                                                      const std::optional<ZoneRecord>& soa,
                                                                      std::span<const EdnsOption> options) noexcept;

}  // namespace dns
