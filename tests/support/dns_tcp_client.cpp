#include "support/dns_tcp_client.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "support/stream_client.hpp"

namespace dns::test {

Bytes frame(const Bytes& message) {
  Bytes out(2 + message.size());
  out[0] = static_cast<std::uint8_t>(message.size() >> 8);
  out[1] = static_cast<std::uint8_t>(message.size());
  std::copy(message.begin(), message.end(), out.begin() + 2);
  return out;
}

DnsTcpClient::DnsTcpClient(const SocketAddress& address) : fd_(connectTcp(address)) {}

bool DnsTcpClient::send(const Bytes& bytes) {
  return sendAll(fd_.get(), std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

bool DnsTcpClient::receiveMore(int timeout_ms) {
  if (closed_) return false;
  pollfd entry{fd_.get(), POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&entry, 1, timeout_ms);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return false;
  std::uint8_t chunk[65536];
  ssize_t n;
  do {
    n = ::recv(fd_.get(), chunk, sizeof(chunk), 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    closed_ = true;
    return false;
  }
  pending_.insert(pending_.end(), chunk, chunk + n);
  return true;
}

std::optional<Bytes> DnsTcpClient::readReply(int timeout_ms) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (pending_.size() >= 2) {
      const std::size_t length = (std::size_t{pending_[0]} << 8) | pending_[1];
      if (pending_.size() >= 2 + length) {
        Bytes message(pending_.begin() + 2, pending_.begin() + 2 + static_cast<std::ptrdiff_t>(length));
        pending_.erase(pending_.begin(), pending_.begin() + 2 + static_cast<std::ptrdiff_t>(length));
        return message;
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || !receiveMore(static_cast<int>(left))) return std::nullopt;
  }
}

bool DnsTcpClient::closedByServer(int timeout_ms) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!closed_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    if (!receiveMore(static_cast<int>(left)) && !closed_) return false;
  }
  return pending_.empty();
}

}  // namespace dns::test
