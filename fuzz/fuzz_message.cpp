// Parses arbitrary bytes as a DNS message, writes every record that parsed
// back through a PacketWriter, parses the result again and compares.
//
// The second encoding must equal the first byte for byte: the decoded values
// carry everything the encoder writes, and the writer's compression decisions
// ignore letter case, so a name that took its case from a pointer target still
// compresses the same way.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "fuzz_check.hpp"
#include "codec/record.hpp"
#include "codec/writer.hpp"

namespace {

using dns::DnsMessage;
using dns::DnsRecord;

struct Encoded {
  std::vector<std::uint8_t> bytes;
  std::vector<const DnsRecord*> written;  // the records that fit
};

// Writes the question and every record; a record whose data grew past 65535
// bytes (names that were pointers are written in full where the type forbids
// compression) is rolled back and left out.
Encoded encode(const DnsMessage& message) {
  auto pw = dns::PacketWriter::init(message.question_name, message.question_type, message.question_class);
  FUZZ_CHECK(pw.has_value());
  Encoded out;
  for (const DnsRecord& record : message.records) {
    FUZZ_CHECK(pw->startRecord(record.name, record.rtype, record.rclass, record.ttl, record.section).has_value());
    // Decoded values never hold a field too long for its length byte.
    FUZZ_CHECK(record.rdata.writeTo(*pw).has_value());
    if (auto committed = pw->commit(); !committed) {
      FUZZ_CHECK(committed.error() == dns::Error::RdataTooLong);
      pw->rollback();
      continue;
    }
    out.written.push_back(&record);
  }
  auto bytes = pw->finish();
  FUZZ_CHECK(bytes.has_value());
  out.bytes = std::move(*bytes);
  return out;
}

void checkSameRecord(const DnsRecord& a, const DnsRecord& b) {
  FUZZ_CHECK(a.name.eql(b.name));
  FUZZ_CHECK(a.rtype == b.rtype);
  FUZZ_CHECK(a.rclass == b.rclass);
  FUZZ_CHECK(a.ttl == b.ttl);
  FUZZ_CHECK(a.section == b.section);
  FUZZ_CHECK(a.rdata.value.index() == b.rdata.value.index());
  FUZZ_CHECK(a.rdata.rtype() == b.rdata.rtype());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto message = DnsMessage::parse(std::span<const std::uint8_t>(data, size));
  if (!message) return 0;
  FUZZ_CHECK(message->records.size() == message->header.totalRecordCount());

  const auto first = encode(*message);
  const auto reparsed = DnsMessage::parse(first.bytes);
  FUZZ_CHECK(reparsed.has_value());
  FUZZ_CHECK(reparsed->records.size() == first.written.size());
  if (message->header.qdCount() == 1) {
    FUZZ_CHECK(reparsed->question_name.eql(message->question_name));
    FUZZ_CHECK(reparsed->question_type == message->question_type);
    FUZZ_CHECK(reparsed->question_class == message->question_class);
  }
  for (std::size_t i = 0; i < first.written.size(); ++i) checkSameRecord(*first.written[i], reparsed->records[i]);

  const auto second = encode(*reparsed);
  FUZZ_CHECK(second.written.size() == first.written.size());
  FUZZ_CHECK(second.bytes == first.bytes);
  return 0;
}
