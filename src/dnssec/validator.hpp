// Verification of one RRSIG over one RRset with one public key (RFC 4034,
// RFC 4035 section 5.3), for RSA/SHA-256 and RSA/SHA-512 (RFC 5702), ECDSA
// P-256/SHA-256 and P-384/SHA-384 (RFC 6605) and Ed25519 (RFC 8080).
//
// Malformed input is reported as an error, a signature that simply does not
// verify as false; the caller treats both alike except OutOfMemory. Pure
// functions of their arguments: any number of threads call them at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "codec/record.hpp"
#include "dnssec/canonical.hpp"

struct evp_md_ctx_st;

namespace dns {

enum class HashAlgorithm : std::uint8_t { sha1, sha256, sha384, sha512 };

// A finished digest (at most SHA-512's 64 bytes).
struct Digest {
  std::array<std::uint8_t, 64> bytes{};
  std::size_t size = 0;
  [[nodiscard]] std::span<const std::uint8_t> view() const noexcept { return {bytes.data(), size}; }
};

// An incremental hash of the library, usable as the sink of rrsetDigest.
class HashSink final : public SignedDataSink {
 public:
  // Errors: OutOfMemory, OpenSSLError.
  [[nodiscard]] static Result<HashSink> start(HashAlgorithm algorithm) noexcept;
  [[nodiscard]] VoidResult update(std::span<const std::uint8_t> bytes) noexcept override;
  // The digest of everything fed so far; the sink is spent afterwards.
  // Error: OpenSSLError.
  [[nodiscard]] Result<Digest> finish() noexcept;

 private:
  struct ContextDeleter {
    void operator()(evp_md_ctx_st* ctx) const noexcept;
  };
  std::unique_ptr<evp_md_ctx_st, ContextDeleter> ctx_;
};

// The RRSIG part of the signed data (RFC 4034 section 3.1.8.1): the RDATA
// without the signature, the signer name lower-cased. Error: OutOfMemory.
[[nodiscard]] Result<std::vector<std::uint8_t>> serializeRRSIG(const RRSIG& rrsig) noexcept;

// Whether `rrsig` is a valid signature of `rrset` by the key `public_key` (the
// DNSKEY's public key field) at `now_unix` (seconds since 1970). Checked in
// this order: the algorithm (AlgorithmNotSupported unless 8, 10, 13, 14 or
// 15); the validity period, both ends included (SignatureNotYetValid,
// SignatureExpired; a clock before 1970 is not yet valid, one past 2106
// expired); the RRset (EmptyRRset, MixedNames, MixedTypes, MixedClasses); then
// the algorithm's verifier (InvalidRRSIG, InvalidPublicKey, InvalidSignature,
// NonCanonical). OutOfMemory anywhere.
[[nodiscard]] Result<bool> verifyRRSIG(const RRSIG& rrsig, std::span<const std::uint8_t> public_key,
                                       std::span<const DnsRecord> rrset, std::int64_t now_unix) noexcept;
// The same over an RRset already in canonical order, for checking several
// RRSIGs or keys over one RRset without ordering it again for each (the RRset
// errors are then those of CanonicalRRset::init, met by the caller).
[[nodiscard]] Result<bool> verifyRRSIG(const RRSIG& rrsig, std::span<const std::uint8_t> public_key,
                                       const CanonicalRRset& rrset, std::int64_t now_unix) noexcept;

// Whether verifyRRSIG may verify with a key of `algorithm` whose public key
// field is `public_key`: the algorithm is implemented and, for RSA, a
// well-formed key lies within the sizes of the rsa module (a malformed one
// counts here and fails each check). A key that is not is never used: it
// counts as a key of an algorithm not implemented, and verifyRRSIG reports
// AlgorithmNotSupported for it without hashing anything.
[[nodiscard]] bool isImplementedKey(std::uint8_t algorithm, std::span<const std::uint8_t> public_key) noexcept;

// The verifiers, over an RRset already in canonical order.
//
// RSA: SHA-256 or SHA-512 of the signed data, checked by the rsa module; a key
// outside its sizes is AlgorithmNotSupported, every other error of that check
// but OutOfMemory counts as false.
[[nodiscard]] Result<bool> verifyRSASHA256(const RRSIG& rrsig, std::span<const std::uint8_t> public_key,
                                           const CanonicalRRset& rrset) noexcept;
[[nodiscard]] Result<bool> verifyRSASHA512(const RRSIG& rrsig, std::span<const std::uint8_t> public_key,
                                           const CanonicalRRset& rrset) noexcept;
// ECDSA (RFC 6605 section 4): the key (x then y) is checked first
// (InvalidPublicKey: wrong length, a coordinate not below the field prime, a
// point off the curve), then the signed data is hashed, then the signature
// (r then s) must have the right length (InvalidSignature). r or s out of
// range and a failed check are false.
[[nodiscard]] Result<bool> verifyECDSA_P256(const RRSIG& rrsig, std::span<const std::uint8_t> public_key,
                                            const CanonicalRRset& rrset) noexcept;
[[nodiscard]] Result<bool> verifyECDSA_P384(const RRSIG& rrsig, std::span<const std::uint8_t> public_key,
                                            const CanonicalRRset& rrset) noexcept;
// Ed25519 (RFC 8080, RFC 8032): a 32-byte key (InvalidPublicKey) whose
// coordinate is below 2^255 - 19 (NonCanonical) and a 64-byte signature
// (InvalidSignature) are checked first; the signed data itself is verified. A
// small-order key and a failed check are false.
[[nodiscard]] Result<bool> verifyEd25519(const RRSIG& rrsig, std::span<const std::uint8_t> public_key,
                                         const CanonicalRRset& rrset) noexcept;

}  // namespace dns
