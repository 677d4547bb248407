// Record data of MB, MG, MR, MINFO, RP, AFSDB, KX, NAPTR, URI, OPENPGPKEY,
// DHCID, SMIMEA, ALIAS, LUA and ENT.
//
// Nothing in the toolkit interprets these values; they are decoded and written
// back unchanged. Only the names of MB, MG, MR and MINFO are written compressed
// (RFC 3597 4: they are well-known types of RFC 1035); the names of RP, AFSDB,
// KX, the NAPTR replacement and the ALIAS target are written in full. Byte
// slices of decoded values are views into the message.
#pragma once

#include <cstdint>

#include "codec/constants.hpp"
#include "codec/name.hpp"
#include "codec/rdata/byte_slice.hpp"
#include "codec/rdata/fields.hpp"
#include "codec/rdata/misc.hpp"

namespace dns {

struct MB {
  static constexpr QType kType = QType::mb;
  DnsName madname;
};

struct MG {
  static constexpr QType kType = QType::mg;
  DnsName mgmname;
};

struct MR {
  static constexpr QType kType = QType::mr;
  DnsName newname;
};

struct MINFO {
  static constexpr QType kType = QType::minfo;
  DnsName rmailbx;
  DnsName emailbx;
};

// RFC 1183 2.2.
struct RP {
  static constexpr QType kType = QType::rp;
  DnsName mbox;
  DnsName txt_dname;
};

// RFC 1183 1.
struct AFSDB {
  static constexpr QType kType = QType::afsdb;
  std::uint16_t subtype = 0;
  DnsName hostname;
};

// RFC 2230.
struct KX {
  static constexpr QType kType = QType::kx;
  std::uint16_t preference = 0;
  DnsName exchanger;
};

// RFC 3403 4.1: three character-strings, then the replacement name.
struct NAPTR {
  static constexpr QType kType = QType::naptr;
  std::uint16_t order = 0;
  std::uint16_t preference = 0;
  ByteSlice flags;
  ByteSlice services;
  ByteSlice regexp;
  DnsName replacement;
};

// RFC 7553: the target is the rest of the RDATA, without a length byte.
struct URI {
  static constexpr QType kType = QType::uri;
  std::uint16_t priority = 0;
  std::uint16_t weight = 0;
  ByteSlice target;
};

// RFC 7929: the whole RDATA.
struct OPENPGPKEY {
  static constexpr QType kType = QType::openpgpkey;
  ByteSlice public_key;
};

// RFC 4701: the whole RDATA, not split into its fields.
struct DHCID {
  static constexpr QType kType = QType::dhcid;
  ByteSlice data;
};

// RFC 8162: the TLSA layout under its own type.
struct SMIMEA : TLSA {
  static constexpr QType kType = QType::smimea;
};

struct ALIAS {
  static constexpr QType kType = QType::alias;
  DnsName target;
};

// A record whose content a script computes: the type the script answers with
// and the script text.
struct LUA {
  static constexpr QType kType = QType::lua;
  std::uint16_t target_type = 0;
  ByteSlice script_code;
};

// Empty non-terminal marker (type 0): no data at all.
struct ENT {
  static constexpr QType kType = QType::ent;
};

namespace rdata {

template <> inline constexpr auto kLayout<MB> = layout<MB>(name(&MB::madname, Compression::on));
template <> inline constexpr auto kLayout<MG> = layout<MG>(name(&MG::mgmname, Compression::on));
template <> inline constexpr auto kLayout<MR> = layout<MR>(name(&MR::newname, Compression::on));
template <>
inline constexpr auto kLayout<MINFO> =
    layout<MINFO>(name(&MINFO::rmailbx, Compression::on), name(&MINFO::emailbx, Compression::on));
template <>
inline constexpr auto kLayout<RP> =
    layout<RP>(name(&RP::mbox, Compression::off), name(&RP::txt_dname, Compression::off));
template <>
inline constexpr auto kLayout<AFSDB> =
    layout<AFSDB>(u16(&AFSDB::subtype), name(&AFSDB::hostname, Compression::off));
template <>
inline constexpr auto kLayout<KX> = layout<KX>(u16(&KX::preference), name(&KX::exchanger, Compression::off));
template <>
inline constexpr auto kLayout<NAPTR> =
    layout<NAPTR>(u16(&NAPTR::order), u16(&NAPTR::preference), charString(&NAPTR::flags),
                  charString(&NAPTR::services), charString(&NAPTR::regexp),
                  name(&NAPTR::replacement, Compression::off));
template <>
inline constexpr auto kLayout<URI> =
    layout<URI>(u16(&URI::priority), u16(&URI::weight), rest(&URI::target)).minLength(4);
template <> inline constexpr auto kLayout<OPENPGPKEY> = layout<OPENPGPKEY>(rest(&OPENPGPKEY::public_key));
template <> inline constexpr auto kLayout<DHCID> = layout<DHCID>(rest(&DHCID::data));
template <> inline constexpr auto kLayout<SMIMEA> = kLayout<TLSA>;
template <> inline constexpr auto kLayout<ALIAS> = layout<ALIAS>(name(&ALIAS::target, Compression::off));
template <>
inline constexpr auto kLayout<LUA> =
    layout<LUA>(u16(&LUA::target_type), rest(&LUA::script_code)).minLength(2);
// Any RDATA byte is an error, not skipped.
template <> inline constexpr auto kLayout<ENT> = layout<ENT>().exactLength(Error::RdataLengthMismatch);

}  // namespace rdata
}  // namespace dns
