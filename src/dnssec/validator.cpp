#include "dnssec/validator.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <limits>
#include <string_view>

#include "codec/constants.hpp"
#include "dnssec/rsa.hpp"

namespace dns {
namespace {

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const noexcept { Free(p); }
};
using EvpPkey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using EvpPkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using EvpMdCtx = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using EcdsaSig = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG, ECDSA_SIG_free>>;

// Fetched once: an implicit fetch on every hash start costs a lookup under
// the library's lock.
const EVP_MD* digestOf(HashAlgorithm algorithm) noexcept {
  static const EVP_MD* const kSha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  static const EVP_MD* const kSha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  static const EVP_MD* const kSha384 = EVP_MD_fetch(nullptr, "SHA384", nullptr);
  static const EVP_MD* const kSha512 = EVP_MD_fetch(nullptr, "SHA512", nullptr);
  switch (algorithm) {
    case HashAlgorithm::sha1: return kSha1;
    case HashAlgorithm::sha256: return kSha256;
    case HashAlgorithm::sha384: return kSha384;
    case HashAlgorithm::sha512: return kSha512;
  }
  return nullptr;
}

template <std::size_t N>
constexpr std::array<std::uint8_t, N> fromHex(std::string_view hex) {
  std::array<std::uint8_t, N> out{};
  auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<std::uint8_t>(digit(hex[2 * i]) * 16 + digit(hex[2 * i + 1]));
  return out;
}

// The field primes of the curves (SEC 2 sections 2.4.2 and 2.5.1), big-endian.
constexpr auto kPrimeP256 = fromHex<32>("ffffffff00000001000000000000000000000000ffffffffffffffffffffffff");
constexpr auto kPrimeP384 = fromHex<48>(
    "fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffeffffffff0000000000000000ffffffff");

struct Curve {
  const char* group;
  std::size_t coordinate;  // bytes of one coordinate, of r and of s
  HashAlgorithm hash;
  std::span<const std::uint8_t> prime;
};
const Curve kP256{"prime256v1", 32, HashAlgorithm::sha256, kPrimeP256};
const Curve kP384{"secp384r1", 48, HashAlgorithm::sha384, kPrimeP384};

// y coordinates (little-endian, sign bit clear) of the eight points of small
// order on edwards25519: the identity (y = 1), order 2 (y = p - 1), order 4
// (y = 0) and order 8 (two values); each stands for both signs of x.
constexpr std::array<std::array<std::uint8_t, 32>, 5> kSmallOrderY{
    fromHex<32>("0100000000000000000000000000000000000000000000000000000000000000"),
    fromHex<32>("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),
    fromHex<32>("0000000000000000000000000000000000000000000000000000000000000000"),
    fromHex<32>("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a"),
    fromHex<32>("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05"),
};

void clearLibraryErrors() noexcept { ERR_clear_error(); }

// Runs rrsetDigest over the RRSIG part into `sink`.
VoidResult feedSignedData(const RRSIG& rrsig, const CanonicalRRset& rrset, SignedDataSink& sink) noexcept {
  DNS_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> part, serializeRRSIG(rrsig));
  return rrsetDigest(part, rrset, sink);
}

Result<Digest> hashSignedData(const RRSIG& rrsig, const CanonicalRRset& rrset, HashAlgorithm algorithm) noexcept {
  DNS_ASSIGN_OR_RETURN(HashSink sink, HashSink::start(algorithm));
  DNS_RETURN_IF_ERROR(feedSignedData(rrsig, rrset, sink));
  return sink.finish();
}

// A well-formed key outside the rsa module's sizes is refused before the data
// is hashed; a malformed one fails below as false.
Result<bool> verifyRsa(const RRSIG& rrsig, std::span<const std::uint8_t> public_key, const CanonicalRRset& rrset,
                       HashAlgorithm algorithm, int hash_nid) noexcept {
  if (!rsa::withinSizeLimits(public_key, hash_nid).value_or(true)) return std::unexpected(Error::AlgorithmNotSupported);
  DNS_ASSIGN_OR_RETURN(const Digest digest, hashSignedData(rrsig, rrset, algorithm));
  auto verdict = rsa::verifyRSA(public_key, digest.view(), rrsig.signature, hash_nid);
  if (!verdict && verdict.error() == Error::OutOfMemory) return std::unexpected(Error::OutOfMemory);
  return verdict.value_or(false);
}

bool belowPrime(std::span<const std::uint8_t> coordinate, std::span<const std::uint8_t> prime) noexcept {
  return std::lexicographical_compare(coordinate.begin(), coordinate.end(), prime.begin(), prime.end());
}

// RFC 6605 section 4: x then y, each as long as the curve's field elements.
Result<EvpPkey> decodeEcKey(const Curve& curve, std::span<const std::uint8_t> key) noexcept {
  if (key.size() != 2 * curve.coordinate) return std::unexpected(Error::InvalidPublicKey);
  if (!belowPrime(key.first(curve.coordinate), curve.prime) || !belowPrime(key.last(curve.coordinate), curve.prime)) {
    return std::unexpected(Error::InvalidPublicKey);
  }
  std::array<std::uint8_t, 97> point{0x04};  // SEC 1 uncompressed form
  std::ranges::copy(key, point.begin() + 1);
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(curve.group), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), key.size() + 1),
      OSSL_PARAM_construct_end(),
  };
  EvpPkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!ctx) return std::unexpected(Error::OutOfMemory);
  EVP_PKEY* raw = nullptr;
  // The import refuses a point off the curve.
  if (EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, const_cast<OSSL_PARAM*>(params)) != 1) {
    clearLibraryErrors();
    return std::unexpected(Error::InvalidPublicKey);
  }
  return EvpPkey(raw);
}

