#include "engine/query.hpp"

#include "codec/header.hpp"
#include "codec/writer.hpp"

namespace dns::query {

Result<std::vector<std::uint8_t>> buildResponse(std::uint16_t id, const DnsName& qname, QType qtype, RCode rcode,
                                                const ResponseOptions& options) noexcept {
  DNS_ASSIGN_OR_RETURN(PacketWriter writer, PacketWriter::init(qname, qtype, options.qclass));
  HeaderView header = writer.getHeader();
  std::uint8_t* raw = header.data();
  writeU16(raw, id);
  raw[2] = 0x80;  // QR
  if (options.authoritative) raw[2] |= 0x04;
  if (options.recursion_desired) raw[2] |= 0x01;
  if (options.recursion_available) header.setRa();
  header.setRcode(rcode);
  return writer.finish();
}

}  // namespace dns::query
