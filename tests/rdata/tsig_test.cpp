// TSIG record data: the 48-bit time, the u16-length fields, the exact length
// and the algorithm name written in full.
#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "rdata.hpp"
#include "support/rdata_cases.hpp"

namespace dns {
namespace {

using namespace std::string_view_literals;
using test::MalformedCase;
using test::nameOf;
using test::OversizeCase;
using test::RdataCase;
using test::sliceOf;
using test::Wire;

constexpr std::string_view kMac =
    "\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f"
    "\xf0\xf1\xf2\xf3\xf4\xf5\xf6\xf7\xf8\xf9\xfa\xfb\xfc\xfd\xfe\xff"sv;
// The server's time in a BADTIME answer: 48 bits (RFC 8945 5.2.3).
constexpr std::string_view kServerTime = "\x00\x00\x69\x3e\x72\x00"sv;
const std::vector<std::uint8_t> kHugeField(70000, 0xab);

TEST(TsigRdataTags, TypeSitsAtItsTagAndCode) {
  const RData value{TSIG{}};
  EXPECT_EQ(value.value.index(), 42u);
  EXPECT_EQ(value.rtype(), QType::tsig);
}

class TsigRdata : public testing::TestWithParam<RdataCase> {};

TEST_P(TsigRdata, Decodes) { test::expectDecodes(GetParam()); }
TEST_P(TsigRdata, EncodesTheSameBytes) { test::expectEncodes(GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    Layouts, TsigRdata,
    testing::Values(
        RdataCase{"HmacSha256",
                  Wire()
                      .name("hmac-sha256")  // algorithm
                      .u16(0x0000)          // time signed, high part
                      .u32(0x693e71a0)      // time signed, low part
                      .u16(300)             // fudge
                      .u16(32)              // MAC size
                      .text(kMac)           // MAC
                      .u16(0x1234)          // original ID
                      .u16(0)               // error
                      .u16(0),              // other length
                  {TSIG{.algorithm = nameOf("hmac-sha256"),
                        .time_signed = 0x693e71a0,
                        .fudge = 300,
                        .mac = sliceOf(kMac),
                        .original_id = 0x1234,
                        .error_code = 0,
                        .other_data = {}}}},
        RdataCase{"BadtimeWithOtherDataAndHighTime",
                  Wire()
                      .name("hmac-sha512")  // algorithm
                      .u16(0x1234)          // time signed, high part in use
                      .u32(0x56789abc)      // time signed, low part
                      .u16(0xffff)          // fudge
                      .u16(0)               // MAC size: no MAC
                      .u16(0xbeef)          // original ID
                      .u16(18)              // error BADTIME
                      .u16(6)               // other length
                      .text(kServerTime),   // other data
                  {TSIG{.algorithm = nameOf("hmac-sha512"),
                        .time_signed = 0x123456789abc,
                        .fudge = 0xffff,
                        .mac = {},
                        .original_id = 0xbeef,
                        .error_code = 18,
                        .other_data = sliceOf(kServerTime)}}}),
    test::kCaseLabel);

// The fixed part after the algorithm name "a.": time, fudge; then MAC size 1,
// one MAC byte, original ID and error.
test::Bytes tsigUpToOtherLength() { return Wire().name("a").u16(0).u32(1).u16(300).u16(1).u8(0xaa).u16(7).u16(0); }

class MalformedTsigRdata : public testing::TestWithParam<MalformedCase> {};

TEST_P(MalformedTsigRdata, MessageIsRejected) { test::expectRejected(GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    Errors, MalformedTsigRdata,
    testing::Values(
        // 3 + 6 + 2 + 2 + 1 + 2 + 2 + 2 = 20 bytes make a whole TSIG here.
        MalformedCase{"TrailingByte", QType::tsig, 21, Wire().raw(tsigUpToOtherLength()).u16(0).u8(0),
                      Error::RdataLengthMismatch},
        MalformedCase{"RdlengthShort", QType::tsig, 19, Wire().raw(tsigUpToOtherLength()).u16(0),
                      Error::RdataLengthMismatch},
        MalformedCase{"OtherDataPastMessageEnd", QType::tsig, 24, Wire().raw(tsigUpToOtherLength()).u16(4).u8(1),
                      Error::PacketTooShort},
        MalformedCase{"MacPastMessageEnd", QType::tsig, 60, Wire().name("a").u16(0).u32(1).u16(300).u16(40).u8(1),
                      Error::PacketTooShort},
        MalformedCase{"MessageEndsInTime", QType::tsig, 20, Wire().name("a").u16(0).u16(1), Error::PacketTooShort},
        MalformedCase{"EmptyRdata", QType::tsig, 0, {}, Error::PacketTooShort}),
    test::kCaseLabel);

class OversizeTsigRdata : public testing::TestWithParam<OversizeCase> {};

TEST_P(OversizeTsigRdata, FailsBeforeAppendingAnything) { test::expectFieldTooLong(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Fields, OversizeTsigRdata,
                         testing::Values(OversizeCase{"Mac",
                                                      {TSIG{.algorithm = nameOf("hmac-sha256"),
                                                            .time_signed = 1,
                                                            .fudge = 300,
                                                            .mac = sliceOf(kHugeField),
                                                            .original_id = 1,
                                                            .error_code = 0,
                                                            .other_data = {}}}},
                                         OversizeCase{"OtherData",
                                                      {TSIG{.algorithm = nameOf("hmac-sha256"),
                                                            .time_signed = 1,
                                                            .fudge = 300,
                                                            .mac = sliceOf(kMac),
                                                            .original_id = 1,
                                                            .error_code = 0,
                                                            .other_data = sliceOf(kHugeField)}}}),
                         test::kCaseLabel);

TEST(TsigRdata, AlgorithmNameIsWrittenInFull) {
  const RdataCase c{"AfterQuestion",
                    Wire().name("hmac-sha256.example.org").u16(0).u32(5).u16(300).u16(0).u16(1).u16(0).u16(0),
                    {TSIG{.algorithm = nameOf("hmac-sha256.example.org"),
                          .time_signed = 5,
                          .fudge = 300,
                          .mac = {},
                          .original_id = 1,
                          .error_code = 0,
                          .other_data = {}}}};
  test::expectEncodes(c, nameOf("hmac-sha256.example.org"));
}

}  // namespace
}  // namespace dns
