// A6 and SPF record data: the A6 suffix length that follows from the prefix
// length, the optional prefix name and the exact length; SPF as raw bytes.
#include <gtest/gtest.h>

#include <optional>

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

// 2001:db8::ff:8000:0:1
const Bytes kAddress = {0x20, 0x01, 0x0d, 0xb8, 0x00, 0x00, 0x00, 0x00,
                        0x00, 0xff, 0x80, 0x00, 0x00, 0x00, 0x00, 0x01};
// Its last n bytes.
Bytes lastBytes(std::size_t n) { return Bytes(kAddress.end() - static_cast<std::ptrdiff_t>(n), kAddress.end()); }

TEST(ObsoleteRdata, TypesSitAtTheirTagsAndCodes) {
  test::expectTagAndCode(RData{A6{}}, 48, 38);
  test::expectTagAndCode(RData{SPF{}}, 50, 99);
}

std::vector<RdataCase> decodeCases() {
  const Bytes spf = cat({charString("v=spf1 ip4:192.0.2.0/24"), charString(" -all")});
  return {
      // Prefix length 0: 16 suffix bytes, no name.
      {"A6_prefix_0", QType::a6, cat({{0}, kAddress}), RData{A6{0, owned(kAddress), std::nullopt}}},
      {"A6_prefix_64",
       QType::a6,
       cat({{64}, lastBytes(8), wireName("pre.example")}),
       RData{A6{64, owned(lastBytes(8)), makeName("pre.example")}}},
      // 7 bits of suffix still take a whole byte: (135 - 121) / 8 = 1.
      {"A6_prefix_121",
       QType::a6,
       cat({{121}, lastBytes(1), wireName("pre.example")}),
       RData{A6{121, owned(lastBytes(1)), makeName("pre.example")}}},
      {"A6_prefix_1_root_name", QType::a6, cat({{1}, kAddress, {0x00}}),
       RData{A6{1, owned(kAddress), DnsName::root()}}},
      {"A6_prefix_128", QType::a6, cat({{128}, wireName("pre.example")}), RData{A6{128, {}, makeName("pre.example")}}},
      {"A6_prefix_129", QType::a6, {129, 0x00}, Error::RdataLengthMismatch},
      // Exactly RDLENGTH: one byte more than the layout needs is an error.
      {"A6_prefix_0_and_a_byte", QType::a6, cat({{0}, kAddress, {0x00}}), Error::RdataLengthMismatch},
      {"A6_byte_after_name", QType::a6, cat({{64}, lastBytes(8), {0x00, 0x00}}), Error::RdataLengthMismatch},
      RdataCase{"A6_name_past_rdlength", QType::a6, cat({{128}, wireName("pre")}), Error::RdataLengthMismatch}
          .withRdlength(1),
      RdataCase{"A6_suffix_past_message_end", QType::a6, cat({{0}, lastBytes(12)}), Error::PacketTooShort}
          .withRdlength(17),
      {"A6_empty", QType::a6, {}, Error::PacketTooShort},

      // SPF: the whole RDATA, strings with their length bytes.
      {"SPF", QType::spf, spf, RData{SPF{owned(spf)}}},
      {"SPF_empty", QType::spf, {}, RData{SPF{}}},
      RdataCase{"SPF_past_message_end", QType::spf, charString("v=spf1"), Error::PacketTooShort}.withRdlength(12),
  };
}

class ObsoleteDecode : public testing::TestWithParam<RdataCase> {};

TEST_P(ObsoleteDecode, DecodesAndWritesBack) { rdtest::checkRdataCase(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Table, ObsoleteDecode, testing::ValuesIn(decodeCases()),
                         [](const auto& info) { return rdtest::caseName(info.param.label); });

TEST(ObsoleteRdata, DeinitOwnedReleasesA6SuffixAndSpfData) {
  RData a6{A6{0, owned(kAddress), std::nullopt}};
  RData spf{SPF{owned(charString("v=spf1"))}};
  a6.deinitOwned();
  spf.deinitOwned();
  EXPECT_TRUE(a6.get<A6>()->address_suffix.empty());
  EXPECT_TRUE(spf.get<SPF>()->data.empty());
}

// The encoder writes what the value holds: three suffix bytes do not suit
// prefix length 64, and the prefix name is written in full after a question
// of the same name.
TEST(ObsoleteWrite, A6IsWrittenAsHeld) {
  const Bytes suffix = {0xaa, 0xbb, 0xcc};
  const auto written = rdtest::encodeRdata(RData{A6{64, owned(suffix), makeName("pre.example")}}, makeName("pre.example"));
  ASSERT_TRUE(written.has_value()) << errorName(written.error());
  EXPECT_EQ(*written, cat({{64}, suffix, wireName("pre.example")}));
}

}  // namespace
}  // namespace dns
