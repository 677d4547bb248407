#include "daemon/plain_query.hpp"

#include <algorithm>
#include <cstring>

#include "codec/edns.hpp"
#include "codec/header.hpp"

namespace dns {
namespace {

constexpr std::size_t kFixedRecordFields = 10;  // type, class, TTL, RDLENGTH

// The length of the uncompressed name at `start`, terminator included; none
// for a compression pointer, another label type or a name over 255 bytes.
std::optional<std::size_t> plainNameLength(std::span<const std::uint8_t> packet, std::size_t start) noexcept {
  std::size_t pos = start;
  while (pos < packet.size()) {
    const std::uint8_t length = packet[pos];
    if (length == 0) return pos + 1 - start;
    if (length > kMaxLabelLength) return std::nullopt;  // 0xC0 pointers and the reserved types
    pos += 1 + length;
    if (pos - start >= kMaxNameLength) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

DatagramKind datagramKind(std::span<const std::uint8_t> datagram) noexcept {
  // QR is the top bit of the third byte: a datagram that reaches it says
  // whether it is a response, however short the rest (RFC 1035 4.1.1).
  constexpr std::size_t kFlagsByte = 2;
  if (datagram.size() > kFlagsByte && (datagram[kFlagsByte] & 0x80) != 0) return DatagramKind::response;
  if (datagram.size() < kHeaderSize) return DatagramKind::query;
  const Header header = Header::fromSlice(datagram);
  if (header.qr()) return DatagramKind::response;
  return header.opcode() == Opcode::query ? DatagramKind::query : DatagramKind::other_opcode;
}

std::optional<PlainQuery> readPlainQuery(std::span<const std::uint8_t> query) noexcept {
  if (query.size() < kHeaderSize || datagramKind(query) != DatagramKind::query) return std::nullopt;
  const Header header = Header::fromSlice(query);
  if (header.qdCount() != 1 || header.anCount() != 0 || header.nsCount() != 0 || header.arCount() > 1) {
    return std::nullopt;
  }
  const auto name_length = plainNameLength(query, kHeaderSize);
  if (!name_length) return std::nullopt;
  std::size_t pos = kHeaderSize + *name_length;
  if (query.size() - pos < 4) return std::nullopt;

  PlainQuery plain;
  std::memcpy(plain.qname.storage.data(), query.data() + kHeaderSize, *name_length);
  plain.qname.len = static_cast<std::uint8_t>(*name_length);
  plain.qtype = static_cast<QType>(readU16(query.data() + pos));
  pos += 4;
  if (header.arCount() == 0) return pos == query.size() ? std::optional(plain) : std::nullopt;

  // The OPT record: the root owner, type 41, CLASS the payload size, and
  // RDATA reaching exactly to the end.
  if (query.size() - pos < 1 + kFixedRecordFields || query[pos] != 0) return std::nullopt;
  const std::uint8_t* fixed = query.data() + pos + 1;
  if (readU16(fixed) != static_cast<std::uint16_t>(QType::opt)) return std::nullopt;
  const std::size_t rdata_end = pos + 1 + kFixedRecordFields + readU16(fixed + 8);
  if (rdata_end != query.size()) return std::nullopt;
  plain.udp_limit = clampUdpPayloadSize(readU16(fixed + 2));
  plain.dnssec_ok = (readU16(fixed + 6) & 0x8000u) != 0;  // the DO bit: TTL bit 15 (RFC 3225)
  return plain;
}

void stampQuery(std::span<std::uint8_t> answer, std::span<const std::uint8_t> query, const DnsName& qname) noexcept {
  if (answer.size() < kHeaderSize || query.size() < kHeaderSize) return;
  answer[0] = query[0];
  answer[1] = query[1];
  HeaderView(answer).setRd(Header::fromSlice(query).rd());

  const auto name = qname.wireBytes();
  const bool same_question = readU16(answer.data() + 4) == 1 && answer.size() >= kHeaderSize + name.size() &&
                             equalIgnoringCase(answer.data() + kHeaderSize, name.data(), name.size());
  if (same_question) std::copy(name.begin(), name.end(), answer.begin() + kHeaderSize);
}

}  // namespace dns
