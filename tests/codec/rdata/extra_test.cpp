// MB, MG, MR, MINFO, RP, AFSDB, KX, NAPTR, URI, OPENPGPKEY, DHCID, SMIMEA,
// ALIAS, LUA and ENT record data: decoding, length rules, writing back, oversize strings and which
// names are written compressed.
#include <gtest/gtest.h>

#include <string>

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
using test::charString;
using test::text;

const Bytes kKey = {0x99, 0x01, 0x0d, 0x04, 0x00, 0xff, 0x80, 0x7f, 0x52, 0x0a, 0x3b, 0x11};
const Bytes kDigest = {0x00, 0xff, 0x80, 0x7f, 0xe0, 0x6d, 0x44, 0xb8, 0x0b, 0x8f, 0x1d, 0x39, 0xa9, 0x5c, 0x0b, 0x0d};

TEST(ExtraRdata, TypesSitAtTheirTagsAndCodes) {
  test::expectTagAndCode(RData{RP{}}, 28, 17);
  test::expectTagAndCode(RData{AFSDB{}}, 29, 18);
  test::expectTagAndCode(RData{KX{}}, 30, 36);
  test::expectTagAndCode(RData{NAPTR{}}, 31, 35);
  test::expectTagAndCode(RData{URI{}}, 32, 256);
  test::expectTagAndCode(RData{OPENPGPKEY{}}, 33, 61);
  test::expectTagAndCode(RData{DHCID{}}, 34, 49);
  test::expectTagAndCode(RData{SMIMEA{}}, 35, 53);
  test::expectTagAndCode(RData{MINFO{}}, 39, 14);
  test::expectTagAndCode(RData{LUA{}}, 44, 65402);
  test::expectTagAndCode(RData{ENT{}}, 45, 0);
}

