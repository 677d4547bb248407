// The cheap road of the daemon's commonest query: one question, no other
// record than at most one OPT record, read straight from the datagram without
// decoding it into records, so that a cache hit can be answered into a buffer
// the serving thread reuses for every query. Whatever is not this simple takes
// the general road (parseQueryForAuthoritativeAnswer), which reaches the same
// verdict on every query both accept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "codec/constants.hpp"
#include "codec/name.hpp"

namespace dns {

// What the header of a datagram asks of a server (RFC 1035 4.1.1). Both roads
// sort datagrams by it before anything else, so that neither answers a
// response or resolves a request of another kind.
enum class DatagramKind : std::uint8_t {
  query,         // opcode QUERY with QR clear, or too short for a header with QR clear: the parser judges it
  other_opcode,  // a request of another kind (IQUERY, STATUS, NOTIFY, UPDATE ...)
  response,      // QR set (the flags byte is there, however short the rest): a reply, or a message posing as one
};

[[nodiscard]] DatagramKind datagramKind(std::span<const std::uint8_t> datagram) noexcept;

struct PlainQuery {
  DnsName qname;                 // as received, letter case included
  QType qtype = QType::a;
  std::size_t udp_limit = 512;  // responseUdpLimit of the query
  bool dnssec_ok = false;        // the OPT record's DO bit
};

// The question and UDP limit of a standard query (DatagramKind::query) that
// has QDCOUNT 1, ANCOUNT and NSCOUNT 0, an uncompressed question name, and
// either nothing after the question or exactly one OPT record owned by the
// root that ends the datagram (RFC 6891 6.1.1). None for every other
// datagram, well-formed or not.
[[nodiscard]] std::optional<PlainQuery> readPlainQuery(std::span<const std::uint8_t> query) noexcept;

// Writes the query's ID, its RD bit and its spelling of `qname` into `answer`
// (an answer to that question, at least a header long). The answer may come
// from the cache, filled by a query that spelled the name in other letter
// case; RFC 1035 4.1.2 wants the client's own question back, and clients that
// randomise case (0x20) drop anything else.
void stampQuery(std::span<std::uint8_t> answer, std::span<const std::uint8_t> query, const DnsName& qname) noexcept;

}  // namespace dns
