// CAA, TLSA, SSHFP, HINFO, DNAME, NSEC3 and NSEC3PARAM record data: decoding,
// length rules, writing back and oversize character-strings, salts and hashes.
#include <gtest/gtest.h>

#include <string>

#include "codec/rdata.hpp"
#include "support/rdata_fields.hpp"
#include "support/rdata_wire.hpp"

namespace dns {
namespace {

using rdtest::Bytes;
using rdtest::cat;
using rdtest::owned;
using rdtest::RdataCase;
using rdtest::repeat;
using test::charString;
using test::makeName;
using test::text;
using test::wireName;

// Digest bytes that catch sign and NUL handling.
const Bytes kDigest = {0x00, 0xff, 0x80, 0x7f, 0xe0, 0x6d, 0x44, 0xb8, 0x0b, 0x8f, 0x1d, 0x39, 0xa9, 0x5c, 0x0b, 0x0d,
                       0x7c, 0x65, 0xd0, 0x84, 0x58, 0xe8, 0x80, 0x40, 0x9b, 0xbc, 0x68, 0x34, 0x57, 0x10, 0x42, 0x37};
const std::string kLongCpu(255, 'c');
const std::string kTooLong(256, 'x');
const Bytes kHash = repeat(20, 0x5a);

TEST(MiscRdata, TypesSitAtTheirTagsAndCodes) {
  test::expectTagAndCode(RData{CAA{}}, 21, 257);
  test::expectTagAndCode(RData{TLSA{}}, 22, 52);
  test::expectTagAndCode(RData{SSHFP{}}, 23, 44);
  test::expectTagAndCode(RData{HINFO{}}, 24, 13);
}

std::vector<RdataCase> decodeCases() {
  return {
      // CAA: flags, tag as a character-string, value as the rest.
      {"CAA_issue",
       QType::caa,
       cat({{0x00}, charString("issue"), text("ca.example.net")}),
       RData{CAA{0, owned(text("issue")), owned(text("ca.example.net"))}}},
      // Tag length 5 and RDLENGTH 7: nothing left for the value.
      {"CAA_critical_empty_value", QType::caa, cat({{0x80}, charString("iodef")}),
       RData{CAA{128, owned(text("iodef")), {}}}},
      {"CAA_empty_tag", QType::caa, {0x00, 0x00, ';'}, RData{CAA{0, {}, owned(text(";"))}}},
      RdataCase{"CAA_rdlength_1", QType::caa, {0x00}, Error::PacketTooShort}.withTrailer({0x00}),
      {"CAA_nothing_left", QType::caa, {}, Error::PacketTooShort},
      // Tag length 5 with RDLENGTH 6: the tag fits the message but not the RDATA.
      RdataCase{"CAA_tag_past_rdlength", QType::caa, cat({{0x00, 0x05}, text("issu")}), Error::PacketTooShort}
          .withTrailer(text("e;")),
      {"CAA_tag_past_message_end", QType::caa, cat({{0x00, 0x05}, text("issu")}), Error::PacketTooShort},

      // TLSA: usage, selector, matching type, data as the rest.
      {"TLSA", QType::tlsa, cat({{0x03, 0x01, 0x01}, kDigest}), RData{TLSA{3, 1, 1, owned(kDigest)}}},
      {"TLSA_rdlength_3", QType::tlsa, {0x00, 0x00, 0x00}, RData{TLSA{0, 0, 0, {}}}},
      RdataCase{"TLSA_rdlength_2", QType::tlsa, {0x03, 0x01}, Error::PacketTooShort}.withTrailer({0x01}),
      RdataCase{"TLSA_data_past_message_end", QType::tlsa, {0x03, 0x01, 0x01, 0xaa}, Error::PacketTooShort}
          .withRdlength(8),

      // SSHFP: algorithm, fingerprint type, fingerprint as the rest.
      {"SSHFP", QType::sshfp, cat({{0x04, 0x02}, kDigest}), RData{SSHFP{4, 2, owned(kDigest)}}},
      {"SSHFP_rdlength_2", QType::sshfp, {0x01, 0x01}, RData{SSHFP{1, 1, {}}}},
      RdataCase{"SSHFP_rdlength_1", QType::sshfp, {0x04}, Error::PacketTooShort}.withTrailer({0x02}),
      RdataCase{"SSHFP_message_ends_in_fixed_part", QType::sshfp, {0x04}, Error::PacketTooShort}.withRdlength(2),

      // HINFO: two character-strings, bounded by the message end only.
      {"HINFO",
       QType::hinfo,
       cat({charString("Generic PC"), charString("Linux")}),
       RData{HINFO{owned(text("Generic PC")), owned(text("Linux"))}}},
      {"HINFO_empty_strings", QType::hinfo, {0x00, 0x00}, RData{HINFO{}}},
      {"HINFO_cpu_of_255_bytes",
       QType::hinfo,
       cat({{0xff}, text(kLongCpu), charString("os")}),
       RData{HINFO{owned(text(kLongCpu)), owned(text("os"))}}},
      RdataCase{"HINFO_rdlength_1", QType::hinfo, {0x00}, Error::PacketTooShort}.withTrailer({0x00}),
      {"HINFO_cpu_past_message_end", QType::hinfo, cat({{10}, text("abc")}), Error::PacketTooShort},
      // Strings running past RDLENGTH are read; the message decoder rejects
      // the record for consuming more than RDLENGTH.
      RdataCase{"HINFO_strings_past_rdlength",
                QType::hinfo,
                cat({charString("a"), charString("b")}),
                RData{HINFO{owned(text("a")), owned(text("b"))}}}
          .withRdlength(2)
          .consuming(4),
      // Bytes after the strings inside RDLENGTH are left for the decoder to skip.
      RdataCase{"HINFO_bytes_left_in_rdata",
                QType::hinfo,
                cat({charString("a"), charString("b"), text("zz")}),
                RData{HINFO{owned(text("a")), owned(text("b"))}}}
          .consuming(4),

      {"DNAME", QType::dname, wireName("example.net"), RData{DNAME{makeName("example.net")}}},

      // Hashed denial.
      {"NSEC3", QType::nsec3,
       cat({{0x01,                          // hash algorithm SHA-1
             0x01,                          // flags: opt-out
             0x00, 0x0c,                    // iterations 12
             0x04, 0xaa, 0xbb, 0xcc, 0xdd,  // salt
             0x14},                         // hash length 20
            kHash,
            {0x00, 0x01, 0x40}}),  // bitmaps
       RData{NSEC3{1, 1, 12, owned({0xaa, 0xbb, 0xcc, 0xdd}), owned(kHash), owned({0x00, 0x01, 0x40})}}},
      {"NSEC3_no_salt", QType::nsec3, cat({{0x01, 0x00, 0x00, 0x00, 0x00, 0x14}, kHash}),
       RData{NSEC3{1, 0, 0, {}, owned(kHash), {}}}},
      RdataCase{"NSEC3_rdlength_4", QType::nsec3, {0x01, 0x00, 0x00, 0x00}, Error::PacketTooShort}.withTrailer({0}),
      {"NSEC3_no_byte_in_message", QType::nsec3, {}, Error::PacketTooShort},
      RdataCase{"NSEC3_hash_past_rdlength", QType::nsec3, cat({{0x01, 0x00, 0x00, 0x00, 0x00, 0x14}, kHash}),
                Error::PacketTooShort}
          .withRdlength(10),
      {"NSEC3PARAM",
       QType::nsec3param,
       {0x01, 0x00, 0x00, 0x0c, 0x04, 0xaa, 0xbb, 0xcc, 0xdd},
       RData{NSEC3PARAM{1, 0, 12, owned({0xaa, 0xbb, 0xcc, 0xdd})}}},
      RdataCase{"NSEC3PARAM_bytes_after_salt_skipped",
                QType::nsec3param,
                {0x01, 0x00, 0x00, 0x0c, 0x00, 0xee, 0xee},
                RData{NSEC3PARAM{1, 0, 12, {}}}}
          .consuming(5),
      // The salt runs past RDLENGTH; the message decoder rejects the record.
      RdataCase{"NSEC3PARAM_salt_past_rdlength",
                QType::nsec3param,
                {0x01, 0x00, 0x00, 0x0c, 0x04, 0xaa},
                RData{NSEC3PARAM{1, 0, 12, owned({0xaa, 0xbb, 0xcc, 0xdd})}}}
          .withTrailer({0xbb, 0xcc, 0xdd})
          .consuming(9)
          .encodedAs({0x01, 0x00, 0x00, 0x0c, 0x04, 0xaa, 0xbb, 0xcc, 0xdd}),
      RdataCase{"NSEC3PARAM_rdlength_4", QType::nsec3param, {0x01, 0x00, 0x00, 0x0c}, Error::PacketTooShort}
          .withTrailer({0}),
  };
}

class MiscDecode : public testing::TestWithParam<RdataCase> {};

TEST_P(MiscDecode, DecodesAndWritesBack) { rdtest::checkRdataCase(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Table, MiscDecode, testing::ValuesIn(decodeCases()),
                         [](const auto& info) { return rdtest::caseName(info.param.label); });

// A character-string over 255 bytes fails with FieldTooLong before anything of
// the record data is appended, also when an earlier field would fit.
TEST(MiscWrite, OversizeStringsAppendNothing) {
  const Bytes too_long = text(kTooLong);
  const RData values[] = {
      RData{HINFO{owned(too_long), owned(text("Linux"))}},
      RData{HINFO{owned(text("PC")), owned(too_long)}},
      RData{CAA{0, owned(too_long), owned(text("v"))}},
  };
  for (const RData& value : values) test::expectFieldTooLong(value);
}

struct TooLongCase {
  const char* label;
  RData rdata;
};

class MiscFieldTooLong : public testing::TestWithParam<TooLongCase> {};

TEST_P(MiscFieldTooLong, FailsBeforeAppendingAnything) {
  const rdtest::WriteAttempt attempt = rdtest::attemptWrite(GetParam().rdata);
  ASSERT_FALSE(attempt.result.has_value());
  EXPECT_EQ(attempt.result.error(), Error::FieldTooLong);
  EXPECT_EQ(attempt.size_after, attempt.size_before);
}

INSTANTIATE_TEST_SUITE_P(
    Table, MiscFieldTooLong,
    testing::Values(TooLongCase{"NSEC3_hash_256", RData{NSEC3{1, 0, 0, {}, owned(repeat(256, 1)), {}}}},
                    TooLongCase{"NSEC3_salt_256", RData{NSEC3{1, 0, 0, owned(repeat(256, 1)), owned(kHash), {}}}},
                    TooLongCase{"NSEC3PARAM_salt_256", RData{NSEC3PARAM{1, 0, 0, owned(repeat(256, 1))}}}),
    [](const auto& info) { return rdtest::caseName(info.param.label); });

TEST(MiscWrite, SaltOf255BytesFitsItsLengthByte) {
  const Bytes salt = repeat(255, 0x11);
  const auto written = rdtest::encodeRdata(RData{NSEC3PARAM{1, 0, 5, owned(salt)}});
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(*written, cat({{0x01, 0x00, 0x00, 0x05, 0xff}, salt}));
}

}  // namespace
}  // namespace dns
