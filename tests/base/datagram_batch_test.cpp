// Batches of datagrams (recvmmsg, sendmmsg) and UDP sockets sharing one port,
// on loopback ports of the kernel's choosing.
#include "base/datagram_batch.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "base/socket.hpp"

namespace dns {
namespace {

using Bytes = std::vector<std::uint8_t>;

SocketAddress loopback(std::uint16_t port = 0) { return *SocketAddress::fromIp("127.0.0.1", port); }

Fd boundUdp() {
  auto fd = openSocket(AF_INET, SOCK_DGRAM);
  EXPECT_TRUE(fd && bindSocket(fd->get(), loopback()));
  return fd ? std::move(*fd) : Fd();
}

// A socket that takes datagrams from `peer` only: a client of the server
// under test, or a server of one client. Another program's stray datagram to
// a port the kernel gave out never reaches it.
Fd connectedUdp(const SocketAddress& peer) {
  Fd fd = boundUdp();
  EXPECT_TRUE(connectTo(fd.get(), peer).has_value());
  return fd;
}

// Waits until `fd` has a datagram (the sender's are on their way through the
// loopback device).
bool readable(int fd) {
  pollfd entry{.fd = fd, .events = POLLIN, .revents = 0};
  return pollEntries(std::span(&entry, 1), 2000).value_or(0) == 1;
}

std::optional<Bytes> receiveOne(int fd, SocketAddress* sender = nullptr) {
  if (!readable(fd)) return std::nullopt;
  Bytes buffer(4096);
  SocketAddress from;
  auto n = receiveFrom(fd, buffer, from);
  if (!n) return std::nullopt;
  buffer.resize(*n);
  if (sender != nullptr) *sender = from;
  return buffer;
}

// Every datagram `fd` receives from `sender` until none comes for a while.
std::vector<Bytes> drain(int fd, const SocketAddress& sender) {
  std::vector<Bytes> out;
  for (;;) {
    pollfd entry{.fd = fd, .events = POLLIN, .revents = 0};
    if (pollEntries(std::span(&entry, 1), 200).value_or(0) != 1) return out;
    SocketAddress from;
    auto datagram = receiveOne(fd, &from);
    if (!datagram) return out;
    if (from.sameEndpoint(sender)) out.push_back(std::move(*datagram));
  }
}

TEST(DatagramBatchTest, ReceivesWhatIsQueuedInOneCallAndRepliesToEachSender) {
  const Fd server = boundUdp();
  const SocketAddress address = localAddress(server.get()).value();
  const Fd first = connectedUdp(address);
  const Fd second = connectedUdp(address);
  // The server's socket takes from anyone: what the clients did not send is
  // left out.
  const auto fromAClient = [&](const SocketAddress& peer) {
    return peer.sameEndpoint(*localAddress(first.get())) || peer.sameEndpoint(*localAddress(second.get()));
  };
  ASSERT_EQ(sendTo(first.get(), Bytes{1, 1}, address), 2u);
  ASSERT_EQ(sendTo(second.get(), Bytes{}, address), 0u);
  ASSERT_EQ(sendTo(first.get(), Bytes(10, 3), address), 10u) << "longer than the batch's buffers";

  auto batch = DatagramBatch::create(8, 4);
  ASSERT_TRUE(batch);
  std::size_t count = 0;
  // The three may arrive in more than one batch.
  std::vector<Bytes> seen;
  while (seen.size() < 3 && readable(server.get())) {
    auto received = batch->receive(server.get(), /*wait=*/true);
    ASSERT_TRUE(received) << errorName(received.error());
    count = *received;
    for (std::size_t i = 0; i < count; ++i) {
      if (!fromAClient(batch->peer(i))) continue;
      const auto datagram = batch->datagram(i);
      seen.emplace_back(datagram.begin(), datagram.end());
      // Each sender gets its datagram back with one byte added.
      auto reply = batch->replyBuffer(i);
      ASSERT_EQ(reply.size(), 4u);
      std::copy(datagram.begin(), datagram.end(), reply.begin());
      reply[datagram.size() < 4 ? datagram.size() : 3] = 0xEE;
      batch->setReply(i, std::min<std::size_t>(datagram.size() + 1, 4));
    }
    batch->sendReplies(server.get());
  }
  EXPECT_EQ(seen, (std::vector<Bytes>{{1, 1}, {}, {3, 3, 3, 3}})) << "in order, the long one cut, the empty one kept";

  EXPECT_EQ(receiveOne(first.get()), (Bytes{1, 1, 0xEE}));
  EXPECT_EQ(receiveOne(first.get()), (Bytes{3, 3, 3, 0xEE}));
  EXPECT_EQ(receiveOne(second.get()), (Bytes{0xEE}));
}

TEST(DatagramBatchTest, OnlyRepliesSetSinceTheReceiveAreSent) {
  const Fd client = boundUdp();
  const Fd server = connectedUdp(localAddress(client.get()).value());
  const SocketAddress address = localAddress(server.get()).value();
  ASSERT_TRUE(connectTo(client.get(), address).has_value());
  auto batch = DatagramBatch::create(4, 16);
  ASSERT_TRUE(batch);
  for (std::uint8_t round = 1; round <= 2; ++round) {
    ASSERT_EQ(sendTo(client.get(), Bytes{round}, address), 1u);
    ASSERT_TRUE(readable(server.get()));
    ASSERT_EQ(batch->receive(server.get(), true), 1u);
    if (round == 1) {
      batch->replyBuffer(0)[0] = 0x11;
      batch->setReply(0, 1);
      batch->sendReplies(server.get());
    }
    batch->sendReplies(server.get());  // the second round sets none: nothing goes
  }
  EXPECT_EQ(receiveOne(client.get()), Bytes{0x11});
  auto nothing = batch->receive(client.get(), /*wait=*/false);
  ASSERT_FALSE(nothing) << "one reply, sent once";
  EXPECT_EQ(nothing.error(), Error::Timeout);
}

TEST(DatagramBatchTest, WaitEndsAtTheReceiveTimeLimit) {
  const Fd server = boundUdp();
  ASSERT_TRUE(setReceiveTimeout(server.get(), 20));
  auto batch = DatagramBatch::create(4, 16);
  ASSERT_TRUE(batch);
  auto received = batch->receive(server.get(), /*wait=*/true);
  ASSERT_FALSE(received);
  EXPECT_EQ(received.error(), Error::Timeout);
}

TEST(SharedUdpSocketsTest, OnePortChosenOnceForEverySocket) {
  auto sockets = openSharedUdpSockets(loopback(), 3, 1 << 16);
  ASSERT_TRUE(sockets) << errorName(sockets.error());
  ASSERT_EQ(sockets->size(), 3u);
  const SocketAddress address = localAddress(sockets->front().get()).value();
  EXPECT_NE(address.port(), 0);
  for (const Fd& fd : *sockets) EXPECT_TRUE(localAddress(fd.get()).value().sameEndpoint(address));
}

TEST(SharedUdpSocketsTest, TakenAddressIsAddressInUseWhoeverHoldsIt) {
  const Fd plain = boundUdp();
  auto over_plain = openSharedUdpSockets(localAddress(plain.get()).value(), 2, 0);
  ASSERT_FALSE(over_plain);
  EXPECT_EQ(over_plain.error(), Error::AddressInUse);

  // A second set of shared sockets does not join the first one.
  auto first = openSharedUdpSockets(loopback(), 2, 0);
  ASSERT_TRUE(first);
  auto second = openSharedUdpSockets(localAddress(first->front().get()).value(), 2, 0);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), Error::AddressInUse);
}

