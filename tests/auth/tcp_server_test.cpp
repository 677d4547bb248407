#include "auth/tcp_server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/dns_tcp_client.hpp"
#include "support/fd_capture.hpp"
#include "support/stream_client.hpp"
#include "support/test_packets.hpp"

namespace dns {
namespace {

using test::Bytes;
using test::DnsTcpClient;

constexpr std::uint16_t kFailingId = 0xEE01;    // the fake server cannot answer
constexpr std::uint16_t kOversizedId = 0xEE02;  // the fake server answers 70000 bytes

// Answers a query with the same bytes and QR set, and remembers the client.
struct EchoServer {
  Result<std::vector<std::uint8_t>> answerTcpQuery(std::span<const std::uint8_t> query, const SocketAddress& client,
                                                   const DnsName& zone_origin) {
    last_client_port.store(client.port());
    origin_matches.store(zone_origin.eql(test::dnsName("example.com")));
    const std::uint16_t id = query.size() >= 2 ? test::readU16At(Bytes(query.begin(), query.begin() + 2), 0) : 0;
    if (id == kFailingId) return std::unexpected(Error::OutOfMemory);
    if (id == kOversizedId) return std::vector<std::uint8_t>(70000, 0);
    std::vector<std::uint8_t> reply(query.begin(), query.end());
    if (reply.size() > 2) reply[2] |= 0x80;
    answered.fetch_add(1);
    return reply;
  }

  std::atomic<int> answered{0};
  std::atomic<std::uint16_t> last_client_port{0};
  std::atomic<bool> origin_matches{false};
};

// A monotonic clock that moves `step` ms at every reading (0: stands still),
// so tests reach query deadlines without waiting for them.
class SteppingClock : public Clock {
 public:
  explicit SteppingClock(std::int64_t step) : step_(step) {}
  std::int64_t monotonicMs() const override { return now_.fetch_add(step_) + step_; }

 private:
  std::int64_t step_;
  mutable std::atomic<std::int64_t> now_{1'000'000};
};

// A step that keeps every wait of the server from ending for time: a wait
// lasts the query's deadline less the clock's reading when it starts, in real
// milliseconds, and with the clock an hour further back at each reading that
// is more than an hour. A clock that stands still does not do this: each wait
// would still end after the full 5000 ms, closing an idle connection, however
// slowly a busy machine lets the test reach the state it checks.
constexpr std::int64_t kNoDeadlineStep = -3'600'000;

Bytes query(std::uint16_t id, std::string_view name = "www.example.com") {
  return test::MessageBuilder().id(id).question(name, 1).build();
}

class TcpServerTest : public ::testing::Test {
 protected:
  // Started on a port of the system's choosing on loopback.
  void startServer(std::int64_t clock_step = 0) {
    clock_ = std::make_unique<SteppingClock>(clock_step);
    server_ = std::make_unique<TcpDnsServer<EchoServer>>(IoContext(*clock_), echo_,
                                                          SocketAddress::fromIp("127.0.0.1", 0).value(),
                                                          test::dnsName("example.com"));
    ASSERT_TRUE(server_->start().has_value());
  }
  DnsTcpClient connect() { return DnsTcpClient(server_->listenAddr()); }
  bool waitForConnections(std::uint32_t count) {
    return test::waitFor([&] { return server_->activeHandlers() == count; });
  }

  EchoServer echo_;
  std::unique_ptr<SteppingClock> clock_;
  std::unique_ptr<TcpDnsServer<EchoServer>> server_;
};

TEST_F(TcpServerTest, ListensOnTheSystemsPortAndLogsIt) {
  test::FdCapture err(2);
  startServer();
  EXPECT_NE(server_->listenAddr().port(), 0);
  EXPECT_NE(err.text().find("info: TCP DNS server listening on " + server_->listenAddr().toString() + "\n"),
            std::string::npos);
  server_->stop();
  EXPECT_NE(err.text().find("info: TCP accept loop stopped\n"), std::string::npos);
}

TEST_F(TcpServerTest, LimitsAreTheBuiltInValues) {
  startServer();
  EXPECT_EQ(server_->config().timeout_ms, 5000u);
  EXPECT_EQ(server_->config().max_connections, 100u);
  EXPECT_EQ(server_->config().max_queries_per_connection, 1000u);
  EXPECT_EQ(server_->config().max_message_size, 65535u);
}

TEST_F(TcpServerTest, StartStopLifecycle) {
  TcpDnsServer<EchoServer> never(IoContext(), echo_, SocketAddress::fromIp("127.0.0.1", 0).value(),
                                 test::dnsName("example.com"));
  never.stop();  // never started: nothing happens
  startServer();
  auto again = server_->start();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), Error::AlreadyStarted);
  server_->stop();
  server_->stop();
  ASSERT_TRUE(server_->start().has_value());  // serves again, possibly on a new port
  DnsTcpClient client = connect();
  ASSERT_TRUE(client.sendQuery(query(7)));
  EXPECT_TRUE(client.readReply().has_value());
}

