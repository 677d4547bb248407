#include "codec/header.hpp"

#include <algorithm>

namespace dns {

Header Header::fromBytes(std::span<const std::uint8_t, kHeaderSize> bytes) noexcept {
  Header header;
  std::ranges::copy(bytes, header.bytes.begin());
  return header;
}

Header Header::fromSlice(std::span<const std::uint8_t> slice) noexcept {
  return fromBytes(slice.first<kHeaderSize>());
}

Result<RecordHeader> RecordHeader::fromSlice(std::span<const std::uint8_t> slice) noexcept {
  if (slice.size() < kRecordHeaderSize) return std::unexpected(Error::PacketTooShort);
  return RecordHeader{
      .rtype = static_cast<QType>(readU16(slice.data())),
      .rclass = static_cast<QClass>(readU16(slice.data() + 2)),
      .ttl = readU32(slice.data() + 4),
      .rdlength = readU16(slice.data() + 8),
  };
}

}  // namespace dns