std::vector<RdataCase> decodeCases() {
  return {
      // Single names.
      {"MB", QType::mb, wireName("mb.example.org"), RData{MB{makeName("mb.example.org")}}},
      {"MG", QType::mg, wireName("mg.example.org"), RData{MG{makeName("mg.example.org")}}},
      {"MR", QType::mr, wireName("mr.example.org"), RData{MR{makeName("mr.example.org")}}},
      {"ALIAS", QType::alias, wireName("Alias.Example.net"), RData{ALIAS{makeName("Alias.Example.net")}}},

      // Two-name and preference-name types.
      {"MINFO",
       QType::minfo,
       cat({wireName("admin.example.org"), wireName("errors.example.net")}),
       RData{MINFO{makeName("admin.example.org"), makeName("errors.example.net")}}},
      {"RP",
       QType::rp,
       cat({wireName("admin.example.org"), wireName("info.example.net")}),
       RData{RP{makeName("admin.example.org"), makeName("info.example.net")}}},
      {"RP_no_text", QType::rp, cat({wireName("admin.example.org"), {0x00}}),
       RData{RP{makeName("admin.example.org"), DnsName::root()}}},
      // Names may be compressed on the wire; they are written back in full.
      RdataCase{"RP_through_pointers",
                QType::rp,
                cat({{5, 'a', 'd', 'm', 'i', 'n', 0xc0, 0x0c},  // admin + example.org at 12
                     {4, 'i', 'n', 'f', 'o', 0xc0, 0x0c}}),     // info + example.org at 12
                RData{RP{makeName("admin.example.org"), makeName("info.example.org")}}}
          .withPrefix(wireName("example.org"))
          .encodedAs(cat({wireName("admin.example.org"), wireName("info.example.org")})),
      {"RP_pointer_into_header", QType::rp, {0xc0, 0x00}, Error::InvalidCompressionPointer},
      // A pointer must point back: this one points at itself (offset 13).
      {"MINFO_pointer_to_itself", QType::minfo, {0x00, 0xc0, 0x0d}, Error::InvalidCompressionPointer},
      {"MINFO_reserved_label_type", QType::minfo, {0x80, 0x00}, Error::InvalidLabelType},
      {"AFSDB",
       QType::afsdb,
       cat({{0x00, 0x01}, wireName("afsdb.example.net")}),  // subtype 1
       RData{AFSDB{1, makeName("afsdb.example.net")}}},
      RdataCase{"AFSDB_message_ends_in_subtype", QType::afsdb, {0x00}, Error::PacketTooShort},
      {"KX",
       QType::kx,
       cat({{0x00, 0x0a}, wireName("kx.example.net")}),  // preference 10
       RData{KX{10, makeName("kx.example.net")}}},
      // The name lies in the message but past RDLENGTH: read, then rejected
      // by the message decoder.
      RdataCase{"KX_name_past_rdlength",
                QType::kx,
                cat({{0x00, 0x0a}, wireName("kx.example.net")}),
                RData{KX{10, makeName("kx.example.net")}}}
          .withRdlength(4)
          .consuming(18)
          .encodedAs(cat({{0x00, 0x0a}, wireName("kx.example.net")})),

      // NAPTR: order, preference, flags, services, regexp, replacement.
      {"NAPTR_replacement",
       QType::naptr,
       cat({{0x00, 0x64, 0x00, 0x0a},  // order 100, preference 10
            charString("S"), charString("SIP+D2U"), {0x00}, wireName("_sip._udp.example.net")}),
       RData{NAPTR{100, 10, owned(text("S")), owned(text("SIP+D2U")), {}, makeName("_sip._udp.example.net")}}},
      // An empty regexp is one 0 byte, the root replacement another.
      {"NAPTR_empty_regexp_root_replacement",
       QType::naptr,
       cat({{0x00, 0x64, 0x00, 0x32}, charString("U"), charString("E2U+sip"), {0x00, 0x00}}),
       RData{NAPTR{100, 50, owned(text("U")), owned(text("E2U+sip")), {}, DnsName::root()}}},
      {"NAPTR_regexp",
       QType::naptr,
       cat({{0x00, 0x01, 0x00, 0x02},
            charString("U"),
            charString("E2U+sip"),
            charString("!^.*$!sip:info@example.net!"),
            {0x00}}),
       RData{NAPTR{1, 2, owned(text("U")), owned(text("E2U+sip")), owned(text("!^.*$!sip:info@example.net!")),
                   DnsName::root()}}},
      RdataCase{"NAPTR_regexp_past_message_end",
                QType::naptr,
                cat({{0x00, 0x01, 0x00, 0x01}, charString("U"), charString("E"), {9, 'a', 'b'}}),
                Error::PacketTooShort}
          .withRdlength(20),

      // URI: priority, weight, target as the rest (no length byte).
      {"URI",
       QType::uri,
       cat({{0x00, 0x0a, 0x00, 0x01}, text("https://www.example.com/path")}),
       RData{URI{10, 1, owned(text("https://www.example.com/path"))}}},
      {"URI_empty_target", QType::uri, {0x00, 0x00, 0x00, 0x00}, RData{URI{0, 0, {}}}},
      RdataCase{"URI_rdlength_3", QType::uri, {0x00, 0x01, 0x00}, Error::PacketTooShort}.withTrailer({0x01}),
      RdataCase{"URI_target_past_message_end", QType::uri, {0x00, 0x01, 0x00, 0x01, 'a'}, Error::PacketTooShort}
          .withRdlength(10),

      // Whole-RDATA types.
      {"OPENPGPKEY", QType::openpgpkey, kKey, RData{OPENPGPKEY{owned(kKey)}}},
      {"OPENPGPKEY_empty", QType::openpgpkey, {}, RData{OPENPGPKEY{}}},
      RdataCase{"OPENPGPKEY_past_message_end", QType::openpgpkey, {0x01}, Error::PacketTooShort}.withRdlength(2),
      {"DHCID", QType::dhcid, kDigest, RData{DHCID{owned(kDigest)}}},
      RdataCase{"DHCID_past_message_end", QType::dhcid, text("abc"), Error::PacketTooShort}.withRdlength(5),

      // SMIMEA: the TLSA layout.
      {"SMIMEA", QType::smimea, cat({{0x03, 0x00, 0x01}, kDigest}), RData{SMIMEA{{3, 0, 1, owned(kDigest)}}}},
      RdataCase{"SMIMEA_rdlength_2", QType::smimea, {0x03, 0x00}, Error::PacketTooShort}.withTrailer({0x01}),

      // LUA: target type, script as the rest.
      {"LUA",
       QType::lua,
       cat({{0x00, 0x01}, text("ifportup(443, {'192.0.2.1'})")}),  // target type A
       RData{LUA{1, owned(text("ifportup(443, {'192.0.2.1'})"))}}},
      {"LUA_empty_script", QType::lua, {0x00, 0x10}, RData{LUA{16, {}}}},
      RdataCase{"LUA_rdlength_1", QType::lua, {0x00}, Error::PacketTooShort}.withTrailer({0x01}),

      // ENT: no data at all; any byte is an error, not skipped.
      {"ENT", QType::ent, {}, RData{ENT{}}},
      {"ENT_rdlength_1", QType::ent, {0x00}, Error::RdataLengthMismatch},
  };
}

