// RRSIG verification against the published examples of RFC 5702 section 6,
// RFC 6605 section 6 and RFC 8080 section 6 (as corrected by erratum 4935),
// and the checks that come before the cryptography.
#include "dnssec/validator.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "dnssec/keytag.hpp"
#include "dnssec/trust_anchor.hpp"
#include "support/base64.hpp"
#include "support/signature_traps.hpp"
#include "support/wire_builder.hpp"

namespace dns {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::fromBase64;
using test::fromHex;
using test::makeName;

struct PublishedExample {
  const char* name;
  const char* owner;
  RData rdata;
  std::uint16_t key_flags;
  std::uint8_t algorithm;
  const char* key_base64;
  std::uint16_t keytag;
  std::uint32_t expiration;
  std::uint32_t inception;
  const char* signer;
  const char* signature_base64;
  std::uint8_t ds_digest_type;  // 0: the RFC gives no DS
  const char* ds_digest_hex;
};

void PrintTo(const PublishedExample& c, std::ostream* os) { *os << c.name; }

// A verdict as text: "true", "false" or the error's name.
std::string outcome(const Result<bool>& verdict) {
  if (!verdict) return std::string(errorName(verdict.error()));
  return *verdict ? "true" : "false";
}

RData aRecord(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) { return RData{A{{a, b, c, d}}}; }
RData mxRecord() { return RData{MX{.preference = 10, .exchange = makeName("mail.example.com")}}; }

// The RRset, key and RRSIG of one example, owning their bytes.
struct Material {
  Bytes key;
  Bytes signature;
  std::vector<DnsRecord> rrset;
  RRSIG rrsig;

