#include "codec/edns.hpp"

namespace dns {
namespace {

EdnsInfo infoFromOpt(const DnsRecord& opt) noexcept {
  EdnsInfo info;
  info.udp_payload_size = std::to_underlying(opt.rclass);
  info.ext_rcode = static_cast<std::uint8_t>(opt.ttl >> 24);
  info.version = static_cast<std::uint8_t>(opt.ttl >> 16);
  info.dnssec_ok = ((opt.ttl >> 15) & 1) != 0;
  // OPT has no typed variant, so its RDATA is always opaque.
  if (const auto* unknown = opt.rdata.get<RData::Unknown>()) info.options_data = unknown->data.view();
  return info;
}

VoidResult writeOptions(PacketWriter& pw, std::span<const EdnsOption> options) noexcept {
  for (const EdnsOption& option : options) {
    DNS_RETURN_IF_ERROR(pw.writeU16(option.code));
    if (option.data.size() > 0xFFFF) return std::unexpected(Error::RdataTooLong);
    DNS_RETURN_IF_ERROR(pw.writeU16(static_cast<std::uint16_t>(option.data.size())));
    DNS_RETURN_IF_ERROR(pw.writeBlob(option.data));
  }
  return pw.commit();
}

}  // namespace

Result<std::optional<EdnsInfo>> EdnsInfo::parseEdnsInfo(const DnsMessage& message) noexcept {
  std::optional<EdnsInfo> found;
  for (const DnsRecord& record : message.records) {
    if (record.rtype != QType::opt) continue;
    // RFC 6891 6.1.1: one OPT record, in the additional section, owned by the root.
    if (record.section != Section::additional || !record.name.isRoot() || found) {
      return std::unexpected(Error::MalformedEdns);
    }
    found = infoFromOpt(record);
  }
  return found;
}

Result<std::optional<EdnsInfo>> EdnsInfo::fromQuery(const DnsMessage& message) noexcept {
  return parseEdnsInfo(message);
}

std::optional<EdnsInfo> EdnsInfo::fromResponse(const DnsMessage& message) noexcept {
  return parseEdnsInfo(message).value_or(std::nullopt);
}

VoidResult addOpt(PacketWriter& pw, std::uint16_t udp_payload_size, const AddOptOptions& opts) noexcept {
  const std::uint32_t ttl = (std::uint32_t{opts.ext_rcode} << 24) | (std::uint32_t{opts.version} << 16) |
                            (opts.dnssec_ok ? 0x8000u : 0u);
  // Close a record the caller left open first, so that a failure below rolls
  // back only the OPT record.
  DNS_RETURN_IF_ERROR(pw.commit());
  VoidResult written = pw.startRecord(DnsName::root(), QType::opt,
                                      static_cast<QClass>(clampUdpPayloadSize(udp_payload_size)), ttl,
                                      Section::additional);
  if (written) written = writeOptions(pw, opts.options);
  if (!written) pw.rollback();
  return written;
}

}  // namespace dns
