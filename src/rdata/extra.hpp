// Record data of MINFO, RP, AFSDB, KX, NAPTR, URI, OPENPGPKEY, DHCID, SMIMEA,
// LUA and ENT.
//
// Nothing in the toolkit interprets these values; they are decoded and written
// back unchanged. Only MINFO's names are written compressed (RFC 3597 4: it is
// one of the well-known types of RFC 1035); the names of RP, AFSDB, KX and the
// NAPTR replacement are written in full. Byte slices of decoded values are
// views into the message.
#pragma once

#include <cstdint>

#include "constants.hpp"
#include "name.hpp"
#include "rdata/byte_slice.hpp"
#include "rdata/fields.hpp"
#include "rdata/misc.hpp"

namespace dns {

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
template <>
inline constexpr auto kLayout<LUA> =
    layout<LUA>(u16(&LUA::target_type), rest(&LUA::script_code)).minLength(2);
// Any RDATA byte is an error, not skipped.
template <> inline constexpr auto kLayout<ENT> = layout<ENT>().exactLength(Error::RdataLengthMismatch);

}  // namespace rdata
}  // namespace dns