  explicit Material(const PublishedExample& c)
      : key(fromBase64(c.key_base64)), signature(fromBase64(c.signature_base64)) {
    rrset.push_back(DnsRecord{.name = makeName(c.owner), .rtype = c.rdata.rtype(), .rclass = QClass::in,
                              .ttl = 3600, .section = Section::answer, .rdata = c.rdata});
    rrsig = RRSIG{.type_covered = static_cast<std::uint16_t>(c.rdata.rtype()), .algorithm = c.algorithm,
                  .labels = 0, .original_ttl = 3600, .sig_expiration = c.expiration,
                  .sig_inception = c.inception, .keytag = c.keytag, .signer_name = makeName(c.signer),
                  .signature = ByteSlice(std::span<const std::uint8_t>(signature))};
    const std::string_view owner = c.owner;
    rrsig.labels = static_cast<std::uint8_t>(std::ranges::count(owner, '.') + 1);
  }
  DNSKEY dnskey(const PublishedExample& c) const {
    return DNSKEY{.flags = c.key_flags, .protocol = 3, .algorithm = c.algorithm,
                  .public_key = ByteSlice(std::span<const std::uint8_t>(key))};
  }
  std::int64_t validTime() const { return (std::int64_t{rrsig.sig_inception} + rrsig.sig_expiration) / 2; }
  Result<bool> verify() const { return verifyRRSIG(rrsig, key, rrset, validTime()); }
};

class PublishedExampleTest : public ::testing::TestWithParam<PublishedExample> {};

TEST_P(PublishedExampleTest, SignatureVerifiesWithItsKey) {
  const Material m(GetParam());
  EXPECT_EQ(computeKeytag(m.dnskey(GetParam())), GetParam().keytag);
  auto verdict = m.verify();
  ASSERT_TRUE(verdict) << errorName(verdict.error());
  EXPECT_TRUE(*verdict);
}

TEST_P(PublishedExampleTest, OwnerCaseDoesNotMatter) {
  Material m(GetParam());
  const std::string upper = [&] {
    std::string s = GetParam().owner;
    for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return s;
  }();
  m.rrset[0].name = makeName(upper);
  m.rrsig.signer_name = makeName("EXAMPLE." + std::string(GetParam().signer).substr(8));
  auto verdict = m.verify();
  ASSERT_TRUE(verdict) << errorName(verdict.error());
  EXPECT_TRUE(*verdict);
}

TEST_P(PublishedExampleTest, OneBitChangeInTheDataFails) {
  Material m(GetParam());
  if (auto* a = std::get_if<A>(&m.rrset[0].rdata.value)) a->addr[3] ^= 0x01;
  if (auto* mx = std::get_if<MX>(&m.rrset[0].rdata.value)) mx->preference ^= 0x01;
  auto verdict = m.verify();
  ASSERT_TRUE(verdict) << errorName(verdict.error());
  EXPECT_FALSE(*verdict);
}

TEST_P(PublishedExampleTest, OneBitChangeInTheSignedFieldsFails) {
  Material m(GetParam());
  m.rrsig.original_ttl ^= 0x01;
  auto verdict = m.verify();
  ASSERT_TRUE(verdict) << errorName(verdict.error());
  EXPECT_FALSE(*verdict);
}

TEST_P(PublishedExampleTest, OneBitChangeInTheSignatureFails) {
  Material m(GetParam());
  for (std::size_t byte : {std::size_t{0}, m.signature.size() / 2, m.signature.size() - 1}) {
    Material flipped(GetParam());
    flipped.signature[byte] ^= 0x01;
    auto verdict = flipped.verify();
    ASSERT_TRUE(verdict) << "byte " << byte << ": " << errorName(verdict.error());
    EXPECT_FALSE(*verdict) << "byte " << byte;
  }
}

class PublishedDsTest : public ::testing::TestWithParam<PublishedExample> {};

TEST_P(PublishedDsTest, MatchesTheKeyAndNoOtherKey) {
  const PublishedExample& c = GetParam();
  const Material m(c);
  const Bytes digest = fromHex(c.ds_digest_hex);
  const DS ds{.keytag = c.keytag, .algorithm = c.algorithm, .digest_type = c.ds_digest_type,
              .digest = ByteSlice(std::span<const std::uint8_t>(digest))};
  const DnsName owner = makeName(c.signer);
  EXPECT_TRUE(validateDS(ds, m.dnskey(c), owner));
  EXPECT_TRUE(validateDS(ds, m.dnskey(c), makeName("EXAMPLE." + std::string(c.signer).substr(8))))
      << "the owner enters the digest lower-cased";

  Bytes other_key = m.key;
  other_key.back() ^= 0x01;
  DNSKEY changed = m.dnskey(c);
  changed.public_key = ByteSlice(std::span<const std::uint8_t>(other_key));
  DS retagged = ds;
  retagged.keytag = computeKeytag(changed);
  EXPECT_FALSE(validateDS(retagged, changed, owner)) << "a one-bit change in the key";
  EXPECT_FALSE(validateDS(ds, m.dnskey(c), makeName("example.org"))) << "another owner";
}

std::vector<PublishedExample> publishedExamples() {
  return {
        // RFC 5702 section 6.1
        PublishedExample{"rfc5702_rsasha256", "www.example.net", aRecord(192, 0, 2, 91), 256, 8,
                         "AwEAAcFcGsaxxdgiuuGmCkVI my4h99CqT7jwY3pexPGcnUFtR2Fh36BponcwtkZ4cAgtvd4Qs8P "
                         "kxUdp6p/DlUmObdk=",
                         9033, 1893456000, 946684800, "example.net",
                         "kRCOH6u7l0QGy9qpC9 l1sLncJcOKFLJ7GhiUOibu4teYp5VE9RncriShZNz85mwlMgNEa "
                         "cFYK/lPtPiVYP4bwg==",
                         0, ""},
        // RFC 5702 section 6.2
        PublishedExample{"rfc5702_rsasha512", "www.example.net", aRecord(192, 0, 2, 91), 256, 10,
                         "AwEAAdHoNTOW+et86KuJOWRD p1pndvwb6Y83nSVXXyLA3DLroROUkN6X0O6pnWnjJQujX/AyhqFD "
                         "xj13tOnD9u/1kTg7cV6rklMrZDtJCQ5PCl/D7QNPsgVsMu1J2Q8g "
                         "pMpztNFLpPBz1bWXjDtaR7ZQBlZ3PFY12ZTSncorffcGmhOL",
                         3740, 1893456000, 946684800, "example.net",
                         "tsb4wnjRUDnB1BUi+t 6TMTXThjVnG+eCkWqjvvjhzQL1d0YRoOe0CbxrVDYd0xDtsuJRa "
                         "eUw1ep94PzEWzr0iGYgZBWm/zpq+9fOuagYJRfDqfReKBzMweOL "
                         "DiNa8iP5g9vMhpuv6OPlvpXwm9Sa9ZXIbNl1MBGk0fthPgxdDLw =",
                         0, ""},
        // RFC 6605 section 6.1
        PublishedExample{"rfc6605_p256", "www.example.net", aRecord(192, 0, 2, 1), 257, 13,
                         "GojIhhXUN/u4v54ZQqGSnyhWJwaubCvTmeexv7bR6edb krSqQpF64cYbcB7wNcP+e+MAnLr+Wi9xMWyQLc8NAA==",
                         55648, 1284026679, 1281607479, "example.net",
                         "qx6wLYqmh+l9oCKTN6qIc+bw6ya+KJ8oMz0YP107epXA yGmt+3SNruPFKG7tZoLBLlUzGGus7ZwmwWep666VCw==",
                         2, "b4c8c1fe2e7477127b27115656ad6256f424625bf5c1e2770ce6d6e37df61d17"},
        // RFC 6605 section 6.2
        PublishedExample{"rfc6605_p384", "www.example.net", aRecord(192, 0, 2, 1), 257, 14,
                         "xKYaNhWdGOfJ+nPrL8/arkwf2EY3MDJ+SErKivBVSum1 w/egsXvSADtNJhyem5RCOpgQ6K8X1DRSEkrbYQ+OB+v8 "
                         "/uX45NBwY8rp65F6Glur8I/mlVNgF6W/qTI37m40",
                         10771, 1284027625, 1281608425, "example.net",
                         "/L5hDKIvGDyI1fcARX3z65qrmPsVz73QD1Mr5CEqOiLP 95hxQouuroGCeZOvzFaxsT8Glr74hbavRKayJNuydCuz "
                         "WTSSPdz7wnqXL5bdcJzusdnI0RSMROxxwGipWcJm",
                         4,
                         "72d7b62976ce06438e9c0bf319013cf801f09ecc84b8d7e9495f27e305c6a9b0563a9b5f4d288405c3008a946df983d6"},
        // RFC 8080 section 6.1, first key (erratum 4935)
        PublishedExample{"rfc8080_ed25519_key1", "example.com", mxRecord(), 257, 15,
                         "l02Woi0iS8Aa25FQkUd9RMzZHJpBoRQwAQEX1SxZJA4=", 3613, 1440021600, 1438207200, "example.com",
                         "oL9krJun7xfBOIWcGHi7mag5/hdZrKWw15jPGrHpjQeRAvTdszaPD+QLs3f x8A4M3e23mRZ9VrbpMngwcrqNAg==", 2,
                         "3aa5ab37efce57f737fc1627013fee07bdf241bd10f3b1964ab55c78e79a304b"},
        // RFC 8080 section 6.1, second key (erratum 4935)
        PublishedExample{"rfc8080_ed25519_key2", "example.com", mxRecord(), 257, 15,
                         "zPnZ/QwEe7S8C5SPz2OfS5RR40ATk2/rYnE9xHIEijs=", 35217, 1440021600, 1438207200, "example.com",
                         "zXQ0bkYgQTEFyfLyi9QoiY6D8ZdYo4wyUhVioYZXFdT410QPRITQSqJSnzQ oSm5poJ7gD7AQR0O7KuI5k2pcBg==", 2,
                         "401781b934e392de492ec77ae2e15d70f6575a1c0bc59c5275c04ebe80c6614c"}};
}

std::vector<PublishedExample> examplesWithDs() {
  std::vector<PublishedExample> out;
  for (const auto& c : publishedExamples()) {
    if (c.ds_digest_type != 0) out.push_back(c);
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Rfc, PublishedExampleTest, ::testing::ValuesIn(publishedExamples()),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Rfc, PublishedDsTest, ::testing::ValuesIn(examplesWithDs()),
                         [](const auto& info) { return std::string(info.param.name); });

// RFC 4034 section 5.4: the SHA-1 DS of dskey.example.com.
TEST(DsDigest, Rfc4034Sha1Example) {
  const Bytes key = fromBase64(
      "AQOeiiR0GOMYkDshWoSKz9Xz fwJr1AYtsmx3TGkJaNXVbfi/ 2pHm822aJ5iI9BMzNXxeYCmZ "
      "DRD99WYwYqUSdjMmmAphXdvx egXd/M5+X7OrzKBaMbCVdFLU Uh6DhweJBjEVv5f2wwjM9Xzc "
      "nOf+EPbtG9DMBmADjFDc2w/r ljwvFw==");
  const DNSKEY dnskey{.flags = 256, .protocol = 3, .algorithm = 5,
                      .public_key = ByteSlice(std::span<const std::uint8_t>(key))};
  const Bytes digest = fromHex("2BB183AF5F22588179A53B0A98631FAD1A292118");
  const DS ds{.keytag = 60485, .algorithm = 5, .digest_type = 1,
              .digest = ByteSlice(std::span<const std::uint8_t>(digest))};
  EXPECT_TRUE(validateDS(ds, dnskey, makeName("dskey.example.com")));
}

// A DS that differs from a matching one in a single field.
struct DsVariant {
  const char* name;
  void (*change)(DS& ds, Bytes& digest, Bytes& key);
};
void PrintTo(const DsVariant& v, std::ostream* os) { *os << v.name; }

class DsMismatchTest : public ::testing::TestWithParam<DsVariant> {};

TEST_P(DsMismatchTest, NeverMatches) {
  // RFC 6605 section 6.1's key and DS, changed in one place.
  Bytes key = fromBase64("GojIhhXUN/u4v54ZQqGSnyhWJwaubCvTmeexv7bR6edb krSqQpF64cYbcB7wNcP+e+MAnLr+Wi9xMWyQLc8NAA==");
  Bytes digest = fromHex("b4c8c1fe2e7477127b27115656ad6256f424625bf5c1e2770ce6d6e37df61d17");
  DS ds{.keytag = 55648, .algorithm = 13, .digest_type = 2, .digest = {}};
  GetParam().change(ds, digest, key);
  ds.digest = ByteSlice(std::span<const std::uint8_t>(digest));
  const DNSKEY dnskey{.flags = 257, .protocol = 3, .algorithm = 13,
                      .public_key = ByteSlice(std::span<const std::uint8_t>(key))};
  EXPECT_FALSE(validateDS(ds, dnskey, makeName("example.net")));
}

INSTANTIATE_TEST_SUITE_P(
    Fields, DsMismatchTest,
    ::testing::Values(
        DsVariant{"key_tag", [](DS& ds, Bytes&, Bytes&) { ds.keytag ^= 1; }},
        DsVariant{"algorithm", [](DS& ds, Bytes&, Bytes&) { ds.algorithm = 8; }},
        DsVariant{"digest_bit", [](DS&, Bytes& d, Bytes&) { d[5] ^= 0x10; }},
        // Type 3 (GOST) has the SHA-256 length but no digest routine.
        DsVariant{"digest_type_3", [](DS& ds, Bytes&, Bytes&) { ds.digest_type = 3; }},
        DsVariant{"digest_type_9", [](DS& ds, Bytes&, Bytes&) { ds.digest_type = 9; }},
        DsVariant{"digest_too_short", [](DS&, Bytes& d, Bytes&) { d.pop_back(); }},
        DsVariant{"digest_too_long", [](DS&, Bytes& d, Bytes&) { d.push_back(0); }},
        DsVariant{"sha1_length_for_sha256", [](DS&, Bytes& d, Bytes&) { d.resize(20); }}),
    [](const auto& info) { return std::string(info.param.name); });

// RFC 6840 section 5.2: a DS leads to a key only when both its algorithm and
// its digest type are implemented here.
struct DsPairCase {
  std::uint8_t algorithm;
  std::uint8_t digest_type;
  bool implemented;
};
void PrintTo(const DsPairCase& c, std::ostream* os) {
  *os << "algorithm " << int(c.algorithm) << ", digest type " << int(c.digest_type);
}

class DsImplementedTest : public ::testing::TestWithParam<DsPairCase> {};

TEST_P(DsImplementedTest, NeedsAnImplementedAlgorithmAndDigestType) {
  const Bytes digest(32, 0xab);
  const DS ds{.keytag = 1, .algorithm = GetParam().algorithm, .digest_type = GetParam().digest_type,
              .digest = ByteSlice(std::span<const std::uint8_t>(digest))};
  EXPECT_EQ(isImplementedDs(ds), GetParam().implemented);
}

INSTANTIATE_TEST_SUITE_P(Pairs, DsImplementedTest,
                         ::testing::Values(DsPairCase{8, 2, true}, DsPairCase{10, 4, true}, DsPairCase{13, 1, true},
                                           DsPairCase{14, 4, true}, DsPairCase{15, 2, true},
                                           DsPairCase{5, 2, false},    // RSA/SHA-1
                                           DsPairCase{7, 1, false},    // RSASHA1-NSEC3-SHA1
                                           DsPairCase{16, 2, false},   // Ed448
                                           DsPairCase{13, 3, false},   // GOST digest
                                           DsPairCase{13, 0, false}, DsPairCase{253, 2, false}));

TEST(DsDigest, KeyLongerThan1020BytesNeverMatches) {
  Bytes key(1021, 0x5a);
  const DNSKEY dnskey{.flags = 257, .protocol = 3, .algorithm = 8,
                      .public_key = ByteSlice(std::span<const std::uint8_t>(key))};
  const DnsName owner = makeName("example.net");
  auto digest = computeDNSKEYDigest(owner, dnskey, 2);
  ASSERT_TRUE(digest && *digest);
  const Bytes bytes((*digest)->view().begin(), (*digest)->view().end());
  const DS ds{.keytag = computeKeytag(dnskey), .algorithm = 8, .digest_type = 2,
              .digest = ByteSlice(std::span<const std::uint8_t>(bytes))};
  EXPECT_FALSE(validateDS(ds, dnskey, owner));
  key.pop_back();
  const DNSKEY shorter{.flags = 257, .protocol = 3, .algorithm = 8,
                       .public_key = ByteSlice(std::span<const std::uint8_t>(key))};
  auto digest1020 = computeDNSKEYDigest(owner, shorter, 2);
  ASSERT_TRUE(digest1020 && *digest1020);
  const Bytes bytes1020((*digest1020)->view().begin(), (*digest1020)->view().end());
  const DS ds1020{.keytag = computeKeytag(shorter), .algorithm = 8, .digest_type = 2,
                  .digest = ByteSlice(std::span<const std::uint8_t>(bytes1020))};
  EXPECT_TRUE(validateDS(ds1020, shorter, owner)) << "1020 bytes are still allowed";
}

// ---------------------------------------------------------------------------
// Checks before the cryptography, on the RFC 5702 section 6.1 example.

PublishedExample rsaExample() { return publishedExamples().front(); }

TEST(VerifyRrsig, UnsupportedAlgorithmIsReportedBeforeTheTimes) {
  for (std::uint8_t algorithm : {5, 7, 16, 253}) {
    Material m(rsaExample());
    m.rrsig.algorithm = algorithm;
    auto verdict = verifyRRSIG(m.rrsig, m.key, m.rrset, 0);  // also long before inception
    ASSERT_FALSE(verdict);
    EXPECT_EQ(verdict.error(), Error::AlgorithmNotSupported) << int{algorithm};
  }
}

TEST(VerifyRrsig, ValidityPeriodIncludesBothEnds) {
  const Material m(rsaExample());
  EXPECT_EQ(outcome(verifyRRSIG(m.rrsig, m.key, m.rrset, m.rrsig.sig_inception)), "true");
  EXPECT_EQ(outcome(verifyRRSIG(m.rrsig, m.key, m.rrset, m.rrsig.sig_expiration)), "true");
  EXPECT_EQ(verifyRRSIG(m.rrsig, m.key, m.rrset, m.rrsig.sig_inception - 1).error(), Error::SignatureNotYetValid);
  EXPECT_EQ(verifyRRSIG(m.rrsig, m.key, m.rrset, std::int64_t{m.rrsig.sig_expiration} + 1).error(),
            Error::SignatureExpired);
  EXPECT_EQ(verifyRRSIG(m.rrsig, m.key, m.rrset, -1).error(), Error::SignatureNotYetValid);
  EXPECT_EQ(verifyRRSIG(m.rrsig, m.key, m.rrset, std::int64_t{1} << 32).error(), Error::SignatureExpired);
}

TEST(VerifyRrsig, ExpirationBeforeInceptionIsNeverValid) {
  Material m(rsaExample());
  std::swap(m.rrsig.sig_expiration, m.rrsig.sig_inception);
  for (std::int64_t now : {std::int64_t{m.rrsig.sig_expiration}, std::int64_t{m.rrsig.sig_inception},
                           (std::int64_t{m.rrsig.sig_expiration} + m.rrsig.sig_inception) / 2}) {
    EXPECT_FALSE(verifyRRSIG(m.rrsig, m.key, m.rrset, now)) << now;
  }
}

TEST(VerifyRrsig, MixedOwnersAreReportedAfterTheTimes) {
  Material m(rsaExample());
  m.rrset.push_back(m.rrset[0]);
  m.rrset[1].name = makeName("ftp.example.net");
  EXPECT_EQ(verifyRRSIG(m.rrsig, m.key, m.rrset, 0).error(), Error::SignatureNotYetValid);
  EXPECT_EQ(verifyRRSIG(m.rrsig, m.key, m.rrset, m.validTime()).error(), Error::MixedNames);
}

TEST(VerifyRrsig, LabelsFieldDecidesTheSignedOwner) {
  // The example signed www.example.net itself (labels 3). Read with labels 2
  // the answer would be an expansion of *.example.net, which is not what was
  // signed; a labels field above the owner's label count is malformed.
  Material m(rsaExample());
  m.rrsig.labels = 2;
  EXPECT_EQ(outcome(m.verify()), "false");
  m.rrsig.labels = 4;
  EXPECT_EQ(m.verify().error(), Error::InvalidRRSIG);
}

// ---------------------------------------------------------------------------
// Key and signature encodings.

struct EncodingCase {
  const char* name;
  std::uint8_t algorithm;
  Bytes key;
  Bytes signature;
  const char* expected;  // "true", "false" or an error name
};
void PrintTo(const EncodingCase& c, std::ostream* os) { *os << c.name; }

Bytes p256Key() {
  return fromBase64("GojIhhXUN/u4v54ZQqGSnyhWJwaubCvTmeexv7bR6edb krSqQpF64cYbcB7wNcP+e+MAnLr+Wi9xMWyQLc8NAA==");
}
Bytes p256Signature() {
  return fromBase64("qx6wLYqmh+l9oCKTN6qIc+bw6ya+KJ8oMz0YP107epXA yGmt+3SNruPFKG7tZoLBLlUzGGus7ZwmwWep666VCw==");
}
Bytes ed25519Key() { return fromBase64("l02Woi0iS8Aa25FQkUd9RMzZHJpBoRQwAQEX1SxZJA4="); }
Bytes ed25519Signature() {
  return fromBase64("oL9krJun7xfBOIWcGHi7mag5/hdZrKWw15jPGrHpjQeRAvTdszaPD+QLs3f x8A4M3e23mRZ9VrbpMngwcrqNAg==");
}
Bytes with(Bytes bytes, std::size_t at, std::uint8_t value) {
  bytes[at] = value;
  return bytes;
}
Bytes filled(std::size_t size, std::uint8_t value) { return Bytes(size, value); }
Bytes lastHalf(const Bytes& bytes) { return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() / 2), bytes.end()); }
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class EncodingTest : public ::testing::TestWithParam<EncodingCase> {};

