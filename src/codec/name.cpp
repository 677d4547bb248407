#include "codec/name.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace dns {

namespace {

constexpr std::size_t kHashChunk = 64;
constexpr std::uint64_t kChunkMultiplier = 0x517cc1b727220a95ULL;

// CRC-32 as zlib computes it: IEEE 802.3 polynomial, reflected, initial value
// and final complement 0xFFFFFFFF. Eight tables, so that a word of 8 bytes
// takes 8 look-ups and no chain of 8 dependent steps: kCrcTables[0] is the
// byte-at-a-time table, kCrcTables[k] a byte followed by k zero bytes.
using CrcTable = std::array<std::uint32_t, 256>;
constexpr std::array<CrcTable, 8> makeCrcTables() {
  std::array<CrcTable, 8> tables{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (0xEDB88320U ^ (c >> 1)) : (c >> 1);
    tables[0][i] = c;
  }
  for (std::size_t k = 1; k < tables.size(); ++k) {
    for (std::uint32_t i = 0; i < 256; ++i) {
      const std::uint32_t c = tables[k - 1][i];
      tables[k][i] = (c >> 8) ^ tables[0][c & 0xFF];
    }
  }
  return tables;
}
constexpr auto kCrcTables = makeCrcTables();

constexpr std::uint64_t kEveryByte = 0x0101010101010101ULL;

// dnsToLower on each byte of `word`.
constexpr std::uint64_t lowerEachByte(std::uint64_t word) noexcept {
  const std::uint64_t low7 = word & (0x7F * kEveryByte);
  const std::uint64_t from_a = low7 + (0x80 - 'A') * kEveryByte;      // top bit: low 7 bits >= 'A'
  const std::uint64_t past_z = low7 + (0x80 - 'Z' - 1) * kEveryByte;  // top bit: low 7 bits > 'Z'
  const std::uint64_t upper = (from_a ^ past_z) & ~word & (0x80 * kEveryByte);
  return word | (upper >> 2);
}

// The CRC-32 of `bytes` with dnsToLower applied to each.
std::uint32_t crc32OfLowered(std::span<const std::uint8_t> bytes) noexcept {
  std::uint32_t crc = 0xFFFFFFFFU;
  const auto& t = kCrcTables;
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes.data() + i, sizeof word);
    if constexpr (std::endian::native == std::endian::big) word = std::byteswap(word);
    word = lowerEachByte(word) ^ crc;
    crc = t[7][word & 0xFF] ^ t[6][(word >> 8) & 0xFF] ^ t[5][(word >> 16) & 0xFF] ^ t[4][(word >> 24) & 0xFF] ^
          t[3][(word >> 32) & 0xFF] ^ t[2][(word >> 40) & 0xFF] ^ t[1][(word >> 48) & 0xFF] ^ t[0][word >> 56];
  }
  for (; i < bytes.size(); ++i) crc = t[0][(crc ^ dnsToLower(bytes[i])) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

}  // namespace

DnsName DnsName::root() noexcept {
  DnsName name;
  name.len = 1;
  return name;
}

