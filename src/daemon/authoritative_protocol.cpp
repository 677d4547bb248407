#include "daemon/authoritative_protocol.hpp"

#include <new>
#include <utility>

#include "codec/header.hpp"
#include "codec/writer.hpp"

namespace dns {
namespace {

constexpr std::size_t kOptRecordSize = 11;  // root owner, type, class, TTL, RDLENGTH 0

// Everything of the context except the EDNS information, which each caller
// takes in its own way.
QueryParseContext contextFromMessage(DnsMessage message, std::optional<EdnsInfo> edns) noexcept {
  // Read the question before the message moves. The message is move-constructed
  // so that its record array keeps the memory resource it was parsed into.
  const DnsName qname = message.question_name;
  const QType qtype = message.question_type;
  const QClass qclass = message.question_class;
  const std::uint16_t id = message.header.id();
  const bool valid_question = message.header.qdCount() == 1;
  return QueryParseContext{.msg = std::move(message),
                           .edns_info = edns,
                           .qtype = qtype,
                           .qclass = qclass,
                           .query_id = id,
                           .qname = qname,
                           .valid_question = valid_question};
}

Result<std::vector<std::uint8_t>> allocateReply(std::size_t size) noexcept {
  try {
    return std::vector<std::uint8_t>(size, 0);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

// QR and `rcode`; every other flag clear, opcode QUERY.
void writeErrorHeader(std::uint8_t* out, std::uint16_t query_id, RCode rcode) noexcept {
  HeaderView header(std::span(out, kHeaderSize));
  header.setId(query_id);
  header.setQr();
  header.setRcode(rcode);
}

}  // namespace

Result<QueryParseContext> parseQueryForAuthoritativeAnswer(std::span<const std::uint8_t> query,
                                                           std::pmr::memory_resource* resource) noexcept {
  DNS_ASSIGN_OR_RETURN(DnsMessage message, DnsMessage::parse(query, resource));
  DNS_ASSIGN_OR_RETURN(std::optional<EdnsInfo> edns, EdnsInfo::fromQuery(message));
  return contextFromMessage(std::move(message), edns);
}

std::size_t responseUdpLimit(const QueryParseContext& context) noexcept {
  if (!context.edns_info) return 512;
  return clampUdpPayloadSize(context.edns_info->udp_payload_size);
}

Result<std::vector<std::uint8_t>> buildErrorResponse(std::span<const std::uint8_t> query, RCode rcode) noexcept {
  // The parse is scratch work: its record array goes away with the arena.
  std::pmr::monotonic_buffer_resource arena;
  auto message = DnsMessage::parse(query, &arena);
  if (!message) {
    if (message.error() == Error::OutOfMemory) return std::unexpected(Error::OutOfMemory);
    const std::uint16_t id = query.size() >= kHeaderSize ? readU16(query.data()) : 0;
    return buildMinimalHeaderErrorResponse(id, rcode);
  }
  std::optional<EdnsInfo> edns = EdnsInfo::fromResponse(*message);
  return buildErrorResponseFromContext(contextFromMessage(std::move(*message), edns), rcode);
}

Result<std::vector<std::uint8_t>> buildErrorResponseFromContext(const QueryParseContext& context,
                                                                RCode rcode) noexcept {
  if (!context.valid_question) return buildHeaderOnlyErrorResponse(context, rcode);

  DNS_ASSIGN_OR_RETURN(PacketWriter writer, PacketWriter::init(context.qname, context.qtype, context.qclass));
  writeErrorHeader(writer.getHeader().data(), context.query_id, rcode);
  if (context.edns_info) {
    AddOptOptions opts;
    opts.version = context.edns_info->version;
    opts.dnssec_ok = context.edns_info->dnssec_ok;
    DNS_RETURN_IF_ERROR(addOpt(writer, context.edns_info->udp_payload_size, opts));
  }
  return writer.finish();
}

Result<std::vector<std::uint8_t>> buildHeaderOnlyErrorResponse(const QueryParseContext& context,
                                                               RCode rcode) noexcept {
  const bool with_opt = context.edns_info.has_value();
  DNS_ASSIGN_OR_RETURN(std::vector<std::uint8_t> reply,
                       allocateReply(kHeaderSize + (with_opt ? kOptRecordSize : 0)));
  std::uint8_t* out = reply.data();
  writeErrorHeader(out, context.query_id, rcode);
  if (!with_opt) return reply;

  const EdnsInfo& edns = *context.edns_info;
  writeU16(out + 10, 1);  // ARCOUNT
  // out[12] = 0: the root owner.
  writeU16(out + 13, static_cast<std::uint16_t>(QType::opt));
  writeU16(out + 15, clampUdpPayloadSize(edns.udp_payload_size));
  // TTL (RFC 6891 6.1.3): extended RCODE 0, version, DO bit, zero flags.
  out[18] = edns.version;
  out[19] = edns.dnssec_ok ? 0x80 : 0x00;
  // out[21..22] = 0: RDLENGTH.
  return reply;
}

Result<std::vector<std::uint8_t>> buildMinimalHeaderErrorResponse(std::uint16_t query_id, RCode rcode) noexcept {
  DNS_ASSIGN_OR_RETURN(std::vector<std::uint8_t> reply, allocateReply(kHeaderSize));
  writeErrorHeader(reply.data(), query_id, rcode);
  return reply;
}

Result<std::optional<std::vector<std::uint8_t>>> checkEdnsBadVers(const QueryParseContext& context) noexcept {
  if (!context.edns_info || context.edns_info->version == 0) return std::nullopt;
  DNS_ASSIGN_OR_RETURN(std::vector<std::uint8_t> reply, buildBadVersResponse(context));
  return reply;
}

Result<std::vector<std::uint8_t>> buildBadVersResponse(const QueryParseContext& context) noexcept {
  constexpr std::uint8_t kBadVersUpperBits = 1;  // BADVERS = 16 = 1 << 4 | 0
  DNS_ASSIGN_OR_RETURN(PacketWriter writer, PacketWriter::init(context.qname, context.qtype, context.qclass));
  writeErrorHeader(writer.getHeader().data(), context.query_id, RCode::no_error);
  AddOptOptions opts;
  opts.ext_rcode = kBadVersUpperBits;
  opts.version = 0;
  opts.dnssec_ok = context.edns_info && context.edns_info->dnssec_ok;
  const std::uint16_t payload = context.edns_info ? context.edns_info->udp_payload_size : 512;
  DNS_RETURN_IF_ERROR(addOpt(writer, payload, opts));
  return writer.finish();
}

}  // namespace dns
