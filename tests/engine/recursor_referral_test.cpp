#include "engine/recursor_referral.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_names.hpp"
#include "support/test_packets.hpp"

namespace dns {
namespace {

using test::Bytes;
using test::dnsName;
using test::MessageBuilder;
using test::rdataA;
using test::rdataAaaa;
using test::rdataName;
using test::record;

constexpr std::uint16_t kA = 1, kNs = 2, kAaaa = 28, kTxt = 16;

// Holds a parsed message together with the bytes it borrows.
struct Parsed {
  Bytes bytes;
  DnsMessage message;
};

Parsed parse(Bytes bytes) {
  auto message = DnsMessage::parse(bytes);
  EXPECT_TRUE(message) << errorName(message.error());
  return {std::move(bytes), std::move(*message)};
}

MessageBuilder referralFor(std::string_view qname) {
  return MessageBuilder().flags(test::kFlagQr).question(qname, kA);
}

std::vector<std::string> addresses(const NameserverSet& set) {
  std::vector<std::string> out;
  for (const auto& addr : set.slice()) out.push_back(addr.toString());
  return out;
}

TEST(ExtractDelegationNameTest, FirstAuthorityNsOwner) {
  auto p = parse(referralFor("www.example.test")
                     .answer(record("ignored.test", kNs, 60, rdataName("ns.ignored.test")))
                     .authority(record("example.test", kTxt, 60, test::rdataTxt({"x"})))
                     .authority(record("Example.TEST", kNs, 60, rdataName("ns1.example.test")))
                     .authority(record("other.test", kNs, 60, rdataName("ns2.example.test")))
                     .build());
  auto zone = extractDelegationName(p.message);
  ASSERT_TRUE(zone);
  EXPECT_TRUE(zone->eql(dnsName("example.test")));
  EXPECT_EQ(zone->wireBytes()[1], 'E') << "the owner keeps its spelling";

  auto none = parse(referralFor("www.example.test")
                        .answer(record("example.test", kNs, 60, rdataName("ns.example.test")))
                        .additional(record("example.test", kNs, 60, rdataName("ns.example.test")))
                        .build());
  EXPECT_FALSE(extractDelegationName(none.message));
}

TEST(ExtractDelegationTtlTest, SmallestNonZeroNsTtl) {
  struct Case {
    std::vector<std::uint32_t> ns_ttls;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {{3600, 60, 600}, 60},
      {{0, 90, 0}, 90},
      {{0, 0}, kDefaultDelegationTtl},
      {{}, kDefaultDelegationTtl},
      {{4000000000u}, 4000000000u},  // no upper bound
  };
  for (const auto& c : cases) {
    MessageBuilder b = referralFor("www.example.test");
    int i = 0;
    for (std::uint32_t ttl : c.ns_ttls) {
      // NS records of any owner count, and so only authority-section NS records do.
      b.authority(record(i++ % 2 ? "example.test" : "elsewhere.test", kNs, ttl,
                         rdataName("ns.example.test")));
    }
    b.authority(record("example.test", kTxt, 5, test::rdataTxt({"not ns"})));
    b.additional(record("ns.example.test", kA, 7, rdataA("192.0.2.1")));
    auto p = parse(b.build());
    EXPECT_EQ(extractDelegationTtl(p.message), c.expected) << ::testing::PrintToString(c.ns_ttls);
  }
}

TEST(AuthorityContainsNameserverTest, MatchesAuthorityNsTargetsIgnoringCase) {
  auto p = parse(referralFor("www.example.test")
                     .answer(record("example.test", kNs, 60, rdataName("ns.answer.test")))
                     .authority(record("example.test", kNs, 60, rdataName("NS1.Example.Test")))
                     .additional(record("example.test", kNs, 60, rdataName("ns.additional.test")))
                     .build());
  EXPECT_TRUE(authorityContainsNameserver(p.message, dnsName("ns1.example.test")));
  EXPECT_FALSE(authorityContainsNameserver(p.message, dnsName("ns.answer.test")));
  EXPECT_FALSE(authorityContainsNameserver(p.message, dnsName("ns.additional.test")));
  EXPECT_FALSE(authorityContainsNameserver(p.message, dnsName("example.test")));
}

TEST(ExtractGlueNameserversTest, TakesInZoneGlueOfNamedServersInOrder) {
  auto p = parse(referralFor("www.example.test")
                     .authority(record("example.test", kNs, 60, rdataName("ns1.example.test")))
                     .authority(record("example.test", kNs, 60, rdataName("ns2.example.test")))
                     .authority(record("example.test", kNs, 60, rdataName("ns.outside.test")))
                     // an A record in the answer or authority section is no glue
                     .authority(record("ns1.example.test", kA, 60, rdataA("192.0.2.99")))
                     .additional(record("NS2.example.test", kAaaa, 60, rdataAaaa("2001:db8::2")))
                     .additional(record("ns.outside.test", kA, 60, rdataA("192.0.2.66")))
                     .additional(record("www.example.test", kA, 60, rdataA("192.0.2.77")))
                     .additional(record("ns1.example.test", kTxt, 60, test::rdataTxt({"t"})))
                     .additional(record("ns1.example.test", kA, 60, rdataA("192.0.2.1")))
                     .opt(4096, true)
                     .build());
  EXPECT_EQ(addresses(extractGlueNameservers(p.message, dnsName("example.test"), 10053)),
            (std::vector<std::string>{"[2001:db8::2]:10053", "192.0.2.1:10053"}));
}

TEST(ExtractGlueNameserversTest, EveryOwnerQualifiesForTheRootZone) {
  auto p = parse(referralFor("www.example.test")
                     .authority(record(".", kNs, 60, rdataName("a.root-servers.net")))
                     .additional(record("a.root-servers.net", kA, 60, rdataA("192.0.2.1")))
                     .build());
  EXPECT_EQ(addresses(extractGlueNameservers(p.message, DnsName::root(), 53)),
            (std::vector<std::string>{"192.0.2.1:53"}));
}

TEST(ExtractGlueNameserversTest, KeepsTheFirstThirteenAddresses) {
  MessageBuilder b = referralFor("www.example.test");
  b.authority(record("example.test", kNs, 60, rdataName("ns.example.test")));
  std::vector<std::string> expected;
  for (int i = 1; i <= 15; ++i) {
    const std::string host = "192.0.2." + std::to_string(i);
    b.additional(record("ns.example.test", kA, 60, rdataA(host)));
    if (i <= 13) expected.push_back(host + ":53");
  }
  auto p = parse(b.build());
  EXPECT_EQ(addresses(extractGlueNameservers(p.message, dnsName("example.test"), 53)), expected);
}

}  // namespace
}  // namespace dns