// The DER form OpenSSL verifies, from r and s; none when the library cannot
// build it.
Result<std::vector<std::uint8_t>> derSignature(std::span<const std::uint8_t> r, std::span<const std::uint8_t> s) noexcept {
  EcdsaSig sig(ECDSA_SIG_new());
  if (!sig) return std::unexpected(Error::OutOfMemory);
  BIGNUM* r_bn = BN_bin2bn(r.data(), static_cast<int>(r.size()), nullptr);
  BIGNUM* s_bn = BN_bin2bn(s.data(), static_cast<int>(s.size()), nullptr);
  if (r_bn == nullptr || s_bn == nullptr || ECDSA_SIG_set0(sig.get(), r_bn, s_bn) != 1) {
    BN_free(r_bn);
    BN_free(s_bn);
    return std::unexpected(Error::OutOfMemory);
  }
  const int length = i2d_ECDSA_SIG(sig.get(), nullptr);
  if (length <= 0) return std::unexpected(Error::OutOfMemory);
  std::vector<std::uint8_t> der;
  try {
    der.resize(static_cast<std::size_t>(length));
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  std::uint8_t* out = der.data();
  if (i2d_ECDSA_SIG(sig.get(), &out) != length) return std::unexpected(Error::OutOfMemory);
  return der;
}

Result<bool> verifyEcdsa(const Curve& curve, const RRSIG& rrsig, std::span<const std::uint8_t> public_key,
                         const CanonicalRRset& rrset) noexcept {
  DNS_ASSIGN_OR_RETURN(const EvpPkey key, decodeEcKey(curve, public_key));
  DNS_ASSIGN_OR_RETURN(const Digest digest, hashSignedData(rrsig, rrset, curve.hash));
  const std::span<const std::uint8_t> signature = rrsig.signature;
  if (signature.size() != 2 * curve.coordinate) return std::unexpected(Error::InvalidSignature);
  DNS_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> der,
                       derSignature(signature.first(curve.coordinate), signature.last(curve.coordinate)));
  EvpPkeyCtx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  if (!ctx) return std::unexpected(Error::OutOfMemory);
  // The digest is the message hash as it stands: no hash is set, so it is
  // not hashed again. r or s outside 1..n-1 fail inside the check.
  const bool valid = EVP_PKEY_verify_init(ctx.get()) == 1 &&
                     EVP_PKEY_verify(ctx.get(), der.data(), der.size(), digest.bytes.data(), digest.size) == 1;
  if (!valid) clearLibraryErrors();
  return valid;
}

