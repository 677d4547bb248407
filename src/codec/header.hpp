// The 12-byte DNS message header (RFC 1035 4.1.1), the fixed part of a
// resource record, and big-endian integer helpers.
//
// The header is kept raw, exactly as on the wire, so that a received header can
// be copied into a reply and single bits changed without re-encoding.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "codec/constants.hpp"
#include "base/error.hpp"

namespace dns {

inline constexpr std::size_t kHeaderSize = 12;
inline constexpr std::size_t kRecordHeaderSize = 10;

// Big-endian integers. Preconditions: at least 2 (readU16) or 4 (readU32) bytes.
[[nodiscard]] constexpr std::uint16_t readU16(const std::uint8_t* bytes) noexcept {
  return static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
}
[[nodiscard]] constexpr std::uint32_t readU32(const std::uint8_t* bytes) noexcept {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
         (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}
[[nodiscard]] constexpr std::uint16_t readU16(std::span<const std::uint8_t> bytes) noexcept {
  return readU16(bytes.data());
}
[[nodiscard]] constexpr std::uint32_t readU32(std::span<const std::uint8_t> bytes) noexcept {
  return readU32(bytes.data());
}
constexpr void writeU16(std::uint8_t* out, std::uint16_t value) noexcept {
  out[0] = static_cast<std::uint8_t>(value >> 8);
  out[1] = static_cast<std::uint8_t>(value);
}
constexpr void writeU32(std::uint8_t* out, std::uint32_t value) noexcept {
  writeU16(out, static_cast<std::uint16_t>(value >> 16));
  writeU16(out + 2, static_cast<std::uint16_t>(value));
}

// Where each flag lives in the header (RFC 1035 4.1.1; AD and CD: RFC 4035
// 3.2): bytes 2 and 3 hold QR, OPCODE (4 bits), AA, TC, RD, then RA, Z, AD,
// CD and RCODE (4 bits).
namespace header_bits {
struct Bit {
  std::uint8_t byte;
  std::uint8_t mask;
};
inline constexpr Bit kQr{2, 0x80};
inline constexpr unsigned kOpcodeShift = 3;
inline constexpr Bit kAa{2, 0x04};
inline constexpr Bit kTc{2, 0x02};
inline constexpr Bit kRd{2, 0x01};
inline constexpr Bit kRa{3, 0x80};
inline constexpr Bit kAd{3, 0x20};
inline constexpr Bit kCd{3, 0x10};
}  // namespace header_bits

// Accessors shared by the owning Header and the mutable HeaderView. `Self`
// provides data(): a pointer to the 12 header bytes.
template <typename Self>
class HeaderFields {
 public:
  [[nodiscard]] std::uint16_t id() const noexcept { return readU16(raw()); }
  [[nodiscard]] bool qr() const noexcept { return flag(header_bits::kQr); }
  [[nodiscard]] Opcode opcode() const noexcept {
    return static_cast<Opcode>((raw()[2] >> header_bits::kOpcodeShift) & 0x0F);
  }
  [[nodiscard]] bool aa() const noexcept { return flag(header_bits::kAa); }
  [[nodiscard]] bool tc() const noexcept { return flag(header_bits::kTc); }
  [[nodiscard]] bool rd() const noexcept { return flag(header_bits::kRd); }
  [[nodiscard]] bool ra() const noexcept { return flag(header_bits::kRa); }
  [[nodiscard]] bool ad() const noexcept { return flag(header_bits::kAd); }
  [[nodiscard]] bool cd() const noexcept { return flag(header_bits::kCd); }
  // The 4-bit RCODE of byte 3.
  [[nodiscard]] RCode rcode() const noexcept { return static_cast<RCode>(raw()[3] & 0x0F); }
  [[nodiscard]] std::uint16_t qdCount() const noexcept { return readU16(raw() + 4); }
  [[nodiscard]] std::uint16_t anCount() const noexcept { return readU16(raw() + 6); }
  [[nodiscard]] std::uint16_t nsCount() const noexcept { return readU16(raw() + 8); }
  [[nodiscard]] std::uint16_t arCount() const noexcept { return readU16(raw() + 10); }
  // ANCOUNT + NSCOUNT + ARCOUNT (at most 3 * 65535).
  [[nodiscard]] std::size_t totalRecordCount() const noexcept {
    return std::size_t{anCount()} + nsCount() + arCount();
  }

  void setId(std::uint16_t id) noexcept { writeU16(rawMut(), id); }
  // Each setter changes only its own bit.
  void setQr(bool on = true) noexcept { setFlag(header_bits::kQr, on); }
  void setAa(bool on = true) noexcept { setFlag(header_bits::kAa, on); }
  void setTc(bool on = true) noexcept { setFlag(header_bits::kTc, on); }
  void setRd(bool on) noexcept { setFlag(header_bits::kRd, on); }
  void setRa(bool on = true) noexcept { setFlag(header_bits::kRa, on); }
  void setAd(bool on = true) noexcept { setFlag(header_bits::kAd, on); }
  void setCd(bool on = true) noexcept { setFlag(header_bits::kCd, on); }
  // Replaces the four OPCODE bits of byte 2.
  void setOpcode(Opcode opcode) noexcept {
    rawMut()[2] = static_cast<std::uint8_t>((rawMut()[2] & 0x87) |
                                            ((static_cast<std::uint8_t>(opcode) & 0x0F) << header_bits::kOpcodeShift));
  }
  // Replaces the low nibble of byte 3; RA, Z, AD and CD stay unchanged. Codes
  // of 16 and above keep only their low four bits here (the rest belongs in
  // the OPT record).
  void setRcode(RCode code) noexcept {
    rawMut()[3] = static_cast<std::uint8_t>((rawMut()[3] & 0xF0) | (static_cast<std::uint8_t>(code) & 0x0F));
  }

 private:
  bool flag(header_bits::Bit bit) const noexcept { return (raw()[bit.byte] & bit.mask) != 0; }
  void setFlag(header_bits::Bit bit, bool on) noexcept {
    std::uint8_t& byte = rawMut()[bit.byte];
    byte = static_cast<std::uint8_t>(on ? (byte | bit.mask) : (byte & ~bit.mask));
  }
  const std::uint8_t* raw() const noexcept { return static_cast<const Self&>(*this).data(); }
  std::uint8_t* rawMut() noexcept { return static_cast<Self&>(*this).data(); }
};

// A header held by value.
struct Header : HeaderFields<Header> {
  std::array<std::uint8_t, kHeaderSize> bytes{};

  // A copy of exactly 12 header bytes.
  [[nodiscard]] static Header fromBytes(std::span<const std::uint8_t, kHeaderSize> bytes) noexcept;
  // A copy of the first 12 bytes. Precondition: slice.size() >= 12.
  [[nodiscard]] static Header fromSlice(std::span<const std::uint8_t> slice) noexcept;

  std::uint8_t* data() noexcept { return bytes.data(); }
  const std::uint8_t* data() const noexcept { return bytes.data(); }
};

// A header in place inside a message buffer: the setters change that buffer.
// Valid as long as the 12 bytes it points at stay where they are.
class HeaderView : public HeaderFields<HeaderView> {
 public:
  // Precondition: bytes.size() >= 12.
  explicit HeaderView(std::span<std::uint8_t> bytes) noexcept : bytes_(bytes.data()) {}

  std::uint8_t* data() const noexcept { return bytes_; }
  [[nodiscard]] Header copy() const noexcept {
    return Header::fromSlice(std::span<const std::uint8_t>(bytes_, kHeaderSize));
  }

 private:
  std::uint8_t* bytes_;
};

// The fixed part of a resource record after its owner name (RFC 1035 4.1.3).
struct RecordHeader {
  QType rtype{};
  QClass rclass{};  // for OPT: the UDP payload size
  std::uint32_t ttl = 0;  // for OPT: extended RCODE, version and flags
  std::uint16_t rdlength = 0;

  // The four fields from the first 10 bytes; fewer gives PacketTooShort.
  [[nodiscard]] static Result<RecordHeader> fromSlice(std::span<const std::uint8_t> slice) noexcept;
};

}  // namespace dns
