// DnsMessage and DnsRecord: a whole decoded DNS message and its records.
//
// DnsMessage::parse is the one decoder for received queries and replies. It is
// strict: at most one question, every record the header announces present and
// well-formed, each record's data within its RDLENGTH, no byte left over.
// Names are copies; byte slices inside RData are views into the packet, which
// must outlive the message and everything taken from it.
#pragma once

#include <cstdint>
#include <memory_resource>
#include <span>
#include <vector>

#include "codec/constants.hpp"
#include "base/error.hpp"
#include "base/heap_resource.hpp"
#include "codec/header.hpp"
#include "codec/name.hpp"
#include "codec/rdata.hpp"

namespace dns {

struct DnsRecord {
  DnsName name;           // owner, decompressed
  QType rtype{};          // any 16-bit number
  QClass rclass{};        // any 16-bit number; for OPT the UDP payload size
  std::uint32_t ttl = 0;  // as received; for OPT the extended code, version and flags
  Section section = Section::answer;
  RData rdata;
};

// A record that owns its data: it outlives the message it was copied from.
struct OwnedRecord {
  DnsName name;
  QType rtype{};
  QClass rclass{};
  std::uint32_t ttl = 0;
  Section section = Section::answer;
  OwnedRData rdata;

  // A deep copy of `record`. Error: OutOfMemory.
  [[nodiscard]] static Result<OwnedRecord> copyOf(const DnsRecord& record) noexcept;
  // A record that borrows from this one (valid while this one lives), for
  // code that takes DnsRecord.
  [[nodiscard]] DnsRecord view() const noexcept {
    return DnsRecord{.name = name, .rtype = rtype, .rclass = rclass, .ttl = ttl, .section = section, .rdata = rdata.get()};
  }
};

struct DnsMessage {
  Header header;              // the 12 received bytes, unchanged
  DnsName question_name;      // empty when QDCOUNT is 0
  QType question_type = QType::a;
  QClass question_class = QClass::in;
  // Answer, authority and additional records in packet order, allocated from
  // the memory resource given to parse (one allocation per message; by
  // default the heap, heapResource).
  std::pmr::vector<DnsRecord> records;

  // Decodes `packet` (RFC 1035 4.1). Errors: PacketTooShort, InvalidQuestion
  // (QDCOUNT over 1), TruncatedRecord (fewer records than announced),
  // RdataLengthMismatch, LengthMismatch (bytes after the last record),
  // OutOfMemory, the name errors and the record-data errors of RData::readFrom.
  // On error nothing stays allocated.
  [[nodiscard]] static Result<DnsMessage> parse(
      std::span<const std::uint8_t> packet,
      std::pmr::memory_resource* resource = heapResource()) noexcept;
};

}  // namespace dns