TEST_P(EncodingTest, GivesFalseOrTheNamedError) {
  const EncodingCase& c = GetParam();
  std::vector<DnsRecord> rrset{DnsRecord{.name = makeName("www.example.net"), .rtype = QType::a,
                                         .rclass = QClass::in, .rdata = aRecord(192, 0, 2, 1)}};
  const RRSIG rrsig{.type_covered = 1, .algorithm = c.algorithm, .labels = 3, .original_ttl = 3600,
                    .sig_expiration = 2000, .sig_inception = 1000, .keytag = 1,
                    .signer_name = makeName("example.net"),
                    .signature = ByteSlice(std::span<const std::uint8_t>(c.signature))};
  const auto verdict = verifyRRSIG(rrsig, c.key, rrset, 1500);
  EXPECT_EQ(outcome(verdict), c.expected);
}

constexpr const char* kFalse = "false";

INSTANTIATE_TEST_SUITE_P(
    Hostile, EncodingTest,
    ::testing::Values(
        // RSA: malformed RFC 3110 keys are errors of the rsa module, false here.
        EncodingCase{"rsa_key_of_2_bytes", 8, {3, 1}, filled(64, 1), kFalse},
        EncodingCase{"rsa_exponent_past_end", 8, {4, 1, 0, 1}, filled(64, 1), kFalse},
        EncodingCase{"rsa_long_exponent_past_end", 8, {0, 1, 0, 1, 0, 1}, filled(64, 1), kFalse},
        EncodingCase{"rsa_no_modulus", 8, {3, 1, 0, 1}, filled(64, 1), kFalse},
        EncodingCase{"rsa_exponent_longer_than_modulus", 10, cat({0, 0, 200}, filled(201, 0xff)), filled(1, 1),
                     "AlgorithmNotSupported"},
        EncodingCase{"rsa_empty_signature", 8, cat({3, 1, 0, 1}, filled(64, 0xc3)), {}, kFalse},
        // ECDSA
        EncodingCase{"p256_key_with_prefix_byte", 13, cat({0x04}, p256Key()), p256Signature(),
                     "InvalidPublicKey"},
        EncodingCase{"p256_point_off_the_curve", 13, with(p256Key(), 63, p256Key()[63] ^ 1), p256Signature(),
                     "InvalidPublicKey"},
        EncodingCase{"p256_x_not_below_the_prime", 13, cat(filled(32, 0xff), lastHalf(p256Key())),
                     p256Signature(), "InvalidPublicKey"},
        EncodingCase{"p256_der_signature", 13, p256Key(), filled(70, 0x30), "InvalidSignature"},
        EncodingCase{"p256_zero_r_and_s", 13, p256Key(), filled(64, 0), kFalse},
        EncodingCase{"p256_s_above_the_order", 13, p256Key(), cat(filled(32, 1), filled(32, 0xff)), kFalse},
        EncodingCase{"p384_key_of_p256_length", 14, p256Key(), filled(96, 1), "InvalidPublicKey"},
        EncodingCase{"p384_zero_key", 14, filled(96, 0), filled(96, 1), "InvalidPublicKey"},
        // Ed25519
        EncodingCase{"ed25519_key_of_31_bytes", 15, filled(31, 1), ed25519Signature(), "InvalidPublicKey"},
        EncodingCase{"ed25519_coordinate_not_below_the_prime", 15, cat({0xee}, filled(31, 0xff)), ed25519Signature(),
                     "NonCanonical"},
        EncodingCase{"ed25519_signature_of_63_bytes", 15, ed25519Key(), filled(63, 1), "InvalidSignature"},
        EncodingCase{"ed25519_identity_key", 15, cat({1}, filled(31, 0)), ed25519Signature(), kFalse},
        EncodingCase{"ed25519_order_8_key", 15,
                     fromHex("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a"), ed25519Signature(),
                     kFalse},
        EncodingCase{"ed25519_signature_of_another_message", 15, ed25519Key(), ed25519Signature(), kFalse},
        EncodingCase{"ed25519_s_not_reduced", 15, ed25519Key(), cat(filled(32, 1), filled(32, 0xff)), kFalse}),
    [](const auto& info) { return std::string(info.param.name); });

