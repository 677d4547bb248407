// wyhash (final version 4.2, with its default secret): a fast 64-bit hash for
// placing keys in hash tables. Not a cryptographic hash.
//
//   std::uint64_t h = wyhash(0, bytes);
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace dns {
namespace wyhash_detail {

inline constexpr std::uint64_t kSecret[4] = {0xa0761d6478bd642full, 0xe7037ed1a0b428dbull,
                                             0x8ebc6af09c88c6e3ull, 0x589965cc75374cc3ull};

// The 128-bit product of a and b: low half into a, high half into b.
inline void mum(std::uint64_t& a, std::uint64_t& b) noexcept {
  const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
  a = static_cast<std::uint64_t>(product);
  b = static_cast<std::uint64_t>(product >> 64);
}

inline std::uint64_t mix(std::uint64_t a, std::uint64_t b) noexcept {
  mum(a, b);
  return a ^ b;
}

// Little-endian reads (x86-64 is little-endian).
inline std::uint64_t read8(const std::uint8_t* p) noexcept {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

inline std::uint64_t read4(const std::uint8_t* p) noexcept {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

}  // namespace wyhash_detail

[[nodiscard]] inline std::uint64_t wyhash(std::uint64_t seed, std::span<const std::uint8_t> input) noexcept {
  using namespace wyhash_detail;
  const std::uint8_t* p = input.data();
  const std::size_t len = input.size();
  seed ^= mix(seed ^ kSecret[0], kSecret[1]);
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  if (len <= 16) {
    if (len >= 4) {
      const std::size_t quarter = (len >> 3) << 2;
      a = (read4(p) << 32) | read4(p + quarter);
      b = (read4(p + len - 4) << 32) | read4(p + len - 4 - quarter);
    } else if (len > 0) {
      a = (std::uint64_t{p[0]} << 16) | (std::uint64_t{p[len >> 1]} << 8) | p[len - 1];
    }
  } else {
    std::size_t i = 0;
    if (len > 48) {
      std::uint64_t see1 = seed;
      std::uint64_t see2 = seed;
      for (; i + 48 < len; i += 48) {
        seed = mix(read8(p + i) ^ kSecret[1], read8(p + i + 8) ^ seed);
        see1 = mix(read8(p + i + 16) ^ kSecret[2], read8(p + i + 24) ^ see1);
        see2 = mix(read8(p + i + 32) ^ kSecret[3], read8(p + i + 40) ^ see2);
      }
      seed ^= see1 ^ see2;
    }
    for (; i + 16 < len; i += 16) seed = mix(read8(p + i) ^ kSecret[1], read8(p + i + 8) ^ seed);
    a = read8(p + len - 16);
    b = read8(p + len - 8);
  }
  a ^= kSecret[1];
  b ^= seed;
  mum(a, b);
  return mix(a ^ kSecret[0] ^ len, b ^ kSecret[1]);
}

}  // namespace dns