class ExtraDecode : public testing::TestWithParam<RdataCase> {};

TEST_P(ExtraDecode, DecodesAndWritesBack) { rdtest::checkRdataCase(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Table, ExtraDecode, testing::ValuesIn(decodeCases()),
                         [](const auto& info) { return rdtest::caseName(info.param.label); });

// Writing into a message whose question is admin.example.org (at offset 12,
// example.org at 18): only MINFO points back at it.
struct CompressionCase {
  const char* label;
  RData rdata;
  Bytes expected;
};

std::vector<CompressionCase> compressionCases() {
  const DnsName admin = makeName("admin.example.org");
  const DnsName error = makeName("error.example.org");
  const Bytes admin_full = wireName("admin.example.org");
  const Bytes error_full = wireName("error.example.org");
  return {
      {"MINFO_pointers",
       RData{MINFO{admin, error}},
       {0xc0, 0x0c,                                     // admin.example.org at 12
        5, 'e', 'r', 'r', 'o', 'r', 0xc0, 0x12}},       // error + example.org at 18
      {"RP_full_names", RData{RP{admin, error}}, cat({admin_full, error_full})},
      {"AFSDB_full_name", RData{AFSDB{1, admin}}, cat({{0x00, 0x01}, admin_full})},
      {"KX_full_name", RData{KX{5, admin}}, cat({{0x00, 0x05}, admin_full})},
      {"NAPTR_full_replacement",
       RData{NAPTR{1, 2, {}, {}, {}, admin}},
       cat({{0x00, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00}, admin_full})},
  };
}

class ExtraCompression : public testing::TestWithParam<CompressionCase> {};

TEST_P(ExtraCompression, CompressesOnlyMinfo) {
  const CompressionCase& c = GetParam();
  const auto written = rdtest::encodeRdata(c.rdata, makeName("admin.example.org"));
  ASSERT_TRUE(written.has_value()) << errorName(written.error());
  EXPECT_EQ(*written, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, ExtraCompression, testing::ValuesIn(compressionCases()),
                         [](const auto& info) { return rdtest::caseName(info.param.label); });

// Every character-string is checked before anything is appended, so an
// oversize regexp leaves no order, preference or earlier string behind.
TEST(ExtraWrite, OversizeNaptrStringsAppendNothing) {
  const Bytes too_long(256, 'x');
  const RData values[] = {
      RData{NAPTR{1, 1, owned(too_long), {}, {}, DnsName::root()}},
      RData{NAPTR{1, 1, owned(text("U")), owned(too_long), {}, DnsName::root()}},
      RData{NAPTR{1, 1, owned(text("U")), owned(text("E2U+sip")), owned(too_long), DnsName::root()}},
  };
  for (const RData& value : values) test::expectFieldTooLong(value);
}

}  // namespace
}  // namespace dns
