#include "codec/constants.hpp"

#include <algorithm>
#include <cstdint>

#include "codec/text.hpp"

namespace dns {

const std::array<QTypeNameEntry, 65> kQTypeNames = {{
    {"A", QType::a},
    {"NS", QType::ns},
    {"CNAME", QType::cname},
    {"SOA", QType::soa},
    {"MB", QType::mb},
    {"MG", QType::mg},
    {"MR", QType::mr},
    {"PTR", QType::ptr},
    {"HINFO", QType::hinfo},
    {"MINFO", QType::minfo},
    {"MX", QType::mx},
    {"TXT", QType::txt},
    {"RP", QType::rp},
    {"AFSDB", QType::afsdb},
    {"SIG", QType::sig},
    {"KEY", QType::key},
    {"AAAA", QType::aaaa},
    {"LOC", QType::loc},
    {"SRV", QType::srv},
    {"NAPTR", QType::naptr},
    {"KX", QType::kx},
    {"CERT", QType::cert},
    {"A6", QType::a6},
    {"DNAME", QType::dname},
    {"OPT", QType::opt},
    {"APL", QType::apl},
    {"DS", QType::ds},
    {"SSHFP", QType::sshfp},
    {"IPSECKEY", QType::ipseckey},
    {"RRSIG", QType::rrsig},
    {"NSEC", QType::nsec},
    {"DNSKEY", QType::dnskey},
    {"DHCID", QType::dhcid},
    {"NSEC3", QType::nsec3},
    {"NSEC3PARAM", QType::nsec3param},
    {"TLSA", QType::tlsa},
    {"SMIMEA", QType::smimea},
    {"RKEY", QType::rkey},
    {"CDS", QType::cds},
    {"CDNSKEY", QType::cdnskey},
    {"OPENPGPKEY", QType::openpgpkey},
    {"CSYNC", QType::csync},
    {"ZONEMD", QType::zonemd},
    {"SVCB", QType::svcb},
    {"HTTPS", QType::https},
    {"SPF", QType::spf},
    {"NID", QType::nid},
    {"L32", QType::l32},
    {"L64", QType::l64},
    {"LP", QType::lp},
    {"EUI48", QType::eui48},
    {"EUI64", QType::eui64},
    {"TKEY", QType::tkey},
    {"TSIG", QType::tsig},
    {"IXFR", QType::ixfr},
    {"AXFR", QType::axfr},
    {"MAILB", QType::mailb},
    {"MAILA", QType::maila},
    {"ANY", QType::any},
    {"URI", QType::uri},
    {"CAA", QType::caa},
    {"DLV", QType::dlv},
    {"ADDR", QType::addr},
    {"ALIAS", QType::alias},
    {"LUA", QType::lua},
}};

namespace {

// `text` upper-cased into `out`; false when it does not fit.
template <std::size_t N>
bool upperCase(std::string_view text, std::array<char, N>& out, std::string_view& view) noexcept {
  if (text.size() > N) return false;
  std::ranges::transform(text, out.begin(), [](char c) { return (c >= 'a' && c <= 'z') ? char(c - 32) : c; });
  view = std::string_view(out.data(), text.size());
  return true;
}

}  // namespace

std::optional<QType> qtypeFromStr(std::string_view text) noexcept {
  std::array<char, 16> buffer;
  std::string_view upper;
  if (!upperCase(text, buffer, upper)) return std::nullopt;
  for (const QTypeNameEntry& entry : kQTypeNames) {
    if (entry.name == upper) return entry.qtype;
  }
  // RFC 3597 5: "TYPE" and the decimal type number.
  if (upper.size() >= 5 && upper.starts_with("TYPE")) {
    if (const auto number = text::parseIntOrError<std::uint16_t>(upper.substr(4))) return QType{*number};
  }
  return std::nullopt;
}

std::optional<QClass> qclassFromStr(std::string_view text) noexcept {
  std::array<char, 8> buffer;
  std::string_view upper;
  if (!upperCase(text, buffer, upper)) return std::nullopt;
  if (upper == "IN") return QClass::in;
  if (upper == "CH" || upper == "CHAOS") return QClass::chaos;
  if (upper == "NONE") return QClass::none;
  if (upper == "ANY") return QClass::any;
  return std::nullopt;
}

bool isSupported(std::uint8_t algorithm) noexcept {
  switch (static_cast<DnssecAlgorithm>(algorithm)) {
    case DnssecAlgorithm::rsasha256:
    case DnssecAlgorithm::rsasha512:
    case DnssecAlgorithm::ecdsap256sha256:
    case DnssecAlgorithm::ecdsap384sha384:
    case DnssecAlgorithm::ed25519:
      return true;
    default:
      return false;
  }
}

std::optional<std::size_t> digestLength(std::uint8_t type) noexcept {
  switch (static_cast<DigestType>(type)) {
    case DigestType::sha1:
      return 20;
    case DigestType::sha256:
    case DigestType::gost:
      return 32;
    case DigestType::sha384:
      return 48;
  }
  return std::nullopt;
}

}  // namespace dns