// RSA keys are used within the sizes of RFC 3110 section 2 and RFC 5702
// section 2 and with an exponent of at most 33 bits; any other key counts as
// one of an algorithm not implemented, whatever its signature. Within them a
// made-up signature is simply false.
struct RsaSizeCase {
  const char* name;
  std::uint8_t algorithm;
  Bytes exponent;
  std::size_t modulus_bits;
  std::size_t leading_zero_bytes;  // before the modulus
  bool usable;
};
void PrintTo(const RsaSizeCase& c, std::ostream* os) { *os << c.name; }

// An odd number of exactly `bits` significant bits, big-endian.
Bytes numberOfBits(std::size_t bits) {
  Bytes number((bits + 7) / 8, 0xc3);
  number.front() = static_cast<std::uint8_t>(0xff >> (number.size() * 8 - bits));
  number.back() |= 1;
  return number;
}

// An RFC 3110 key whose modulus has exactly `modulus_bits` significant bits,
// after `leading_zero_bytes` zero bytes.
Bytes rsaKey(const Bytes& exponent, std::size_t modulus_bits, std::size_t leading_zero_bytes) {
  return test::rfc3110Key(exponent, cat(filled(leading_zero_bytes, 0), numberOfBits(modulus_bits)));
}

Bytes f4() { return {0x01, 0x00, 0x01}; }       // 65537
Bytes f5() { return {0x01, 0, 0, 0, 0x01}; }     // 2^32 + 1, 33 bits
Bytes bits34() { return {0x03, 0, 0, 0, 0x01}; }  // 34 bits