// RFC 8032 section 5.1.3: the encoded y, top bit ignored, must be below
// p = 2^255 - 19 (little-endian: 0xed, thirty 0xff, 0x7f).
bool canonicalEd25519Key(std::span<const std::uint8_t> key) noexcept {
  if ((key[31] & 0x7f) != 0x7f) return true;
  for (std::size_t i = 30; i >= 1; --i) {
    if (key[i] != 0xff) return true;
  }
  return key[0] < 0xed;
}

bool smallOrderEd25519Key(std::span<const std::uint8_t> key) noexcept {
  std::array<std::uint8_t, 32> y;
  std::ranges::copy(key, y.begin());
  y[31] &= 0x7f;
  return std::ranges::find(kSmallOrderY, y) != kSmallOrderY.end();
}

}  // namespace

void HashSink::ContextDeleter::operator()(evp_md_ctx_st* ctx) const noexcept { EVP_MD_CTX_free(ctx); }

Result<HashSink> HashSink::start(HashAlgorithm algorithm) noexcept {
  HashSink sink;
  sink.ctx_.reset(EVP_MD_CTX_new());
  if (!sink.ctx_) return std::unexpected(Error::OutOfMemory);
  const EVP_MD* md = digestOf(algorithm);
  if (md == nullptr || EVP_DigestInit_ex(sink.ctx_.get(), md, nullptr) != 1) {
    clearLibraryErrors();
    return std::unexpected(Error::OpenSSLError);
  }
  return sink;
}

VoidResult HashSink::update(std::span<const std::uint8_t> bytes) noexcept {
  if (EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) != 1) {
    clearLibraryErrors();
    return std::unexpected(Error::OpenSSLError);
  }
  return {};
}

Result<Digest> HashSink::finish() noexcept {
  Digest digest;
  unsigned size = 0;
  if (EVP_DigestFinal_ex(ctx_.get(), digest.bytes.data(), &size) != 1) {
    clearLibraryErrors();
    return std::unexpected(Error::OpenSSLError);
  }
  digest.size = size;
  return digest;
}

Result<std::vector<std::uint8_t>> serializeRRSIG(const RRSIG& rrsig) noexcept {
  const DnsName signer = canonicalName(rrsig.signer_name);
  std::vector<std::uint8_t> part;
  try {
    part.resize(kRrsigFixedBytes + signer.len);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  std::uint8_t* out = part.data();
  writeU16(out, rrsig.type_covered);
  out[2] = rrsig.algorithm;
  out[3] = rrsig.labels;
  writeU16(out + 4, static_cast<std::uint16_t>(rrsig.original_ttl >> 16));
  writeU16(out + 6, static_cast<std::uint16_t>(rrsig.original_ttl));
  writeU16(out + 8, static_cast<std::uint16_t>(rrsig.sig_expiration >> 16));
  writeU16(out + 10, static_cast<std::uint16_t>(rrsig.sig_expiration));
  writeU16(out + 12, static_cast<std::uint16_t>(rrsig.sig_inception >> 16));
  writeU16(out + 14, static_cast<std::uint16_t>(rrsig.sig_inception));
  writeU16(out + 16, rrsig.keytag);
  std::ranges::copy(signer.wireBytes(), out + kRrsigFixedBytes);
  return part;
}

Result<bool> verifyRSASHA256(const RRSIG& rrsig, std::span<const std::uint8_t> public_key,
                             const CanonicalRRset& rrset) noexcept {
  return verifyRsa(rrsig, public_key, rrset, HashAlgorithm::sha256, rsa::kNidSha256);
}

Result<bool> verifyRSASHA512(const RRSIG& rrsig, std::span<const std::uint8_t> public_key,
                             const CanonicalRRset& rrset) noexcept {
  return verifyRsa(rrsig, public_key, rrset, HashAlgorithm::sha512, rsa::kNidSha512);
}

Result<bool> verifyECDSA_P256(const RRSIG& rrsig, std::span<const std::uint8_t> public_key,
                              const CanonicalRRset& rrset) noexcept {
  return verifyEcdsa(kP256, rrsig, public_key, rrset);
}

Result<bool> verifyECDSA_P384(const RRSIG& rrsig, std::span<const std::uint8_t> public_key,
                              const CanonicalRRset& rrset) noexcept {
  return verifyEcdsa(kP384, rrsig, public_key, rrset);
}

Result<bool> verifyEd25519(const RRSIG& rrsig, std::span<const std::uint8_t> public_key,
                           const CanonicalRRset& rrset) noexcept {
  if (public_key.size() != 32) return std::unexpected(Error::InvalidPublicKey);
  if (!canonicalEd25519Key(public_key)) return std::unexpected(Error::NonCanonical);
  const std::span<const std::uint8_t> signature = rrsig.signature;
  if (signature.size() != 64) return std::unexpected(Error::InvalidSignature);
  ByteBufferSink data;
  DNS_RETURN_IF_ERROR(feedSignedData(rrsig, rrset, data));
  if (smallOrderEd25519Key(public_key)) return false;

  const EvpPkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  const EvpMdCtx ctx(EVP_MD_CTX_new());
  // Ed25519 takes no separate hash: the message is the signed data itself.
  const bool valid = key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
                     EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data.bytes().data(),
                                      data.bytes().size()) == 1;
  if (!valid) clearLibraryErrors();
  return valid;
}

