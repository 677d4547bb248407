// CAA, TLSA, SSHFP and HINFO record data: wire layouts both ways, length
// checks and oversize character-strings.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "rdata.hpp"
#include "record.hpp"
#include "support/rdata_cases.hpp"

namespace dns {
namespace {

using namespace std::string_view_literals;
using test::MalformedCase;
using test::OversizeCase;
using test::RdataCase;
using test::sliceOf;
using test::Wire;

// Bytes that catch sign and NUL handling.
constexpr std::string_view kDigest =
    "\x00\xff\x80\x7f\xe0\x6d\x44\xb8\x0b\x8f\x1d\x39\xa9\x5c\x0b\x0d"
    "\x7c\x65\xd0\x84\x58\xe8\x80\x40\x9b\xbc\x68\x34\x57\x10\x42\x37"sv;
const std::string kLongCpu(255, 'c');
const std::string kTooLong(256, 'x');

TEST(MiscRdataTags, TypesSitAtTheirTagsAndCodes) {
  struct Row {
    RData value;
    std::size_t tag;
    std::uint16_t code;
  };
  const Row rows[] = {{{CAA{}}, 21, 257}, {{TLSA{}}, 22, 52}, {{SSHFP{}}, 23, 44}, {{HINFO{}}, 24, 13}};
  for (const Row& row : rows) {
    EXPECT_EQ(row.value.value.index(), row.tag);
    EXPECT_EQ(std::to_underlying(row.value.rtype()), row.code);
  }
}

class MiscRdata : public testing::TestWithParam<RdataCase> {};

TEST_P(MiscRdata, Decodes) { test::expectDecodes(GetParam()); }
TEST_P(MiscRdata, EncodesTheSameBytes) { test::expectEncodes(GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    Layouts, MiscRdata,
    testing::Values(
        RdataCase{"CaaIssue",
                  Wire().u8(0).charString("issue").text("ca.example.net"),  // flags, tag, value
                  {CAA{.flags = 0, .tag = sliceOf("issue"), .value = sliceOf("ca.example.net")}}},
        // Tag length 5 and RDLENGTH 7: nothing left for the value.
        RdataCase{"CaaCriticalEmptyValue",
                  Wire().u8(128).charString("iodef"),
                  {CAA{.flags = 128, .tag = sliceOf("iodef"), .value = {}}}},
        RdataCase{"CaaEmptyTag", Wire().u8(0).u8(0).text(";"), {CAA{.flags = 0, .tag = {}, .value = sliceOf(";")}}},
        RdataCase{"TlsaDaneEe",
                  Wire().u8(3).u8(1).u8(1).text(kDigest),  // usage, selector, matching type, data
                  {TLSA{.usage = 3, .selector = 1, .matching_type = 1, .cert_data = sliceOf(kDigest)}}},
        RdataCase{"TlsaNoData",
                  Wire().u8(0).u8(0).u8(0),
                  {TLSA{.usage = 0, .selector = 0, .matching_type = 0, .cert_data = {}}}},
        RdataCase{"SshfpEd25519Sha256",
                  Wire().u8(4).u8(2).text(kDigest),  // algorithm, fingerprint type, fingerprint
                  {SSHFP{.algorithm = 4, .fp_type = 2, .fingerprint = sliceOf(kDigest)}}},
        RdataCase{"SshfpNoFingerprint", Wire().u8(1).u8(1), {SSHFP{.algorithm = 1, .fp_type = 1, .fingerprint = {}}}},
        RdataCase{"HinfoTwoStrings",
                  Wire().charString("Generic PC").charString("Linux"),
                  {HINFO{.cpu = sliceOf("Generic PC"), .os = sliceOf("Linux")}}},
        RdataCase{"HinfoEmptyStrings", Wire().u8(0).u8(0), {HINFO{.cpu = {}, .os = {}}}},
        RdataCase{"HinfoCpuOf255Bytes",
                  Wire().u8(255).text(kLongCpu).charString("os"),
                  {HINFO{.cpu = sliceOf(kLongCpu), .os = sliceOf("os")}}}),
    test::kCaseLabel);

class MalformedMiscRdata : public testing::TestWithParam<MalformedCase> {};

TEST_P(MalformedMiscRdata, MessageIsRejected) { test::expectRejected(GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    Errors, MalformedMiscRdata,
    testing::Values(
        MalformedCase{"CaaRdlength1", QType::caa, 1, Wire().u8(0).u8(0), Error::PacketTooShort},
        MalformedCase{"CaaNothingAfterRdlength", QType::caa, 0, {}, Error::PacketTooShort},
        // Tag length 5 with RDLENGTH 6: the tag fits the message but not the RDATA.
        MalformedCase{"CaaTagPastRdlength", QType::caa, 6, Wire().u8(0).charString("issue").text("more"),
                      Error::PacketTooShort},
        MalformedCase{"CaaTagPastMessageEnd", QType::caa, 6, Wire().u8(0).u8(5).text("issu"), Error::PacketTooShort},
        MalformedCase{"TlsaRdlength2", QType::tlsa, 2, Wire().u8(3).u8(1).u8(1), Error::PacketTooShort},
        MalformedCase{"TlsaDataPastMessageEnd", QType::tlsa, 8, Wire().u8(3).u8(1).u8(1).text("ab"),
                      Error::PacketTooShort},
        MalformedCase{"SshfpRdlength1", QType::sshfp, 1, Wire().u8(4).u8(2), Error::PacketTooShort},
        MalformedCase{"SshfpMessageEndsInFixedPart", QType::sshfp, 2, Wire().u8(4), Error::PacketTooShort},
        MalformedCase{"HinfoRdlength1", QType::hinfo, 1, Wire().u8(0).u8(0), Error::PacketTooShort},
        MalformedCase{"HinfoCpuPastMessageEnd", QType::hinfo, 4, Wire().u8(10).text("abc"), Error::PacketTooShort},
        // The strings are bounded by the message, so they may run past RDLENGTH;
        // the message decoder then finds more consumed than announced.
        MalformedCase{"HinfoStringsPastRdlength", QType::hinfo, 2, Wire().charString("a").charString("b"),
                      Error::RdataLengthMismatch}),
    test::kCaseLabel);

class OversizeMiscRdata : public testing::TestWithParam<OversizeCase> {};

TEST_P(OversizeMiscRdata, FailsBeforeAppendingAnything) { test::expectFieldTooLong(GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    Fields, OversizeMiscRdata,
    testing::Values(OversizeCase{"HinfoCpu", {HINFO{.cpu = sliceOf(kTooLong), .os = sliceOf("Linux")}}},
                    // The first string fits; the check of the second still precedes any write.
                    OversizeCase{"HinfoOs", {HINFO{.cpu = sliceOf("PC"), .os = sliceOf(kTooLong)}}},
                    OversizeCase{"CaaTag", {CAA{.flags = 0, .tag = sliceOf(kTooLong), .value = sliceOf("v")}}}),
    test::kCaseLabel);

TEST(MiscRdata, BytesLeftInsideRdlengthAreSkipped) {
  // HINFO with RDLENGTH 6 whose strings take 4 bytes; a second record follows.
  Wire wire;
  wire.raw({0x00, 0x01, 0x81, 0x80});                       // ID, flags
  wire.u16(0).u16(2).u16(0).u16(0);                         // counts: two answers
  wire.name(".").u16(13).u16(1).u32(0).u16(6);              // owner, HINFO, IN, TTL, RDLENGTH 6
  wire.charString("a").charString("b").text("zz");          // cpu, os, 2 bytes to skip
  wire.name(".").u16(13).u16(1).u32(0).u16(2).u8(0).u8(0);  // an empty HINFO
  const test::Bytes message = wire;
  const auto parsed = DnsMessage::parse(message);
  ASSERT_TRUE(parsed) << errorName(parsed.error());
  ASSERT_EQ(parsed->records.size(), 2u);
  EXPECT_TRUE((parsed->records[0].rdata == RData{HINFO{.cpu = sliceOf("a"), .os = sliceOf("b")}}));
  EXPECT_TRUE((parsed->records[1].rdata == RData{HINFO{}}));
}

}  // namespace
}  // namespace dns
