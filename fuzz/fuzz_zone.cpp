// Parses arbitrary text as a zone file. A parse either fails with one of the
// parser's errors or gives records that are complete: owner well formed, class
// IN, typed data exactly for the nine typed types, no backslash of the data
// text pairing with a parenthesis, semicolon or double quote. Every record is
// then written into a message (a typed record always fits, a text-form one
// fails with InvalidRdata and leaves the message as it was), the message is
// decoded again and must give back the typed values, and the records are
// indexed as the backend indexes them and looked up by owner.
#include <algorithm>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "auth/backends/memory.hpp"
#include "auth/zone.hpp"
#include "codec/header.hpp"
#include "codec/record.hpp"
#include "codec/writer.hpp"
#include "fuzz_check.hpp"

namespace {

using dns::Error;
using dns::QType;
using dns::ZoneRecord;

bool isTypedType(QType rtype) {
  switch (rtype) {
    case QType::a: case QType::ns: case QType::cname: case QType::soa: case QType::ptr:
    case QType::mx: case QType::txt: case QType::aaaa: case QType::srv:
      return true;
    default:
      return false;
  }
}

bool isParseError(Error error) {
  switch (error) {
    case Error::InvalidDirective: case Error::InvalidRecord: case Error::InvalidTtl: case Error::InvalidRdata:
    case Error::InvalidName: case Error::LabelTooLong: case Error::NameTooLong:
      return true;
    default:
      return false;
  }
}

// Whether a backslash that is not itself paired with the one before it stands
// directly before "(", ")", ";" or a double quote: the loader refuses that.
bool hasUnpairedBackslashBeforeSpecial(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) continue;
    const char next = text[++i];
    if (next == '(' || next == ')' || next == ';' || next == '"') return true;
  }
  return false;
}

void checkRecord(const ZoneRecord& record) {
  checkWellFormedName(record.name);
  FUZZ_CHECK(record.rclass == dns::QClass::in);
  FUZZ_CHECK((record.typed() != nullptr) == isTypedType(record.rtype));
  if (record.typed() != nullptr) FUZZ_CHECK(record.typed()->rtype() == record.rtype);
  // The stored text is the record's tokens joined by single spaces.
  const std::string_view text = record.text();
  FUZZ_CHECK(text.find("  ") == std::string_view::npos && text.find('\t') == std::string_view::npos);
  FUZZ_CHECK(text.empty() || (text.front() != ' ' && text.back() != ' '));
  FUZZ_CHECK(!hasUnpairedBackslashBeforeSpecial(text));
}

// `data` alone in a message, letters lower-cased: the writer compresses names
// ignoring case, so a decoded name may differ from the written one in case.
std::vector<std::uint8_t> encodedLower(const dns::RData& data) {
  auto pw = dns::PacketWriter::init(dns::DnsName::root(), QType::a, dns::QClass::in);
  FUZZ_CHECK(pw.has_value());
  FUZZ_CHECK(pw->startRecord(dns::DnsName::root(), data.rtype(), dns::QClass::in, 0, dns::Section::answer));
  FUZZ_CHECK(data.writeTo(*pw));
  auto bytes = pw->finish();
  FUZZ_CHECK(bytes.has_value());
  std::ranges::transform(*bytes, bytes->begin(), dns::dnsToLower);
  return *bytes;
}

// Writes each record in its own message and decodes that message again.
void writeAndDecode(const ZoneRecord& record) {
  auto pw = dns::PacketWriter::init(record.name, record.rtype, dns::QClass::in);
  FUZZ_CHECK(pw.has_value());
  const std::size_t before = pw->size();
  const auto written = record.writeTo(*pw, dns::Section::answer);
  if (!written) {
    // Only text forms fail (the loader refuses data too long for one record);
    // nothing stays.
    FUZZ_CHECK(written.error() == Error::InvalidRdata && record.typed() == nullptr);
    FUZZ_CHECK(pw->size() == before);
    return;
  }
  FUZZ_CHECK(record.typed() != nullptr);
  const auto message = pw->finish();
  FUZZ_CHECK(message.has_value());
  const auto decoded = dns::DnsMessage::parse(*message);
  FUZZ_CHECK(decoded.has_value());
  FUZZ_CHECK(decoded->records.size() == 1);
  const dns::DnsRecord& back = decoded->records.front();
  FUZZ_CHECK(back.name.eql(record.name) && back.rtype == record.rtype && back.ttl == record.ttl);
  FUZZ_CHECK(encodedLower(back.rdata) == encodedLower(*record.typed()));
}

void indexAndLookUp(dns::ZoneFile& file, const dns::DnsName& origin) {
  const std::vector<ZoneRecord> copy = file.records;
  auto zone = dns::ZoneData::init(file, origin, 300, "fuzz");
  FUZZ_CHECK(zone.has_value());
  FUZZ_CHECK(file.records.empty());
  FUZZ_CHECK(zone->zone_records.size() == copy.size());
  for (const ZoneRecord& record : copy) {
    const auto* owner = zone->lookup(record.name);
    FUZZ_CHECK(owner != nullptr);
    FUZZ_CHECK(std::ranges::any_of(*owner, [&](const ZoneRecord& r) { return r.text() == record.text(); }));
  }
  if (zone->soa) FUZZ_CHECK(zone->soa->name.eql(origin) && zone->soa->rtype == QType::soa);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const dns::DnsName origin = *dns::DnsName::fromStr("example.test.");
  auto file = dns::zone::parse(text, origin, 300);
  if (!file) {
    FUZZ_CHECK(isParseError(file.error()));
    return 0;
  }
  for (const ZoneRecord& record : file->records) {
    checkRecord(record);
    writeAndDecode(record);
  }
  indexAndLookUp(*file, origin);
  return 0;
}