bool isImplementedKey(std::uint8_t algorithm, std::span<const std::uint8_t> public_key) noexcept {
  if (!isSupported(algorithm)) return false;
  switch (static_cast<DnssecAlgorithm>(algorithm)) {
    case DnssecAlgorithm::rsasha256: return rsa::withinSizeLimits(public_key, rsa::kNidSha256).value_or(true);
    case DnssecAlgorithm::rsasha512: return rsa::withinSizeLimits(public_key, rsa::kNidSha512).value_or(true);
    default: return true;
  }
}

namespace {

VoidResult checkAlgorithmAndPeriod(const RRSIG& rrsig, std::int64_t now_unix) noexcept {
  if (!isSupported(rrsig.algorithm)) return std::unexpected(Error::AlgorithmNotSupported);
  // The 32-bit times cannot express a clock outside 1970..2106.
  if (now_unix < 0) return std::unexpected(Error::SignatureNotYetValid);
  if (now_unix > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(Error::SignatureExpired);
  const auto now = static_cast<std::uint32_t>(now_unix);
  if (rrsig.sig_inception > now) return std::unexpected(Error::SignatureNotYetValid);
  if (rrsig.sig_expiration < now) return std::unexpected(Error::SignatureExpired);
  return {};
}

Result<bool> verifyWithAlgorithm(const RRSIG& rrsig, std::span<const std::uint8_t> public_key,
                                 const CanonicalRRset& canonical) noexcept {
  switch (static_cast<DnssecAlgorithm>(rrsig.algorithm)) {
    case DnssecAlgorithm::rsasha256: return verifyRSASHA256(rrsig, public_key, canonical);
    case DnssecAlgorithm::rsasha512: return verifyRSASHA512(rrsig, public_key, canonical);
    case DnssecAlgorithm::ecdsap256sha256: return verifyECDSA_P256(rrsig, public_key, canonical);
    case DnssecAlgorithm::ecdsap384sha384: return verifyECDSA_P384(rrsig, public_key, canonical);
    case DnssecAlgorithm::ed25519: return verifyEd25519(rrsig, public_key, canonical);
    default: return std::unexpected(Error::AlgorithmNotSupported);
  }
}

}  // namespace

Result<bool> verifyRRSIG(const RRSIG& rrsig, std::span<const std::uint8_t> public_key,
                         std::span<const DnsRecord> rrset, std::int64_t now_unix) noexcept {
  DNS_RETURN_IF_ERROR(checkAlgorithmAndPeriod(rrsig, now_unix));
  DNS_ASSIGN_OR_RETURN(const CanonicalRRset canonical, CanonicalRRset::init(rrset));
  return verifyWithAlgorithm(rrsig, public_key, canonical);
}

Result<bool> verifyRRSIG(const RRSIG& rrsig, std::span<const std::uint8_t> public_key, const CanonicalRRset& rrset,
                         std::int64_t now_unix) noexcept {
  DNS_RETURN_IF_ERROR(checkAlgorithmAndPeriod(rrsig, now_unix));
  return verifyWithAlgorithm(rrsig, public_key, rrset);
}

}  // namespace dns
