// Record data of CAA, TLSA, SSHFP, HINFO, DNAME, NSEC3 and NSEC3PARAM:
// certificate authority authorisation (RFC 8659), DANE certificate associations
// (RFC 6698), SSH key fingerprints (RFC 4255), host information (RFC 1035
// 3.3.2), subtree redirection (RFC 6672) and hashed authenticated denial of
// existence (RFC 5155).
//
// The values are decoded and written back unchanged; the NSEC3 readers check
// lengths only. The DNAME target is written in full (RFC 3597 4: it is not a
// well-known type of RFC 1035). Byte slices of decoded values are views into
// the message.
#pragma once

#include <cstdint>

#include "codec/constants.hpp"
#include "codec/name.hpp"
#include "codec/rdata/byte_slice.hpp"
#include "codec/rdata/fields.hpp"

namespace dns {

// RFC 8659 4.1: the tag is length-prefixed, the value is the rest of the RDATA.
struct CAA {
  static constexpr QType kType = QType::caa;
  std::uint8_t flags = 0;
  ByteSlice tag;
  ByteSlice value;
};

struct TLSA {
  static constexpr QType kType = QType::tlsa;
  std::uint8_t usage = 0;
  std::uint8_t selector = 0;
  std::uint8_t matching_type = 0;
  ByteSlice cert_data;
};

struct SSHFP {
  static constexpr QType kType = QType::sshfp;
  std::uint8_t algorithm = 0;
  std::uint8_t fp_type = 0;
  ByteSlice fingerprint;
};

// Two character-strings, without their length bytes.
struct HINFO {
  static constexpr QType kType = QType::hinfo;
  ByteSlice cpu;
  ByteSlice os;
};

struct DNAME {
  static constexpr QType kType = QType::dname;
  DnsName target;
};

// RFC 5155 3.2. Salt and hash are length-prefixed with one byte each, so a salt
// or hash over 255 bytes cannot be written (FieldTooLong).
struct NSEC3 {
  static constexpr QType kType = QType::nsec3;
  std::uint8_t hash_algorithm = 0;
  std::uint8_t flags = 0;
  std::uint16_t iterations = 0;
  ByteSlice salt;
  ByteSlice next_hashed;   // the raw hash bytes
  ByteSlice type_bitmaps;  // wire form, not parsed
};

struct NSEC3PARAM {
  static constexpr QType kType = QType::nsec3param;
  std::uint8_t hash_algorithm = 0;
  std::uint8_t flags = 0;
  std::uint16_t iterations = 0;
  ByteSlice salt;
};

namespace rdata {

// A tag length that runs past RDLENGTH leaves nothing for the value: the value
// (the rest) then fails with PacketTooShort.
template <>
inline constexpr auto kLayout<CAA> =
    layout<CAA>(u8(&CAA::flags), charString(&CAA::tag), rest(&CAA::value)).minLength(2);
template <>
inline constexpr auto kLayout<TLSA> = layout<TLSA>(u8(&TLSA::usage), u8(&TLSA::selector),
                                                   u8(&TLSA::matching_type), rest(&TLSA::cert_data))
                                          .minLength(3);
template <>
inline constexpr auto kLayout<SSHFP> =
    layout<SSHFP>(u8(&SSHFP::algorithm), u8(&SSHFP::fp_type), rest(&SSHFP::fingerprint)).minLength(2);
// The strings are bounded by the message end only, like every length-prefixed field.
template <>
inline constexpr auto kLayout<HINFO> = layout<HINFO>(charString(&HINFO::cpu), charString(&HINFO::os)).minLength(2);

template <> inline constexpr auto kLayout<DNAME> = layout<DNAME>(name(&DNAME::target, Compression::off));

// RFC 5155 3.2 and 4.2; five bytes at least (the fixed fields and an empty salt).
template <>
inline constexpr auto kLayout<NSEC3> =
    layout<NSEC3>(u8(&NSEC3::hash_algorithm), u8(&NSEC3::flags), u16(&NSEC3::iterations), charString(&NSEC3::salt),
                  charString(&NSEC3::next_hashed), rest(&NSEC3::type_bitmaps))
        .minLength(5);
template <>
inline constexpr auto kLayout<NSEC3PARAM> =
    layout<NSEC3PARAM>(u8(&NSEC3PARAM::hash_algorithm), u8(&NSEC3PARAM::flags), u16(&NSEC3PARAM::iterations),
                       charString(&NSEC3PARAM::salt))
        .minLength(5);

}  // namespace rdata
}  // namespace dns
