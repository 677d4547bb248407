// A6 and SPF record data: the A6 suffix length that follows the prefix length,
// the optional prefix name and the exact length; SPF kept as raw bytes.
#include <gtest/gtest.h>

#include <string_view>

#include "rdata.hpp"
#include "support/rdata_cases.hpp"

namespace dns {
namespace {

using namespace std::string_view_literals;
using test::MalformedCase;
using test::nameOf;
using test::RdataCase;
using test::sliceOf;
using test::Wire;

// Sixteen bytes, the width of a whole IPv6 address, from which the cases cut their suffixes with
// substr.
constexpr std::string_view kAddress = "\x20\x01\x0d\xb8\x00\x00\x00\x00\x00\xff\x80\x00\x00\x00\x00\x01"sv;

// A6 and SPF sit at variant indices 48 and 50; a change to the variant's order shows here first.
TEST(ObsoleteRdataTags, TypesSitAtTheirTagsAndCodes) {
  const RData a6{A6{}};
  const RData spf{SPF{}};
  EXPECT_EQ(a6.value.index(), 48u);
  EXPECT_EQ(a6.rtype(), QType::a6);
  EXPECT_EQ(spf.value.index(), 50u);
  EXPECT_EQ(spf.rtype(), QType::spf);
}

// These cases use the same RdataCase shape as the other record-data tests: label, expected wire
// bytes, expected value.
class ObsoleteRdata : public testing::TestWithParam<RdataCase> {};

TEST_P(ObsoleteRdata, Decodes) { test::expectDecodes(GetParam()); }
TEST_P(ObsoleteRdata, EncodesTheSameBytes) { test::expectEncodes(GetParam()); }

// The suffix length follows from the prefix length as (135 - prefix_len) / 8. For 64 that is 71 /
// 8 = 8 bytes, which is why substr(8) is taken. For 0 it is 16 bytes, and 0 also means no name
// follows. For 128 it is 0 bytes and only the name follows. SPF keeps its length bytes inside
// data: 0x17 is the 23 bytes of the first string, 0x05 the 5 of the second.
INSTANTIATE_TEST_SUITE_P(
    Layouts, ObsoleteRdata,
    testing::Values(
        // Prefix length 0: the whole address, no name.
        RdataCase{"A6WholeAddress",
                  Wire().u8(0).text(kAddress),
                  {A6{.prefix_len = 0, .address_suffix = sliceOf(kAddress), .prefix_name = std::nullopt}}},
        RdataCase{"A6Prefix64",
                  Wire().u8(64).text(kAddress.substr(8)).name("pre.example"),
                  {A6{.prefix_len = 64,
                      .address_suffix = sliceOf(kAddress.substr(8)),
                      .prefix_name = nameOf("pre.example")}}},
        // 7 bits of suffix still take a whole byte: (135 - 121) / 8 = 1.
        RdataCase{"A6Prefix121",
                  Wire().u8(121).text(kAddress.substr(15)).name("pre.example"),
                  {A6{.prefix_len = 121,
                      .address_suffix = sliceOf(kAddress.substr(15)),
                      .prefix_name = nameOf("pre.example")}}},
        RdataCase{"A6Prefix1",
                  Wire().u8(1).text(kAddress).name("."),
                  {A6{.prefix_len = 1, .address_suffix = sliceOf(kAddress), .prefix_name = DnsName::root()}}},
        RdataCase{"A6OnlyName",
                  Wire().u8(128).name("pre.example"),
                  {A6{.prefix_len = 128, .address_suffix = {}, .prefix_name = nameOf("pre.example")}}},
        RdataCase{"SpfTwoStrings",
                  Wire().charString("v=spf1 ip4:192.0.2.0/24").charString(" -all"),
                  {SPF{.data = sliceOf("\x17v=spf1 ip4:192.0.2.0/24\x05 -all")}}},
        RdataCase{"SpfEmpty", Wire(), {SPF{.data = {}}}}),
    test::kCaseLabel);

class MalformedObsoleteRdata : public testing::TestWithParam<MalformedCase> {};

TEST_P(MalformedObsoleteRdata, MessageIsRejected) { test::expectRejected(GetParam()); }

// A6Prefix129 lies above the 128-bit maximum. The two rejected cases with extra bytes show that A6
// must end exactly at RDLENGTH: 1 + 16 + 1 = 18 leaves a stray byte when prefix 0 has no name.
// A6SuffixPastMessageEnd announces 17 bytes but only 12 of the suffix follow.
INSTANTIATE_TEST_SUITE_P(
    Errors, MalformedObsoleteRdata,
    testing::Values(
        MalformedCase{"A6Prefix129", QType::a6, 2, Wire().u8(129).u8(0), Error::RdataLengthMismatch},
        MalformedCase{"A6WholeAddressAndAByte", QType::a6, 18, Wire().u8(0).text(kAddress).u8(0),
                      Error::RdataLengthMismatch},
        MalformedCase{"A6ByteAfterName", QType::a6, 11, Wire().u8(64).text(kAddress.substr(8)).name(".").u8(0),
                      Error::RdataLengthMismatch},
        MalformedCase{"A6NamePastRdlength", QType::a6, 1, Wire().u8(128).name("pre"), Error::RdataLengthMismatch},
        MalformedCase{"A6SuffixPastMessageEnd", QType::a6, 17, Wire().u8(0).text(kAddress.substr(4)),
                      Error::PacketTooShort},
        MalformedCase{"A6Empty", QType::a6, 0, {}, Error::PacketTooShort},
        MalformedCase{"SpfPastMessageEnd", QType::spf, 12, Wire().charString("v=spf1"), Error::PacketTooShort}),
    test::kCaseLabel);

// The encoder does not check the suffix against the length the prefix implies: three bytes under
// prefix 64 come out unchanged, although decoding expects eight.
TEST(ObsoleteRdata, A6WritesTheSuffixItHolds) {
  // Three suffix bytes do not suit prefix length 64; they are written as held.
  const RdataCase c{"MismatchedSuffix",
                    Wire().u8(64).text("abc").name("pre.example"),
                    {A6{.prefix_len = 64, .address_suffix = sliceOf("abc"), .prefix_name = nameOf("pre.example")}}};
  test::expectEncodes(c);
}

// The message's question name equals the prefix name, yet the expected bytes still hold every
// label of pre.example.
TEST(ObsoleteRdata, A6PrefixNameIsWrittenInFull) {
  const RdataCase c{"AfterQuestion",
                    Wire().u8(128).name("pre.example"),
                    {A6{.prefix_len = 128, .address_suffix = {}, .prefix_name = nameOf("pre.example")}}};
  // Passing the name as already written gives the encoder a target it could point to; the case
  // shows it does not.
  test::expectEncodes(c, nameOf("pre.example"));
}

}  // namespace
}  // namespace dns
