#include "codec/reader.hpp"

#include <algorithm>
#include <cstring>

namespace dns {

// RFC 1035 4.1.4. A loop, not recursion; every pointer must point strictly
// backwards from its own position (RFC 1035: "a prior occurrence"), so loops
// cannot occur, and the pointer cap bounds long chains anyway. The packet bound
// is checked before the name length, so a truncated overlong label reports
// PacketTooShort.
Result<DecodedName> DnsName::fromPacket(std::span<const std::uint8_t> packet, std::size_t start,
                                        std::size_t min_offset) noexcept {
  DecodedName out;
  std::size_t cursor = start;
  std::size_t out_len = 0;
  bool jumped = false;
  unsigned pointers = 0;
  for (;;) {
    if (cursor >= packet.size()) return std::unexpected(Error::PacketTooShort);
    const std::uint8_t b = packet[cursor];
    switch (b & 0xC0) {
      case 0xC0: {
        if (cursor + 1 >= packet.size()) return std::unexpected(Error::PacketTooShort);
        if (!jumped) out.consumed = cursor - start + 2;
        const std::size_t target = (std::size_t{b & 0x3Fu} << 8) | packet[cursor + 1];
        if (target >= cursor || target < min_offset) {
          return std::unexpected(Error::InvalidCompressionPointer);
        }
        if (pointers == kMaxNamePointers) return std::unexpected(Error::CompressionLoop);
        ++pointers;
        jumped = true;
        cursor = target;
        break;
      }
      case 0x40:
      case 0x80:
        return std::unexpected(Error::InvalidLabelType);
      default:
        if (b == 0) {
          if (out_len > kMaxNameLength - 1) return std::unexpected(Error::NameTooLong);
          out.name.storage[out_len] = 0;
          out.name.len = static_cast<std::uint8_t>(out_len + 1);
          if (!jumped) out.consumed = cursor - start + 1;
          return out;
        }
        if (b + 1u > packet.size() - cursor) return std::unexpected(Error::PacketTooShort);
        if (out_len + 1 + b > kMaxNameLength) return std::unexpected(Error::NameTooLong);
        std::memcpy(out.name.storage.data() + out_len, packet.data() + cursor, b + 1u);
        out_len += b + 1u;
        cursor += b + 1u;
        break;
    }
  }
}

Result<std::uint8_t> PacketReader::readU8() noexcept {
  if (!has(1)) return std::unexpected(Error::PacketTooShort);
  return *take(1);
}

Result<std::uint16_t> PacketReader::readU16() noexcept {
  if (!has(2)) return std::unexpected(Error::PacketTooShort);
  return dns::readU16(take(2));
}

Result<std::uint32_t> PacketReader::readU32() noexcept {
  if (!has(4)) return std::unexpected(Error::PacketTooShort);
  return dns::readU32(take(4));
}

Result<std::array<std::uint8_t, 4>> PacketReader::readIPv4() noexcept {
  if (!has(4)) return std::unexpected(Error::PacketTooShort);
  std::array<std::uint8_t, 4> address;
  std::memcpy(address.data(), take(4), address.size());
  return address;
}

Result<std::array<std::uint8_t, 16>> PacketReader::readIPv6() noexcept {
  if (!has(16)) return std::unexpected(Error::PacketTooShort);
  std::array<std::uint8_t, 16> address;
  std::memcpy(address.data(), take(16), address.size());
  return address;
}

Result<std::span<const std::uint8_t>> PacketReader::readBlob(std::size_t n) noexcept {
  if (!has(n)) return std::unexpected(Error::PacketTooShort);
  return std::span<const std::uint8_t>(take(n), n);
}

VoidResult PacketReader::skip(std::size_t n) noexcept {
  if (!has(n)) return std::unexpected(Error::PacketTooShort);
  take(n);
  return {};
}

Result<RecordHeader> PacketReader::readRecordHeader() noexcept {
  if (!has(kRecordHeaderSize)) return std::unexpected(Error::PacketTooShort);
  return RecordHeader::fromSlice({take(kRecordHeaderSize), kRecordHeaderSize});
}

Result<DnsName> PacketReader::readName() noexcept {
  if (pos_ > packet_.size()) return std::unexpected(Error::PacketTooShort);
  DNS_ASSIGN_OR_RETURN(DecodedName decoded, DnsName::fromPacket(packet_, pos_, min_offset_));
  pos_ += decoded.consumed;
  return decoded.name;
}

}  // namespace dns
