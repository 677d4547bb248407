#include "codec/record.hpp"

#include <algorithm>
#include <new>

#include "codec/reader.hpp"

namespace dns {
namespace {

// The smallest record: a root owner (1 byte) and the 10 fixed bytes.
constexpr std::size_t kMinRecordSize = 1 + kRecordHeaderSize;

// One record at the reader's position, stored into `record`.
VoidResult readRecord(PacketReader& reader, Section section, DnsRecord& record) noexcept {
  if (reader.remaining() == 0) return std::unexpected(Error::TruncatedRecord);
  DNS_ASSIGN_OR_RETURN(record.name, reader.readName());
  DNS_ASSIGN_OR_RETURN(RecordHeader fixed, reader.readRecordHeader());
  record.rtype = fixed.rtype;
  record.rclass = fixed.rclass;
  record.ttl = fixed.ttl;
  record.section = section;

  const std::size_t rdata_start = reader.pos();
  DNS_RETURN_IF_ERROR(RData::readInto(record.rdata, fixed.rtype, reader, fixed.rdlength));
  const std::size_t used = reader.pos() - rdata_start;
  if (used > fixed.rdlength) return std::unexpected(Error::RdataLengthMismatch);
  // Bytes the type did not consume are ignored.
  return reader.skip(fixed.rdlength - used);
}

// Reads at most `capacity` records (the space reserved in `records`).
VoidResult readRecords(PacketReader& reader, const Header& header, std::size_t capacity,
                       std::pmr::vector<DnsRecord>& records) noexcept {
  const std::pair<Section, std::size_t> sections[] = {
      {Section::answer, header.anCount()},
      {Section::authority, header.nsCount()},
      {Section::additional, header.arCount()},
  };
  for (const auto& [section, count] : sections) {
    for (std::size_t i = 0; i < count && records.size() < capacity; ++i) {
      DNS_RETURN_IF_ERROR(readRecord(reader, section, records.emplace_back()));
    }
  }
  if (records.size() < header.totalRecordCount()) return std::unexpected(Error::TruncatedRecord);
  if (reader.remaining() != 0) return std::unexpected(Error::LengthMismatch);
  return {};
}

}  // namespace

Result<DnsMessage> DnsMessage::parse(std::span<const std::uint8_t> packet,
                                     std::pmr::memory_resource* resource) noexcept {
  if (packet.size() < kHeaderSize) return std::unexpected(Error::PacketTooShort);
  DnsMessage message{.header = Header::fromSlice(packet),
                     .question_name = DnsName{},
                     .question_type = QType::a,
                     .question_class = QClass::in,
                     .records = std::pmr::vector<DnsRecord>(resource)};
  PacketReader reader(packet, kHeaderSize, kHeaderSize);

  const std::uint16_t qdcount = message.header.qdCount();
  if (qdcount > 1) return std::unexpected(Error::InvalidQuestion);
  if (qdcount == 1) {
    DNS_ASSIGN_OR_RETURN(message.question_name, reader.readName());
    DNS_ASSIGN_OR_RETURN(std::uint16_t qtype, reader.readU16());
    DNS_ASSIGN_OR_RETURN(std::uint16_t qclass, reader.readU16());
    message.question_type = static_cast<QType>(qtype);
    message.question_class = static_cast<QClass>(qclass);
  }

  // A header cannot make us reserve more records than the packet could hold.
  const std::size_t capacity =
      std::min(message.header.totalRecordCount(), (packet.size() - kHeaderSize) / kMinRecordSize);
  try {
    message.records.reserve(capacity);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  } catch (const std::length_error&) {
    return std::unexpected(Error::OutOfMemory);
  }
  DNS_RETURN_IF_ERROR(readRecords(reader, message.header, capacity, message.records));
  return message;
}

Result<OwnedRecord> OwnedRecord::copyOf(const DnsRecord& record) noexcept {
  DNS_ASSIGN_OR_RETURN(OwnedRData rdata, OwnedRData::copyOf(record.rdata));
  return OwnedRecord{.name = record.name,
                     .rtype = record.rtype,
                     .rclass = record.rclass,
                     .ttl = record.ttl,
                     .section = record.section,
                     .rdata = std::move(rdata)};
}

}  // namespace dns
