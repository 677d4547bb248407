#include "base/socket.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

namespace dns {
namespace {

SocketAddress loopback(std::uint16_t port = 0) { return *SocketAddress::fromIp("127.0.0.1", port); }

// A UDP socket bound to a free loopback port.
Fd boundUdp() {
  auto fd = openSocket(AF_INET, SOCK_DGRAM);
  EXPECT_TRUE(fd && bindSocket(fd->get(), loopback()));
  return fd ? std::move(*fd) : Fd();
}

// Two bound UDP sockets, each connected to the other, so that another
// program's stray datagram to a port the kernel gave out reaches neither.
std::pair<Fd, Fd> connectedPair() {
  std::pair<Fd, Fd> pair{boundUdp(), boundUdp()};
  EXPECT_TRUE(connectTo(pair.first.get(), localAddress(pair.second.get()).value()).has_value());
  EXPECT_TRUE(connectTo(pair.second.get(), localAddress(pair.first.get()).value()).has_value());
  return pair;
}

TEST(SocketTest, DatagramsGoAndComeWithTheirSender) {
  const auto [a, b] = connectedPair();
  const SocketAddress to = localAddress(b.get()).value();
  ASSERT_NE(to.port(), 0) << "the system chose the port";
  const std::vector<std::uint8_t> bytes = {1, 2, 3, 4, 5};
  ASSERT_EQ(sendTo(a.get(), bytes, to), 5u);

  std::array<std::uint8_t, 3> small{};
  SocketAddress from;
  ASSERT_EQ(receiveFrom(b.get(), small, from), 3u) << "a longer datagram is cut";
  EXPECT_EQ(small, (std::array<std::uint8_t, 3>{1, 2, 3}));
  EXPECT_TRUE(from.sameEndpoint(localAddress(a.get()).value()));
}

TEST(SocketTest, ReceiveTimeLimitIsATimeout) {
  const Fd fd = boundUdp();
  ASSERT_TRUE(setReceiveTimeout(fd.get(), 20));
  std::array<std::uint8_t, 16> buffer{};
  SocketAddress from;
  const auto began = std::chrono::steady_clock::now();
  auto received = receiveFrom(fd.get(), buffer, from);
  ASSERT_FALSE(received);
  EXPECT_EQ(received.error(), Error::Timeout);
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(15));
}

TEST(SocketTest, BindingATakenAddressIsAddressInUse) {
  const Fd taken = boundUdp();
  auto fd = openSocket(AF_INET, SOCK_DGRAM);
  ASSERT_TRUE(fd);
  auto bound = bindSocket(fd->get(), localAddress(taken.get()).value());
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error(), Error::AddressInUse);

  auto foreign = bindSocket(fd->get(), *SocketAddress::fromIp("192.0.2.1", 0));
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error(), Error::AddressUnavailable) << "not an address of this host";
}

TEST(SocketTest, EphemeralUdpSocketIsBoundToTheUnspecifiedAddress) {
  auto fd = openEphemeralUdpSocket(AF_INET);
  ASSERT_TRUE(fd);
  const SocketAddress bound = localAddress(fd->get()).value();
  EXPECT_EQ(bound.toString().substr(0, 8), "0.0.0.0:");
  EXPECT_NE(bound.port(), 0);
}

TEST(SocketTest, StreamConnectSendAndReceive) {
  auto listener = openSocket(AF_INET, SOCK_STREAM);
  ASSERT_TRUE(listener && bindSocket(listener->get(), loopback()) && listenOn(listener->get(), 4));
  const SocketAddress address = localAddress(listener->get()).value();

  auto client = openSocket(AF_INET, SOCK_STREAM);
  ASSERT_TRUE(client);
  ASSERT_TRUE(connectWithin(client->get(), address, 1000));
  const Fd server(::accept(listener->get(), nullptr, nullptr));
  ASSERT_TRUE(server);

  const std::vector<std::uint8_t> head = {0, 3}, body = {7, 8, 9};
  ASSERT_EQ(sendTwoParts(client->get(), head, body), 5u);
  std::array<std::uint8_t, 8> buffer{};
  ASSERT_EQ(receiveSome(server.get(), buffer), 5u);
  EXPECT_EQ(buffer[1], 3);
  EXPECT_EQ(buffer[4], 9);

  client->reset();
  EXPECT_EQ(receiveSome(server.get(), buffer), 0u) << "the end of the stream";
}

TEST(SocketTest, ConnectToAClosedPortFailsAndToAFullBacklogTimesOut) {
  auto closed = openSocket(AF_INET, SOCK_STREAM);
  ASSERT_TRUE(closed && bindSocket(closed->get(), loopback()));
  const SocketAddress nobody = localAddress(closed->get()).value();  // bound, never listening
  auto client = openSocket(AF_INET, SOCK_STREAM);
  ASSERT_TRUE(client);
  auto refused = connectWithin(client->get(), nobody, 1000);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), Error::NetworkError);
  EXPECT_EQ(connectTo(openSocket(AF_INET, SOCK_STREAM)->get(), nobody).error(), Error::NetworkError);

  // A listener whose backlog is full leaves further connects pending.
  auto full = openSocket(AF_INET, SOCK_STREAM);
  ASSERT_TRUE(full && bindSocket(full->get(), loopback()) && listenOn(full->get(), 0));
  const SocketAddress address = localAddress(full->get()).value();
  std::vector<Fd> queued;
  VoidResult last;
  for (int i = 0; i < 8 && last; ++i) {
    auto fd = openSocket(AF_INET, SOCK_STREAM);
    ASSERT_TRUE(fd);
    last = connectWithin(fd->get(), address, 50);
    queued.push_back(std::move(*fd));
  }
  ASSERT_FALSE(last) << "the backlog never filled";
  EXPECT_EQ(last.error(), Error::Timeout);
}

TEST(SocketTest, PollEntriesReportsReadyEntriesAndSkipsUnused) {
  const auto [a, b] = connectedPair();
  std::array<pollfd, 3> entries = {pollfd{a.get(), POLLIN, 0}, pollfd{-1, POLLIN, 0}, pollfd{b.get(), POLLIN, 0}};
  EXPECT_EQ(pollEntries(entries, 10), 0) << "nothing to read yet";
  const std::vector<std::uint8_t> byte = {1};
  ASSERT_TRUE(sendTo(a.get(), byte, localAddress(b.get()).value()));
  EXPECT_EQ(pollEntries(entries, 1000), 1);
  EXPECT_EQ(entries[0].revents, 0);
  EXPECT_TRUE(entries[2].revents & POLLIN);
}

TEST(SocketTest, PeerOfAUnixSocketIsThisUser) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const Fd a(pair[0]), b(pair[1]);
  EXPECT_EQ(peerUserId(a.get()), effectiveUserId());
  EXPECT_EQ(peerUserId(-1).error(), Error::NetworkError);
}

}  // namespace
}  // namespace dns
