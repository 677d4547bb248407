// MINFO, RP, AFSDB, KX, NAPTR, URI, OPENPGPKEY, DHCID, SMIMEA, LUA and ENT
// record data: wire layouts both ways, length checks, oversize strings and
// which names are compressed.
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
using test::nameOf;
using test::OversizeCase;
using test::RdataCase;
using test::sliceOf;
using test::Wire;

// Payloads copied into the wire as they stand. The sv suffix makes each view's length that of the
// whole literal, so a zero byte inside neither ends the view nor shortens the case.
constexpr std::string_view kKey = "\x99\x01\x0d\x04\x00\xff\x80\x7f\x52\x0a\x3b\x11"sv;
constexpr std::string_view kDigest = "\x00\xff\x80\x7f\xe0\x6d\x44\xb8\x0b\x8f\x1d\x39\xa9\x5c\x0b\x0d"sv;
// 256 bytes is one more than a one-byte length prefix can count (at most 255), so any field
// written as a character-string has to refuse it.
const std::string kTooLong(256, 'x');

// Each row pins a type to two numbers: its position among the alternatives of RData's variant, and
// the type code rtype() reports. Reordering or inserting alternatives shifts the indices and fails
// here. ENT reports code 0.
TEST(ExtraRdataTags, TypesSitAtTheirTagsAndCodes) {
  // One expectation per type: a default-built value, the variant index it must land on, and its
  // numeric type code.
  struct Row {
    RData value;
    std::size_t tag;
    std::uint16_t code;
  };
  // Indices jump from 35 to 39 and then to 44, so the types between them are not covered here.
  const Row rows[] = {{{RP{}}, 28, 17},    {{AFSDB{}}, 29, 18},      {{KX{}}, 30, 36},    {{NAPTR{}}, 31, 35},
                      {{URI{}}, 32, 256},  {{OPENPGPKEY{}}, 33, 61}, {{DHCID{}}, 34, 49}, {{SMIMEA{}}, 35, 53},
                      {{MINFO{}}, 39, 14}, {{LUA{}}, 44, 65402},     {{ENT{}}, 45, 0}};
  // Both checks run for every row, so one wrong row does not hide the others.
  for (const Row& row : rows) {
    EXPECT_EQ(row.value.value.index(), row.tag);
    EXPECT_EQ(std::to_underlying(row.value.rtype()), row.code);
  }
}

// Each RdataCase pairs a label, a Wire builder holding the expected RDATA bytes, and the RData
// value those bytes stand for.
class ExtraRdata : public testing::TestWithParam<RdataCase> {};

// The same case list feeds both directions, so decoding and encoding cannot disagree on a layout
// unnoticed.
TEST_P(ExtraRdata, Decodes) { test::expectDecodes(GetParam()); }
TEST_P(ExtraRdata, EncodesTheSameBytes) { test::expectEncodes(GetParam()); }