TEST(SharedUdpSocketsTest, EachDatagramGoesToTheSocketItsFirstWordPicks) {
  constexpr std::size_t kSockets = 4;
  auto sockets = openSharedUdpSockets(loopback(), kSockets, 1 << 16);
  ASSERT_TRUE(sockets);
  const SocketAddress address = localAddress(sockets->front().get()).value();
  const Fd client = connectedUdp(address);
  const SocketAddress sender = localAddress(client.get()).value();
  constexpr std::uint16_t kDatagrams = 32;
  for (std::uint16_t id = 0; id < kDatagrams; ++id) {
    ASSERT_EQ(sendTo(client.get(), Bytes{static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 7}, address),
              3u);
  }
  // One sender, so without the steering the system's hash would pick one
  // socket for all of them.
  std::size_t received = 0;
  for (std::size_t socket = 0; socket < kSockets; ++socket) {
    SCOPED_TRACE(socket);
    const std::vector<Bytes> datagrams = drain((*sockets)[socket].get(), sender);
    EXPECT_EQ(datagrams.size(), kDatagrams / kSockets);
    for (const Bytes& datagram : datagrams) {
      ASSERT_EQ(datagram.size(), 3u);
      EXPECT_EQ(((datagram[0] << 8) | datagram[1]) % kSockets, socket);
    }
    received += datagrams.size();
  }
  EXPECT_EQ(received, kDatagrams);
}

// Queued replies go nowhere until the queue is flushed, then each reaches its
// peer once; a full queue sends what it holds before taking one more.
TEST(ReplyQueueTest, SendsQueuedRepliesOnceEachWhenFlushedOrFull) {
  const Fd server = boundUdp();
  const SocketAddress server_address = *localAddress(server.get());
  const Fd first = connectedUdp(server_address);
  const Fd second = connectedUdp(server_address);
  const SocketAddress first_address = *localAddress(first.get());
  const SocketAddress second_address = *localAddress(second.get());
  ReplyQueue replies(server.get());
  replies.add(first_address, Bytes{1});
  replies.add(second_address, Bytes{2, 2});
  EXPECT_EQ(replies.size(), 2u);
  pollfd entry{.fd = first.get(), .events = POLLIN, .revents = 0};
  EXPECT_EQ(pollEntries(std::span(&entry, 1), 0).value_or(-1), 0) << "nothing sent before the flush";
  replies.flush();
  EXPECT_EQ(replies.size(), 0u);
  EXPECT_EQ(drain(first.get(), server_address), std::vector<Bytes>{Bytes{1}});
  EXPECT_EQ(drain(second.get(), server_address), std::vector<Bytes>{(Bytes{2, 2})});

  for (std::size_t i = 0; i <= ReplyQueue::kMostQueued; ++i) {
    replies.add(first_address, Bytes{static_cast<std::uint8_t>(i)});
  }
  EXPECT_EQ(replies.size(), 1u) << "the full queue was sent before the last reply";
  EXPECT_EQ(drain(first.get(), server_address).size(), ReplyQueue::kMostQueued);
  replies.flush();
  EXPECT_EQ(drain(first.get(), server_address), std::vector<Bytes>{Bytes{static_cast<std::uint8_t>(ReplyQueue::kMostQueued)}});
}

}  // namespace
}  // namespace dns
