#include "codec/rdata/common.hpp"

namespace dns::rdata {

VoidResult LocVersionField::read(LOC& value, ReadContext& ctx) const noexcept {
  DNS_ASSIGN_OR_RETURN(value.version, ctx.reader.readU8());
  if (value.version != 0) return std::unexpected(Error::UnsupportedVersion);
  return {};
}

VoidResult IpseckeyGatewayField::read(IPSECKEY& value, ReadContext& ctx) const noexcept {
  switch (value.gateway_type) {
    case 0:
      value.gateway = std::monostate{};
      return {};
    case 1: {
      DNS_ASSIGN_OR_RETURN(value.gateway, ctx.reader.readIPv4());
      return {};
    }
    case 2: {
      DNS_ASSIGN_OR_RETURN(value.gateway, ctx.reader.readIPv6());
      return {};
    }
    case 3: {
      DNS_ASSIGN_OR_RETURN(value.gateway, ctx.reader.readName());
      return {};
    }
    default:
      return std::unexpected(Error::InvalidGatewayType);
  }
}

VoidResult IpseckeyGatewayField::write(const IPSECKEY& value, PacketWriter& pw) const noexcept {
  struct Writer {
    PacketWriter& pw;
    VoidResult operator()(std::monostate) const noexcept { return {}; }
    VoidResult operator()(const std::array<std::uint8_t, 4>& addr) const noexcept { return pw.writeIPv4(addr); }
    VoidResult operator()(const std::array<std::uint8_t, 16>& addr) const noexcept { return pw.writeIPv6(addr); }
    VoidResult operator()(const DnsName& gateway) const noexcept { return pw.writeName(gateway, false); }
  };
  return std::visit(Writer{pw}, value.gateway);
}

bool IpseckeyGatewayField::equal(const IPSECKEY& a, const IPSECKEY& b) const noexcept {
  if (a.gateway.index() != b.gateway.index()) return false;
  if (const auto* name = std::get_if<DnsName>(&a.gateway)) return sameName(*name, std::get<DnsName>(b.gateway));
  return a.gateway == b.gateway;
}

}  // namespace dns::rdata
