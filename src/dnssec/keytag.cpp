#include "dnssec/keytag.hpp"

namespace dns {
namespace {

// Adds `bytes` as big-endian 16-bit words. 32 bits cannot overflow for any
// RDATA of at most 65535 bytes.
std::uint32_t addWords(std::uint32_t sum, std::span<const std::uint8_t> bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    sum += (i % 2 == 0) ? static_cast<std::uint32_t>(bytes[i]) << 8 : bytes[i];
  }
  return sum;
}

std::uint16_t foldSum(std::uint32_t sum) {
  return static_cast<std::uint16_t>((sum + (sum >> 16)) & 0xFFFF);
}

}  // namespace

std::uint16_t computeKeytag(const DNSKEY& key) {
  const std::uint32_t head = key.flags + (static_cast<std::uint32_t>(key.protocol) << 8) + key.algorithm;
  return foldSum(addWords(head, key.public_key.view()));
}

std::uint16_t computeKeytag(std::span<const std::uint8_t> dnskey_rdata) {
  return foldSum(addWords(0, dnskey_rdata));
}

}  // namespace dns
