#include "auth/authoritative_response.hpp"

#include <algorithm>
#include <new>

#include "base/log.hpp"
#include "codec/header.hpp"
#include "codec/rdata/common.hpp"

namespace dns {
namespace {

bool matchesQuestion(const ZoneRecord& record, QType qtype) noexcept {
  return qtype == QType::any || record.rtype == qtype;
}

}  // namespace

const DnsName* recordAdditionalTarget(const ZoneRecord& record) noexcept {
  const RData* data = record.typed();
  if (data == nullptr) return nullptr;
  if (const auto* ns = data->get<NS>()) return &ns->nsdname;
  if (const auto* mx = data->get<MX>()) return &mx->exchange;
  return nullptr;
}

bool containsDnsName(std::span<const DnsName> names, const DnsName& name) noexcept {
  for (const DnsName& candidate : names) {
    if (candidate.eql(name)) return true;
  }
  return false;
}

bool containsWrittenRecord(const WrittenRecords& written, const ZoneRecord& record) noexcept {
  for (const AdditionalRecordKey& key : written) {
    if (key.rtype == record.rtype && key.name.eql(record.name) && key.text == record.text()) return true;
  }
  return false;
}

AdditionalTargets collectAdditionalTargets(std::span<const ZoneRecord> found, QType qtype) noexcept {
  AdditionalTargets targets;
  for (const ZoneRecord& record : found) {
    if (targets.count == kMaxAdditionalTargets) break;
    if (!matchesQuestion(record, qtype)) continue;
    const DnsName* target = recordAdditionalTarget(record);
    if (target == nullptr || containsDnsName(targets.view(), *target)) continue;
    targets.names[targets.count++] = *target;
  }
  return targets;
}

Result<PacketWriter> startAuthoritativeReply(const QueryParseContext& query, RCode rcode) noexcept {
  DNS_ASSIGN_OR_RETURN(PacketWriter pw, PacketWriter::init(query.qname, query.qtype, query.qclass));
  HeaderView header = pw.getHeader();
  header.setId(query.query_id);
  header.setQr();
  header.setAa();
  header.setRcode(rcode);
  return pw;
}

VoidResult writeAnswerSection(PacketWriter& pw, const QueryParseContext& query,
                              std::span<const ZoneRecord> found) noexcept {
  std::size_t written = 0;
  for (const ZoneRecord& record : found) {
    if (!matchesQuestion(record, query.qtype)) continue;
    DNS_RETURN_IF_ERROR(record.writeTo(pw, Section::answer));
    ++written;
  }
  if (written == 0) {
    std::array<char, kNameTextBufferSize> text;
    const auto name = query.qname.toStr(text);
    log::error("All records in answer section failed to serialize for ",
               name ? *name : std::string_view("<invalid>"));
    return std::unexpected(Error::InvalidZoneData);
  }
  return {};
}

VoidResult appendAdditionalRecords(PacketWriter& pw, const LookupResult& result, QType qtype,
                                   WrittenRecords& written) noexcept {
  if (!result.isFound()) return {};
  for (const ZoneRecord& record : result.records) {
    if (record.rtype != qtype || containsWrittenRecord(written, record)) continue;
    DNS_RETURN_IF_ERROR(record.writeTo(pw, Section::additional));
    try {
      written.push_back({record.text(), record.rtype, record.name});
    } catch (const std::bad_alloc&) {
      return std::unexpected(Error::OutOfMemory);
    }
  }
  return {};
}

Result<std::vector<std::uint8_t>> finishAuthoritativeReply(PacketWriter& pw, const QueryParseContext& query,
                                                           std::span<const EdnsOption> options) noexcept {
  if (query.edns_info) {
    AddOptOptions opts;
    opts.options = options;
    opts.dnssec_ok = query.edns_info->dnssec_ok;
    DNS_RETURN_IF_ERROR(addOpt(pw, query.edns_info->udp_payload_size, opts));
  }
  return pw.finish();
}

std::uint32_t negativeAnswerTtl(const ZoneRecord& soa) noexcept {
  const RData* data = soa.typed();
  const auto* fields = data != nullptr ? data->get<SOA>() : nullptr;
  if (fields == nullptr) return soa.ttl;
  return std::min(soa.ttl, fields->minimum);
}

Result<std::vector<std::uint8_t>> buildNegativeResponse(const QueryParseContext& query, RCode rcode,
                                                        const std::optional<ZoneRecord>& soa,
                                                        std::span<const EdnsOption> options) noexcept {
  DNS_ASSIGN_OR_RETURN(PacketWriter pw, startAuthoritativeReply(query, rcode));
  if (soa) {
    ZoneRecord authority = *soa;
    authority.ttl = negativeAnswerTtl(*soa);
    DNS_RETURN_IF_ERROR(authority.writeTo(pw, Section::authority));
  }
  return finishAuthoritativeReply(pw, query, options);
}

}  // namespace dns
