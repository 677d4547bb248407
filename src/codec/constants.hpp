// Protocol code sets of DNS messages: record types, classes, response codes,
// opcodes, message sections, DNSSEC algorithms and DS digest types.
//
// QType and QClass are open sets: any 16-bit number is a valid value and is
// carried unchanged (static_cast<QType>(n)); the enumerators only name the
// known ones (RFC 3597).
#pragma once

#include <cstddef>
#include <cstdint>
#include <array>
#include <optional>
#include <string_view>

namespace dns {

enum class QType : std::uint16_t {
  ent = 0,  // empty non-terminal pseudo-type
  a = 1,
  ns = 2,
  cname = 5,
  soa = 6,
  mb = 7,
  mg = 8,
  mr = 9,
  ptr = 12,
  hinfo = 13,
  minfo = 14,
  mx = 15,
  txt = 16,
  rp = 17,
  afsdb = 18,
  sig = 24,
  key = 25,
  aaaa = 28,
  loc = 29,
  srv = 33,
  naptr = 35,
  kx = 36,
  cert = 37,
  a6 = 38,
  dname = 39,
  opt = 41,
  apl = 42,
  ds = 43,
  sshfp = 44,
  ipseckey = 45,
  rrsig = 46,
  nsec = 47,
  dnskey = 48,
  dhcid = 49,
  nsec3 = 50,
  nsec3param = 51,
  tlsa = 52,
  smimea = 53,
  rkey = 57,
  cds = 59,
  cdnskey = 60,
  openpgpkey = 61,
  csync = 62,
  zonemd = 63,
  svcb = 64,
  https = 65,
  spf = 99,
  nid = 104,
  l32 = 105,
  l64 = 106,
  lp = 107,
  eui48 = 108,
  eui64 = 109,
  tkey = 249,
  tsig = 250,
  ixfr = 251,
  axfr = 252,
  mailb = 253,
  maila = 254,
  any = 255,
  uri = 256,
  caa = 257,
  dlv = 32769,
  addr = 65400,  // private use
  alias = 65401,  // private use
  lua = 65402,  // private use
};

enum class QClass : std::uint16_t {
  in = 1,
  chaos = 3,
  none = 254,
  any = 255,
};

// One row of the type-mnemonic table: the upper-case mnemonic and its type.
struct QTypeNameEntry {
  std::string_view name;
  QType qtype;
};

// Every named QType except `ent`, in ascending value order.
extern const std::array<QTypeNameEntry, 65> kQTypeNames;

// The type of a mnemonic of kQTypeNames in any letter case, or "TYPE" (any
// case) followed by a 16-bit decimal number (RFC 3597 5); none for anything
// else and for texts longer than 16 bytes.
[[nodiscard]] std::optional<QType> qtypeFromStr(std::string_view text) noexcept;

// "IN", "CH" or "CHAOS", "NONE" and "ANY" in any letter case; none for
// anything else and for texts longer than 8 bytes.
[[nodiscard]] std::optional<QClass> qclassFromStr(std::string_view text) noexcept;

// Response codes. Only the low four bits travel in the header; codes of 16 and
// above are carried as the extended code of the OPT record (RFC 6891 6.1.3).
enum class RCode : std::uint8_t {
  no_error = 0,
  form_err = 1,
  serv_fail = 2,
  nx_domain = 3,
  not_imp = 4,
  refused = 5,
  yx_domain = 6,
  yx_rrset = 7,
  nx_rrset = 8,
  not_auth = 9,
  not_zone = 10,
};

enum class Opcode : std::uint8_t {
  query = 0,
  iquery = 1,
  status = 2,
  notify = 4,
  update = 5,
};

enum class Section : std::uint8_t {
  question = 0,
  answer = 1,
  authority = 2,
  additional = 3,
};

enum class DnssecAlgorithm : std::uint8_t {
  delete_ = 0,  // "DELETE" (RFC 8078); trailing underscore because of the keyword
  rsamd5 = 1,
  dh = 2,
  dsa = 3,
  rsasha1 = 5,
  dsa_nsec3_sha1 = 6,
  rsasha1_nsec3_sha1 = 7,
  rsasha256 = 8,
  rsasha512 = 10,
  ecc_gost = 12,
  ecdsap256sha256 = 13,
  ecdsap384sha384 = 14,
  ed25519 = 15,
  ed448 = 16,
  indirect = 252,
  privatedns = 253,
  privateoid = 254,
};

enum class DigestType : std::uint8_t {
  sha1 = 1,
  sha256 = 2,
  gost = 3,
  sha384 = 4,
};

// True exactly for the algorithms the validator can verify: 8, 10, 13, 14, 15.
[[nodiscard]] bool isSupported(std::uint8_t algorithm) noexcept;
[[nodiscard]] inline bool isSupported(DnssecAlgorithm algorithm) noexcept {
  return isSupported(static_cast<std::uint8_t>(algorithm));
}

// Digest length in bytes of a DS digest type; none for an unknown type.
[[nodiscard]] std::optional<std::size_t> digestLength(std::uint8_t type) noexcept;
[[nodiscard]] inline std::optional<std::size_t> digestLength(DigestType type) noexcept {
  return digestLength(static_cast<std::uint8_t>(type));
}

}  // namespace dns
