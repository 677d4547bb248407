// Record data of the historic types A6 (RFC 2874, moved to historic by RFC
// 6563), SPF (RFC 4408, discontinued by RFC 7208 3.1), KEY and SIG (RFC 2535,
// superseded by DNSKEY and RRSIG in RFC 4034) and DLV (RFC 4431, moved to
// historic by RFC 8749), still met on the wire.
//
// The readers check lengths only; the SIG signer is written in full. Byte
// slices of decoded values are views into the message.
#pragma once

#include <cstdint>
#include <optional>

#include "codec/constants.hpp"
#include "codec/name.hpp"
#include "codec/rdata/byte_slice.hpp"
#include "codec/rdata/fields.hpp"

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

// RFC 2535 KEY: the DNSKEY layout under its own type.
struct KEY {
  static constexpr QType kType = QType::key;
  std::uint16_t flags = 0;
  std::uint8_t protocol = 0;
  std::uint8_t algorithm = 0;
  ByteSlice public_key;
};

// RFC 4431 DLV: the DS layout under its own type.
struct DLV {
  static constexpr QType kType = QType::dlv;
  std::uint16_t key_tag = 0;
  std::uint8_t algorithm = 0;
  std::uint8_t digest_type = 0;
  ByteSlice digest;
};

// RFC 2535 SIG: the RRSIG layout under its own type. Unlike RRSIG it has no
// minimum length; a signer that runs past RDLENGTH is RdataLengthMismatch.
struct SIG {
  static constexpr QType kType = QType::sig;
  std::uint16_t type_covered = 0;
  std::uint8_t algorithm = 0;
  std::uint8_t labels = 0;
  std::uint32_t original_ttl = 0;
  std::uint32_t signature_expiration = 0;
  std::uint32_t signature_inception = 0;
  std::uint16_t key_tag = 0;
  DnsName signer_name;
  ByteSlice signature;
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

template <>
inline constexpr auto kLayout<KEY> =
    layout<KEY>(u16(&KEY::flags), u8(&KEY::protocol), u8(&KEY::algorithm), rest(&KEY::public_key)).minLength(4);
template <>
inline constexpr auto kLayout<DLV> =
    layout<DLV>(u16(&DLV::key_tag), u8(&DLV::algorithm), u8(&DLV::digest_type), rest(&DLV::digest)).minLength(4);
template <>
inline constexpr auto kLayout<SIG> =
    layout<SIG>(u16(&SIG::type_covered), u8(&SIG::algorithm), u8(&SIG::labels), u32(&SIG::original_ttl),
                u32(&SIG::signature_expiration), u32(&SIG::signature_inception), u16(&SIG::key_tag),
                name(&SIG::signer_name, Compression::off), rest(&SIG::signature, Error::RdataLengthMismatch));

}  // namespace rdata
}  // namespace dns
