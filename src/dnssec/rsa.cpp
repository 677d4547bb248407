// The RSA_* and BN_* calls below are this module's interface to libcrypto;
// OpenSSL 3 marks the RSA ones deprecated in favour of EVP. Silenced here only.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "dnssec/rsa.hpp"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <bit>

namespace dns::rsa {

static_assert(kNidSha256 == NID_sha256 && kNidSha512 == NID_sha512);

namespace {

struct Rfc3110Key {
  std::span<const std::uint8_t> exponent;
  std::span<const std::uint8_t> modulus;
};

// RFC 3110 section 2.
Result<Rfc3110Key> splitKey(std::span<const std::uint8_t> key) noexcept {
  if (key.size() < 3) return std::unexpected(Error::InvalidPublicKey);
  std::size_t exponent_length = key[0];
  std::size_t start = 1;
  if (exponent_length == 0) {
    exponent_length = (std::size_t{key[1]} << 8) | key[2];
    start = 3;
  }
  if (exponent_length > key.size() - start) return std::unexpected(Error::InvalidPublicKey);
  const std::size_t modulus_start = start + exponent_length;
  if (modulus_start >= key.size()) return std::unexpected(Error::InvalidPublicKey);
  return Rfc3110Key{key.subspan(start, exponent_length), key.subspan(modulus_start)};
}

int length(std::span<const std::uint8_t> bytes) noexcept { return static_cast<int>(bytes.size()); }

// The significant bits of a big-endian unsigned number.
std::size_t significantBits(std::span<const std::uint8_t> number) noexcept {
  const auto first = std::ranges::find_if(number, [](std::uint8_t byte) { return byte != 0; });
  if (first == number.end()) return 0;
  const auto rest = static_cast<std::size_t>(number.end() - first - 1);
  return rest * 8 + static_cast<std::size_t>(std::bit_width(*first));
}

}  // namespace

Result<bool> withinSizeLimits(std::span<const std::uint8_t> public_key, int hash_nid) noexcept {
  DNS_ASSIGN_OR_RETURN(const Rfc3110Key parts, splitKey(public_key));
  const std::size_t modulus_bits = significantBits(parts.modulus);
  const std::size_t min_bits = hash_nid == NID_sha512 ? kMinModulusBitsSha512 : kMinModulusBits;
  return modulus_bits >= min_bits && modulus_bits <= kMaxModulusBits &&
         significantBits(parts.exponent) <= kMaxExponentBits;
}

void RsaKeyDeleter::operator()(rsa_st* key) const noexcept { RSA_free(key); }

Result<RsaKey> parseDNSSECPublicKey(std::span<const std::uint8_t> public_key) noexcept {
  DNS_ASSIGN_OR_RETURN(const Rfc3110Key parts, splitKey(public_key));
  RsaKey key(RSA_new());
  if (!key) return std::unexpected(Error::OutOfMemory);
  BIGNUM* exponent = BN_bin2bn(parts.exponent.data(), length(parts.exponent), nullptr);
  if (exponent == nullptr) {
    ERR_clear_error();
    return std::unexpected(Error::InvalidPublicKey);
  }
  BIGNUM* modulus = BN_bin2bn(parts.modulus.data(), length(parts.modulus), nullptr);
  if (modulus == nullptr) {
    BN_free(exponent);
    ERR_clear_error();
    return std::unexpected(Error::InvalidPublicKey);
  }
  // On success the key owns both numbers.
  if (RSA_set0_key(key.get(), modulus, exponent, nullptr) != 1) {
    BN_free(modulus);
    BN_free(exponent);
    ERR_clear_error();
    return std::unexpected(Error::InvalidPublicKey);
  }
  return key;
}

Result<bool> verifyRSA(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> digest,
                       std::span<const std::uint8_t> signature, int hash_nid) noexcept {
  DNS_ASSIGN_OR_RETURN(RsaKey key, parseDNSSECPublicKey(public_key));
  if (hash_nid != NID_sha512 && hash_nid != NID_sha256) return std::unexpected(Error::OpenSSLError);
  DNS_ASSIGN_OR_RETURN(const bool within, withinSizeLimits(public_key, hash_nid));
  if (!within) return std::unexpected(Error::AlgorithmNotSupported);
  // The digest is passed as computed: RSA_verify does not hash it again.
  const int verdict = RSA_verify(hash_nid, digest.data(), static_cast<unsigned>(digest.size()),
                                 signature.data(), static_cast<unsigned>(signature.size()), key.get());
  if (verdict != 1) ERR_clear_error();  // a failed check leaves its reason queued
  if (verdict < 0) return std::unexpected(Error::OpenSSLError);
  return verdict == 1;
}

Result<bool> verifyRSASHA256(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> digest,
                             std::span<const std::uint8_t> signature) noexcept {
  return verifyRSA(public_key, digest, signature, NID_sha256);
}

Result<bool> verifyRSASHA512(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> digest,
                             std::span<const std::uint8_t> signature) noexcept {
  return verifyRSA(public_key, digest, signature, NID_sha512);
}

}  // namespace dns::rsa
