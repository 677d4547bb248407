#include "support/test_signer.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "codec/reader.hpp"
#include "codec/record.hpp"
#include "dnssec/canonical.hpp"
#include "dnssec/keytag.hpp"
#include "dnssec/trust_anchor.hpp"
#include "dnssec/validator.hpp"
#include "support/wire_builder.hpp"

namespace dns::test {
namespace {

// A test bug or a broken library, not a test outcome.
void require(bool ok, int line) {
  if (ok) return;
  std::fprintf(stderr, "test_signer.cpp:%d: failed\n", line);
  std::abort();
}
#define REQUIRE(ok) require(ok, __LINE__)

RData decode(std::uint16_t type, const Bytes& rdata) {
  PacketReader reader(rdata);
  auto decoded = RData::readFrom(QType{type}, reader, static_cast<std::uint16_t>(rdata.size()));
  REQUIRE(decoded.has_value());
  return *decoded;
}

}  // namespace

void TestZoneKey::KeyDeleter::operator()(void* key) const { EVP_PKEY_free(static_cast<EVP_PKEY*>(key)); }

TestZoneKey::TestZoneKey(std::string zone, std::uint16_t flags, std::uint8_t algorithm)
    : zone_(std::move(zone)), flags_(flags), algorithm_(algorithm) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  REQUIRE(key != nullptr);
  key_ = std::shared_ptr<void>(key, KeyDeleter{});
  std::size_t length = 32;
  public_key_.resize(length);
  REQUIRE(EVP_PKEY_get_raw_public_key(key, public_key_.data(), &length) == 1 && length == 32);
}

TestZoneKey::TestZoneKey(std::string zone, std::size_t modulus_bits, bool genuine)
    : zone_(std::move(zone)), flags_(257), algorithm_(8), signature_size_((modulus_bits + 7) / 8) {
  Bytes modulus(signature_size_);
  if (genuine) {
    // Four primes make a key of 4096 bits in a fraction of a second; the
    // public key and the signatures are those of any RSA key.
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr),
                                                                     EVP_PKEY_CTX_free);
    REQUIRE(ctx && EVP_PKEY_keygen_init(ctx.get()) == 1);
    REQUIRE(EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(modulus_bits)) == 1);
    REQUIRE(EVP_PKEY_CTX_set_rsa_keygen_primes(ctx.get(), modulus_bits >= 4096 ? 4 : 2) == 1);
    EVP_PKEY* key = nullptr;
    REQUIRE(EVP_PKEY_keygen(ctx.get(), &key) == 1);
    key_ = std::shared_ptr<void>(key, KeyDeleter{});
    BIGNUM* n = nullptr;
    REQUIRE(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) == 1);
    REQUIRE(BN_bn2binpad(n, modulus.data(), static_cast<int>(modulus.size())) == static_cast<int>(modulus.size()));
    BN_free(n);
  } else {
    REQUIRE(RAND_bytes(modulus.data(), static_cast<int>(modulus.size())) == 1);
    const std::size_t spare = modulus.size() * 8 - modulus_bits;
    modulus.front() = static_cast<std::uint8_t>((modulus.front() | 0x80) >> spare);
    modulus.back() |= 1;
  }
  // RFC 3110 section 2: the exponent's length, the exponent, the modulus.
  public_key_ = {3, 0x01, 0x00, 0x01};
  public_key_.insert(public_key_.end(), modulus.begin(), modulus.end());
}

Bytes TestZoneKey::dnskeyRdata() const {
  return PacketBuilder().u16(flags_).u8(3).u8(algorithm_).raw(public_key_).bytes();
}

DNSKEY TestZoneKey::dnskey() const {
  return DNSKEY{.flags = flags_, .protocol = 3, .algorithm = algorithm_, .public_key = ByteSlice(std::span(public_key_))};
}

std::uint16_t TestZoneKey::keytag() const { return computeKeytag(dnskey()); }

Bytes TestZoneKey::dsRdata(std::uint8_t digest_type) const {
  auto digest =
      computeDNSKEYDigest(makeName(zone_), dnskey(), digest_type == 1 || digest_type == 4 ? digest_type : 2);
  REQUIRE(digest && *digest);
  return PacketBuilder().u16(keytag()).u8(algorithm_).u8(digest_type).raw((*digest)->view()).bytes();
}

Bytes TestZoneKey::sign(std::string_view owner, std::uint16_t type, const std::vector<Bytes>& rdatas,
                        std::uint32_t ttl, std::uint32_t inception, std::uint32_t expiration) const {
  std::vector<DnsRecord> rrset;
  for (const Bytes& rdata : rdatas) {
    rrset.push_back(DnsRecord{.name = makeName(owner), .rtype = QType{type}, .rclass = QClass::in, .ttl = ttl,
                              .section = Section::answer, .rdata = decode(type, rdata)});
  }
  const DnsName owner_name = makeName(owner);
  std::size_t labels = 0;
  for (std::size_t pos = 0; owner_name.storage[pos] != 0; pos += owner_name.storage[pos] + 1u) ++labels;
  if (owner.starts_with("*.")) --labels;  // RFC 4034 3.1.3: the wildcard label is not counted
  const RRSIG rrsig{.type_covered = type, .algorithm = algorithm_, .labels = static_cast<std::uint8_t>(labels),
                    .original_ttl = ttl, .sig_expiration = expiration, .sig_inception = inception,
                    .keytag = keytag(), .signer_name = makeName(zone_), .signature = {}};
  auto part = serializeRRSIG(rrsig);
  auto canonical = CanonicalRRset::init(rrset);
  REQUIRE(part && canonical);
  ByteBufferSink data;
  REQUIRE(rrsetDigest(*part, *canonical, data).has_value());

  Bytes signature(signature_size_);
  if (key_ == nullptr) {
    // Below the modulus, whose top bit is set.
    REQUIRE(RAND_bytes(signature.data(), static_cast<int>(signature.size())) == 1);
    signature.front() = 0;
  } else {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::size_t length = signature.size();
    // RSA/SHA-256 is RSASSA-PKCS1-v1_5 over SHA-256 (RFC 5702 section 3).
    auto* key = static_cast<EVP_PKEY*>(key_.get());
    const EVP_MD* md = EVP_PKEY_is_a(key, "RSA") == 1 ? EVP_sha256() : nullptr;
    REQUIRE(ctx && EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key) == 1);
    REQUIRE(EVP_DigestSign(ctx.get(), signature.data(), &length, data.bytes().data(), data.bytes().size()) == 1);
    REQUIRE(length == signature.size());
  }
  Bytes out = *part;
  out.insert(out.end(), signature.begin(), signature.end());
  return out;
}

}  // namespace dns::test