// Fields that run to the end of the RDATA carry no length byte: the URI target, the OPENPGPKEY
// key, the DHCID data and the LUA script. An empty wire is therefore valid for OPENPGPKEY and ENT,
// and URI and LUA may end right after their fixed numbers. NAPTR's flags, services and regexp are
// character-strings, so an empty one is a single 0 byte.
INSTANTIATE_TEST_SUITE_P(
    Layouts, ExtraRdata,
    testing::Values(
        RdataCase{"Minfo",
                  Wire().name("admin.example.org").name("errors.example.net"),
                  {MINFO{.rmailbx = nameOf("admin.example.org"), .emailbx = nameOf("errors.example.net")}}},
        RdataCase{"Rp",
                  Wire().name("admin.example.org").name("info.example.net"),
                  {RP{.mbox = nameOf("admin.example.org"), .txt_dname = nameOf("info.example.net")}}},
        RdataCase{"RpWithoutText",
                  Wire().name("admin.example.org").name("."),
                  {RP{.mbox = nameOf("admin.example.org"), .txt_dname = DnsName::root()}}},
        RdataCase{"Afsdb",
                  Wire().u16(1).name("afsdb.example.net"),
                  {AFSDB{.subtype = 1, .hostname = nameOf("afsdb.example.net")}}},
        RdataCase{
            "Kx", Wire().u16(10).name("kx.example.net"), {KX{.preference = 10, .exchanger = nameOf("kx.example.net")}}},
        RdataCase{"NaptrSrvReplacement",
                  // order, preference, flags, services, regexp, replacement
                  Wire().u16(100).u16(10).charString("S").charString("SIP+D2U").u8(0).name("_sip._udp.example.net"),
                  {NAPTR{.order = 100,
                         .preference = 10,
                         .flags = sliceOf("S"),
                         .services = sliceOf("SIP+D2U"),
                         .regexp = {},
                         .replacement = nameOf("_sip._udp.example.net")}}},
        // An empty regexp is one 0 byte, the root replacement another.
        RdataCase{"NaptrEmptyRegexpRootReplacement",
                  Wire().u16(100).u16(50).charString("U").charString("E2U+sip").u8(0).u8(0),
                  {NAPTR{.order = 100,
                         .preference = 50,
                         .flags = sliceOf("U"),
                         .services = sliceOf("E2U+sip"),
                         .regexp = {},
                         .replacement = DnsName::root()}}},
        RdataCase{"NaptrRegexp",
                  Wire()
                      .u16(1)
                      .u16(2)
                      .charString("U")
                      .charString("E2U+sip")
                      .charString("!^.*$!sip:info@example.net!")
                      .name("."),
                  {NAPTR{.order = 1,
                         .preference = 2,
                         .flags = sliceOf("U"),
                         .services = sliceOf("E2U+sip"),
                         .regexp = sliceOf("!^.*$!sip:info@example.net!"),
                         .replacement = DnsName::root()}}},
        RdataCase{"Uri",
                  Wire().u16(10).u16(1).text("https://www.example.com/path"),  // no length byte
                  {URI{.priority = 10, .weight = 1, .target = sliceOf("https://www.example.com/path")}}},
        RdataCase{"UriEmptyTarget", Wire().u16(0).u16(0), {URI{.priority = 0, .weight = 0, .target = {}}}},
        RdataCase{"Openpgpkey", Wire().text(kKey), {OPENPGPKEY{.public_key = sliceOf(kKey)}}},
        RdataCase{"OpenpgpkeyEmpty", Wire(), {OPENPGPKEY{.public_key = {}}}},
        RdataCase{"Dhcid", Wire().text(kDigest), {DHCID{.data = sliceOf(kDigest)}}},
        RdataCase{"Smimea",
                  Wire().u8(3).u8(0).u8(1).text(kDigest),
                  {SMIMEA{{.usage = 3, .selector = 0, .matching_type = 1, .cert_data = sliceOf(kDigest)}}}},
        RdataCase{"LuaA",
                  Wire().u16(1).text("ifportup(443, {'192.0.2.1'})"),  // target type A, script
                  {LUA{.target_type = 1, .script_code = sliceOf("ifportup(443, {'192.0.2.1'})")}}},
        RdataCase{"LuaEmptyScript", Wire().u16(16), {LUA{.target_type = 16, .script_code = {}}}},
        RdataCase{"Ent", Wire(), {ENT{}}}),
    test::kCaseLabel);

// A MalformedCase gives a label, the record type, the RDLENGTH to announce, the bytes that
// actually follow, and the error the whole message must fail with.
class MalformedExtraRdata : public testing::TestWithParam<MalformedCase> {};

