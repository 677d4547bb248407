#include "engine/recursor_result_builder.hpp"

#include <algorithm>

#include "codec/writer.hpp"

namespace dns {
namespace {

// A response header with QR and RA, AD when `validated`, and `rcode`.
Result<PacketWriter> startResponse(const DnsName& qname, QType qtype, RCode rcode, bool validated) {
  auto writer = PacketWriter::init(qname, qtype, QClass::in);
  if (!writer) return std::unexpected(Error::OutOfMemory);
  auto header = writer->getHeader();
  header.setQr();
  header.setRa();
  header.setAd(validated);
  header.setRcode(rcode);
  return writer;
}

VoidResult writeRecordOrFail(PacketWriter& writer, const DnsRecord& record, Section section,
                             std::uint32_t ttl) {
  DNS_RETURN_IF_ERROR(writer.startRecord(record.name, record.rtype, record.rclass, ttl, section));
  DNS_RETURN_IF_ERROR(record.rdata.writeTo(writer));
  return writer.commit();
}

// Writes `record` with its effective TTL, at most `max_ttl`. A record that
// cannot be written back drops the whole packet.
VoidResult writeRecord(PacketWriter& writer, const DnsRecord& record, Section section,
                       std::uint32_t max_ttl = kMaxTtl) {
  const std::uint32_t ttl = std::min(effectiveTtl(record.ttl), max_ttl);
  if (auto written = writeRecordOrFail(writer, record, section, ttl); !written)
    return std::unexpected(written.error() == Error::OutOfMemory ? Error::OutOfMemory
                                                                 : Error::ServFail);
  return {};
}

// The smallest effective TTL of `records` and `smallest`.
std::uint32_t smallestTtl(std::span<const DnsRecord> records, std::uint32_t smallest) {
  for (const auto& record : records) smallest = std::min(smallest, effectiveTtl(record.ttl));
  return smallest;
}

Result<ResultPacket> finishResult(PacketWriter& writer) {
  auto packet = writer.finish();
  if (!packet) return std::unexpected(Error::OutOfMemory);
  const std::uint16_t answer_count = Header::fromSlice(*packet).anCount();
  return ResultPacket{std::move(*packet), answer_count};
}

bool isDnssecType(QType type) {
  switch (type) {
    case QType::ds:
    case QType::rrsig:
    case QType::nsec:
    case QType::dnskey:
    case QType::nsec3:
    case QType::nsec3param:
    case QType::cds:
    case QType::cdnskey:
      return true;
    default:
      return false;
  }
}

const DnsRecord* firstNegativeSoa(const DnsMessage& response) {
  for (const auto& record : response.records)
    if (record.section == Section::authority && record.rtype == QType::soa &&
        record.rdata.is<SOA>())
      return &record;
  return nullptr;
}

bool isInAnswer(const DnsRecord& record) {
  return record.section == Section::answer && record.rclass == QClass::in;
}

}  // namespace

bool followsCnames(QType qtype) { return qtype != QType::cname && qtype != QType::rrsig; }

AnswerScope AnswerScope::of(const DnsMessage& response, const DnsName& name, QType qtype) {
  AnswerScope scope;
  scope.qtype_ = qtype;
  scope.names_[scope.count_++] = name;
  if (!followsCnames(qtype)) return scope;
  // Each pass adds the targets of CNAMEs owned by names already in scope; a
  // target already there adds nothing, so loops end.
  for (bool grew = true; grew && scope.count_ < kMaxChainNames;) {
    grew = false;
    for (const DnsRecord& record : response.records) {
      const CNAME* cname = record.rdata.get<CNAME>();
      if (cname == nullptr || !isInAnswer(record) || !scope.ownsName(record.name)) continue;
      if (scope.ownsName(cname->target) || scope.count_ == kMaxChainNames) continue;
      scope.names_[scope.count_++] = cname->target;
      grew = true;
    }
  }
  return scope;
}

bool AnswerScope::ownsName(const DnsName& name) const {
  return std::any_of(names_.begin(), names_.begin() + static_cast<std::ptrdiff_t>(count_),
                     [&](const DnsName& held) { return held.eql(name); });
}

bool AnswerScope::typeBelongs(const DnsRecord& record) const {
  auto asked = [&](std::uint16_t type) {
    return type == static_cast<std::uint16_t>(qtype_) || type == static_cast<std::uint16_t>(QType::cname) ||
           (qtype_ == QType::any && type != static_cast<std::uint16_t>(QType::opt));
  };
  // Asked for RRSIG, the signatures themselves answer, whatever they cover.
  if (qtype_ == QType::rrsig) return record.rtype == QType::rrsig;
  if (record.rtype == QType::rrsig) {
    const RRSIG* rrsig = record.rdata.get<RRSIG>();
    return rrsig != nullptr && asked(rrsig->type_covered);
  }
  return record.rtype != QType::opt && asked(static_cast<std::uint16_t>(record.rtype));
}

bool AnswerScope::contains(const DnsRecord& record) const {
  return isInAnswer(record) && ownsName(record.name) && typeBelongs(record);
}

std::size_t AnswerScope::countIn(const DnsMessage& response) const {
  return static_cast<std::size_t>(std::ranges::count_if(
      response.records, [this](const DnsRecord& record) { return contains(record); }));
}

const DnsName& finalName(const DnsName& qname, std::span<const DnsRecord> cname_chain) {
  // The chain's RRSIGs follow their CNAMEs: the last CNAME is not always last.
  for (auto record = cname_chain.rbegin(); record != cname_chain.rend(); ++record) {
    if (const CNAME* cname = record->rdata.get<CNAME>()) return cname->target;
  }
  return qname;
}

Result<ResultPacket> buildResult(const DnsName& qname, QType qtype, const DnsMessage& response,
                                 std::span<const DnsRecord> cname_chain, bool validated) {
  DNS_ASSIGN_OR_RETURN(auto writer, startResponse(qname, qtype, response.header.rcode(), validated));
  for (const auto& record : cname_chain)
    DNS_RETURN_IF_ERROR(writeRecord(writer, record, Section::answer));
  const AnswerScope scope = AnswerScope::of(response, finalName(qname, cname_chain), qtype);
  for (const auto& record : response.records)
    if (scope.contains(record)) DNS_RETURN_IF_ERROR(writeRecord(writer, record, Section::answer));
  return finishResult(writer);
}

Result<ResultPacket> buildNegativePacket(const DnsName& qname, QType qtype, RCode rcode,
                                         const DnsMessage& response,
                                         std::span<const DnsRecord> cname_chain,
                                         std::uint32_t negative_ttl) {
  DNS_ASSIGN_OR_RETURN(auto writer, startResponse(qname, qtype, rcode, false));
  for (const auto& record : cname_chain)
    DNS_RETURN_IF_ERROR(writeRecord(writer, record, Section::answer));
  for (const auto& record : response.records)
    if (record.section == Section::authority)
      DNS_RETURN_IF_ERROR(writeRecord(writer, record, Section::authority, negative_ttl));
  return finishResult(writer);
}

std::uint32_t extractAnswerTtl(const DnsName& qname, QType qtype, const DnsMessage& response,
                               std::span<const DnsRecord> cname_chain) {
  const AnswerScope scope = AnswerScope::of(response, finalName(qname, cname_chain), qtype);
  if (cname_chain.empty() && scope.countIn(response) == 0) return kDefaultAnswerTtl;
  std::uint32_t smallest = smallestTtl(cname_chain, kMaxTtl);
  for (const auto& record : response.records)
    if (scope.contains(record)) smallest = std::min(smallest, effectiveTtl(record.ttl));
  return smallest;
}

std::uint32_t extractNegativeTtl(const DnsMessage& response, std::uint32_t negative_cache_ttl) {
  const DnsRecord* soa = firstNegativeSoa(response);
  if (soa == nullptr) return negative_cache_ttl;
  return std::min(effectiveTtl(soa->ttl), soa->rdata.get<SOA>()->minimum);
}

std::uint32_t extractNegativeAnswerTtl(const DnsMessage& response,
                                       std::span<const DnsRecord> cname_chain,
                                       std::uint32_t negative_cache_ttl) {
  std::uint32_t smallest = smallestTtl(cname_chain, extractNegativeTtl(response, negative_cache_ttl));
  for (const auto& record : response.records)
    if (record.section == Section::authority) smallest = std::min(smallest, effectiveTtl(record.ttl));
  return smallest;
}

bool hasChainSignatures(std::span<const DnsRecord> cname_chain) {
  return std::ranges::any_of(cname_chain, [](const DnsRecord& record) { return record.rtype == QType::rrsig; });
}

bool hasNegativeSoa(const DnsMessage& response) { return firstNegativeSoa(response) != nullptr; }

bool responseHasDnssecRecords(const DnsMessage& response) {
  return std::ranges::any_of(response.records,
                             [](const DnsRecord& record) { return isDnssecType(record.rtype); });
}

}  // namespace dns
