// RRSIG verifications per second per algorithm: verifyRRSIG over a one-record
// A RRset (canonical form, signed data, hash and the library's check), beside
// the library's check alone with a key object built beforehand, which is what
// `openssl speed` measures. Keys are made here: RSA 2048 bits, P-256, P-384,
// Ed25519.
#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "bench_names.hpp"
#include "codec/record.hpp"
#include "dnssec/canonical.hpp"
#include "dnssec/validator.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::int64_t kNow = 1'700'000'000;

void require(bool ok) {
  if (!ok) std::abort();
}

struct Algorithm {
  std::uint8_t number;
  const char* keygen_type;  // EVP_PKEY_Q_keygen type
  const char* digest;       // signing digest; null for Ed25519
};

// A signed one-record RRset and the key, as a validator receives them.
struct Signed {
  std::shared_ptr<EVP_PKEY> key;
  Bytes public_key;  // DNSKEY public key field
  Bytes signature;   // RRSIG signature field
  Bytes signed_data;
  std::vector<dns::DnsRecord> rrset;
  dns::RRSIG rrsig;
};

Bytes bignumBytes(EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  require(EVP_PKEY_get_bn_param(key, name, &bn) == 1);
  Bytes out(static_cast<std::size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  BN_free(bn);
  return out;
}

// RFC 3110, RFC 6605, RFC 8080 public key fields.
Bytes dnssecPublicKey(EVP_PKEY* key, std::uint8_t algorithm) {
  if (algorithm == 8 || algorithm == 10) {
    const Bytes e = bignumBytes(key, OSSL_PKEY_PARAM_RSA_E);
    Bytes out{static_cast<std::uint8_t>(e.size())};
    out.insert(out.end(), e.begin(), e.end());
    const Bytes n = bignumBytes(key, OSSL_PKEY_PARAM_RSA_N);
    out.insert(out.end(), n.begin(), n.end());
    return out;
  }
  Bytes raw(200);
  std::size_t length = raw.size();
  if (algorithm == 15) {
    require(EVP_PKEY_get_raw_public_key(key, raw.data(), &length) == 1);
    raw.resize(length);
    return raw;
  }
  require(EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, raw.data(), raw.size(), &length) == 1);
  return Bytes(raw.begin() + 1, raw.begin() + static_cast<std::ptrdiff_t>(length));  // without the 0x04
}

// The DER signature of ECDSA as r then s (RFC 6605 section 4).
Bytes rawEcdsa(const Bytes& der, std::size_t half) {
  const unsigned char* p = der.data();
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  require(sig != nullptr);
  Bytes out(2 * half);
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), out.data(), static_cast<int>(half));
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), out.data() + half, static_cast<int>(half));
  ECDSA_SIG_free(sig);
  return out;
}

Signed makeSigned(const Algorithm& alg, const char* curve_or_bits) {
  Signed s;
  EVP_PKEY* key = nullptr;
  if (alg.number == 8 || alg.number == 10) key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{2048});
  else if (alg.number == 15) key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  else key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve_or_bits);
  require(key != nullptr);
  s.key.reset(key, EVP_PKEY_free);
  s.public_key = dnssecPublicKey(key, alg.number);

  s.rrset.push_back(dns::DnsRecord{.name = bench::nameOf("www.example.net"), .rtype = dns::QType::a,
                                   .rclass = dns::QClass::in, .ttl = 3600, .section = dns::Section::answer,
                                   .rdata = dns::RData{dns::A{{192, 0, 2, 1}}}});
  s.rrsig = dns::RRSIG{.type_covered = 1, .algorithm = alg.number, .labels = 3, .original_ttl = 3600,
                       .sig_expiration = kNow + 86400, .sig_inception = kNow - 86400, .keytag = 1,
                       .signer_name = bench::nameOf("example.net"), .signature = {}};
  auto part = dns::serializeRRSIG(s.rrsig);
  auto canonical = dns::CanonicalRRset::init(s.rrset);
  dns::ByteBufferSink data;
  require(part && canonical && dns::rrsetDigest(*part, *canonical, data).has_value());
  s.signed_data.assign(data.bytes().begin(), data.bytes().end());

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  const EVP_MD* md = alg.digest != nullptr ? EVP_get_digestbyname(alg.digest) : nullptr;
  require(EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key) == 1);
  std::size_t length = 0;
  require(EVP_DigestSign(ctx.get(), nullptr, &length, s.signed_data.data(), s.signed_data.size()) == 1);
  Bytes sig(length);
  require(EVP_DigestSign(ctx.get(), sig.data(), &length, s.signed_data.data(), s.signed_data.size()) == 1);
  sig.resize(length);
  if (alg.number == 13) sig = rawEcdsa(sig, 32);
  if (alg.number == 14) sig = rawEcdsa(sig, 48);
  s.signature = sig;
  s.rrsig.signature = dns::ByteSlice(std::span<const std::uint8_t>(s.signature));
  return s;
}

