// Feeds arbitrary bytes through the daemon's query path without a network:
// the query parse, the cache-hit road's plain-query reader, the FORMERR,
// NOTIMP and SERVFAIL replies, the stamping of the query into a cached answer, and the
// UDP fitting of an answer (the bytes taken as an upstream answer, fitted to
// 512 bytes and to the limit the bytes themselves advertise as a query).
//
// Every reply must stay within its size limit, parse again and carry the ID it
// was built from; no step may fail other than the ways its callers expect. A
// query the plain-query reader takes must be one the full parse takes, with
// the same question and limit.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

#include "daemon/authoritative_protocol.hpp"
#include "daemon/plain_query.hpp"
#include "fuzz_check.hpp"
#include "codec/header.hpp"
#include "codec/record.hpp"
#include "daemon/recursor_server.hpp"
#include "daemon/udp_response.hpp"

namespace {

using dns::DnsMessage;
using dns::QueryParseContext;
using Bytes = std::span<const std::uint8_t>;

// Longest FORMERR: header, a 255-byte name with type and class, an 11-byte OPT.
constexpr std::size_t kMaxFormErrSize = 12 + 255 + 4 + 11;

std::uint16_t idOf(Bytes message) { return message.size() >= 12 ? dns::readU16(message.data()) : 0; }

// FORMERR in the shape the bytes allow: QR, RA and RCODE 1, the query's ID.
void checkFormErr(Bytes query) {
  auto reply = dns::buildFormErrResponse(query);
  FUZZ_CHECK(reply.has_value());
  FUZZ_CHECK(reply->size() >= 12 && reply->size() <= kMaxFormErrSize);
  FUZZ_CHECK((*reply)[2] == 0x80 && (*reply)[3] == 0x81);
  FUZZ_CHECK(idOf(*reply) == idOf(query));
  const auto parsed = DnsMessage::parse(*reply);
  FUZZ_CHECK(parsed.has_value());
  FUZZ_CHECK(parsed->header.qdCount() <= 1 && parsed->header.anCount() == 0 && parsed->header.nsCount() == 0);
  // A query that parses without a question gets the header, with its OPT.
  if (parsed->header.qdCount() == 0 && query.size() >= 12 && DnsMessage::parse(query)) {
    FUZZ_CHECK(reply->size() == 12 || reply->size() == 23);
  }
}

// NOTIMP for a request of another opcode: QR, its opcode, RA and RCODE 4, its
// ID, in the shape its parse allows.
void checkNotImp(Bytes request) {
  auto reply = dns::buildNotImpResponse(request);
  FUZZ_CHECK(reply.has_value());
  FUZZ_CHECK(reply->size() >= 12 && reply->size() <= kMaxFormErrSize);
  FUZZ_CHECK((*reply)[2] == (0x80 | (request[2] & 0x78)) && (*reply)[3] == 0x84);
  FUZZ_CHECK(idOf(*reply) == idOf(request));
  const auto parsed = DnsMessage::parse(*reply);
  FUZZ_CHECK(parsed.has_value());
  FUZZ_CHECK(parsed->header.qdCount() <= 1 && parsed->header.anCount() == 0 && parsed->header.nsCount() == 0);
}

// SERVFAIL: the query's question, ID and RD bit, RA, no OPT.
void checkServfail(Bytes query, const QueryParseContext& context) {
  auto reply = dns::buildServfailResponse(context);
  FUZZ_CHECK(reply.has_value());
  FUZZ_CHECK(reply->size() <= 512);
  FUZZ_CHECK(idOf(*reply) == idOf(query));
  FUZZ_CHECK(((*reply)[2] & 0x01) == (query[2] & 0x01));
  FUZZ_CHECK((*reply)[3] == 0x82);
  const auto parsed = DnsMessage::parse(*reply);
  FUZZ_CHECK(parsed.has_value());
  FUZZ_CHECK(parsed->header.qdCount() == 1 && parsed->header.totalRecordCount() == 0);
  FUZZ_CHECK(parsed->question_name.eql(context.qname));
}

// The answer as a client gets it: unchanged when it fits, else rebuilt with TC
// and the answer's ID, flags and RCODE, within the limit.
void checkUdpFit(const QueryParseContext& context, Bytes answer) {
  const std::size_t limit = dns::responseUdpLimit(context);
  FUZZ_CHECK(limit >= 512 && limit <= 4096);
  auto reply = dns::buildUdpResponse(context, answer);
  if (!reply) {
    // Only an answer too large for the limit is rebuilt, and only a failed
    // rebuild ends without a reply.
    FUZZ_CHECK(answer.size() > limit);
    FUZZ_CHECK(reply.error() == dns::Error::BufferTooSmall);
    return;
  }
  FUZZ_CHECK(reply->size() <= limit);
  if (answer.size() <= limit) {
    FUZZ_CHECK(std::equal(reply->begin(), reply->end(), answer.begin(), answer.end()));
    return;
  }
  const auto rebuilt = DnsMessage::parse(*reply);
  FUZZ_CHECK(rebuilt.has_value());
  FUZZ_CHECK(rebuilt->header.tc());
  FUZZ_CHECK(idOf(*reply) == idOf(answer));
  FUZZ_CHECK((*reply)[2] == (answer[2] | 0x02));
  FUZZ_CHECK((*reply)[3] == answer[3]);
  FUZZ_CHECK(rebuilt->header.qdCount() == 1);
  const auto original = DnsMessage::parse(answer);
  FUZZ_CHECK(original.has_value());
  FUZZ_CHECK(rebuilt->records.size() <= original->records.size());
}

// A plain query without EDNS, whose replies are limited to 512 bytes.
const std::vector<std::uint8_t> kPlainQuery = {
    0x12, 0x34, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // header, RD
    0x07, 'E',  'x',  'a',  'M',  'p',  'l',  'e',  0x03, 'c',  'o',  'm',  0x00,
    0x00, 0x01, 0x00, 0x01,  // A IN
};

const QueryParseContext& plainQueryContext() {
  static const QueryParseContext context = *dns::parseQueryForAuthoritativeAnswer(kPlainQuery);
  return context;
}

// What the hit road reads must be what the general road would parse.
void checkPlainQuery(Bytes query, const dns::Result<QueryParseContext>& context) {
  const auto plain = dns::readPlainQuery(query);
  if (!plain) return;
  checkWellFormedName(plain->qname);
  FUZZ_CHECK(context.has_value() && context->valid_question);
  FUZZ_CHECK(!context->msg.header.qr() && context->msg.header.opcode() == dns::Opcode::query);
  FUZZ_CHECK(std::ranges::equal(plain->qname.wireBytes(), context->qname.wireBytes()));
  FUZZ_CHECK(plain->qtype == context->qtype);
  FUZZ_CHECK(plain->udp_limit == dns::responseUdpLimit(*context));
}

// The bytes as a cached answer stamped for the plain query: the query's ID
// and RD bit, nothing else but the question's letter case changed.
void checkStamp(Bytes answer) {
  std::vector<std::uint8_t> stamped(answer.begin(), answer.end());
  dns::stampQuery(stamped, kPlainQuery, plainQueryContext().qname);
  FUZZ_CHECK(stamped.size() == answer.size());
  if (answer.size() < 12) {
    FUZZ_CHECK(std::ranges::equal(stamped, answer));
    return;
  }
  FUZZ_CHECK(idOf(stamped) == 0x1234 && (stamped[2] & 0x01) == 0x01);
  FUZZ_CHECK((stamped[2] & 0xFE) == (answer[2] & 0xFE));
  for (std::size_t i = 3; i < answer.size(); ++i) {
    FUZZ_CHECK(dns::dnsToLower(stamped[i]) == dns::dnsToLower(answer[i]));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Bytes input(data, size);

  // The bytes as a client's query: NOTIMP for another opcode, FORMERR when
  // they do not parse or hold no single question, else SERVFAIL stands for a
  // failed resolution. (A response gets no reply; the builders are checked on
  // it all the same.)
  if (dns::datagramKind(input) == dns::DatagramKind::other_opcode) checkNotImp(input);
  auto context = dns::parseQueryForAuthoritativeAnswer(input);
  if (!context || !context->valid_question) {
    if (context || context.error() != dns::Error::OutOfMemory) checkFormErr(input);
  }
  if (context && context->valid_question) checkServfail(input, *context);
  checkPlainQuery(input, context);
  checkStamp(input);

  // The bytes as the engine's answer, fitted for a plain query and for the
  // bytes' own advertised size.
  checkUdpFit(plainQueryContext(), input);
  if (context) checkUdpFit(*context, input);
  return 0;
}