TEST_F(TcpServerTest, AnswersPipelinedQueriesInOrderOnOneConnection) {
  startServer();
  DnsTcpClient client = connect();
  // Both queries in one segment.
  Bytes both = test::frame(query(1, "a.example.com"));
  const Bytes second = test::frame(query(2, "b.example.com"));
  both.insert(both.end(), second.begin(), second.end());
  ASSERT_TRUE(client.send(both));
  for (std::uint16_t id : {1, 2}) {
    auto reply = client.readReply();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(test::readU16At(*reply, 0), id);
    EXPECT_EQ((*reply)[2] & 0x80, 0x80);
  }
  EXPECT_TRUE(echo_.origin_matches.load());
  EXPECT_NE(echo_.last_client_port.load(), 0);
}

TEST_F(TcpServerTest, ReadsAQueryThatArrivesByteByByte) {
  startServer();
  DnsTcpClient client = connect();
  for (std::uint8_t byte : test::frame(query(3))) ASSERT_TRUE(client.send({byte}));
  auto reply = client.readReply();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(test::readU16At(*reply, 0), 3);
}

TEST_F(TcpServerTest, ZeroLengthPrefixClosesWithoutReply) {
  test::FdCapture err(2);
  startServer();
  DnsTcpClient client = connect();
  ASSERT_TRUE(client.send({0, 0}));
  ASSERT_TRUE(client.sendQuery(query(4)));  // never read
  EXPECT_TRUE(client.closedByServer());
  EXPECT_EQ(echo_.answered.load(), 0);
  EXPECT_EQ(err.text().find("warning"), std::string::npos);
}

TEST_F(TcpServerTest, ClosesTheConnectionAfterItsThousandthReply) {
  startServer();
  DnsTcpClient client = connect();
  Bytes all;
  for (int i = 0; i < 1001; ++i) {
    const Bytes framed = test::frame(query(static_cast<std::uint16_t>(i)));
    all.insert(all.end(), framed.begin(), framed.end());
  }
  ASSERT_TRUE(client.send(all));
  for (int i = 0; i < 1000; ++i) {
    auto reply = client.readReply();
    ASSERT_TRUE(reply.has_value()) << i;
    ASSERT_EQ(test::readU16At(*reply, 0), i);
  }
  EXPECT_TRUE(client.closedByServer());
  EXPECT_EQ(echo_.answered.load(), 1000);
}

TEST_F(TcpServerTest, RejectsTheHundredAndFirstConnectionUntilOneEnds) {
  test::FdCapture err(2);
  // A hundred handler threads may take long to start under ThreadSanitizer
  // on a busy machine: the first ones must not end meanwhile.
  startServer(kNoDeadlineStep);
  std::vector<DnsTcpClient> clients;
  for (int i = 0; i < 100; ++i) {
    clients.push_back(connect());
    ASSERT_TRUE(clients.back().valid());
  }
  ASSERT_TRUE(waitForConnections(100));

  // Both waits end as soon as the server acts; the bound only stops a
  // server that never does.
  constexpr int kActWaitMs = 30000;
  DnsTcpClient rejected = connect();
  ASSERT_TRUE(rejected.sendQuery(query(5)));
  EXPECT_TRUE(rejected.closedByServer(kActWaitMs));
  const std::string warning = "warning: TCP connection limit reached (100/100), rejecting connection from 127.0.0.1:";
  EXPECT_NE(err.text().find(warning), std::string::npos) << err.text();

  clients.front().close();
  ASSERT_TRUE(waitForConnections(99));
  DnsTcpClient admitted = connect();
  ASSERT_TRUE(admitted.sendQuery(query(6)));
  EXPECT_TRUE(admitted.readReply(kActWaitMs).has_value());
  admitted.close();
  clients.clear();
  ASSERT_TRUE(waitForConnections(0));
}

TEST_F(TcpServerTest, IdleConnectionIsClosedAtTheDeadlineWithoutALogLine) {
  test::FdCapture err(2);
  // Each reading of the clock moves it 4990 ms: the first wait of a query has
  // 10 ms of its 5000 ms left, the second none.
  startServer(/*clock_step=*/4990);
  DnsTcpClient idle = connect();
  EXPECT_TRUE(idle.closedByServer());
  DnsTcpClient half_prefix = connect();
  ASSERT_TRUE(half_prefix.send({0}));
  EXPECT_TRUE(half_prefix.closedByServer());
  ASSERT_TRUE(waitForConnections(0));
  EXPECT_EQ(err.text().find("warning"), std::string::npos) << err.text();
}

TEST_F(TcpServerTest, OneDeadlineCoversTheWholeQuery) {
  // 2400 ms per clock reading: two waits of one query fit in 5000 ms, a third
  // does not; every query gets a fresh deadline.
  startServer(/*clock_step=*/2400);
  DnsTcpClient client = connect();
  for (std::uint16_t id = 10; id < 13; ++id) {
    ASSERT_TRUE(client.sendQuery(query(id)));
    auto reply = client.readReply();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(test::readU16At(*reply, 0), id);
  }
}

struct FailedQueryCase {
  const char* name;
  std::uint16_t id;
  const char* log;  // the lines logged, in order
};

