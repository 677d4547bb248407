// DnsName: a domain name held by value in uncompressed wire form.
//
// A fixed-size value (255 bytes of storage and a length) that never owns heap
// memory, so names live inside records, cache keys and map entries freely.
// Letters keep the case in which they were received; comparison and hashing
// ignore ASCII case only (bytes 0x80 and above compare exactly).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.hpp"

namespace dns {

inline constexpr std::size_t kMaxNameLength = 255;  // wire bytes, terminator included
inline constexpr std::size_t kMaxLabelLength = 63;
// Compression pointers one decoded name may follow; a longer chain is
// CompressionLoop.
inline constexpr unsigned kMaxNamePointers = 16;
// Buffer size for DnsName::toStr: the text of any valid name fits.
inline constexpr std::size_t kNameTextBufferSize = 256;

// `c` with bit 0x20 set when it is 'A' to 'Z'; every other byte unchanged.
[[nodiscard]] constexpr std::uint8_t dnsToLower(std::uint8_t c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<std::uint8_t>(c | 0x20) : c;
}

// Byte-wise equality after dnsToLower on both sides.
[[nodiscard]] constexpr bool equalIgnoringCase(const std::uint8_t* a, const std::uint8_t* b,
                                               std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) {
    if (dnsToLower(a[i]) != dnsToLower(b[i])) return false;
  }
  return true;
}

struct DecodedName;

struct DnsName {
  // Labels as a length byte (1..63) and that many bytes, then a zero byte.
  // Only the first `len` bytes are significant.
  std::array<std::uint8_t, kMaxNameLength> storage{};
  // Bytes of `storage` in use, terminator included. 0 is the empty name, which
  // stands for "no name"; the root is one zero byte (len 1).
  std::uint8_t len = 0;

  [[nodiscard]] static DnsName root() noexcept;

  // Decodes the name at `start` of `packet`, following compression pointers
  // (RFC 1035 4.1.4) that target offsets >= `min_offset`. Errors:
  // PacketTooShort, InvalidLabelType, InvalidCompressionPointer,
  // CompressionLoop, NameTooLong. Implemented by the packet reader.
  [[nodiscard]] static Result<DecodedName> fromPacket(std::span<const std::uint8_t> packet,
                                                      std::size_t start,
                                                      std::size_t min_offset) noexcept;

  // A name from presentation text. No escapes: every byte other than '.' is
  // label content, blanks included; letters keep their case. The name is
  // absolute whether or not the text ends with a dot; "" and "." are the root.
  // Errors: InvalidName (an empty label: leading dot, two dots in a row),
  // LabelTooLong (over 63 bytes), NameTooLong (over 255 wire bytes).
  [[nodiscard]] static Result<DnsName> fromStr(std::string_view text) noexcept;

  // Presentation text written into `buffer`: the labels joined by dots with a
  // final dot, "." for the root, "" for the empty name. Bytes are copied as
  // they are (a label holding a dot or a blank prints ambiguously). Error:
  // BufferTooSmall, which a valid name never reaches.
  [[nodiscard]] Result<std::string_view> toStr(std::span<char, kNameTextBufferSize> buffer) const noexcept;

  // Adds `label` as the rightmost label, just before the root; the empty name
  // becomes `label` followed by the root. Errors: LabelTooLong (64 bytes or
  // more), NameTooLong, InvalidName (an empty label, which would end the name
  // early); the name is unchanged on error.
  [[nodiscard]] VoidResult appendRawLabel(std::span<const std::uint8_t> label) noexcept;
  [[nodiscard]] VoidResult appendRawLabel(std::string_view label) noexcept;

  // The first `len` bytes of storage.
  [[nodiscard]] std::span<const std::uint8_t> wireBytes() const noexcept {
    return {storage.data(), len};
  }
  [[nodiscard]] bool isEmpty() const noexcept { return len == 0; }
  [[nodiscard]] bool isRoot() const noexcept { return len == 1 && storage[0] == 0; }

  // Case-insensitive (ASCII) equality of the wire forms.
  [[nodiscard]] bool eql(const DnsName& other) const noexcept;
  // Case-insensitive 64-bit hash: CRC-32 of each lower-cased 64-byte chunk
  // folded in by multiplication, then a 64-bit finaliser. Fixed exactly,
  // because every name-keyed map and cache in the system uses it. Names that
  // eql() calls equal hash equally; the empty name hashes to 0.
  [[nodiscard]] std::uint64_t hash() const noexcept;
  // Whether this name equals `zone` or lies below it, on a label boundary.
  // False when either name is empty.
  [[nodiscard]] bool isPartOf(const DnsName& zone) const noexcept;

  // Removes the leftmost label in place (a one-label name becomes the root).
  // False, and no change, for the empty and the root name.
  bool chopOff() noexcept;
  // Lower-cases every ASCII letter in place (DNSSEC canonical form, RFC 4034 6.2).
  void makeLowerCase() noexcept;

  friend bool operator==(const DnsName& a, const DnsName& b) noexcept { return a.eql(b); }
};

// The result of decoding a name from a packet.
struct DecodedName {
  // Bytes the name occupies at its own position: up to and including the first
  // pointer, or the terminator when there is no pointer.
  std::size_t consumed = 0;
  DnsName name;
};

}  // namespace dns
