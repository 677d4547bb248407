// TSIG record data: the 48-bit time, the fields with a u16 length, the exact
// length and the algorithm name written in full.
#include <gtest/gtest.h>

#include "codec/rdata.hpp"
#include "support/rdata_fields.hpp"
#include "support/rdata_wire.hpp"

namespace dns {
namespace {

using rdtest::Bytes;
using rdtest::cat;
using test::makeName;
using test::wireName;
using rdtest::owned;
using rdtest::RdataCase;

const Bytes kMac = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
                    0xf0, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa, 0xfb, 0xfc, 0xfd, 0xfe, 0xff};
// The server's time in a BADTIME answer, 48 bits (RFC 8945 5.2.3).
const Bytes kServerTime = {0x00, 0x00, 0x69, 0x3e, 0x72, 0x00};

// A whole TSIG of 20 bytes: algorithm "a.", time 1, fudge 300, a 1-byte MAC,
// original ID 7, no error, no other data.
const Bytes kShortTsig = cat({wireName("a"),
                              {0x00, 0x00, 0x00, 0x00, 0x00, 0x01,  // time signed
                               0x01, 0x2c,                          // fudge
                               0x00, 0x01, 0xaa,                    // MAC size, MAC
                               0x00, 0x07,                          // original ID
                               0x00, 0x00,                          // error
                               0x00, 0x00}});                       // other length

TEST(TsigRdata, TypeSitsAtItsTagAndCode) { test::expectTagAndCode(RData{TSIG{}}, 42, 250); }

std::vector<RdataCase> decodeCases() {
  return {
      {"hmac_sha256",
       QType::tsig,
       cat({wireName("hmac-sha256"),
            {0x00, 0x00, 0x69, 0x3e, 0x71, 0xa0,  // time signed: high part 0, low part
             0x01, 0x2c,                          // fudge 300
             0x00, 0x20},                         // MAC size 32
            kMac,
            {0x12, 0x34,     // original ID
             0x00, 0x00,     // error
             0x00, 0x00}}),  // other length 0
       RData{TSIG{makeName("hmac-sha256"), 0x693e71a0, 300, owned(kMac), 0x1234, 0, {}}}},
      {"badtime_high_time_other_data",
       QType::tsig,
       cat({wireName("hmac-sha512"),
            {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc,  // time signed, high part in use
             0xff, 0xff,                          // fudge
             0x00, 0x00,                          // no MAC
             0xbe, 0xef,                          // original ID
             0x00, 0x12,                          // error 18, BADTIME
             0x00, 0x06},                         // other length
            kServerTime}),
       RData{TSIG{makeName("hmac-sha512"), 0x123456789abc, 0xffff, {}, 0xbeef, 18, owned(kServerTime)}}},
      {"short", QType::tsig, kShortTsig, RData{TSIG{makeName("a"), 1, 300, owned({0xaa}), 7, 0, {}}}},
      // Exactly RDLENGTH: a trailing byte is an error, not skipped.
      {"trailing_byte", QType::tsig, cat({kShortTsig, {0x00}}), Error::RdataLengthMismatch},
      RdataCase{"rdlength_short", QType::tsig, kShortTsig, Error::RdataLengthMismatch}.withRdlength(19),
      RdataCase{"other_data_past_message_end",
                QType::tsig,
                cat({Bytes(kShortTsig.begin(), kShortTsig.end() - 2), {0x00, 0x04, 0x01}}),
                Error::PacketTooShort}
          .withRdlength(24),
      RdataCase{"mac_past_message_end",
                QType::tsig,
                cat({wireName("a"), {0, 0, 0, 0, 0, 1, 0x01, 0x2c, 0x00, 0x28, 0xaa}}),  // MAC size 40
                Error::PacketTooShort}
          .withRdlength(60),
      RdataCase{"message_ends_in_time", QType::tsig, cat({wireName("a"), {0x00, 0x00, 0x00}}), Error::PacketTooShort}
          .withRdlength(20),
      {"empty", QType::tsig, {}, Error::PacketTooShort},
  };
}

class TsigDecode : public testing::TestWithParam<RdataCase> {};

TEST_P(TsigDecode, DecodesAndWritesBack) { rdtest::checkRdataCase(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Table, TsigDecode, testing::ValuesIn(decodeCases()),
                         [](const auto& info) { return rdtest::caseName(info.param.label); });

// MAC and other data carry a u16 length: 70000 bytes cannot be written, and
// nothing is appended (the algorithm name comes first on the wire).
TEST(TsigWrite, FieldsOverU16LengthAppendNothing) {
  const Bytes huge(70000, 0xab);
  const RData values[] = {
      RData{TSIG{makeName("hmac-sha256"), 1, 300, owned(huge), 1, 0, {}}},
      RData{TSIG{makeName("hmac-sha256"), 1, 300, owned(kMac), 1, 0, owned(huge)}},
  };
  for (const RData& value : values) test::expectFieldTooLong(value);
}

TEST(TsigRdata, DeinitOwnedReleasesMacAndOtherData) {
  RData tsig{TSIG{makeName("hmac-sha256"), 1, 300, owned(kMac), 1, 18, owned(kServerTime)}};
  tsig.deinitOwned();
  EXPECT_TRUE(tsig.get<TSIG>()->mac.empty());
  EXPECT_TRUE(tsig.get<TSIG>()->other_data.empty());
  EXPECT_EQ(tsig.get<TSIG>()->error_code, 18);
}

TEST(TsigWrite, AlgorithmNameIsWrittenInFull) {
  const DnsName algorithm = makeName("hmac-sha256.example.org");
  const auto written = rdtest::encodeRdata(RData{TSIG{algorithm, 5, 300, {}, 1, 0, {}}}, algorithm);
  ASSERT_TRUE(written.has_value()) << errorName(written.error());
  EXPECT_EQ(*written, cat({wireName("hmac-sha256.example.org"),
                           {0, 0, 0, 0, 0, 5, 0x01, 0x2c, 0, 0, 0, 1, 0, 0, 0, 0}}));
}

}  // namespace
}  // namespace dns
