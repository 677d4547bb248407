// Record data of the address, single-name and other common types: A, AAAA, NS,
// CNAME, PTR, MX, SOA, TXT, SRV, LOC, CERT, IPSECKEY, APL, CSYNC, ZONEMD, SVCB
// and HTTPS.
//
// Each type is a plain struct with its wire fields and its type code (kType);
// its wire layout is the kLayout specialisation below it (see rdata/fields.hpp).
// Byte slices of decoded values are views into the received message.
//
// Names inside RDATA are written compressed only for NS, CNAME, PTR, MX and SOA
// (RFC 3597 4: only the well-known types of RFC 1035 may be compressed); SRV and
// SVCB/HTTPS targets and the IPSECKEY gateway are written in full.
#pragma once

#include <array>
#include <cstdint>
#include <variant>

#include "codec/constants.hpp"
#include "codec/name.hpp"
#include "codec/rdata/byte_slice.hpp"
#include "codec/rdata/fields.hpp"

namespace dns {

struct A {
  static constexpr QType kType = QType::a;
  std::array<std::uint8_t, 4> addr{};  // network order
};

struct AAAA {
  static constexpr QType kType = QType::aaaa;
  std::array<std::uint8_t, 16> addr{};  // network order
};

struct NS {
  static constexpr QType kType = QType::ns;
  DnsName nsdname;
};

struct CNAME {
  static constexpr QType kType = QType::cname;
  DnsName target;
};

struct PTR {
  static constexpr QType kType = QType::ptr;
  DnsName target;
};

struct MX {
  static constexpr QType kType = QType::mx;
  std::uint16_t preference = 0;
  DnsName exchange;
};

struct SOA {
  static constexpr QType kType = QType::soa;
  DnsName mname;
  DnsName rname;
  std::uint32_t serial = 0;
  std::uint32_t refresh = 0;
  std::uint32_t retry = 0;
  std::uint32_t expire = 0;
  std::uint32_t minimum = 0;
};

// The whole RDATA in wire form: character-strings, each with its length byte,
// neither split nor checked. Builders put that wire form into `data`.
struct TXT {
  static constexpr QType kType = QType::txt;
  ByteSlice data;
};

struct SRV {
  static constexpr QType kType = QType::srv;
  std::uint16_t priority = 0;
  std::uint16_t weight = 0;
  std::uint16_t port = 0;
  DnsName target;
};

// RFC 1876; the encodings are kept as on the wire. Only version 0 is read, and
// the RDATA must be exactly 16 bytes (LengthMismatch otherwise).
struct LOC {
  static constexpr QType kType = QType::loc;
  std::uint8_t version = 0;
  std::uint8_t size = 0;
  std::uint8_t horiz_pre = 0;
  std::uint8_t vert_pre = 0;
  std::uint32_t latitude = 0;
  std::uint32_t longitude = 0;
  std::uint32_t altitude = 0;
};

struct CERT {
  static constexpr QType kType = QType::cert;
  std::uint16_t cert_type = 0;
  std::uint16_t key_tag = 0;
  std::uint8_t algorithm = 0;
  ByteSlice certificate;
};

// RFC 4025. The gateway's variant index is its wire gateway type: 0 none,
// 1 an IPv4 address, 2 an IPv6 address, 3 a domain name. Readers keep
// `gateway_type` and `gateway` in agreement; the writer takes the type byte from
// `gateway_type` and the gateway bytes from `gateway`, so builders must too.
struct IPSECKEY {
  static constexpr QType kType = QType::ipseckey;
  using Gateway = std::variant<std::monostate, std::array<std::uint8_t, 4>, std::array<std::uint8_t, 16>, DnsName>;