class RsaSizeTest : public ::testing::TestWithParam<RsaSizeCase> {};

TEST_P(RsaSizeTest, KeyOutsideTheSizesIsNeverUsed) {
  const RsaSizeCase& c = GetParam();
  const Bytes key = rsaKey(c.exponent, c.modulus_bits, c.leading_zero_bytes);
  const Bytes signature((c.modulus_bits + 7) / 8, 0x01);
  std::vector<DnsRecord> rrset{DnsRecord{.name = makeName("www.example.net"), .rtype = QType::a,
                                         .rclass = QClass::in, .rdata = aRecord(192, 0, 2, 1)}};
  const RRSIG rrsig{.type_covered = 1, .algorithm = c.algorithm, .labels = 3, .original_ttl = 3600,
                    .sig_expiration = 2000, .sig_inception = 1000, .keytag = 1,
                    .signer_name = makeName("example.net"),
                    .signature = ByteSlice(std::span<const std::uint8_t>(signature))};
  EXPECT_EQ(isImplementedKey(c.algorithm, key), c.usable);
  EXPECT_EQ(outcome(verifyRRSIG(rrsig, key, rrset, 1500)), c.usable ? "false" : "AlgorithmNotSupported");
}

INSTANTIATE_TEST_SUITE_P(
    Limits, RsaSizeTest,
    ::testing::Values(RsaSizeCase{"sha256_modulus_of_511_bits", 8, f4(), 511, 0, false},
                      RsaSizeCase{"sha256_modulus_of_512_bits", 8, f4(), 512, 0, true},
                      RsaSizeCase{"sha512_modulus_of_1023_bits", 10, f4(), 1023, 0, false},
                      RsaSizeCase{"sha512_modulus_of_1024_bits", 10, f4(), 1024, 0, true},
                      RsaSizeCase{"sha256_modulus_of_4096_bits", 8, f4(), 4096, 0, true},
                      RsaSizeCase{"sha512_modulus_of_4096_bits", 10, f4(), 4096, 0, true},
                      RsaSizeCase{"sha256_modulus_of_4097_bits", 8, f4(), 4097, 0, false},
                      RsaSizeCase{"sha512_modulus_of_16384_bits", 10, f4(), 16384, 0, false},
                      RsaSizeCase{"modulus_of_4096_bits_after_zero_bytes", 8, f4(), 4096, 3, true},
                      RsaSizeCase{"exponent_of_33_bits", 8, f5(), 2048, 0, true},
                      RsaSizeCase{"exponent_of_34_bits", 8, bits34(), 2048, 0, false},
                      RsaSizeCase{"exponent_of_17_bits_after_zero_bytes", 8, cat(filled(300, 0), f4()), 2048, 0,
                                  true},
                      RsaSizeCase{"exponent_of_3071_bits", 8, numberOfBits(3071), 3072, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VerifyRrsig, EcdsaKeyIsCheckedBeforeTheRrsigPartAndThatBeforeTheSignature) {
  // A signer label of 64 bytes makes the RRSIG part invalid.
  Bytes signer_wire = test::wireName("example.net");
  signer_wire[0] = 64;
  std::vector<DnsRecord> rrset{DnsRecord{.name = makeName("www.example.net"), .rtype = QType::a,
                                         .rclass = QClass::in, .rdata = aRecord(192, 0, 2, 1)}};
  const Bytes short_signature = filled(10, 1);
  RRSIG rrsig{.type_covered = 1, .algorithm = 13, .labels = 3, .original_ttl = 3600, .sig_expiration = 2000,
              .sig_inception = 1000, .keytag = 1, .signer_name = test::nameFromWire(signer_wire),
              .signature = ByteSlice(std::span<const std::uint8_t>(short_signature))};
  const Bytes bad_key = filled(65, 4);
  EXPECT_EQ(verifyRRSIG(rrsig, bad_key, rrset, 1500).error(), Error::InvalidPublicKey);
  EXPECT_EQ(verifyRRSIG(rrsig, p256Key(), rrset, 1500).error(), Error::InvalidRRSIG);
  rrsig.signer_name = makeName("example.net");
  EXPECT_EQ(verifyRRSIG(rrsig, p256Key(), rrset, 1500).error(), Error::InvalidSignature);
}

TEST(SerializeRrsig, FieldsInOrderAndTheSignerLowerCased) {
  const Bytes signature{1, 2, 3};
  const RRSIG rrsig{.type_covered = 0x0102, .algorithm = 13, .labels = 3, .original_ttl = 0x0A0B0C0D,
                    .sig_expiration = 0x11121314, .sig_inception = 0x21222324, .keytag = 0xBEEF,
                    .signer_name = makeName("Example.NET"), .signature = ByteSlice(std::span<const std::uint8_t>(signature))};
  auto part = serializeRRSIG(rrsig);
  ASSERT_TRUE(part);
  const Bytes expected = test::PacketBuilder()
                             .u16(0x0102).u8(13).u8(3).u32(0x0A0B0C0D).u32(0x11121314).u32(0x21222324)
                             .u16(0xBEEF).name("example.net")
                             .bytes();
  EXPECT_EQ(*part, expected);
}

}  // namespace
}  // namespace dns
