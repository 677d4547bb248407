// Record data of the historic types A6 (RFC 2874, moved to historic by RFC
// 6563) and SPF (RFC 4408, discontinued by RFC 7208 3.1), still met on the wire.
//
// Byte slices of decoded values are views into the message.
#pragma once

#include <cstdint>
#include <optional>

#include "constants.hpp"
#include "name.hpp"
#include "rdata/byte_slice.hpp"
#include "rdata/fields.hpp"

namespace dns {

// RFC 2874 3.1: the prefix length, the address bits below the prefix in as few
// whole bytes as hold them, and the prefix name when there is a prefix. The
// RDATA must be consumed exactly.
struct A6 {
  static constexpr QType kType = QType::a6;
  static constexpr std::uint8_t kMaxPrefixLength = 128;

  std::uint8_t prefix_len = 0;
  ByteSlice address_suffix;
  std::optional<DnsName> prefix_name;  // absent when prefix_len is 0

  // Suffix bytes for a prefix length: 16 for 0, 8 for 64, 0 for 128.
  [[nodiscard]] static constexpr std::size_t suffixLength(std::uint8_t prefix_len) noexcept {
    return (135 - prefix_len) / 8;
  }
};

// The whole RDATA in wire form (character-strings with their length bytes),
// like TXT.
struct SPF {
  static constexpr QType kType = QType::spf;
  ByteSlice data;
};

namespace rdata {

// The prefix length; over 128 fails with RdataLengthMismatch.
struct A6PrefixLengthField {
  VoidResult read(A6& value, ReadContext& ctx) const noexcept;
  VoidResult write(const A6& value, PacketWriter& pw) const noexcept { return pw.writeU8(value.prefix_len); }
  bool equal(const A6& a, const A6& b) const noexcept { return a.prefix_len == b.prefix_len; }
};

// The suffix, as long as the prefix length read before it demands; written as
// held, without checking it against the prefix length.
struct A6SuffixField {
  VoidResult read(A6& value, ReadContext& ctx) const noexcept;
  VoidResult write(const A6& value, PacketWriter& pw) const noexcept { return pw.writeBlob(value.address_suffix); }
  bool equal(const A6& a, const A6& b) const noexcept { return a.address_suffix == b.address_suffix; }
  template <class F>
  void forEachBytes(A6& value, F& f) const {
    f(value.address_suffix);
  }
};

// The prefix name: read when the prefix length is over 0, written (in full)
// when present.
struct A6PrefixNameField {
  VoidResult read(A6& value, ReadContext& ctx) const noexcept;
  VoidResult write(const A6& value, PacketWriter& pw) const noexcept;
  bool equal(const A6& a, const A6& b) const noexcept;
};

template <>
inline constexpr auto kLayout<A6> =
    layout<A6>(A6PrefixLengthField{}, A6SuffixField{}, A6PrefixNameField{}).exactLength(Error::RdataLengthMismatch);
template <> inline constexpr auto kLayout<SPF> = layout<SPF>(rest(&SPF::data));

}  // namespace rdata
}  // namespace dns