const Algorithm kRsaSha256{8, "RSA", "SHA256"};
const Algorithm kRsaSha512{10, "RSA", "SHA512"};
const Algorithm kP256{13, "EC", "SHA256"};
const Algorithm kP384{14, "EC", "SHA384"};
const Algorithm kEd25519{15, "ED25519", nullptr};

void verifyRrsig(benchmark::State& state, const Algorithm& alg, const char* curve) {
  const Signed s = makeSigned(alg, curve);
  for (auto _ : state) {
    auto verdict = dns::verifyRRSIG(s.rrsig, s.public_key, s.rrset, kNow);
    require(verdict && *verdict);
  }
  state.SetItemsProcessed(state.iterations());
}

// The library's check with the key object made once: hash of the signed data
// and the signature check, as `openssl speed` times a prebuilt key.
void libraryOnly(benchmark::State& state, const Algorithm& alg, const char* curve) {
  const Signed s = makeSigned(alg, curve);
  const EVP_MD* md = alg.digest != nullptr ? EVP_get_digestbyname(alg.digest) : nullptr;
  Bytes der = s.signature;
  if (alg.number == 13 || alg.number == 14) {
    const std::size_t half = s.signature.size() / 2;
    ECDSA_SIG* sig = ECDSA_SIG_new();
    ECDSA_SIG_set0(sig, BN_bin2bn(s.signature.data(), static_cast<int>(half), nullptr),
                   BN_bin2bn(s.signature.data() + half, static_cast<int>(half), nullptr));
    der.resize(static_cast<std::size_t>(i2d_ECDSA_SIG(sig, nullptr)));
    unsigned char* out = der.data();
    i2d_ECDSA_SIG(sig, &out);
    ECDSA_SIG_free(sig);
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  for (auto _ : state) {
    require(EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, s.key.get()) == 1);
    require(EVP_DigestVerify(ctx.get(), der.data(), der.size(), s.signed_data.data(), s.signed_data.size()) == 1);
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK_CAPTURE(verifyRrsig, rsasha256_2048, kRsaSha256, "");
BENCHMARK_CAPTURE(libraryOnly, rsasha256_2048, kRsaSha256, "");
BENCHMARK_CAPTURE(verifyRrsig, rsasha512_2048, kRsaSha512, "");
BENCHMARK_CAPTURE(libraryOnly, rsasha512_2048, kRsaSha512, "");
BENCHMARK_CAPTURE(verifyRrsig, ecdsa_p256, kP256, "P-256");
BENCHMARK_CAPTURE(libraryOnly, ecdsa_p256, kP256, "P-256");
BENCHMARK_CAPTURE(verifyRrsig, ecdsa_p384, kP384, "P-384");
BENCHMARK_CAPTURE(libraryOnly, ecdsa_p384, kP384, "P-384");
BENCHMARK_CAPTURE(verifyRrsig, ed25519, kEd25519, "");
BENCHMARK_CAPTURE(libraryOnly, ed25519, kEd25519, "");
