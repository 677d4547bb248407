#include "support/udp_client.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <random>
#include <set>

namespace dns::test {

UdpClient::UdpClient(const SocketAddress& server) : server_(server) {
  fd_.reset(::socket(server.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0));
}

UdpClient::UdpClient(std::uint16_t port) : UdpClient(*SocketAddress::fromIp("127.0.0.1", port)) {}

void UdpClient::send(const Bytes& datagram) const {
  (void)::sendto(fd_.get(), datagram.data(), datagram.size(), 0, server_.raw(), server_.length);
}

std::optional<Bytes> UdpClient::receive(int timeout_ms) const {
  pollfd entry{.fd = fd_.get(), .events = POLLIN, .revents = 0};
  if (::poll(&entry, 1, timeout_ms) != 1) return std::nullopt;
  Bytes buffer(65536);
  const ssize_t n = ::recv(fd_.get(), buffer.data(), buffer.size(), 0);
  if (n < 0) return std::nullopt;
  buffer.resize(static_cast<std::size_t>(n));
  return buffer;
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