  std::uint8_t precedence = 0;
  std::uint8_t gateway_type = 0;
  std::uint8_t algorithm = 0;
  Gateway gateway;
  ByteSlice public_key;
};

// The whole RDATA, not parsed into address prefix items.
struct APL {
  static constexpr QType kType = QType::apl;
  ByteSlice data;
};

struct CSYNC {
  static constexpr QType kType = QType::csync;
  std::uint32_t soa_serial = 0;
  std::uint16_t flags = 0;
  ByteSlice type_bitmaps;  // wire form
};

struct ZONEMD {
  static constexpr QType kType = QType::zonemd;
  std::uint32_t serial = 0;
  std::uint8_t scheme = 0;
  std::uint8_t hash_algorithm = 0;
  ByteSlice digest;
};

// RFC 9460; the SvcParams are kept exactly as received, neither decoded nor
// validated.
struct SVCB {
  static constexpr QType kType = QType::svcb;
  std::uint16_t priority = 0;
  DnsName target;
  ByteSlice params;
};

// Same payload as SVCB, read and written for type 65.
struct HTTPS : SVCB {
  static constexpr QType kType = QType::https;
};

namespace rdata {

// The LOC version byte: anything but 0 fails with UnsupportedVersion before
// the rest is read (RFC 1876 2: other versions have another layout).
struct LocVersionField {
  VoidResult read(LOC& value, ReadContext& ctx) const noexcept;
  VoidResult write(const LOC& value, PacketWriter& pw) const noexcept { return pw.writeU8(value.version); }
  bool equal(const LOC& a, const LOC& b) const noexcept { return a.version == b.version; }
};

// The IPSECKEY gateway, chosen by the gateway type read before it; a type over
// 3 fails with InvalidGatewayType.
struct IpseckeyGatewayField {
  VoidResult read(IPSECKEY& value, ReadContext& ctx) const noexcept;
  VoidResult write(const IPSECKEY& value, PacketWriter& pw) const noexcept;
  bool equal(const IPSECKEY& a, const IPSECKEY& b) const noexcept;
};

template <> inline constexpr auto kLayout<A> = layout<A>(bytes(&A::addr));
template <> inline constexpr auto kLayout<AAAA> = layout<AAAA>(bytes(&AAAA::addr));
template <> inline constexpr auto kLayout<NS> = layout<NS>(name(&NS::nsdname, Compression::on));
template <> inline constexpr auto kLayout<CNAME> = layout<CNAME>(name(&CNAME::target, Compression::on));
template <> inline constexpr auto kLayout<PTR> = layout<PTR>(name(&PTR::target, Compression::on));
template <>
inline constexpr auto kLayout<MX> = layout<MX>(u16(&MX::preference), name(&MX::exchange, Compression::on));
template <>
inline constexpr auto kLayout<SOA> =
    layout<SOA>(name(&SOA::mname, Compression::on), name(&SOA::rname, Compression::on), u32(&SOA::serial),
                u32(&SOA::refresh), u32(&SOA::retry), u32(&SOA::expire), u32(&SOA::minimum));
template <> inline constexpr auto kLayout<TXT> = layout<TXT>(rest(&TXT::data));
template <> inline constexpr auto kLayout<APL> = layout<APL>(rest(&APL::data));
template <>
inline constexpr auto kLayout<SRV> = layout<SRV>(u16(&SRV::priority), u16(&SRV::weight), u16(&SRV::port),
                                                 name(&SRV::target, Compression::off));
template <>
inline constexpr auto kLayout<LOC> =
    layout<LOC>(LocVersionField{}, u8(&LOC::size), u8(&LOC::horiz_pre), u8(&LOC::vert_pre), u32(&LOC::latitude),
                u32(&LOC::longitude), u32(&LOC::altitude))
        .exactLength(Error::LengthMismatch);
template <>
inline constexpr auto kLayout<CERT> = layout<CERT>(u16(&CERT::cert_type), u16(&CERT::key_tag),
                                                   u8(&CERT::algorithm), rest(&CERT::certificate));
template <>
inline constexpr auto kLayout<IPSECKEY> =
    layout<IPSECKEY>(u8(&IPSECKEY::precedence), u8(&IPSECKEY::gateway_type), u8(&IPSECKEY::algorithm),
                     IpseckeyGatewayField{}, rest(&IPSECKEY::public_key));
template <>
inline constexpr auto kLayout<CSYNC> =
    layout<CSYNC>(u32(&CSYNC::soa_serial), u16(&CSYNC::flags), rest(&CSYNC::type_bitmaps));
template <>
inline constexpr auto kLayout<ZONEMD> = layout<ZONEMD>(u32(&ZONEMD::serial), u8(&ZONEMD::scheme),
                                                       u8(&ZONEMD::hash_algorithm), rest(&ZONEMD::digest));
template <>
inline constexpr auto kLayout<SVCB> =
    layout<SVCB>(u16(&SVCB::priority), name(&SVCB::target, Compression::off), rest(&SVCB::params));
template <> inline constexpr auto kLayout<HTTPS> = kLayout<SVCB>;

}  // namespace rdata
}  // namespace dns
