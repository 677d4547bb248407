// What a DNS server does with a client query before, and apart from, answering
// it: parse it into a QueryParseContext, work out the UDP size limit of its
// reply, and build error replies (FORMERR, SERVFAIL, REFUSED, NOTIMP ...) in
// one of three shapes, depending on how much of the query could be read:
//
//   full         header, the question, and an OPT record when the query had a
//                well-formed one
//   header only  12 bytes, or 23 with an OPT record (the query has no question)
//   minimal      12 bytes, ID and RCODE only (the query does not parse)
//
// None of these builders sets RA; a recursive server adds it itself.
#pragma once

#include <cstdint>
#include <memory_resource>
#include <optional>
#include <span>
#include <vector>

#include "codec/constants.hpp"
#include "codec/edns.hpp"
#include "base/error.hpp"
#include "codec/name.hpp"
#include "codec/record.hpp"

namespace dns {

// A parsed client query. The message's record data borrows the query bytes,
// which must outlive the context.
struct QueryParseContext {
  DnsMessage msg;
  std::optional<EdnsInfo> edns_info;  // present for a well-formed OPT record
  QType qtype = QType::a;             // A when the query has no question
  QClass qclass = QClass::in;         // IN when the query has no question
  std::uint16_t query_id = 0;
  DnsName qname;                      // empty when the query has no question
  bool valid_question = false;        // QDCOUNT is exactly 1
};

// Parses the whole query and its EDNS information. Errors: those of
// DnsMessage::parse (PacketTooShort, InvalidQuestion, OutOfMemory, any codec
// error) and MalformedEdns (an OPT record outside the additional section, not
// owned by the root, or present twice). Opcode, QR and class are not judged.
[[nodiscard]] Result<QueryParseContext> parseQueryForAuthoritativeAnswer(
    std::span<const std::uint8_t> query,
    std::pmr::memory_resource* resource = std::pmr::get_default_resource()) noexcept;

// Largest UDP reply for the query: its EDNS payload size clamped to 512..4096,
// or 512 without EDNS.
[[nodiscard]] std::size_t responseUdpLimit(const QueryParseContext& context) noexcept;

// The error reply to raw query bytes that may not even parse: minimal shape
// when they do not parse (ID 0 when shorter than 12 bytes), else as
// buildErrorResponseFromContext, a malformed OPT record counting as none.
// Error: OutOfMemory.
[[nodiscard]] Result<std::vector<std::uint8_t>> buildErrorResponse(std::span<const std::uint8_t> query,
                                                                   RCode rcode) noexcept;

// Header-only shape without a valid question, else the full shape: the
// question, QR and `rcode` (every other flag clear), and an OPT record
// mirroring the query's version, DO bit and clamped payload size when the
// query had EDNS. Errors: the writer's (in practice OutOfMemory).
[[nodiscard]] Result<std::vector<std::uint8_t>> buildErrorResponseFromContext(const QueryParseContext& context,
                                                                              RCode rcode) noexcept;

// 12 bytes (QR, `rcode`, all counts 0), followed by an 11-byte OPT record
// when the query had EDNS. Error: OutOfMemory.
[[nodiscard]] Result<std::vector<std::uint8_t>> buildHeaderOnlyErrorResponse(const QueryParseContext& context,
                                                                             RCode rcode) noexcept;

// 12 bytes: the ID, QR, `rcode`, all counts 0. Error: OutOfMemory.
[[nodiscard]] Result<std::vector<std::uint8_t>> buildMinimalHeaderErrorResponse(std::uint16_t query_id,
                                                                                RCode rcode) noexcept;

// The BADVERS reply (RFC 6891 6.1.3) when the query carried an OPT record of an
// EDNS version other than 0; none otherwise. Errors: the writer's.
[[nodiscard]] Result<std::optional<std::vector<std::uint8_t>>> checkEdnsBadVers(
    const QueryParseContext& context) noexcept;

// BADVERS: the question, QR only (AA clear, header RCODE 0), and an OPT record
// of version 0 with extended RCODE 1 (together 16), the query's DO bit, its
// payload size clamped to 512..4096 and no options. Precondition: the query
// had EDNS. Errors: the writer's (in practice OutOfMemory).
[[nodiscard]] Result<std::vector<std::uint8_t>> buildBadVersResponse(const QueryParseContext& context) noexcept;

}  // namespace dns
