// RSA signature verification for DNSSEC algorithms 8 and 10 (RFC 5702) through
// OpenSSL's RSA interface, given a digest the caller has computed.
//
// Keys come in the layout of RFC 3110 section 2: an exponent length (one byte,
// or a zero byte and two bytes), the public exponent, then the modulus. A key
// object is built and released inside each call; nothing is shared between
// threads.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "base/error.hpp"

struct rsa_st;

namespace dns::rsa {

// OpenSSL's digest identifiers (NID_sha256, NID_sha512).
inline constexpr int kNidSha256 = 672;
inline constexpr int kNidSha512 = 674;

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
// Errors: InvalidPublicKey, OpenSSLError (an unknown hash_nid, or a failure
// inside the library), OutOfMemory.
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
