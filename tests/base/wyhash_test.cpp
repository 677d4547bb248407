#include "base/wyhash.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace dns {
namespace {

struct WyhashCase {
  std::uint64_t seed;
  std::string_view input;
  std::uint64_t expected;
};

class Wyhash : public ::testing::TestWithParam<WyhashCase> {};

TEST_P(Wyhash, MatchesThePublishedVectors) {
  const auto& c = GetParam();
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(c.input.data());
  EXPECT_EQ(wyhash(c.seed, {bytes, c.input.size()}), c.expected);
}

// The test vectors published with wyhash final version 4.2; together they
// reach every length branch (empty, 1-3, 4-16, 17-48, over 48 bytes).
INSTANTIATE_TEST_SUITE_P(
    Published, Wyhash,
    ::testing::Values(WyhashCase{0, "", 0x409638ee2bde459ull}, WyhashCase{1, "a", 0xa8412d091b5fe0a9ull},
                      WyhashCase{2, "abc", 0x32dd92e4b2915153ull},
                      WyhashCase{3, "message digest", 0x8619124089a3a16bull},
                      WyhashCase{4, "abcdefghijklmnopqrstuvwxyz", 0x7a43afb61d7f5f40ull},
                      WyhashCase{5, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
                                 0xff42329b90e50d58ull},
                      WyhashCase{6,
                                 "1234567890123456789012345678901234567890123456789012345678901234567890123456"
                                 "7890",
                                 0xc39cab13b115aad3ull}));

}  // namespace
}  // namespace dns
