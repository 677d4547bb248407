#include "support/udp_client.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <random>
#include <set>

#include "base/socket.hpp"

namespace dns::test {

Fd connectedUdpSocket(const SocketAddress& server) {
  auto fd = openSocket(server.family(), SOCK_DGRAM);
  if (!fd || !connectTo(fd->get(), server)) return Fd();
  return std::move(*fd);
}

UdpClient::UdpClient(const SocketAddress& server) : fd_(connectedUdpSocket(server)) {}

UdpClient::UdpClient(std::uint16_t port) : UdpClient(*SocketAddress::fromIp("127.0.0.1", port)) {}

void UdpClient::send(const Bytes& datagram) const {
  (void)::send(fd_.get(), datagram.data(), datagram.size(), 0);
}

std::optional<Bytes> UdpClient::receive(int timeout_ms) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  Bytes buffer(65536);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd entry{.fd = fd_.get(), .events = POLLIN, .revents = 0};
    if (::poll(&entry, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0))) != 1) return std::nullopt;
    const ssize_t n = ::recv(fd_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n >= 0) {
      buffer.resize(static_cast<std::size_t>(n));
      return buffer;
    }
    if (errno != ECONNREFUSED && errno != EAGAIN) return std::nullopt;
  }
}

std::optional<Bytes> UdpClient::ask(const Bytes& query, int timeout_ms) const {
  send(query);
  return receive(timeout_ms);
}

Bytes paddedQuery(std::string_view name, std::uint16_t type, std::uint16_t id, std::size_t size) {
  auto build = [&](const Bytes& option) {
    return MessageBuilder().id(id).flags(kFlagRd).question(name, type).opt(1232, false, option).build();
  };
  const std::size_t padding = size - build({}).size() - 4;
  Bytes option{0x00, 0x0C};  // PADDING
  appendU16(option, static_cast<std::uint16_t>(padding));
  option.resize(option.size() + padding, 0);
  return build(option);
}

MixOutcome askAmongGarbage(const UdpClient& client,
                           std::span<const std::pair<std::string_view, std::uint16_t>> questions,
                           std::uint16_t count, unsigned seed) {
  constexpr std::size_t kWindow = 16;
  std::mt19937 random(seed);
  std::set<std::uint16_t> pending;
  MixOutcome outcome;
  for (std::uint16_t id = 0; id < count || !pending.empty();) {
    if (id < count && pending.size() < kWindow) {
      Bytes garbage(1 + random() % 600);
      for (auto& byte : garbage) byte = static_cast<std::uint8_t>(random());
      // QR clear and opcode QUERY, so that the garbage reaches the parser: a
      // response gets no reply at all, another opcode NOTIMP.
      if (garbage.size() > 2) garbage[2] &= 0x07;
      client.send(garbage);
      const auto& [name, type] = questions[id % questions.size()];
      client.send(MessageBuilder().id(id).flags(kFlagRd).question(name, type).build());
      pending.insert(id++);
      continue;
    }
    auto reply = client.receive();
    if (!reply) {
      outcome.unanswered += pending.size();
      break;
    }
    if (reply->size() < 12) continue;
    if (((*reply)[3] & 0x0F) == 1) {
      ++outcome.formerr;
    } else {
      pending.erase(readU16At(*reply, 0));
    }
  }
  return outcome;
}

}  // namespace dns::test