Result<DnsName> DnsName::fromStr(std::string_view text) noexcept {
  DnsName name;
  if (text.empty() || text == ".") return root();
  if (text.back() == '.') text.remove_suffix(1);
  std::size_t pos = 0;  // next free byte of storage
  for (;;) {
    const std::size_t dot = text.find('.');
    const std::string_view label = text.substr(0, dot);
    if (label.empty()) return std::unexpected(Error::InvalidName);
    if (label.size() > kMaxLabelLength) return std::unexpected(Error::LabelTooLong);
    // The label, its length byte and the root byte still to come must fit.
    if (pos + 1 + label.size() + 1 > kMaxNameLength) return std::unexpected(Error::NameTooLong);
    name.storage[pos] = static_cast<std::uint8_t>(label.size());
    std::memcpy(name.storage.data() + pos + 1, label.data(), label.size());
    pos += 1 + label.size();
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  name.storage[pos] = 0;
  name.len = static_cast<std::uint8_t>(pos + 1);
  return name;
}

Result<std::string_view> DnsName::toStr(std::span<char, kNameTextBufferSize> buffer) const noexcept {
  if (isEmpty()) return std::string_view{};
  if (isRoot()) {
    buffer[0] = '.';
    return std::string_view(buffer.data(), 1);
  }
  std::size_t out = 0;
  for (std::size_t p = 0; p < len && storage[p] != 0;) {
    const std::size_t n = storage[p];
    if (p + 1 + n > len || out + n + 1 > buffer.size()) return std::unexpected(Error::BufferTooSmall);
    std::memcpy(buffer.data() + out, storage.data() + p + 1, n);
    out += n;
    buffer[out++] = '.';
    p += 1 + n;
  }
  return std::string_view(buffer.data(), out);
}

VoidResult DnsName::appendRawLabel(std::span<const std::uint8_t> label) noexcept {
  if (label.size() > kMaxLabelLength) return std::unexpected(Error::LabelTooLong);
  // A zero length byte would end the name early and leave bytes behind it.
  if (label.empty()) return std::unexpected(Error::InvalidName);
  // The empty name has no root byte yet: it becomes the label and the root.
  const std::size_t base = isEmpty() ? 0 : len - 1;
  if (base + 1 + label.size() + 1 > kMaxNameLength) return std::unexpected(Error::NameTooLong);
  storage[base] = static_cast<std::uint8_t>(label.size());
  std::memcpy(storage.data() + base + 1, label.data(), label.size());
  storage[base + 1 + label.size()] = 0;
  len = static_cast<std::uint8_t>(base + 1 + label.size() + 1);
  return {};
}

VoidResult DnsName::appendRawLabel(std::string_view label) noexcept {
  return appendRawLabel(std::span(reinterpret_cast<const std::uint8_t*>(label.data()), label.size()));
}

bool DnsName::eql(const DnsName& other) const noexcept {
  if (len != other.len) return false;
  if (len == 0) return true;
  // Names in one message usually agree in case: try the exact bytes first.
  if (std::memcmp(storage.data(), other.storage.data(), len) == 0) return true;
  return equalIgnoringCase(storage.data(), other.storage.data(), len);
}

std::uint64_t DnsName::hash() const noexcept {
  std::uint64_t h = 0;
  for (std::size_t start = 0; start < len; start += kHashChunk) {
    const std::size_t n = std::min<std::size_t>(kHashChunk, len - start);
    h = (h ^ crc32OfLowered({storage.data() + start, n})) * kChunkMultiplier;
  }
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  return h;
}

bool DnsName::isPartOf(const DnsName& zone) const noexcept {
  if (isEmpty() || zone.isEmpty()) return false;
  if (zone.isRoot()) return true;
  if (len < zone.len) return false;
  const std::size_t offset = len - zone.len;
  const std::uint8_t* suffix = storage.data() + offset;
  if (std::memcmp(suffix, zone.storage.data(), zone.len) != 0 &&
      !equalIgnoringCase(suffix, zone.storage.data(), zone.len)) {
    return false;
  }
  if (offset == 0) return true;
  // The matching suffix must begin on a label boundary: "xtest." is not
  // inside "test.".
  for (std::size_t p = 0; p < len;) {
    if (p == offset) return true;
    if (storage[p] == 0) return false;
    p += std::size_t{storage[p]} + 1;
  }
  return false;
}

bool DnsName::chopOff() noexcept {
  if (isEmpty() || isRoot()) return false;
  const std::size_t k = std::size_t{storage[0]} + 1;
  if (k >= len) return false;  // malformed value; never produced by the decoder
  std::memmove(storage.data(), storage.data() + k, len - k);
  len = static_cast<std::uint8_t>(len - k);
  return true;
}

void DnsName::makeLowerCase() noexcept {
  for (std::size_t i = 0; i < len; ++i) storage[i] = dnsToLower(storage[i]);
}

}  // namespace dns
