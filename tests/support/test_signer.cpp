#include "support/test_signer.hpp"

#include <openssl/evp.h>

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

Bytes TestZoneKey::dnskeyRdata() const {
  return PacketBuilder().u16(flags_).u8(3).u8(algorithm_).raw(public_key_).bytes();
}

DNSKEY TestZoneKey::dnskey() const {
  return DNSKEY{.flags = flags_, .protocol = 3, .algorithm = algorithm_, .public_key = ByteSlice(std::span(public_key_))};
}

std::uint16_t TestZoneKey::keytag() const { return computeKeytag(dnskey()); }

Bytes TestZoneKey::dsRdata(std::uint8_t digest_type) const {
  auto digest = computeDNSKEYDigest(makeName(zone_), dnskey(), digest_type == 4 ? 4 : 2);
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

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  Bytes signature(64);
  std::size_t length = signature.size();
  REQUIRE(ctx && EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(key_.get())) == 1);
  REQUIRE(EVP_DigestSign(ctx.get(), signature.data(), &length, data.bytes().data(), data.bytes().size()) == 1);
  Bytes out = *part;
  out.insert(out.end(), signature.begin(), signature.end());
  return out;
}

}  // namespace dns::test
