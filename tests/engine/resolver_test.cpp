#include "engine/resolver.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "support/scripted_server.hpp"
#include "support/test_packets.hpp"

namespace dns {
namespace {

using test::Bytes;
using test::Query;
using test::ReplySource;
using test::Script;
using test::ScriptedServer;
using test::Send;
using test::ServerOptions;

constexpr std::uint16_t kId = 0x4A2F;
// Short waits keep the tests quick; every reply meant to arrive in time comes
// well within it, every reply meant to miss it comes well after.
constexpr ResolverOptions kOptions{.timeout_ms = 200, .attempts = 1, .tcp_fallback = true};
// When a reply meant to miss the wait is sent: ten times the wait, so that it
// misses it even when this process gets a CPU only long after the wait ended
// (a wait that ends late still reads what has arrived by then). A test ends
// long before, and its server with it.
constexpr int kLateMs = 10 * static_cast<int>(kOptions.timeout_ms);
// For exchanges that must end otherwise than by the wait: ample time for a
// busy machine to carry the replies, and over as soon as they are there.
constexpr ResolverOptions kPatient{.timeout_ms = 5000, .attempts = 1, .tcp_fallback = true};

Bytes request(std::uint16_t id = kId) {
  return test::MessageBuilder().id(id).question("www.example.test", 1).opt(4096, true).build();
}

// An authoritative answer to the query, with the query's ID.
Bytes answer(const Query& q, std::string_view address = "192.0.2.1") {
  return test::replyTo(q.bytes, test::kFlagAa)
      .answer(test::record("www.example.test", 1, 60, test::rdataA(address)))
      .build();
}

Bytes withId(Bytes packet, std::uint16_t id) {
  packet[0] = static_cast<std::uint8_t>(id >> 8);
  packet[1] = static_cast<std::uint8_t>(id);
  return packet;
}

Bytes head(Bytes packet, std::size_t size) {
  packet.resize(size);
  return packet;
}

Bytes withTc(Bytes packet) {
  packet[2] |= 0x02;
  return packet;
}

// An authoritative answer with the query's ID and the given question, in
// place of the one asked.
Bytes answerFor(const Query& q, std::string_view name, std::uint16_t type = 1, std::uint16_t cls = 1) {
  return test::MessageBuilder()
      .id(q.id())
      .flags(test::kFlagQr | test::kFlagAa)
      .question(name, type, cls)
      .answer(test::record("www.example.test", 1, 60, test::rdataA("192.0.2.1")))
      .build();
}

Bytes withFlags(Bytes packet, std::uint8_t byte2) {
  packet[2] = byte2;
  return packet;
}

std::unique_ptr<ScriptedServer> startServer(test::ScriptHandler handler,
                                            ServerOptions options = {}) {
  auto server = ScriptedServer::start(std::move(options), std::move(handler));
  EXPECT_TRUE(server);
  return server;
}

Result<QueryResult> ask(const ScriptedServer& server, ResolverOptions options = kOptions) {
  IoContext io;
  Bytes req = request();
  return queryWithPacket(io, server.address(), req, kId, options);
}

TEST(UdpExchangeTest, AcceptsTheReplyAndParsesIt) {
  auto server = startServer([](const Query& q) { return Script{{Send{answer(q)}}}; });
  auto result = ask(*server, kPatient);
  ASSERT_TRUE(result) << errorName(result.error());
  EXPECT_EQ(result->packet, answer(server->queries()[0]));
  EXPECT_EQ(result->response.header.id(), kId);
  EXPECT_EQ(result->response.records.size(), 1u);
  ASSERT_EQ(server->queryCount(), 1u);
  EXPECT_EQ(server->queries()[0].bytes, request());
}

// Datagrams that are not a reply to the request and must be ignored.
struct Unacceptable {
  const char* what;
  std::function<Send(const Query&)> datagram;
};
const Unacceptable kUnacceptable[] = {
    {"another ID", [](const Query& q) { return Send{withId(answer(q), kId + 1)}; }},
    {"11 bytes", [](const Query& q) { return Send{head(answer(q), 11)}; }},
    {"another port",
     [](const Query& q) {
       return Send{answer(q), 0, ReplySource::other_port};
     }},
    {"another address",
     [](const Query& q) {
       return Send{answer(q), 0, ReplySource::other_address};
     }},
    {"too late",
     [](const Query& q) {
       return Send{answer(q), kLateMs};
     }},
    // RFC 5452 9.1: the question must be ours, and the message a response.
    {"QR clear", [](const Query& q) { return Send{withFlags(answer(q), 0x04)}; }},
    {"opcode NOTIFY", [](const Query& q) { return Send{withFlags(answer(q), 0x80 | 0x20 | 0x04)}; }},
    {"another name", [](const Query& q) { return Send{answerFor(q, "www.example.tesu")}; }},
    {"a name below", [](const Query& q) { return Send{answerFor(q, "x.www.example.test")}; }},
    {"another type", [](const Query& q) { return Send{answerFor(q, "www.example.test", 28)}; }},
    {"another class", [](const Query& q) { return Send{answerFor(q, "www.example.test", 1, 3)}; }},
    {"no question",
     [](const Query& q) {
       return Send{test::MessageBuilder().id(q.id()).flags(test::kFlagQr | test::kFlagAa)
                       .answer(test::record("www.example.test", 1, 60, test::rdataA("192.0.2.6")))
                       .build()};
     }},
    {"header only", [](const Query& q) { return Send{test::MessageBuilder().id(q.id()).flags(test::kFlagQr).build()}; }},
    {"two questions",
     [](const Query& q) {
       Bytes two = test::replyTo(q.bytes, test::kFlagAa).overrideCounts(2, 0, 0, 0).build();
       const Bytes again = test::concat({test::wireName("www.example.test"), {0, 1, 0, 1}});
       two.insert(two.end(), again.begin(), again.end());
       return Send{two};
     }},
    {"question name is a pointer loop",
     [](const Query& q) {
       return Send{test::concat({test::MessageBuilder().id(q.id()).flags(test::kFlagQr).overrideCounts(1, 0, 0, 0).build(),
                                 test::pointer(12), {0, 1, 0, 1}})};
     }},
    {"garbage after the ID", [](const Query& q) {
       Bytes junk = {static_cast<std::uint8_t>(q.id() >> 8), static_cast<std::uint8_t>(q.id())};
       for (int i = 0; i < 60; ++i) junk.push_back(static_cast<std::uint8_t>(i * 37 + 11));
       return Send{junk};
     }},
};

// The exchange keeps waiting past an unacceptable datagram and takes the
// proper reply that follows; without one it times out.
TEST(UdpExchangeTest, IgnoresUnacceptableDatagrams) {
  for (const auto& c : kUnacceptable) {
    SCOPED_TRACE(c.what);
    auto server = startServer([&](const Query& q) {
      return Script{{c.datagram(q), Send{answer(q, "192.0.2.99"), 40}}};
    });
    auto result = ask(*server, kPatient);
    ASSERT_TRUE(result) << errorName(result.error());
    EXPECT_EQ(result->packet, answer(server->queries()[0], "192.0.2.99"));

    server->setHandler([&](const Query& q) { return Script{{c.datagram(q)}}; });
    EXPECT_EQ(ask(*server).error(), Error::Timeout);
  }
}

// The smallest reply: a header and our question, without records. The question
// is compared ignoring ASCII case, and may be spelled otherwise than asked.
TEST(UdpExchangeTest, HeaderAndQuestionInAnySpellingIsAReply) {
  auto server = startServer([](const Query& q) {
    return Script{{Send{test::MessageBuilder().id(q.id()).flags(test::kFlagQr).question("WWW.example.TEST", 1).build()}}};
  });
  auto result = ask(*server, kPatient);
  ASSERT_TRUE(result) << errorName(result.error());
  EXPECT_EQ(result->packet.size(), 12u + 18u + 4u);
  EXPECT_TRUE(result->response.records.empty());
}

TEST(ExpectedReplyTest, RequestWithoutAQuestionCannotBeAsked) {
  const Bytes header_only = test::MessageBuilder().id(kId).build();
  EXPECT_EQ(ExpectedReply::of(header_only, kId).error(), Error::QueryBuildError);
  IoContext io;
  auto server = startServer([](const Query& q) { return Script{{Send{answer(q)}}}; });
  EXPECT_EQ(queryWithPacket(io, server->address(), header_only, kId, kOptions).error(), Error::QueryBuildError);
  EXPECT_EQ(server->queryCount(), 0u) << "nothing was sent";
}

// Ignored datagrams do not restart the wait: it ends timeout_ms after the send,
// so a proper reply arriving after that is not seen.
TEST(UdpExchangeTest, IgnoredDatagramsDoNotExtendTheWait) {
  auto server = startServer([](const Query& q) {
    return Script{{Send{withId(answer(q), kId + 1), 80}, Send{withId(answer(q), kId + 2), 160},
                   Send{answer(q), kLateMs}}};
  });
  EXPECT_EQ(ask(*server).error(), Error::Timeout);
}

TEST(UdpExchangeTest, SilenceAndLateRepliesTimeOut) {
  auto server = startServer([](const Query&) { return Script{}; });
  EXPECT_EQ(ask(*server).error(), Error::Timeout);
  EXPECT_EQ(server->queryCount(), 1u);

  server->setHandler([](const Query& q) { return Script{{Send{answer(q), kLateMs}}}; });
  EXPECT_EQ(ask(*server).error(), Error::Timeout);
}

TEST(UdpExchangeTest, AttemptsCountSendAndWaitRounds) {
  auto server = startServer([](const Query&) { return Script{}; });
  auto options = kOptions;
  options.timeout_ms = 50;
  options.attempts = 2;
  EXPECT_EQ(ask(*server, options).error(), Error::Timeout);
  EXPECT_EQ(server->queryCount(), 2u);

  options.attempts = 0;
  EXPECT_EQ(ask(*server, options).error(), Error::Timeout);
  EXPECT_EQ(server->queryCount(), 2u);  // nothing more was sent
}

TEST(UdpExchangeTest, UndecodableReplyIsParseError) {
  auto server = startServer([](const Query& q) {
    // Announces one answer that is not there.
    return Script{{Send{test::replyTo(q.bytes).overrideCounts(1, 1, 0, 0).build()}}};
  });
  EXPECT_EQ(ask(*server, kPatient).error(), Error::ParseError);
}

TEST(UdpExchangeTest, SendFailureIsNetworkError) {
  IoContext io;
  Bytes req = request();
  auto port_zero = *SocketAddress::fromIp("127.0.0.1", 0);  // the kernel refuses to send there
  EXPECT_EQ(queryWithPacket(io, port_zero, req, kId, kOptions).error(), Error::NetworkError);
}

// A truncated reply is asked again over TCP with the same request.
class TcpFallbackTest : public ::testing::Test {
 protected:
  // UDP answers with TC set; TCP runs `tcp`.
  void start(std::function<Script(const Query&)> tcp, ServerOptions options = {}) {
    server_ = startServer(
        [tcp = std::move(tcp)](const Query& q) {
          if (q.transport == test::Transport::udp)
            return Script{{Send{withTc(test::replyTo(q.bytes, test::kFlagAa).build())}}};
          return tcp(q);
        },
        std::move(options));
  }
  std::unique_ptr<ScriptedServer> server_;
};

TEST_F(TcpFallbackTest, AsksAgainOverTcpWithTheSameId) {
  start([](const Query& q) { return Script{{Send{answer(q)}}}; });
  auto result = ask(*server_, kPatient);
  ASSERT_TRUE(result) << errorName(result.error());
  auto queries = server_->queries();
  ASSERT_EQ(queries.size(), 2u);
  EXPECT_EQ(queries[1].transport, test::Transport::tcp);
  EXPECT_EQ(queries[1].bytes, queries[0].bytes);
  EXPECT_EQ(result->packet, answer(queries[1]));
  EXPECT_FALSE(result->response.header.tc());
}

TEST_F(TcpFallbackTest, WithoutFallbackTruncatedIsAnError) {
  start([](const Query& q) { return Script{{Send{answer(q)}}}; });
  auto options = kPatient;
  options.tcp_fallback = false;
  EXPECT_EQ(ask(*server_, options).error(), Error::Truncated);
  EXPECT_EQ(server_->queryCount(), 1u);
}

TEST_F(TcpFallbackTest, RejectsBadTcpReplies) {
  struct Case {
    const char* what;
    std::function<Script(const Query&)> tcp;
    Error expected;
  };
  const Case cases[] = {
      {"length below 12", [](const Query& q) { return Script{{Send{head(q.bytes, 11)}}}; },
       Error::ParseError},
      {"undecodable",
       [](const Query& q) {
         return Script{{Send{test::replyTo(q.bytes).overrideCounts(1, 2, 0, 0).build()}}};
       },
       Error::ParseError},
      {"closed without reply",
       [](const Query&) {
         return Script{{}, true};
       },
       Error::NetworkError},
      {"closed inside the reply",
       [](const Query& q) {
         Bytes framed = test::tcpFrame(answer(q));
         framed.resize(framed.size() - 3);
         return Script{{Send{framed, 0, ReplySource::server, true}}, true};
       },
       Error::NetworkError},
      {"silent", [](const Query&) { return Script{}; }, Error::Timeout},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    start(c.tcp);
    EXPECT_EQ(ask(*server_, c.expected == Error::Timeout ? kOptions : kPatient).error(), c.expected);
  }
}

// Over TCP, a message that is no reply to the request is skipped like an
// unacceptable datagram: the proper reply after it is taken; without one the
// exchange times out.
TEST_F(TcpFallbackTest, SkipsMessagesThatAreNotTheReply) {
  for (const auto& c : kUnacceptable) {
    const std::string what = c.what;
    if (what.starts_with("another port") || what.starts_with("another address") || what == "too late" ||
        what == "11 bytes")
      continue;  // UDP only, or ParseError on a stream
    SCOPED_TRACE(what);
    start([&](const Query& q) { return Script{{c.datagram(q), Send{answer(q, "192.0.2.99"), 40}}}; });
    auto result = ask(*server_, kPatient);
    ASSERT_TRUE(result) << errorName(result.error());
    EXPECT_EQ(result->packet, answer(server_->queries()[1], "192.0.2.99"));

    start([&](const Query& q) { return Script{{c.datagram(q)}}; });
    EXPECT_EQ(ask(*server_).error(), Error::Timeout);
  }
}

TEST_F(TcpFallbackTest, RefusedConnectionIsNetworkError) {
  start([](const Query& q) { return Script{{Send{answer(q)}}}; }, {.tcp = false});
  EXPECT_EQ(ask(*server_, kPatient).error(), Error::NetworkError);
}

TEST_F(TcpFallbackTest, ConnectWaitsAtMostTheTimeout) {
  start([](const Query& q) { return Script{{Send{answer(q)}}}; }, {.tcp_accept = false});
  EXPECT_EQ(ask(*server_).error(), Error::Timeout);
}

// The reply may come in any number of pieces, including a split length prefix.
TEST_F(TcpFallbackTest, ReassemblesARaggedReply) {
  start([](const Query& q) {
    Bytes framed = test::tcpFrame(answer(q));
    Script script;
    script.sends = {
        Send{Bytes(framed.begin(), framed.begin() + 1), 0, ReplySource::server, true},
        Send{Bytes(framed.begin() + 1, framed.begin() + 9), 30, ReplySource::server, true},
        Send{Bytes(framed.begin() + 9, framed.end()), 60, ReplySource::server, true}};
    return script;
  });
  auto result = ask(*server_, kPatient);
  ASSERT_TRUE(result) << errorName(result.error());
  EXPECT_EQ(result->packet, answer(server_->queries()[1]));
}

// One deadline covers the whole TCP reply: pieces that each come within
// timeout_ms of the previous one still miss it when the whole takes longer.
TEST_F(TcpFallbackTest, OneDeadlineCoversTheWholeReply) {
  start([](const Query& q) {
    Bytes framed = test::tcpFrame(answer(q));
    auto piece = [&](std::size_t from, std::size_t to, int at) {
      return Send{
          Bytes(framed.begin() + static_cast<long>(from), framed.begin() + static_cast<long>(to)),
          at, ReplySource::server, true};
    };
    return Script{{piece(0, 4, 0), piece(4, 10, 130), piece(10, framed.size(), 260)}};
  });
  EXPECT_EQ(ask(*server_).error(), Error::Timeout);
}

// The TCP exchange has deadlines of its own: a UDP reply that used most of
// timeout_ms followed by a TCP reply that uses most of it again succeeds.
TEST_F(TcpFallbackTest, TcpDeadlinesStartAfterTheUdpWait) {
  server_ = startServer([](const Query& q) {
    if (q.transport == test::Transport::udp)
      return Script{{Send{withTc(test::replyTo(q.bytes).build()), 130}}};
    return Script{{Send{answer(q), 130}}};
  });
  auto result = ask(*server_);
  ASSERT_TRUE(result) << errorName(result.error());
}

// Fan-out: the same request to every server at once.
class FanoutTest : public ::testing::Test {
 protected:
  void startServers(std::vector<test::ScriptHandler> handlers) {
    int n = 2;
    for (auto& h : handlers) {
      servers_.push_back(startServer(std::move(h), {.address = "127.0.0." + std::to_string(n++)}));
      addresses_.push_back(servers_.back()->address());
    }
  }
  Result<QueryResult> askAll(const ResolverOptions& options = kPatient, const IoContext& io = IoContext()) {
    Bytes req = request();
    return queryWithPacketFanout(io, addresses_, req, kId, options);
  }
  std::vector<std::unique_ptr<ScriptedServer>> servers_;
  std::vector<SocketAddress> addresses_;
};

Script silent(const Query&) { return Script{}; }

TEST_F(FanoutTest, SendsOneRequestToEveryServer) {
  startServers({silent, silent, [](const Query& q) { return Script{{Send{answer(q)}}}; }});
  auto result = askAll();
  ASSERT_TRUE(result) << errorName(result.error());
  EXPECT_EQ(result->packet, answer(servers_[2]->queries()[0]));
  for (const auto& server : servers_) {
    ASSERT_TRUE(server->waitForQueries(1, test::kQueryWaitMs));  // silent ones may still be reading
    EXPECT_EQ(server->queryCount(), 1u);
    EXPECT_EQ(server->queries()[0].bytes, request());
  }
}

TEST_F(FanoutTest, FirstAcceptableReplyWins) {
  for (const auto& c : kUnacceptable) {
    SCOPED_TRACE(c.what);
    servers_.clear();
    addresses_.clear();
    startServers({[&](const Query& q) { return Script{{c.datagram(q)}}; },
                  [](const Query& q) {
                    return Script{{Send{answer(q, "192.0.2.2"), 40}}};
                  }});
    auto result = askAll();
    ASSERT_TRUE(result) << errorName(result.error());
    EXPECT_EQ(result->packet, answer(servers_[1]->queries()[0], "192.0.2.2"));
  }
}

// Holds the exchange's first clock reading (taken right after the sends) until
// every server has sent its reply, so both replies are waiting at the first
// wake-up.
class GatedClock : public Clock {
 public:
  explicit GatedClock(std::function<bool()> open) : open_(std::move(open)) {}
  std::int64_t monotonicMs() const override {
    if (!passed_.exchange(true)) {
      for (int i = 0; i < 200 && !open_(); ++i) systemClock().sleepMs(5);
      systemClock().sleepMs(20);
    }
    return Clock::monotonicMs();
  }

