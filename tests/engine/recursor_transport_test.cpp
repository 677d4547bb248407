#include "engine/recursor_transport.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "support/scripted_server.hpp"
#include "support/test_packets.hpp"

namespace dns {
namespace {

using test::Bytes;
using test::Query;
using test::ScriptedServer;

constexpr UpstreamEngine kFastUpstream{.timeout_ms = 200, .attempts = 1, .tcp_fallback = true};

// Echoes the question with one A record, as an authoritative server would.
std::optional<Bytes> answerA(const Query& q) {
  auto decoded = q.decoded();
  if (!decoded) return std::nullopt;
  return test::replyTo(q.bytes, test::kFlagAa)
      .answer({decoded->qname, 1, 1, 60, test::rdataA("192.0.2.1")})
      .build();
}

TEST(UpstreamEngineTest, FixedSettings) {
  UpstreamEngine upstream;
  EXPECT_EQ(upstream.timeout_ms, 3000u);
  EXPECT_EQ(upstream.attempts, 1u);
  EXPECT_TRUE(upstream.tcp_fallback);
  auto options = resolverOptions(kFastUpstream);
  EXPECT_EQ(options.timeout_ms, 200u);
  EXPECT_EQ(options.attempts, 1u);
  EXPECT_TRUE(options.tcp_fallback);
}

// Header with every flag clear, the name in the case it was given, class IN,
// and an OPT record: root owner, 4096 bytes, DO set, no options.
TEST(PrepareUpstreamRequestTest, WireForm) {
  IoContext io;
  struct Case {
    std::string_view name;
    std::uint16_t qtype;
  };
  for (auto c : {Case{"WwW.ExAmPle.TEST", 1}, Case{"example.test", 48}, Case{".", 2}}) {
    SCOPED_TRACE(c.name);
    auto request = prepareUpstreamRequest(io, test::dnsName(c.name), static_cast<QType>(c.qtype));
    ASSERT_TRUE(request) << errorName(request.error());
    Bytes expected = test::MessageBuilder()
                         .id(request->query_id)
                         .question(c.name, c.qtype)
                         .opt(4096, true)
                         .build();
    EXPECT_EQ(request->packet, expected);
  }
}

TEST(PrepareUpstreamRequestTest, IdsComeFromTheRandomSource) {
  IoContext io;
  std::set<std::uint16_t> ids;
  for (int i = 0; i < 16; ++i) {
    auto request = prepareUpstreamRequest(io, test::dnsName("a.test"), QType::a);
    ASSERT_TRUE(request);
    EXPECT_EQ(test::readU16At(request->packet, 0), request->query_id);
    ids.insert(request->query_id);
  }
  EXPECT_GT(ids.size(), 1u);
}

TEST(QueryUpstreamTest, SendsTheUpstreamQueryAndReturnsTheReply) {
  auto server = ScriptedServer::start({}, test::Handler(answerA));
  ASSERT_TRUE(server);
  IoContext io;
  auto result = queryUpstream(io, server->address(), test::dnsName("MiXeD.Example.TEST"),
                              QType::aaaa, kFastUpstream);
  ASSERT_TRUE(result) << errorName(result.error());
  ASSERT_EQ(server->queryCount(), 1u);
  auto sent = server->queries()[0].decoded();
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->flags, 0u);
  EXPECT_EQ(test::nameText(sent->qname), "MiXeD.Example.TEST.");
  EXPECT_EQ(sent->qtype, 28u);
  EXPECT_EQ(sent->qclass, 1u);
  ASSERT_TRUE(sent->has_opt);
  EXPECT_EQ(sent->opt_payload_size, 4096u);
  EXPECT_EQ(sent->opt_ttl, 0x00008000u);  // extended RCODE 0, version 0, DO
  EXPECT_EQ(result->response.header.id(), sent->id);
  EXPECT_EQ(result->response.records.size(), 1u);
}

TEST(QueryUpstreamTest, FanoutAsksEveryServerWithOneRequest) {
  auto quiet = ScriptedServer::start(
      {.address = "127.0.0.2"}, test::Handler([](const Query&) { return std::optional<Bytes>(); }));
  auto answering = ScriptedServer::start({.address = "127.0.0.3"}, test::Handler(answerA));
  ASSERT_TRUE(quiet && answering);
  IoContext io;
  const SocketAddress servers[] = {quiet->address(), answering->address()};
  auto result =
      queryUpstreamFanout(io, servers, test::dnsName("www.example.test"), QType::a, kFastUpstream);
  ASSERT_TRUE(result) << errorName(result.error());
  ASSERT_TRUE(quiet->waitForQueries(1, test::kQueryWaitMs));  // it may still be reading
  ASSERT_EQ(answering->queryCount(), 1u);
  EXPECT_EQ(quiet->queries()[0].bytes, answering->queries()[0].bytes);
  EXPECT_EQ(result->packet, *answerA(answering->queries()[0]));
}

TEST(QueryUpstreamTest, SilentServerTimesOut) {
  auto server =
      ScriptedServer::start({}, test::Handler([](const Query&) { return std::optional<Bytes>(); }));
  ASSERT_TRUE(server);
  IoContext io;
  auto result =
      queryUpstream(io, server->address(), test::dnsName("a.test"), QType::a, kFastUpstream);
  EXPECT_EQ(result.error(), Error::Timeout);
}

// Exchanges on different threads share nothing: each gets the reply to its
// own question.
TEST(QueryUpstreamTest, ConcurrentExchangesKeepTheirReplies) {
  auto server = ScriptedServer::start({}, test::Handler(answerA));
  ASSERT_TRUE(server);
  constexpr int kThreads = 8;
  constexpr int kQueries = 10;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      IoContext io;
      for (int i = 0; i < kQueries; ++i) {
        DnsName name = test::dnsName(test::numbered("t", t, "-") + test::numbered("", i, ".test"));
        auto result = queryUpstream(io, server->address(), name, QType::a, kFastUpstream);
        if (result && result->response.question_name.eql(name)) ++good;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(good.load(), kThreads * kQueries);
  EXPECT_EQ(server->queryCount(), std::size_t{kThreads * kQueries});
}

}  // namespace
}  // namespace dns
