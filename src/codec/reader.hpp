// PacketReader: a bounded read cursor over a received DNS message.
//
// Every read checks the remaining length first and fails with PacketTooShort
// instead of reading past the end. A failed read leaves pos() unchanged; a
// successful one advances it by exactly the bytes read. Byte runs are returned
// as views into the packet, which must outlive the reader and every view.
// Not shared between threads; pass it by reference.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.hpp"
#include "codec/header.hpp"
#include "codec/name.hpp"

namespace dns {

class PacketReader {
 public:
  // A reader at `pos`; compression pointers may target offsets >= `min_offset`.
  // The message parser uses pos 12 and min_offset 12 so that no pointer may
  // point into the header.
  explicit PacketReader(std::span<const std::uint8_t> packet, std::size_t pos = 0,
                        std::size_t min_offset = 0) noexcept
      : packet_(packet), pos_(pos), min_offset_(min_offset) {}

  [[nodiscard]] std::span<const std::uint8_t> packet() const noexcept { return packet_; }
  // Offset of the next byte to read.
  [[nodiscard]] std::size_t pos() const noexcept { return pos_; }
  [[nodiscard]] std::size_t minOffset() const noexcept { return min_offset_; }
  // Bytes left from pos() to the end of the packet.
  [[nodiscard]] std::size_t remaining() const noexcept {
    return pos_ <= packet_.size() ? packet_.size() - pos_ : 0;
  }

  [[nodiscard]] Result<std::uint8_t> readU8() noexcept;
  [[nodiscard]] Result<std::uint16_t> readU16() noexcept;  // big-endian
  [[nodiscard]] Result<std::uint32_t> readU32() noexcept;  // big-endian
  [[nodiscard]] Result<std::array<std::uint8_t, 4>> readIPv4() noexcept;
  [[nodiscard]] Result<std::array<std::uint8_t, 16>> readIPv6() noexcept;
  // A view of the next n bytes inside the packet (no copy); n may be 0.
  [[nodiscard]] Result<std::span<const std::uint8_t>> readBlob(std::size_t n) noexcept;
  [[nodiscard]] Result<std::span<const std::uint8_t>> readBytes(std::size_t n) noexcept {
    return readBlob(n);
  }
  [[nodiscard]] VoidResult skip(std::size_t n) noexcept;
  // The 10 fixed bytes of a resource record.
  [[nodiscard]] Result<RecordHeader> readRecordHeader() noexcept;
  // A name with compression pointers (DnsName::fromPacket at pos() and
  // min_offset); pos() moves just behind the name's bytes at its own position.
  // Errors: PacketTooShort, InvalidLabelType, InvalidCompressionPointer,
  // CompressionLoop, NameTooLong.
  [[nodiscard]] Result<DnsName> readName() noexcept;

 private:
  // Whether n more bytes can be read; compares offsets, never sums.
  bool has(std::size_t n) const noexcept { return pos_ <= packet_.size() && n <= packet_.size() - pos_; }
  // Takes n bytes (caller checked has(n)) and returns their start.
  const std::uint8_t* take(std::size_t n) noexcept {
    const std::uint8_t* start = packet_.data() + pos_;
    pos_ += n;
    return start;
  }

  std::span<const std::uint8_t> packet_;
  std::size_t pos_;
  std::size_t min_offset_;
};

}  // namespace dns
