// Record data of the address, name and common types: decoding, length rules,
// errors, writing back, and which names are written compressed.
#include <gtest/gtest.h>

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

const Bytes kLocWire = {
    0x00,                    // version 0
    0x12,                    // size 1e2 cm
    0x16,                    // horizontal precision
    0x13,                    // vertical precision
    0x89, 0x17, 0x2d, 0xd0,  // latitude
    0x70, 0xbe, 0x15, 0xf0,  // longitude
    0x00, 0x98, 0x8d, 0x20,  // altitude
};
const LOC kLoc{.version = 0,
               .size = 0x12,
               .horiz_pre = 0x16,
               .vert_pre = 0x13,
               .latitude = 0x89172dd0,
               .longitude = 0x70be15f0,
               .altitude = 0x00988d20};

const Bytes kKey = {0x03, 0x01, 0x00, 0x01, 0xaf};

std::vector<RdataCase> decodeCases() {
  return {
      // Addresses: no RDLENGTH check of their own.
      {"A", QType::a, {192, 0, 2, 1}, RData{A{{192, 0, 2, 1}}}},
      RdataCase{"A_rdlength_6_reads_4", QType::a, {192, 0, 2, 1, 0xee, 0xee}, RData{A{{192, 0, 2, 1}}}}.consuming(4),
      RdataCase{"A_rdlength_3_reads_on_into_the_message", QType::a, {192, 0, 2}, RData{A{{192, 0, 2, 1}}}}
          .withTrailer({1})
          .consuming(4)
          .encodedAs(Bytes{192, 0, 2, 1}),
      {"A_message_ends_inside_address", QType::a, {192, 0, 2}, Error::PacketTooShort},
      {"AAAA",
       QType::aaaa,
       {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
       RData{AAAA{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}}},

      // Single names.
      {"NS", QType::ns, wireName("ns1.example.com"), RData{NS{makeName("ns1.example.com")}}},
      {"CNAME", QType::cname, wireName("target.example.net"), RData{CNAME{makeName("target.example.net")}}},
      {"PTR", QType::ptr, wireName("host.example.org"), RData{PTR{makeName("host.example.org")}}},
      RdataCase{"CNAME_through_pointer",
                QType::cname,
                {3, 'w', 'w', 'w', 0xc0, 0x0c},  // www + pointer to example.com at 12
                RData{CNAME{makeName("www.example.com")}}}
          .withPrefix(wireName("example.com"))
          .encodedAs(wireName("www.example.com")),
      {"NS_pointer_into_header", QType::ns, {0xc0, 0x0b}, Error::InvalidCompressionPointer},
      RdataCase{"NS_name_longer_than_rdlength", QType::ns, wireName("ns1.example.com"),
                RData{NS{makeName("ns1.example.com")}}}
          .withRdlength(5)
          .consuming(17)
          .encodedAs(wireName("ns1.example.com")),

      {"MX", QType::mx, cat({{0x00, 0x0a}, wireName("mail.example.com")}),  // preference 10
       RData{MX{10, makeName("mail.example.com")}}},
      {"SOA", QType::soa,
       cat({wireName("ns1.example.net"),
            wireName("hostmaster.example.org"),
            {0x78, 0xc4, 0x28, 0xb9,     // serial 2026121401
             0x00, 0x00, 0x1c, 0x20,     // refresh 7200
             0x00, 0x00, 0x0e, 0x10,     // retry 3600
             0x00, 0x12, 0x75, 0x00,     // expire 1209600
             0x00, 0x00, 0x01, 0x2c}}),  // minimum 300
       RData{
           SOA{makeName("ns1.example.net"), makeName("hostmaster.example.org"), 2026121401, 7200, 3600, 1209600, 300}}},
      {"SOA_cut_short", QType::soa, cat({wireName("a"), wireName("b"), {0, 0, 0}}), Error::PacketTooShort},

      // Raw data types: the RDATA unchanged, character-strings not checked.
      {"TXT_abc", QType::txt, {3, 'a', 'b', 'c'}, RData{TXT{owned({3, 'a', 'b', 'c'})}}},
      {"TXT_empty", QType::txt, {}, RData{TXT{}}},
      {"TXT_bad_string_length", QType::txt, {9, 'a'}, RData{TXT{owned({9, 'a'})}}},
      RdataCase{"TXT_past_message_end", QType::txt, {3, 'a', 'b'}, Error::PacketTooShort}.withRdlength(4),
      {"APL",
       QType::apl,
       {0x00, 0x01, 0x15, 0x03, 0xc0, 0xa8, 0x20},
       RData{APL{owned({0, 1, 0x15, 3, 0xc0, 0xa8, 0x20})}}},

      {"SRV", QType::srv,
       cat({{0x00, 0x00,   // priority 0
             0x00, 0x05,   // weight 5
             0x13, 0xc4},  // port 5060
            wireName("sip.example.net")}),
       RData{SRV{0, 5, 5060, makeName("sip.example.net")}}},

      // LOC: version 0 only, exactly 16 bytes.
      {"LOC", QType::loc, kLocWire, RData{kLoc}},
      {"LOC_version_1", QType::loc, {0x01, 0x12}, Error::UnsupportedVersion},
      {"LOC_rdlength_17", QType::loc, cat({kLocWire, {0xee}}), Error::LengthMismatch},
      RdataCase{"LOC_rdlength_15", QType::loc, Bytes(kLocWire.begin(), kLocWire.end() - 1), Error::LengthMismatch}
          .withTrailer({0x20}),
      RdataCase{"LOC_message_ends_early", QType::loc, Bytes(kLocWire.begin(), kLocWire.end() - 1),
                Error::PacketTooShort}
          .withRdlength(16),

      {"CERT",
       QType::cert,
       {0x00, 0x01,  // type PKIX
        0x30, 0x39,  // key tag 12345
        0x08,        // algorithm
        0x30, 0x82},
       RData{CERT{1, 12345, 8, owned({0x30, 0x82})}}},
      RdataCase{"CERT_rdlength_4", QType::cert, {0x00, 0x01, 0x30, 0x39}, Error::PacketTooShort}.withTrailer({0x08}),

      // IPSECKEY: the gateway by its type.
      {"IPSECKEY_no_gateway_no_key",
       QType::ipseckey,
       {10, 0, 2},  // precedence, gateway type 0, algorithm
       RData{IPSECKEY{10, 0, 2, std::monostate{}, {}}}},
      {"IPSECKEY_ipv4", QType::ipseckey, cat({{10, 1, 2, 192, 0, 2, 38}, kKey}),
       RData{IPSECKEY{10, 1, 2, std::array<std::uint8_t, 4>{192, 0, 2, 38}, owned(kKey)}}},
      {"IPSECKEY_ipv6", QType::ipseckey,
       cat({{10, 2, 2, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x38}, kKey}),
       RData{IPSECKEY{10, 2, 2,
                      std::array<std::uint8_t, 16>{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x38},
                      owned(kKey)}}},
      {"IPSECKEY_domain", QType::ipseckey, cat({{10, 3, 2}, wireName("gateway.example.org"), kKey}),
       RData{IPSECKEY{10, 3, 2, makeName("gateway.example.org"), owned(kKey)}}},
      {"IPSECKEY_gateway_type_4", QType::ipseckey, {10, 4, 2, 0, 0, 0, 0}, Error::InvalidGatewayType},
      RdataCase{"IPSECKEY_gateway_past_rdlength", QType::ipseckey, {10, 1, 2, 192, 0, 2, 38}, Error::PacketTooShort}
          .withRdlength(6),

      // Rest-of-RDATA types with a fixed part of 6 bytes.
      {"CSYNC",
       QType::csync,
       {0x00, 0x00, 0x00, 0x42,  // SOA serial 66
        0x00, 0x03,              // flags
        0x00, 0x01, 0x60},       // bitmaps
       RData{CSYNC{66, 3, owned({0x00, 0x01, 0x60})}}},
      {"CSYNC_rdlength_6", QType::csync, {0, 0, 0, 0x42, 0, 3}, RData{CSYNC{66, 3, {}}}},
      RdataCase{"CSYNC_rdlength_5", QType::csync, {0, 0, 0, 0x42, 0}, Error::PacketTooShort}.withTrailer({3}),
      {"ZONEMD_rdlength_6", QType::zonemd, {0x78, 0xc4, 0x28, 0xb9, 1, 1}, RData{ZONEMD{2026121401, 1, 1, {}}}},
      RdataCase{"ZONEMD_rdlength_5", QType::zonemd, {0x78, 0xc4, 0x28, 0xb9, 1}, Error::PacketTooShort}.withTrailer(
          {1}),

      // SVCB and HTTPS: priority, target, SvcParams kept as received.
      {"SVCB", QType::svcb, cat({{0x00, 0x01}, wireName("svc.example.net"), {0x00, 0x01, 0x00, 0x03, 0x02, 'h', '2'}}),
       RData{SVCB{1, makeName("svc.example.net"), owned({0x00, 0x01, 0x00, 0x03, 0x02, 'h', '2'})}}},
      {"HTTPS_alias_form", QType::https, {0x00, 0x00, 0x00}, RData{HTTPS{SVCB{0, DnsName::root(), {}}}}},
      RdataCase{"SVCB_target_past_rdlength", QType::svcb, cat({{0x00, 0x01}, wireName("svc.example.net")}),
                Error::PacketTooShort}
          .withRdlength(10),
  };
}

class CommonDecode : public testing::TestWithParam<RdataCase> {};

TEST_P(CommonDecode, DecodesAndWritesBack) { rdtest::checkRdataCase(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Table, CommonDecode, testing::ValuesIn(decodeCases()),
                         [](const auto& info) { return rdtest::caseName(info.param.label); });

// Writing into a message whose question is host.example.com (at offset 12):
// only the types that may compress point at it.
struct CompressionCase {
  const char* label;
  RData rdata;
  Bytes expected;
};

const Bytes kPointerToQuestion = {0xc0, 0x0c};

std::vector<CompressionCase> compressionCases() {
  const DnsName host = makeName("host.example.com");
  const Bytes full = wireName("host.example.com");
  return {
      {"NS", RData{NS{host}}, kPointerToQuestion},
      {"CNAME", RData{CNAME{host}}, kPointerToQuestion},
      {"PTR", RData{PTR{host}}, kPointerToQuestion},
      {"MB", RData{MB{host}}, kPointerToQuestion},
      {"MG", RData{MG{host}}, kPointerToQuestion},
      {"MR", RData{MR{host}}, kPointerToQuestion},
      {"MX", RData{MX{5, host}}, cat({{0x00, 0x05}, kPointerToQuestion})},
      {"SOA_both_names", RData{SOA{host, makeName("hostmaster.example.com"), 1, 2, 3, 4, 5}},
       cat({kPointerToQuestion,
            {10, 'h', 'o', 's', 't', 'm', 'a', 's', 't', 'e', 'r', 0xc0, 0x11},  // hostmaster + example.com at 17
            {0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 5}})},
      {"DNAME", RData{DNAME{host}}, full},
      {"ALIAS", RData{ALIAS{host}}, full},
      {"SRV", RData{SRV{1, 2, 3, host}}, cat({{0, 1, 0, 2, 0, 3}, full})},
      {"SVCB", RData{SVCB{1, host, {}}}, cat({{0, 1}, full})},
      {"HTTPS", RData{HTTPS{SVCB{1, host, {}}}}, cat({{0, 1}, full})},
      {"IPSECKEY_gateway", RData{IPSECKEY{10, 3, 2, host, {}}}, cat({{10, 3, 2}, full})},
  };
}

class CommonCompression : public testing::TestWithParam<CompressionCase> {};

TEST_P(CommonCompression, CompressesOnlyWhereAllowed) {
  const CompressionCase& c = GetParam();
  const auto written = rdtest::encodeRdata(c.rdata, makeName("host.example.com"));
  ASSERT_TRUE(written.has_value()) << errorName(written.error());
  EXPECT_EQ(*written, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, CommonCompression, testing::ValuesIn(compressionCases()),
                         [](const auto& info) { return rdtest::caseName(info.param.label); });

// The writer takes the gateway type byte from the field and the gateway bytes
// from the variant, without checking that they agree.
TEST(CommonWrite, IpseckeyWritesFieldsAsHeld) {
  const auto written = rdtest::encodeRdata(RData{IPSECKEY{1, 3, 2, std::array<std::uint8_t, 4>{1, 2, 3, 4}, {}}});
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(*written, (Bytes{1, 3, 2, 1, 2, 3, 4}));
}

// The encoders do not re-validate: a LOC of version 7 is written as held.
TEST(CommonWrite, LocVersionIsNotCheckedOnWrite) {
  LOC loc = kLoc;
  loc.version = 7;
  const auto written = rdtest::encodeRdata(RData{loc});
  ASSERT_TRUE(written.has_value());
  Bytes expected = kLocWire;
  expected[0] = 7;
  EXPECT_EQ(*written, expected);
}

}  // namespace
}  // namespace dns
