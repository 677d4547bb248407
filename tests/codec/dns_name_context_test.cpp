#include "codec/dns_name_context.hpp"

#include <gtest/gtest.h>

#include <unordered_map>

#include "support/wire_builder.hpp"

namespace dns {
namespace {

using test::makeName;

TEST(DnsNameContext, AgreesWithTheName) {
  const DnsName name = makeName("Www.Example.Com");
  EXPECT_EQ(DnsNameContext::hash(name), name.hash());
  EXPECT_TRUE(DnsNameContext::eql(name, makeName("www.example.com")));
  EXPECT_FALSE(DnsNameContext::eql(name, makeName("www.example.org")));
}

TEST(DnsNameContext, KeysAMapIgnoringCase) {
  std::unordered_map<DnsName, int, DnsNameContext, DnsNameContext> zones;
  zones[makeName("example.com")] = 1;
  zones[makeName("EXAMPLE.org")] = 2;
  zones[makeName("Example.COM")] = 3;  // same key as the first
  EXPECT_EQ(zones.size(), 2U);
  EXPECT_EQ(zones.at(makeName("EXAMPLE.COM")), 3);
  EXPECT_EQ(zones.at(makeName("example.ORG")), 2);
  EXPECT_FALSE(zones.contains(makeName("example.net")));
  EXPECT_FALSE(zones.contains(DnsName{}));
}

}  // namespace
}  // namespace dns