TEST_P(MalformedExtraRdata, MessageIsRejected) { test::expectRejected(GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    Errors, MalformedExtraRdata,
    testing::Values(
        MalformedCase{"UriRdlength3", QType::uri, 3, Wire().u16(1).u16(1), Error::PacketTooShort},
        MalformedCase{"UriTargetPastMessageEnd", QType::uri, 10, Wire().u16(1).u16(1).text("ab"),
                      Error::PacketTooShort},
        MalformedCase{"LuaRdlength1", QType::lua, 1, Wire().u16(1), Error::PacketTooShort},
        MalformedCase{"SmimeaRdlength2", QType::smimea, 2, Wire().u8(3).u8(0).u8(1), Error::PacketTooShort},
        MalformedCase{"DhcidPastMessageEnd", QType::dhcid, 5, Wire().text("abc"), Error::PacketTooShort},
        MalformedCase{"OpenpgpkeyPastMessageEnd", QType::openpgpkey, 2, Wire().u8(1), Error::PacketTooShort},
        MalformedCase{"EntRdlength1", QType::ent, 1, Wire().u8(0), Error::RdataLengthMismatch},
        MalformedCase{"AfsdbMessageEndsInSubtype", QType::afsdb, 1, Wire().u8(0), Error::PacketTooShort},
        // The name lies in the message but past RDLENGTH.
        MalformedCase{"KxNamePastRdlength", QType::kx, 4, Wire().u16(10).name("kx.example.net"),
                      Error::RdataLengthMismatch},
        MalformedCase{"NaptrRegexpPastMessageEnd", QType::naptr, 12,
                      Wire().u16(1).u16(1).charString("U").charString("E").u8(9).text("ab"), Error::PacketTooShort},
        MalformedCase{"NaptrReplacementPastRdlength", QType::naptr, 7,
                      Wire().u16(1).u16(1).u8(0).u8(0).u8(0).name("sip.example.net"), Error::RdataLengthMismatch},
        // The name reader's errors pass through: a pointer into the header, a
        // pointer that does not point back, a reserved label type.
        MalformedCase{"RpPointerIntoHeader", QType::rp, 3, Wire().pointer(0).u8(0), Error::InvalidCompressionPointer},
        MalformedCase{"MinfoPointerToItself", QType::minfo, 3, Wire().u8(0).pointer(24),
                      Error::InvalidCompressionPointer},
        MalformedCase{"MinfoReservedLabelType", QType::minfo, 2, Wire().u8(0x80).u8(0), Error::InvalidLabelType}),
    test::kCaseLabel);

// An OversizeCase holds only a value that must not encode, because one of its character-strings is
// kTooLong.
class OversizeExtraRdata : public testing::TestWithParam<OversizeCase> {};

// The name promises that the failing encode leaves the output untouched, not a partly written
// record.
TEST_P(OversizeExtraRdata, FailsBeforeAppendingAnything) { test::expectFieldTooLong(GetParam()); }

// Both NAPTR cases matter. In one the first string is too long; in the other, order, preference,
// flags and services would all fit, so the check must come before the first of them is written.
INSTANTIATE_TEST_SUITE_P(Fields, OversizeExtraRdata,
                         testing::Values(OversizeCase{"NaptrFlags",
                                                      {NAPTR{.order = 1,
                                                             .preference = 1,
                                                             .flags = sliceOf(kTooLong),
                                                             .services = {},
                                                             .regexp = {},
                                                             .replacement = DnsName::root()}}},
                                         // Checked although order, preference and two strings
                                         // could have been written already.
                                         OversizeCase{"NaptrRegexp",
                                                      {NAPTR{.order = 1,
                                                             .preference = 1,
                                                             .flags = sliceOf("U"),
                                                             .services = sliceOf("E2U+sip"),
                                                             .regexp = sliceOf(kTooLong),
                                                             .replacement = DnsName::root()}}}),
                         test::kCaseLabel);

// Written after a question for admin.example.org (at offset 12, so that
// example.org starts at 18): only MINFO may point back to it.
class ExtraRdataCompression : public testing::TestWithParam<RdataCase> {};

// The question name is passed as the name already in the message. Only MINFO's expected bytes use
// pointers: 12 is the question name's start after the 12-byte header, and 18 is 12 plus the 6
// bytes of the admin label. RP, AFSDB, KX and NAPTR must still write every label.
TEST_P(ExtraRdataCompression, CompressesOnlyMinfo) { test::expectEncodes(GetParam(), nameOf("admin.example.org")); }

// Every non-MINFO case repeats admin.example.org or a name sharing example.org with it, so a
// pointer the encoder has no business writing would show up as different bytes.
INSTANTIATE_TEST_SUITE_P(
    Names, ExtraRdataCompression,
    testing::Values(RdataCase{"MinfoPointers",
                              Wire()
                                  .pointer(12)
                                  .text("\x05"
                                        "error")
                                  .pointer(18),
                              {MINFO{.rmailbx = nameOf("admin.example.org"), .emailbx = nameOf("error.example.org")}}},
                    RdataCase{"RpFullNames",
                              Wire().name("admin.example.org").name("error.example.org"),
                              {RP{.mbox = nameOf("admin.example.org"), .txt_dname = nameOf("error.example.org")}}},
                    RdataCase{"AfsdbFullName",
                              Wire().u16(1).name("admin.example.org"),
                              {AFSDB{.subtype = 1, .hostname = nameOf("admin.example.org")}}},
                    RdataCase{"KxFullName",
                              Wire().u16(5).name("admin.example.org"),
                              {KX{.preference = 5, .exchanger = nameOf("admin.example.org")}}},
                    RdataCase{"NaptrFullReplacement",
                              Wire().u16(1).u16(2).u8(0).u8(0).u8(0).name("admin.example.org"),
                              {NAPTR{.order = 1,
                                     .preference = 2,
                                     .flags = {},
                                     .services = {},
                                     .regexp = {},
                                     .replacement = nameOf("admin.example.org")}}}),
    test::kCaseLabel);

// Decoding must follow pointers even in types whose encoder never writes them, as RP does here.
TEST(ExtraRdata, NamesMayBeCompressedOnTheWire) {
  // RP at the end of a one-record message: mbox at offset 23, txt_dname a
  // label and a pointer to its "example.org".
  const test::Bytes rdata = Wire()
                                .name("admin.example.org")
                                .text(
                                    "\x04"
                                    "info")
                                .pointer(23 + 6);
  // RDLENGTH counts the bytes on the wire, not the expanded names: 19 for admin.example.org, 5 for
  // the info label, 2 for the pointer, 26 in all.
  const test::Bytes message = test::singleRecordMessage(QType::rp, static_cast<std::uint16_t>(rdata.size()), rdata);
  // A successful parse shows that the pointer resolved inside the message and that the bytes
  // consumed matched the announced 26.
  const auto parsed = DnsMessage::parse(message);
  ASSERT_TRUE(parsed) << errorName(parsed.error());
  ASSERT_EQ(parsed->records.size(), 1u);
  // The decoded value holds the full name info.example.org, so the pointer leaves no trace in the
  // record data.
  EXPECT_TRUE((parsed->records[0].rdata ==
               RData{RP{.mbox = nameOf("admin.example.org"), .txt_dname = nameOf("info.example.org")}}));
}

}  // namespace
}  // namespace dns
