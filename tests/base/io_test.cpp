#include "base/io.hpp"

#include <gtest/gtest.h>

#include <array>

namespace dns {
namespace {

TEST(SocketAddressTest, ParsesNumericHosts) {
  struct Case {
    std::string_view host;
    std::uint16_t port;
    int family;
    std::string text;
  };
  const Case cases[] = {
      {"127.0.0.1", 5353, AF_INET, "127.0.0.1:5353"},
      {"::1", 53, AF_INET6, "[::1]:53"},
      {"2001:db8::1", 65535, AF_INET6, "[2001:db8::1]:65535"},
  };
  for (const auto& c : cases) {
    auto addr = SocketAddress::fromIp(c.host, c.port);
    ASSERT_TRUE(addr) << c.host;
    EXPECT_EQ(addr->family(), c.family);
    EXPECT_EQ(addr->port(), c.port);
    EXPECT_EQ(addr->toString(), c.text);
  }
}

TEST(SocketAddressTest, RejectsNamesAndGarbage) {
  for (std::string_view bad : {"", "localhost", "1.2.3", "[::1]", "1.2.3.4:53", "::g"}) {
    EXPECT_EQ(SocketAddress::fromIp(bad, 53).error(), Error::InvalidAddress) << bad;
  }
}

TEST(SocketAddressTest, SameEndpointComparesAddressAndPort) {
  auto a = *SocketAddress::fromIp("127.0.0.1", 53);
  EXPECT_TRUE(a.sameEndpoint(*SocketAddress::fromIp("127.0.0.1", 53)));
  EXPECT_FALSE(a.sameEndpoint(*SocketAddress::fromIp("127.0.0.1", 54)));
  EXPECT_FALSE(a.sameEndpoint(*SocketAddress::fromIp("127.0.0.2", 53)));
  EXPECT_FALSE(a.sameEndpoint(*SocketAddress::fromIp("::ffff:127.0.0.1", 53)));
}

TEST(IoContextTest, RandomBytesVary) {
  IoContext io;
  std::array<std::uint8_t, 32> a{}, b{};
  io.randomBytes(a);
  io.randomBytes(b);
  EXPECT_NE(a, b);
}

TEST(IoContextTest, CpuCountIsPositive) {
  auto n = IoContext::cpuCount();
  ASSERT_TRUE(n);
  EXPECT_GE(*n, 1u);
}

}  // namespace
}  // namespace dns
