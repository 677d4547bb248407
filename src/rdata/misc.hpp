// Record data of CAA, TLSA, SSHFP and HINFO: certificate authority
// authorisation (RFC 8659), DANE certificate associations (RFC 6698), SSH key
// fingerprints (RFC 4255) and host information (RFC 1035 3.3.2).
//
// Nothing in the toolkit interprets these values; they are decoded and written
// back unchanged. Byte slices of decoded values are views into the message.
#pragma once

#include <cstdint>

#include "constants.hpp"
#include "rdata/byte_slice.hpp"
#include "rdata/fields.hpp"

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

}  // namespace rdata
}  // namespace dns
