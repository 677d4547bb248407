// Fitting an answer to the client's UDP size limit (RFC 1035 4.2.1, RFC 6891
// 6.2.3): an answer that is too large is rebuilt with the TC bit set and as
// many of its records as fit, in their original order, so that the client
// knows to ask again over TCP.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "daemon/authoritative_protocol.hpp"
#include "base/error.hpp"
#include "codec/record.hpp"

namespace dns {

// A copy of `response` when it fits responseUdpLimit(context), else its
// truncated rebuild. Errors: OutOfMemory, and BufferTooSmall for every other
// failure of the rebuild. `response` is neither changed nor taken over.
[[nodiscard]] Result<std::vector<std::uint8_t>> buildUdpResponse(const QueryParseContext& context,
                                                                 std::span<const std::uint8_t> response) noexcept;

// Rebuilds `response` within `limit` bytes: same ID and flags plus TC, one
// question (the query's name, type A, class IN when the response has none),
// then the records in order up to the first one that does not fit; room is
// kept for the response's OPT record, which goes last, unchanged. Errors: the
// response's parse error, OutOfMemory, the writer's errors, and BufferTooSmall
// when even the header and question exceed `limit`.
[[nodiscard]] Result<std::vector<std::uint8_t>> truncateUdpResponse(const QueryParseContext& context,
                                                                    std::span<const std::uint8_t> response,
                                                                    std::size_t limit) noexcept;

// `response` without the answer-section RRSIGs that cover CNAMEs: the
// signatures of a followed CNAME chain, which go only to clients that set DO
// (RFC 4035 3.2.1). Same ID, flags and question; the other records in order.
// Errors: the response's parse error, OutOfMemory, the writer's errors.
[[nodiscard]] Result<std::vector<std::uint8_t>> withoutChainSignatures(std::span<const std::uint8_t> response) noexcept;

// Bytes the record takes written without name compression: owner, the 10
// fixed bytes and the RDATA. Meant for records whose RDATA is held as raw
// bytes, such as OPT; typed RDATA is measured by writing it.
[[nodiscard]] std::size_t encodedRecordSize(const DnsRecord& record) noexcept;

}  // namespace dns
