#include "dnssec/trust_anchor.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "support/test_names.hpp"

namespace dns {
namespace {

// A key-signing key of the shape of the root's (RFC 3110 layout, 260 bytes).
constexpr std::array<std::uint8_t, 260> kKeyBytes = [] {
  std::array<std::uint8_t, 260> bytes{3, 0x01, 0x00, 0x01};
  for (std::size_t i = 4; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 0x80);
  return bytes;
}();
const DNSKEY kRootKey{.flags = 257, .protocol = 3, .algorithm = 8, .public_key = ByteSlice(kKeyBytes)};

class TrustAnchorTest : public ::testing::Test {
 protected:
  void SetUp() override { store_.init(kRootKey); }
  void TearDown() override { store_.deinit(); }
  TrustAnchorStore store_;
};

TEST_F(TrustAnchorTest, RootGetsTheKeyTheStoreWasGiven) {
  const auto key = store_.trustedKey(DnsName::root());
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->flags, 257);
  EXPECT_EQ(key->protocol, 3);
  EXPECT_EQ(key->algorithm, 8);
  EXPECT_EQ(key->public_key.data(), kKeyBytes.data()) << "borrowed, never copied";
  EXPECT_EQ(key->public_key.size(), 260u);
  EXPECT_FALSE(key->public_key.isOwned());
}

TEST_F(TrustAnchorTest, NoKeyForAnyOtherName) {
  for (const char* zone : {"com", "COM", "example.com", "org", "a.root-servers.net"}) {
    EXPECT_FALSE(store_.trustedKey(test::dnsName(zone)).has_value()) << zone;
  }
  EXPECT_FALSE(store_.trustedKey(DnsName{}).has_value()) << "the empty name is not the root";
}

TEST_F(TrustAnchorTest, RootKeyOutlivesDeinit) {
  store_.deinit();
  const auto after = store_.trustedKey(DnsName::root());
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->public_key.data(), kKeyBytes.data());
  EXPECT_EQ(after->public_key.size(), 260u);
}

TEST(TrustAnchorStoreTest, WithoutARootKeyNothingIsTrusted) {
  TrustAnchorStore store;
  store.init(std::nullopt);
  EXPECT_FALSE(store.trustedKey(DnsName::root()).has_value());
  store.deinit();
}

// --- the compile-time decoder of the presentation form ---

struct KeyTextCase {
  const char* text;
  key_text::Status status;
  std::vector<std::uint8_t> key;  // when accepted
  std::uint16_t flags = 0;
  std::uint8_t protocol = 0;
  std::uint8_t algorithm = 0;
};

void PrintTo(const KeyTextCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class KeyTextTest : public ::testing::TestWithParam<KeyTextCase> {};

TEST_P(KeyTextTest, DecodesOrNamesTheFault) {
  const KeyTextCase& c = GetParam();
  const key_text::Shape shape = key_text::inspect(c.text);
  ASSERT_EQ(shape.status, c.status);
  if (c.status != key_text::Status::Ok) return;
  EXPECT_EQ(shape.flags, c.flags);
  EXPECT_EQ(shape.protocol, c.protocol);
  EXPECT_EQ(shape.algorithm, c.algorithm);
  ASSERT_EQ(shape.key_length, c.key.size());
  ASSERT_LE(c.key.size(), 8u);
  const auto decoded = key_text::decodeKey<8>(c.text);
  EXPECT_TRUE(std::equal(c.key.begin(), c.key.end(), decoded.begin()));
}

using key_text::Status;
INSTANTIATE_TEST_SUITE_P(
    Texts, KeyTextTest,
    ::testing::Values(
        KeyTextCase{"257 3 8 AQID", Status::Ok, {1, 2, 3}, 257, 3, 8},
        KeyTextCase{"256 3 13 AQI=", Status::Ok, {1, 2}, 256, 3, 13},
        KeyTextCase{"0 0 0 AQ==", Status::Ok, {1}, 0, 0, 0},
        KeyTextCase{"65535 255 255 //79", Status::Ok, {0xFF, 0xFE, 0xFD}, 65535, 255, 255},
        KeyTextCase{"  257\t3  8  AQ ID\tBA== ", Status::Ok, {1, 2, 3, 4}, 257, 3, 8},
        KeyTextCase{"", Status::BadFlags, {}},
        KeyTextCase{"257", Status::BadFlags, {}},
        KeyTextCase{"65536 3 8 AQID", Status::BadFlags, {}},
        KeyTextCase{"-1 3 8 AQID", Status::BadFlags, {}},
        KeyTextCase{"257,3 8 AQID", Status::BadFlags, {}},
        KeyTextCase{"257 3", Status::BadProtocol, {}},
        KeyTextCase{"257 256 8 AQID", Status::BadProtocol, {}},
        KeyTextCase{"257 3 RSASHA256 AQID", Status::BadAlgorithm, {}},
        KeyTextCase{"257 3 8", Status::BadAlgorithm, {}},
        KeyTextCase{"257 3 8 ", Status::MissingKey, {}},
        KeyTextCase{"257 3 8 AQI", Status::BadBase64, {}},
        KeyTextCase{"257 3 8 AQ=D", Status::BadBase64, {}},
        KeyTextCase{"257 3 8 A===", Status::BadBase64, {}},
        KeyTextCase{"257 3 8 AQID*AAA", Status::BadBase64, {}},
        KeyTextCase{"257 3 8 AQID\nAAAA", Status::BadBase64, {}},
        KeyTextCase{"257 3 8 AQ==AQ==", Status::BadBase64, {}}));

static_assert(key_text::inspect("257 3 8 AQID").key_length == 3, "usable in constant expressions");

}  // namespace
}  // namespace dns
