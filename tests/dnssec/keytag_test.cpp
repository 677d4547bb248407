#include "dnssec/keytag.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "dnssec/trust_anchor.hpp"

namespace dns {
namespace {

using Bytes = std::vector<std::uint8_t>;

DNSKEY keyOf(std::uint16_t flags, std::uint8_t protocol, std::uint8_t algorithm, const Bytes& public_key) {
  return DNSKEY{.flags = flags, .protocol = protocol, .algorithm = algorithm,
                .public_key = ByteSlice(std::span<const std::uint8_t>(public_key))};
}

Bytes rdataOf(const DNSKEY& key) {
  Bytes rdata = {static_cast<std::uint8_t>(key.flags >> 8), static_cast<std::uint8_t>(key.flags),
                 key.protocol, key.algorithm};
  rdata.insert(rdata.end(), key.public_key.begin(), key.public_key.end());
  return rdata;
}

struct KeytagCase {
  const char* what;
  std::uint16_t flags;
  std::uint8_t protocol;
  std::uint8_t algorithm;
  Bytes public_key;
  std::uint16_t expected;
};

void PrintTo(const KeytagCase& c, std::ostream* os) { *os << c.what; }

class KeytagTest : public ::testing::TestWithParam<KeytagCase> {};

TEST_P(KeytagTest, MatchesHandComputedSum) {
  const KeytagCase& c = GetParam();
  const DNSKEY key = keyOf(c.flags, c.protocol, c.algorithm, c.public_key);
  EXPECT_EQ(computeKeytag(key), c.expected);
  EXPECT_EQ(computeKeytag(rdataOf(key)), c.expected) << "over the RDATA bytes";
}

INSTANTIATE_TEST_SUITE_P(
    Sums, KeytagTest,
    ::testing::Values(
        // 0x0101 + 0x0308 = 0x0409
        KeytagCase{"empty key", 257, 3, 8, {}, 0x0409},
        // 0x0409 + 0x0102 + 0x0300: the odd last byte is a high byte
        KeytagCase{"odd length", 257, 3, 8, {0x01, 0x02, 0x03}, 0x080B},
        // 0x0409 + 0xFFFF + 0xFFFF = 0x20407; the carry 2 is folded back in
        KeytagCase{"carry folded", 257, 3, 8, {0xFF, 0xFF, 0xFF, 0xFF}, 0x0409},
        // Algorithm 1 gets no special rule: 0x0100 + 0x0301 + 0xABCD
        KeytagCase{"algorithm 1 summed alike", 256, 3, 1, {0xAB, 0xCD}, 0xAFCE}),
    [](const auto& info) {
      std::string name = info.param.what;
      for (char& ch : name) if (ch == ' ') ch = '_';
      return name;
    });

// RFC 4034 section 5.4: the DNSKEY of dskey.example.com has key id 60485.
TEST(KeytagRfcExample, Rfc4034DsExampleKey) {
  constexpr std::string_view text =
      "256 3 5 AQOeiiR0GOMYkDshWoSKz9Xz fwJr1AYtsmx3TGkJaNXVbfi/ 2pHm822aJ5iI9BMzNXxeYCmZ "
      "DRD99WYwYqUSdjMmmAphXdvx egXd/M5+X7OrzKBaMbCVdFLU Uh6DhweJBjEVv5f2wwjM9Xzc "
      "nOf+EPbtG9DMBmADjFDc2w/r ljwvFw==";
  constexpr key_text::Shape shape = key_text::inspect(text);
  static_assert(shape.status == key_text::Status::Ok);
  static constexpr auto public_key = key_text::decodeKey<shape.key_length>(text);
  const DNSKEY key{.flags = shape.flags, .protocol = shape.protocol, .algorithm = shape.algorithm,
                   .public_key = ByteSlice(std::span<const std::uint8_t>(public_key))};
  EXPECT_EQ(computeKeytag(key), 60485);
}

}  // namespace
}  // namespace dns
