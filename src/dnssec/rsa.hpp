// RSA signature verification for DNSSEC algorithms 8 and 10 (RFC 5702) through
// OpenSSL's RSA interface, given a digest the caller has computed.
//
// Keys come in the layout of RFC 3110 section 2: an exponent length (one byte,
// or a zero byte and two bytes), the public exponent, then the modulus. A key
// object is built and released inside each call; nothing is shared between
// threads.
//
// Only keys of the sizes the algorithms define are used: a modulus of 512 to
// 4096 bits (RFC 3110 section 2, RFC 5702 section 2), of at least 1024 bits
// for RSA/SHA-512 (RFC 5702 section 2.2), and an exponent of at most 33 bits
// (65537 and 2^32 + 1 are the exponents key generators use). The work of one
// check grows with both sizes: a 3071-bit exponent makes one check cost as
// much as a thousand ordinary ones, so a key outside them is treated as a key
// of an algorithm not implemented.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/error.hpp"

struct rsa_st;

namespace dns::rsa {

// OpenSSL's digest identifiers (NID_sha256, NID_sha512).
inline constexpr int kNidSha256 = 672;
inline constexpr int kNidSha512 = 674;

inline constexpr std::size_t kMinModulusBits = 512;
inline constexpr std::size_t kMinModulusBitsSha512 = 1024;
inline constexpr std::size_t kMaxModulusBits = 4096;
inline constexpr std::size_t kMaxExponentBits = 33;

// Whether the RFC 3110 key `public_key` is of the sizes allowed for the hash
// `hash_nid` names, counting the significant bits of exponent and modulus
// (leading zero bytes aside). Error: InvalidPublicKey (the layout is broken).
[[nodiscard]] Result<bool> withinSizeLimits(std::span<const std::uint8_t> public_key, int hash_nid) noexcept;

struct RsaKeyDeleter {
  void operator()(rsa_st* key) const noexcept;
};
using RsaKey = std::unique_ptr<rsa_st, RsaKeyDeleter>;

// The library's key object for an RFC 3110 key. Errors: InvalidPublicKey (a
// key shorter than 3 bytes, an exponent that does not fit, no modulus byte, or
// numbers the library refuses), OutOfMemory.
[[nodiscard]] Result<RsaKey> parseDNSSECPublicKey(std::span<const std::uint8_t> public_key) noexcept;

// Whether `signature` is a valid RSASSA-PKCS1-v1_5 signature of `digest`
// (already hashed with the function `hash_nid` names) under `public_key`.
// Errors: InvalidPublicKey, AlgorithmNotSupported (a well-formed key outside
// the size limits, refused before any arithmetic), OpenSSLError (an unknown
// hash_nid, or a failure inside the library), OutOfMemory.
[[nodiscard]] Result<bool> verifyRSA(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> digest,
                                     std::span<const std::uint8_t> signature, int hash_nid) noexcept;

// verifyRSA with NID_sha256 (algorithm 8) and NID_sha512 (algorithm 10).
[[nodiscard]] Result<bool> verifyRSASHA256(std::span<const std::uint8_t> public_key,
                                           std::span<const std::uint8_t> digest,
                                           std::span<const std::uint8_t> signature) noexcept;
[[nodiscard]] Result<bool> verifyRSASHA512(std::span<const std::uint8_t> public_key,
                                           std::span<const std::uint8_t> digest,
                                           std::span<const std::uint8_t> signature) noexcept;

}  // namespace dns::rsa
