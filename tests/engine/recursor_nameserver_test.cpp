#include "engine/recursor_nameserver.hpp"

#include <gtest/gtest.h>

#include <string>

#include "build_settings.hpp"

namespace dns {
namespace {

SocketAddress v4(const std::string& host, std::uint16_t port = 53) {
  return *SocketAddress::fromIp(host, port);
}

TEST(NameserverSetTest, LoadRootsKeepsHintOrderAndPort) {
  NameserverSet roots = NameserverSet::loadRoots(4242);
  ASSERT_EQ(roots.count, build_settings::kRootHints.size());
  for (std::size_t i = 0; i < roots.count; ++i) {
    EXPECT_EQ(roots.slice()[i].toString(),
              std::string(build_settings::kRootHints[i]) + ":4242");
  }
}

TEST(NameserverSetTest, AppendStopsAtThirteen) {
  NameserverSet set;
  for (int i = 1; i <= 20; ++i) set.append(v4("10.0.0." + std::to_string(i)));
  ASSERT_EQ(set.count, NameserverSet::kCapacity);
  EXPECT_TRUE(set.full());
  EXPECT_EQ(set.slice().front().toString(), "10.0.0.1:53");
  EXPECT_EQ(set.slice().back().toString(), "10.0.0.13:53");
}

TEST(NameserverSetTest, ReplaceCopiesContents) {
  NameserverSet a;
  a.append(v4("10.0.0.1"));
  a.append(*SocketAddress::fromIp("::1", 53));
  NameserverSet b;
  for (int i = 0; i < 5; ++i) b.append(v4("10.9.9.9"));
  b.replace(a);
  ASSERT_EQ(b.count, 2u);
  EXPECT_EQ(b.slice()[0].toString(), "10.0.0.1:53");
  EXPECT_EQ(b.slice()[1].toString(), "[::1]:53");
  EXPECT_TRUE(NameserverSet{}.empty());
}

}  // namespace
}  // namespace dns