class TcpServerFailedQuery : public TcpServerTest, public ::testing::WithParamInterface<FailedQueryCase> {};

TEST_P(TcpServerFailedQuery, ClosesWithoutReplyAndLogs) {
  test::FdCapture err(2);
  startServer();
  DnsTcpClient client = connect();
  ASSERT_TRUE(client.sendQuery(query(GetParam().id)));
  EXPECT_TRUE(client.closedByServer());
  ASSERT_TRUE(waitForConnections(0));
  EXPECT_NE(err.text().find(GetParam().log), std::string::npos) << err.text();
}

INSTANTIATE_TEST_SUITE_P(
    Failures, TcpServerFailedQuery,
    ::testing::Values(FailedQueryCase{"AnswerFails", kFailingId,
                                      "warning: Query processing error: error.OutOfMemory\n"
                                      "warning: TCP query error: error.NetworkError\n"},
                      FailedQueryCase{"ReplyTooLargeForTcp", kOversizedId,
                                      "error: Response too large for TCP: 70000 bytes\n"
                                      "warning: TCP query error: error.MessageTooLarge\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The frame that ends a connection, sent in one segment behind two queries:
// the replies to the two still go out, in order, before the close.
struct BatchEndCase {
  const char* name;
  Bytes last_frame;
};

class TcpServerBatchEnd : public TcpServerTest, public ::testing::WithParamInterface<BatchEndCase> {};

TEST_P(TcpServerBatchEnd, RepliesBeforeTheEndStillGoOut) {
  startServer();
  DnsTcpClient client = connect();
  Bytes all = test::frame(query(1));
  for (const Bytes& next : {test::frame(query(2)), GetParam().last_frame, test::frame(query(3))}) {
    all.insert(all.end(), next.begin(), next.end());
  }
  ASSERT_TRUE(client.send(all));
  for (std::uint16_t id : {1, 2}) {
    auto reply = client.readReply();
    ASSERT_TRUE(reply.has_value()) << id;
    EXPECT_EQ(test::readU16At(*reply, 0), id);
  }
  EXPECT_TRUE(client.closedByServer());
  EXPECT_EQ(echo_.answered.load(), 2);  // the query behind the end is never read
}

INSTANTIATE_TEST_SUITE_P(Ends, TcpServerBatchEnd,
                         ::testing::Values(BatchEndCase{"ZeroLength", {0, 0}},
                                           BatchEndCase{"AnswerFails", test::frame(query(kFailingId))},
                                           BatchEndCase{"ReplyTooLargeForTcp", test::frame(query(kOversizedId))}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TcpServerTest, RepliesWaitForRoomWhileThePeerDoesNotRead) {
  startServer(kNoDeadlineStep);  // no wait for room ends while the peer does not read
  DnsTcpClient client = connect();
  // Replies of 60000 bytes each, far more than the socket buffers hold, so
  // the server must wait for room again and again without losing a byte.
  constexpr int kQueries = 200;
  std::thread sender([&] {
    for (int i = 0; i < kQueries; ++i) {
      Bytes big = query(static_cast<std::uint16_t>(i));
      big.resize(60000, 0x5A);
      if (!client.sendQuery(big)) return;
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (int i = 0; i < kQueries; ++i) {
    auto reply = client.readReply();
    ASSERT_TRUE(reply.has_value()) << i;
    ASSERT_EQ(reply->size(), 60000u);
    ASSERT_EQ(test::readU16At(*reply, 0), i);
    ASSERT_EQ(reply->back(), 0x5A);
  }
  sender.join();
}

TEST_F(TcpServerTest, PeerClosingBeforeTheReplyCausesNoLogLine) {
  test::FdCapture err(2);
  startServer();
  for (int i = 0; i < 20; ++i) {
    DnsTcpClient client = connect();
    ASSERT_TRUE(client.sendQuery(query(static_cast<std::uint16_t>(i))));
  }
  ASSERT_TRUE(waitForConnections(0));
  EXPECT_EQ(err.text().find("warning"), std::string::npos) << err.text();
}

TEST_F(TcpServerTest, SecondListenerOnTheSamePortStarts) {
  startServer();
  EchoServer other_echo;
  TcpDnsServer<EchoServer> second(IoContext(), other_echo, server_->listenAddr(), test::dnsName("example.com"));
  ASSERT_TRUE(second.start().has_value());  // SO_REUSEPORT
  EXPECT_EQ(second.listenAddr().port(), server_->listenAddr().port());
  second.stop();
  // The first one still serves.
  DnsTcpClient client = connect();
  ASSERT_TRUE(client.sendQuery(query(8)));
  EXPECT_TRUE(client.readReply().has_value());
}

TEST_F(TcpServerTest, ListenErrorIsReturned) {
  TcpDnsServer<EchoServer> server(IoContext(), echo_, SocketAddress::fromIp("192.0.2.1", 0).value(),
                                  test::dnsName("example.com"));
  auto started = server.start();
  ASSERT_FALSE(started.has_value());  // not an address of this machine
  EXPECT_EQ(started.error(), Error::BindFailed);
}

}  // namespace
}  // namespace dns
