#include "codec/constants.hpp"

#include <gtest/gtest.h>

#include <set>

namespace dns {
namespace {

TEST(DnssecAlgorithm, SupportedExactlyForTheVerifiableOnes) {
  const std::set<int> supported{8, 10, 13, 14, 15};
  for (int algorithm = 0; algorithm <= 255; ++algorithm) {
    EXPECT_EQ(isSupported(static_cast<std::uint8_t>(algorithm)), supported.contains(algorithm)) << algorithm;
  }
  EXPECT_TRUE(isSupported(DnssecAlgorithm::ed25519));
  EXPECT_FALSE(isSupported(DnssecAlgorithm::rsasha1));
  EXPECT_FALSE(isSupported(DnssecAlgorithm::ed448));
}

TEST(DigestType, Lengths) {
  struct Case {
    int type;
    std::optional<std::size_t> length;
  };
  const Case cases[] = {{0, std::nullopt}, {1, 20}, {2, 32}, {3, 32}, {4, 48}, {5, std::nullopt}, {255, std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(digestLength(static_cast<std::uint8_t>(c.type)), c.length) << c.type;
  EXPECT_EQ(digestLength(DigestType::sha384), 48U);
}

}  // namespace
}  // namespace dns