 private:
  std::function<bool()> open_;
  mutable std::atomic<bool> passed_{false};
};

TEST_F(FanoutTest, EarlierServerWinsATie) {
  startServers({[](const Query& q) {
                  return Script{{Send{answer(q, "192.0.2.1"), 10}}};
                },
                [](const Query& q) { return Script{{Send{answer(q, "192.0.2.2")}}}; }});
  GatedClock clock([&] { return servers_[0]->sentCount() == 1 && servers_[1]->sentCount() == 1; });
  auto result = askAll(kPatient, IoContext(clock));
  ASSERT_TRUE(result) << errorName(result.error());
  EXPECT_EQ(result->packet, answer(servers_[0]->queries()[0], "192.0.2.1"));
}

TEST_F(FanoutTest, NoAcceptableReplyIsTimeout) {
  startServers({silent, [](const Query& q) { return Script{{Send{withId(answer(q), 1)}}}; }});
  EXPECT_EQ(askAll(kOptions).error(), Error::Timeout);
}

// Servers this host cannot send to are left out; the others still answer. Only
// a set in which no server can be sent to fails the exchange.
TEST_F(FanoutTest, UnreachableServersAreLeftOut) {
  startServers({[](const Query& q) { return Script{{Send{answer(q), 20}}}; }});
  const SocketAddress no_family{};                                   // no socket can be opened
  const SocketAddress port_zero = *SocketAddress::fromIp("127.0.0.1", 0);  // send refused
  addresses_.insert(addresses_.begin(), {no_family, port_zero});
  auto result = askAll();
  ASSERT_TRUE(result) << errorName(result.error());
  EXPECT_EQ(result->packet, answer(servers_[0]->queries()[0]));

  addresses_ = {no_family, port_zero};
  EXPECT_EQ(askAll().error(), Error::NetworkError);
}

TEST_F(FanoutTest, TruncatedReplyGoesToTcpOfThatServer) {
  auto tc_then_tcp = [](const Query& q) {
    if (q.transport == test::Transport::udp)
      return Script{{Send{withTc(test::replyTo(q.bytes).build())}}};
    return Script{{Send{answer(q, "192.0.2.7")}}};
  };
  startServers({silent, tc_then_tcp});
  auto result = askAll();
  ASSERT_TRUE(result) << errorName(result.error());
  EXPECT_EQ(result->packet, answer(servers_[1]->queries()[1], "192.0.2.7"));
  EXPECT_TRUE(servers_[0]->waitForQueries(1, test::kQueryWaitMs));
  EXPECT_EQ(servers_[0]->queryCount(), 1u);  // no TCP query to the silent one
  EXPECT_EQ(servers_[1]->queries()[1].transport, test::Transport::tcp);
}

}  // namespace
}  // namespace dns
