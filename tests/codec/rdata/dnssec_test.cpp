// Record data of the DNSSEC types: decoding, minimum lengths, errors, writing
// back (signers and next names never compressed), owned keys.
#include <gtest/gtest.h>

#include <memory>

#include "codec/rdata.hpp"
#include "support/rdata_wire.hpp"

namespace dns {
namespace {

using rdtest::Bytes;
using rdtest::cat;
using rdtest::owned;
using rdtest::RdataCase;
using test::makeName;
using test::wireName;

const Bytes kKey = {0x03, 0x01, 0x00, 0x01, 0xaf, 0x7a};
const Bytes kDigest = {0xe0, 0x6d, 0x44, 0xb8, 0x0b, 0x8f, 0x1d, 0x39};
const Bytes kSignature = {0xa0, 0x90, 0x75, 0x5b};

// RRSIG/SIG fixed part: 18 bytes.
const Bytes kSigFixed = {
    0x00, 0x01,              // type covered A
    0x08,                    // algorithm RSASHA256
    0x03,                    // labels
    0x00, 0x00, 0x0e, 0x10,  // original TTL 3600
    0x6f, 0x2c, 0xd2, 0x00,  // expiration
    0x6f, 0x04, 0xd2, 0x00,  // inception
    0x30, 0x39,              // key tag 12345
};

RRSIG rrsig(const DnsName& signer, const Bytes& signature) {
  return RRSIG{1, 8, 3, 3600, 0x6f2cd200, 0x6f04d200, 12345, signer, owned(signature)};
}

std::vector<RdataCase> decodeCases() {
  return {
      // Keys: flags, protocol, algorithm, key = rest; 4 bytes at least.
      {"DNSKEY", QType::dnskey, cat({{0x01, 0x01, 0x03, 0x08}, kKey}), RData{DNSKEY{257, 3, 8, owned(kKey)}}},
      {"DNSKEY_rdlength_4", QType::dnskey, {0x01, 0x00, 0x03, 0x0d}, RData{DNSKEY{256, 3, 13, {}}}},
      RdataCase{"DNSKEY_rdlength_3", QType::dnskey, {0x01, 0x00, 0x03}, Error::PacketTooShort}.withTrailer({0x0d}),
      {"CDNSKEY", QType::cdnskey, cat({{0x01, 0x01, 0x03, 0x08}, kKey}), RData{CDNSKEY{{257, 3, 8, owned(kKey)}}}},
      {"KEY", QType::key, cat({{0x02, 0x00, 0x03, 0x05}, kKey}), RData{KEY{512, 3, 5, owned(kKey)}}},
      RdataCase{"KEY_rdlength_3", QType::key, {0x02, 0x00, 0x03}, Error::PacketTooShort}.withTrailer({0x05}),

      // Delegation signers: the digest length is not checked against its type.
      {"DS", QType::ds, cat({{0x4f, 0x66, 0x08, 0x02}, kDigest}), RData{DS{20326, 8, 2, owned(kDigest)}}},
      {"DS_empty_digest", QType::ds, {0x4f, 0x66, 0x08, 0x02}, RData{DS{20326, 8, 2, {}}}},
      RdataCase{"DS_rdlength_3", QType::ds, {0x4f, 0x66, 0x08}, Error::PacketTooShort}.withTrailer({0x02}),
      {"CDS", QType::cds, cat({{0x4f, 0x66, 0x08, 0x04}, kDigest}), RData{CDS{{20326, 8, 4, owned(kDigest)}}}},
      {"DLV", QType::dlv, cat({{0x4f, 0x66, 0x08, 0x01}, kDigest}), RData{DLV{20326, 8, 1, owned(kDigest)}}},
      RdataCase{"DLV_rdlength_3", QType::dlv, {0x4f, 0x66, 0x08}, Error::PacketTooShort}.withTrailer({0x02}),

      // Signatures.
      {"RRSIG", QType::rrsig, cat({kSigFixed, wireName("signer.example.org"), kSignature}),
       RData{rrsig(makeName("signer.example.org"), kSignature)}},
      RdataCase{"RRSIG_signer_through_pointer", QType::rrsig,
                cat({kSigFixed, {6, 's', 'i', 'g', 'n', 'e', 'r', 0xc0, 0x0c}, kSignature}),
                RData{rrsig(makeName("signer.example.org"), kSignature)}}
          .withPrefix(wireName("example.org"))
          .encodedAs(cat({kSigFixed, wireName("signer.example.org"), kSignature})),
      {"RRSIG_root_signer_no_signature", QType::rrsig, cat({kSigFixed, {0}}), RData{rrsig(DnsName::root(), {})}},
      RdataCase{"RRSIG_rdlength_18", QType::rrsig, kSigFixed, Error::PacketTooShort}.withTrailer({0}),
      RdataCase{"SIG_rdlength_18", QType::sig, kSigFixed, Error::RdataLengthMismatch}.withTrailer({0}),
      RdataCase{"RRSIG_signer_past_rdlength", QType::rrsig, cat({kSigFixed, wireName("example.org")}),
                Error::PacketTooShort}
          .withRdlength(20),
      {"SIG", QType::sig, cat({kSigFixed, wireName("signer.example.org"), kSignature}),
       RData{SIG{1, 8, 3, 3600, 0x6f2cd200, 0x6f04d200, 12345, makeName("signer.example.org"), owned(kSignature)}}},

      // Denial.
      {"NSEC", QType::nsec, cat({wireName("next.example.org"), {0x00, 0x06, 0x62, 0x01, 0x00, 0x08, 0x00, 0x03}}),
       RData{NSEC{makeName("next.example.org"), owned({0x00, 0x06, 0x62, 0x01, 0x00, 0x08, 0x00, 0x03})}}},
      RdataCase{"NSEC_name_past_rdlength", QType::nsec, wireName("next.example.org"), Error::PacketTooShort}
          .withRdlength(4),
  };
}

class DnssecDecode : public testing::TestWithParam<RdataCase> {};

TEST_P(DnssecDecode, DecodesAndWritesBack) { rdtest::checkRdataCase(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Table, DnssecDecode, testing::ValuesIn(decodeCases()),
                         [](const auto& info) { return rdtest::caseName(info.param.label); });

// Signers and next names are written in full even when the message holds them.
TEST(DnssecWrite, NamesAreNeverCompressed) {
  const DnsName signer = makeName("example.org");
  const auto sig = rdtest::encodeRdata(RData{rrsig(signer, kSignature)}, signer);
  ASSERT_TRUE(sig.has_value());
  EXPECT_EQ(*sig, cat({kSigFixed, wireName("example.org"), kSignature}));

  const auto nsec = rdtest::encodeRdata(RData{NSEC{signer, owned({0, 1, 0x40})}}, signer);
  ASSERT_TRUE(nsec.has_value());
  EXPECT_EQ(*nsec, cat({wireName("example.org"), {0, 1, 0x40}}));
}

// A key copied from a decoded message stays valid once the message is gone.
TEST(DnskeyOwned, CopyOutlivesTheMessage) {
  auto packet = std::make_unique<Bytes>(cat({rdtest::header(0, 0, 0, 0), {0x01, 0x01, 0x03, 0x08}, kKey}));
  const auto decoded = rdtest::readRdata(QType::dnskey, *packet, 12, static_cast<std::uint16_t>(4 + kKey.size()));
  ASSERT_TRUE(decoded.rdata.has_value());
  const DNSKEY* borrowed = decoded.rdata->get<DNSKEY>();
  ASSERT_NE(borrowed, nullptr);
  EXPECT_FALSE(borrowed->public_key.isOwned());

  auto copy = borrowed->copyOwned();
  ASSERT_TRUE(copy.has_value());
  packet.reset();

  EXPECT_TRUE(copy->public_key.isOwned());
  EXPECT_EQ(copy->flags, 257);
  EXPECT_EQ(copy->protocol, 3);
  EXPECT_EQ(copy->algorithm, 8);
  EXPECT_EQ(Bytes(copy->public_key.begin(), copy->public_key.end()), kKey);

  // Copies share the bytes; releasing one leaves the other intact.
  DNSKEY second = *copy;
  EXPECT_EQ(second.public_key.data(), copy->public_key.data());
  copy->deinitOwned();
  EXPECT_TRUE(copy->public_key.empty());
  EXPECT_EQ(Bytes(second.public_key.begin(), second.public_key.end()), kKey);
}

TEST(DnskeyOwned, EmptyKeyAllocatesNothing) {
  auto copy = DNSKEY{256, 3, 13, {}}.copyOwned();
  ASSERT_TRUE(copy.has_value());
  EXPECT_FALSE(copy->public_key.isOwned());
  EXPECT_TRUE(copy->public_key.empty());
}

}  // namespace
}  // namespace dns
