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

VoidResult writeRecordOrFail(PacketWriter& writer, const DnsRecord& record, Section section) {
  DNS_RETURN_IF_ERROR(
      writer.startRecord(record.name, record.rtype, record.rclass, record.ttl, section));
  DNS_RETURN_IF_ERROR(record.rdata.writeTo(writer));
  return writer.commit();
}

// A record that cannot be written back drops the whole packet.
VoidResult writeRecord(PacketWriter& writer, const DnsRecord& record, Section section) {
  if (auto written = writeRecordOrFail(writer, record, section); !written)
    return std::unexpected(written.error() == Error::OutOfMemory ? Error::OutOfMemory
                                                                 : Error::ServFail);
  return {};
}

VoidResult copySection(PacketWriter& writer, const DnsMessage& response, Section from, Section to) {
  for (const auto& record : response.records)
    if (record.section == from) DNS_RETURN_IF_ERROR(writeRecord(writer, record, to));
  return {};
}

Result<std::vector<std::uint8_t>> finishResponse(PacketWriter& writer) {
  auto packet = writer.finish();
  if (!packet) return std::unexpected(Error::OutOfMemory);
  return packet;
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

}  // namespace

Result<ResultPacket> buildResult(const DnsName& qname, QType qtype, const DnsMessage& response,
                                 std::span<const DnsRecord> cname_chain, bool validated) {
  DNS_ASSIGN_OR_RETURN(auto writer, startResponse(qname, qtype, response.header.rcode(), validated));
  for (const auto& record : cname_chain)
    DNS_RETURN_IF_ERROR(writeRecord(writer, record, Section::answer));
  DNS_RETURN_IF_ERROR(copySection(writer, response, Section::answer, Section::answer));
  DNS_ASSIGN_OR_RETURN(auto packet, finishResponse(writer));
  const std::uint16_t answer_count = Header::fromSlice(packet).anCount();
  return ResultPacket{std::move(packet), answer_count};
}

Result<std::vector<std::uint8_t>> buildNegativePacket(const DnsName& qname, QType qtype,
                                                      RCode rcode, const DnsMessage& response) {
  DNS_ASSIGN_OR_RETURN(auto writer, startResponse(qname, qtype, rcode, false));
  DNS_RETURN_IF_ERROR(copySection(writer, response, Section::authority, Section::authority));
  return finishResponse(writer);
}

std::uint32_t extractAnswerTtl(const DnsMessage& response, std::span<const DnsRecord> cname_chain) {
  std::uint32_t smallest = 0;
  auto consider = [&](const DnsRecord& record) {
    if (record.ttl != 0 && (smallest == 0 || record.ttl < smallest)) smallest = record.ttl;
  };
  for (const auto& record : cname_chain) consider(record);
  for (const auto& record : response.records)
    if (record.section == Section::answer) consider(record);
  return smallest == 0 ? kDefaultAnswerTtl : smallest;
}

std::uint32_t extractNegativeTtl(const DnsMessage& response, std::uint32_t negative_cache_ttl) {
  const DnsRecord* soa = firstNegativeSoa(response);
  if (soa == nullptr) return negative_cache_ttl;
  return std::min(soa->ttl, soa->rdata.get<SOA>()->minimum);
}

bool hasNegativeSoa(const DnsMessage& response) { return firstNegativeSoa(response) != nullptr; }

bool responseHasDnssecRecords(const DnsMessage& response) {
  return std::ranges::any_of(response.records,
                             [](const DnsRecord& record) { return isDnssecType(record.rtype); });
}

}  // namespace dns
