// Record data of TSIG (RFC 8945 4.2), the transaction signature pseudo-record.
//
// The codec only carries the record: signing and verifying are not done here.
// The RDATA must be consumed exactly; trailing bytes are an error, not skipped.
// The algorithm name is written in full (RFC 8945 4.2: no compression).
#pragma once

#include <cstdint>

#include "codec/constants.hpp"
#include "codec/name.hpp"
#include "codec/rdata/byte_slice.hpp"
#include "codec/rdata/fields.hpp"

namespace dns {

struct TSIG {
  static constexpr QType kType = QType::tsig;
  // The time signed is a 48-bit number of seconds on the wire; only its low
  // 48 bits are written.
  static constexpr std::uint64_t kMaxTimeSigned = (std::uint64_t{1} << 48) - 1;

  DnsName algorithm;
  std::uint64_t time_signed = 0;
  std::uint16_t fudge = 0;
  ByteSlice mac;
  std::uint16_t original_id = 0;
  std::uint16_t error_code = 0;
  ByteSlice other_data;
};

namespace rdata {

// The 48-bit time signed: a u16 high part, then a u32 low part.
struct TsigTimeField {
  VoidResult read(TSIG& value, ReadContext& ctx) const noexcept;
  VoidResult write(const TSIG& value, PacketWriter& pw) const noexcept;
  bool equal(const TSIG& a, const TSIG& b) const noexcept { return a.time_signed == b.time_signed; }
};

// Bytes preceded by a u16 length (the MAC and the other data). More than 65535
// bytes cannot be written: FieldTooLong.
struct U16LengthBytesField {
  ByteSlice TSIG::*member;

  VoidResult read(TSIG& value, ReadContext& ctx) const noexcept;
  VoidResult check(const TSIG& value) const noexcept;
  VoidResult write(const TSIG& value, PacketWriter& pw) const noexcept;
  bool equal(const TSIG& a, const TSIG& b) const noexcept { return a.*member == b.*member; }
  template <class F>
  void forEachBytes(TSIG& value, F& f) const {
    f(value.*member);
  }
};

template <>
inline constexpr auto kLayout<TSIG> =
    layout<TSIG>(name(&TSIG::algorithm, Compression::off), TsigTimeField{}, u16(&TSIG::fudge),
                 U16LengthBytesField{&TSIG::mac}, u16(&TSIG::original_id), u16(&TSIG::error_code),
                 U16LengthBytesField{&TSIG::other_data})
        .exactLength(Error::RdataLengthMismatch);

}  // namespace rdata
}  // namespace dns
