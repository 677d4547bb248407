#include "engine/query.hpp"

#include "codec/header.hpp"
#include "codec/writer.hpp"

namespace dns::query {

Result<std::vector<std::uint8_t>> buildResponse(std::uint16_t id, const DnsName& qname, QType qtype, RCode rcode,
                                                const ResponseOptions& options) noexcept {
  DNS_ASSIGN_OR_RETURN(PacketWriter writer, PacketWriter::init(qname, qtype, options.qclass));
  HeaderView header = writer.getHeader();
  header.setId(id);
  header.setQr();
  header.setAa(options.authoritative);
  header.setRd(options.recursion_desired);
  header.setRa(options.recursion_available);
  header.setRcode(rcode);
  return writer.finish();
}

}  // namespace dns::query
