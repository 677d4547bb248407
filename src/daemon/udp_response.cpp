#include "daemon/udp_response.hpp"

#include <algorithm>
#include <memory_resource>
#include <new>

#include "codec/header.hpp"
#include "codec/writer.hpp"

namespace dns {
namespace {

constexpr std::size_t kMaxRdataLength = 0xFFFF;
constexpr std::size_t kMaxTcpMessageLength = 0xFFFF;  // a DNS message's largest size

std::size_t rdataSize(const RData& rdata) noexcept {
  if (const auto* raw = rdata.get<RData::Unknown>()) return raw->data.size();
  auto scratch = PacketWriter::init(DnsName{}, QType::a, QClass::in);
  if (!scratch) return 0;
  const std::size_t before = scratch->size();
  if (!rdata.writeTo(*scratch)) return 0;
  return scratch->size() - before;
}

// How adding one record ended.
enum class Added { committed, skipped, no_room };

// Writes one record of the response unless it breaks the limit; `reserve`
// bytes stay free for the OPT record. Only OutOfMemory is returned as an error.
Result<Added> addRecord(PacketWriter& writer, const DnsRecord& record, std::size_t limit,
                        std::size_t reserve) noexcept {
  if (auto started = writer.startRecord(record.name, record.rtype, record.rclass, record.ttl, record.section);
      !started) {
    writer.rollback();
    if (started.error() == Error::OutOfMemory) return std::unexpected(Error::OutOfMemory);
    return Added::no_room;
  }
  const std::size_t rdata_start = writer.size();
  if (auto written = record.rdata.writeTo(writer); !written) {
    writer.rollback();
    if (written.error() == Error::OutOfMemory) return std::unexpected(Error::OutOfMemory);
    return Added::skipped;
  }
  if (writer.size() - rdata_start > kMaxRdataLength) {
    writer.rollback();
    return Added::skipped;
  }
  if (writer.size() + reserve > limit) {
    writer.rollback();
    return Added::no_room;
  }
  if (auto committed = writer.commit(); !committed) {
    writer.rollback();
    if (committed.error() == Error::OutOfMemory) return std::unexpected(Error::OutOfMemory);
    return Added::skipped;
  }
  return Added::committed;
}

// Puts the set-aside OPT record back when it fits; otherwise the message goes
// out without it. Only OutOfMemory is returned as an error.
VoidResult addOptBack(PacketWriter& writer, const DnsRecord& opt, std::size_t limit) noexcept {
  const auto* raw = opt.rdata.get<RData::Unknown>();
  if (raw == nullptr || raw->data.size() > kMaxRdataLength) return {};
  auto added = writer.startRecord(opt.name, QType::opt, opt.rclass, opt.ttl, Section::additional);
  if (added) added = writer.writeBlob(raw->data.view());
  if (added && writer.size() <= limit) added = writer.commit();
  else if (added) added = std::unexpected(Error::BufferTooSmall);
  if (!added) {
    writer.rollback();
    if (added.error() == Error::OutOfMemory) return std::unexpected(Error::OutOfMemory);
  }
  return {};
}

Result<std::vector<std::uint8_t>> copyOf(std::span<const std::uint8_t> bytes) noexcept {
  try {
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace

Result<std::vector<std::uint8_t>> buildUdpResponse(const QueryParseContext& context,
                                                   std::span<const std::uint8_t> response) noexcept {
  const std::size_t limit = responseUdpLimit(context);
  if (response.size() <= limit) return copyOf(response);
  auto truncated = truncateUdpResponse(context, response, limit);
  if (!truncated && truncated.error() != Error::OutOfMemory) return std::unexpected(Error::BufferTooSmall);
  return truncated;
}

Result<std::vector<std::uint8_t>> truncateUdpResponse(const QueryParseContext& context,
                                                      std::span<const std::uint8_t> response,
                                                      std::size_t limit) noexcept {
  // The re-parse is scratch work; only the rebuilt message outlives this call.
  std::pmr::monotonic_buffer_resource arena;
  DNS_ASSIGN_OR_RETURN(const DnsMessage parsed, DnsMessage::parse(response, &arena));

  const bool has_question = !parsed.question_name.isEmpty();
  DNS_ASSIGN_OR_RETURN(PacketWriter writer,
                       PacketWriter::init(has_question ? parsed.question_name : context.qname,
                                          has_question ? parsed.question_type : QType::a,
                                          has_question ? parsed.question_class : QClass::in));
  HeaderView header = writer.getHeader();
  std::copy_n(parsed.header.bytes.data(), 4, header.data());  // ID and flags
  header.setTc();

  const auto opt = std::ranges::find_if(parsed.records, [](const DnsRecord& record) {
    return record.rtype == QType::opt && record.section == Section::additional;
  });
  const bool has_opt = opt != parsed.records.end();
  const std::size_t reserve = has_opt ? encodedRecordSize(*opt) : 0;

  for (const DnsRecord& record : parsed.records) {
    if (record.rtype == QType::opt) continue;
    DNS_ASSIGN_OR_RETURN(const Added added, addRecord(writer, record, limit, reserve));
    if (added == Added::no_room) break;
  }
  if (has_opt) DNS_RETURN_IF_ERROR(addOptBack(writer, *opt, limit));

  DNS_ASSIGN_OR_RETURN(std::vector<std::uint8_t> message, writer.finish());
  if (message.size() > limit) return std::unexpected(Error::BufferTooSmall);
  return message;
}

Result<std::vector<std::uint8_t>> withoutChainSignatures(std::span<const std::uint8_t> response) noexcept {
  std::pmr::monotonic_buffer_resource arena;
  DNS_ASSIGN_OR_RETURN(const DnsMessage parsed, DnsMessage::parse(response, &arena));
  DNS_ASSIGN_OR_RETURN(PacketWriter writer,
                       PacketWriter::init(parsed.question_name, parsed.question_type, parsed.question_class));
  std::copy_n(parsed.header.bytes.data(), 4, writer.getHeader().data());  // ID and flags
  for (const DnsRecord& record : parsed.records) {
    const RRSIG* rrsig = record.rdata.get<RRSIG>();
    const bool chain_signature = record.section == Section::answer && record.rtype == QType::rrsig &&
                                 rrsig != nullptr && QType{rrsig->type_covered} == QType::cname;
    if (chain_signature) continue;
    DNS_ASSIGN_OR_RETURN(const Added added, addRecord(writer, record, kMaxTcpMessageLength, 0));
    if (added != Added::committed) return std::unexpected(Error::BufferTooSmall);
  }
  return writer.finish();
}

std::size_t encodedRecordSize(const DnsRecord& record) noexcept {
  return record.name.len + kRecordHeaderSize + rdataSize(record.rdata);
}

}  // namespace dns
