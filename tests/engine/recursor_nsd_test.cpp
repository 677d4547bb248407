// Resolution against a real authoritative server: three NSD instances on
// loopback serve a small hierarchy from tests/data/nsd at the port of the
// test's own hierarchy. The root (on the loopback root hints) delegates test. and other. with glue; test. delegates
// example.test. to ns.hoster.other. without glue, whose address lies under
// other. -> hoster.other.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/recursor.hpp"
#include "engine/recursor_transport.hpp"
#include "support/nsd_server.hpp"
#include "support/record_text.hpp"
#include "support/test_hierarchy.hpp"
#include "support/test_names.hpp"
#include "support/test_packets.hpp"

namespace dns {
namespace {

using dns::testing::NsdServer;
using test::text;

constexpr UpstreamEngine kUpstream{.timeout_ms = 1000, .attempts = 1, .tcp_fallback = true};

std::vector<std::string> answers(const ResolveResult& result) {
  return test::sectionOf(result.packet, Section::answer);
}

class NsdResolutionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (NsdServer::binaryPath().empty()) return;
    const std::string zones = std::string(TEST_SOURCE_DIR) + "/data/nsd";
    port_ = std::make_unique<test::HierarchyPort>();
    const std::uint16_t port = port_->port();
    std::vector<std::string> root_addresses(test::kLoopbackRootHints.begin(), test::kLoopbackRootHints.end());
    std::string error;
    servers_.push_back(NsdServer::start({root_addresses, port, zones, {{".", "root.zone"}}}, error));
    servers_.push_back(NsdServer::start(
        {{"127.53.1.1"}, port, zones, {{"test.", "test.zone"}, {"other.", "other.zone"}}}, error));
    servers_.push_back(NsdServer::start({{"127.53.2.1"},
                                         port,
                                         zones,
                                         {{"example.test.", "example.test.zone"},
                                          {"hoster.other.", "hoster.other.zone"}}},
                                        error));
    start_error_ = error;
  }
  static void TearDownTestSuite() {
    servers_.clear();
    port_.reset();
  }

  void SetUp() override {
    if (NsdServer::binaryPath().empty()) GTEST_SKIP() << "nsd is not installed";
    for (const auto& server : servers_) ASSERT_NE(server, nullptr) << start_error_;
    ASSERT_TRUE(recursor_.init(IoContext(), port_->recursorSettings(), true));
  }
  void TearDown() override { recursor_.deinit(); }

  Result<ResolveResult> resolve(std::string_view name, QType qtype) {
    return recursor_.resolveWithTransport(kUpstream, test::dnsName(name), qtype);
  }

  static inline std::unique_ptr<test::HierarchyPort> port_;
  static inline std::vector<std::unique_ptr<NsdServer>> servers_;
  static inline std::string start_error_;
  Recursor recursor_;
};

TEST_F(NsdResolutionTest, ResolvesThroughTwoReferralsIncludingAGluelessDelegation) {
  auto a = resolve("www.example.test", QType::a);
  ASSERT_TRUE(a) << errorName(a.error());
  EXPECT_EQ(a->rcode, RCode::no_error);
  EXPECT_EQ(answers(*a), (std::vector<std::string>{"www.example.test. 1 192.0.2.80"}));

  // The glueless delegation was resolved through other. and hoster.other.
  auto delegation = recursor_.cache.findDelegation(test::dnsName("www.example.test"));
  ASSERT_TRUE(delegation);
  EXPECT_EQ(text(delegation->zone), "example.test.");
  ASSERT_EQ(delegation->nameservers.count, 1u);
  EXPECT_EQ(delegation->nameservers.slice()[0].toString(),
            "127.53.2.1:" + std::to_string(port_->port()));
  EXPECT_TRUE(recursor_.cache.findDelegation(test::dnsName("ns.hoster.other")));

  auto aaaa = resolve("www.example.test", QType::aaaa);
  ASSERT_TRUE(aaaa) << errorName(aaaa.error());
  EXPECT_EQ(answers(*aaaa), (std::vector<std::string>{"www.example.test. 28 2001:db8::80"}));
}

TEST_F(NsdResolutionTest, CnameAndNegativeAnswers) {
  auto alias = resolve("alias.example.test", QType::a);
  ASSERT_TRUE(alias) << errorName(alias.error());
  EXPECT_EQ(answers(*alias), (std::vector<std::string>{"alias.example.test. 5 www.example.test.",
                                                       "www.example.test. 1 192.0.2.80"}));

  auto missing = resolve("missing.example.test", QType::a);
  ASSERT_TRUE(missing) << errorName(missing.error());
  EXPECT_EQ(missing->rcode, RCode::nx_domain);
  EXPECT_EQ(missing->answer_count, 0);

  auto nodata = resolve("www.example.test", QType::txt);
  ASSERT_TRUE(nodata) << errorName(nodata.error());
  EXPECT_EQ(nodata->rcode, RCode::no_error);
  EXPECT_EQ(nodata->answer_count, 0);
}

}  // namespace
}  // namespace dns
