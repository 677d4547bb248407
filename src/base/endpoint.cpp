#include "base/endpoint.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "base/log.hpp"
#include "base/socket.hpp"

namespace dns {
namespace {

struct Accepted {
  Fd connection;
  SocketAddress peer;
};

Result<Accepted> acceptConnection(int listener) noexcept {
  for (;;) {
    sockaddr_storage peer{};
    socklen_t peer_length = sizeof(peer);
    int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &peer_length, SOCK_CLOEXEC);
    if (fd >= 0) {
      return Accepted{Fd(fd), SocketAddress::fromSockaddr(reinterpret_cast<const sockaddr*>(&peer), peer_length)};
    }
    switch (errno) {
      case EINTR:
        continue;
      case EINVAL:  // shut down by stopAccepting
      case EBADF:
      case ENOTSOCK:
        return std::unexpected(Error::SocketNotListening);
      default:
        return std::unexpected(systemError(errno, Error::NetworkError));
    }
  }
}

// Connects once and hangs up, so that an accept still blocked on the listener
// returns. Failure means nothing is listening any more, which is just as good.
void wakeAccept(const SocketAddress& address) noexcept {
  if (address.length == 0) return;
  if (auto probe = openSocket(address.family(), SOCK_STREAM)) (void)connectTo(probe->get(), address);
}

}  // namespace

Result<Fd> listenTcp(const SocketAddress& address, bool reuse_port, SocketAddress& bound) noexcept {
  // The endpoints name fewer failures than the platform: any failure to create
  // the socket is SocketCreateFailed, a bind fails with AddressInUse or else
  // BindFailed, and reading the bound address back counts as ListenFailed.
  auto fd = openSocket(address.family(), SOCK_STREAM, IPPROTO_TCP);
  if (!fd) return std::unexpected(Error::SocketCreateFailed);
  DNS_RETURN_IF_ERROR(setSocketOption(fd->get(), SOL_SOCKET, SO_REUSEADDR, 1));
  if (reuse_port) DNS_RETURN_IF_ERROR(setSocketOption(fd->get(), SOL_SOCKET, SO_REUSEPORT, 1));
  if (auto bound_to = bindSocket(fd->get(), address); !bound_to) {
    return std::unexpected(bound_to.error() == Error::AddressInUse ? Error::AddressInUse : Error::BindFailed);
  }
  DNS_RETURN_IF_ERROR(listenOn(fd->get(), 128));
  auto local = localAddress(fd->get());
  if (!local) return std::unexpected(Error::ListenFailed);
  bound = *local;
  return std::move(*fd);
}

std::string_view takeWord(std::string_view& text) noexcept {
  const std::size_t start = text.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    text = {};
    return {};
  }
  text.remove_prefix(start);
  const std::size_t end = std::min(text.find(' '), text.size());
  const std::string_view word = text.substr(0, end);
  text.remove_prefix(end);
  return word;
}

Result<bool> pollFor(int fd, short events, std::int64_t timeout_ms) noexcept {
  pollfd entry{};
  entry.fd = fd;
  entry.events = events;
  const int timeout = static_cast<int>(std::clamp<std::int64_t>(timeout_ms, 0, INT_MAX));
  for (;;) {
    int n = ::poll(&entry, 1, timeout);
    if (n >= 0) return n > 0;
    if (errno != EINTR) return std::unexpected(Error::NetworkError);
  }
}

void StreamWriter::write(std::string_view bytes) noexcept {
  while (!bytes.empty() && !failed_) {
    const std::size_t take = std::min(bytes.size(), buffer_.size() - used_);
    std::memcpy(buffer_.data() + used_, bytes.data(), take);
    used_ += take;
    bytes.remove_prefix(take);
    if (used_ == buffer_.size()) flush();
  }
}

bool StreamWriter::flush() noexcept {
  std::size_t sent = 0;
  while (sent < used_ && !failed_) {
    ssize_t n = ::send(fd_, buffer_.data() + sent, used_ - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failed_ = true;
      break;
    }
    sent += static_cast<std::size_t>(n);
  }
  used_ = 0;
  return !failed_;
}

StreamEndpoint::~StreamEndpoint() { stopAccepting(); }

bool StreamEndpoint::admit(int) noexcept { return true; }

VoidResult StreamEndpoint::startAccepting(Fd listener, SocketAddress wake_address) noexcept {
  listener_ = std::move(listener);
  wake_address_ = wake_address;
  should_stop_.store(false);
  auto thread = startThread([this] { acceptLoop(); });
  if (!thread) {
    listener_.reset();
    return std::unexpected(thread.error());
  }
  accept_thread_ = std::move(*thread);
  return {};
}

void StreamEndpoint::stopAccepting() noexcept {
  should_stop_.store(true);
  if (listener_) {
    ::shutdown(listener_.get(), SHUT_RDWR);
    wakeAccept(wake_address_);
  }
  if (accept_thread_.joinable()) accept_thread_.join();
  listener_.reset();
  waitForConnectionThreads();
}

void StreamEndpoint::acceptLoop() noexcept {
  acceptUntilStopped();
  if (!messages_.loop_stopped.empty()) log::info(messages_.loop_stopped);
}

void StreamEndpoint::acceptUntilStopped() noexcept {
  while (!should_stop_.load()) {
    auto accepted = acceptConnection(listener_.get());
    if (!accepted) {
      const Error error = accepted.error();
      if (error == Error::Canceled || error == Error::SocketNotListening) return;
      if (should_stop_.load()) return;
      onAcceptFailure(error);
      continue;
    }
    Fd connection = std::move(accepted->connection);
    if (should_stop_.load()) return;
    if (!admit(connection.get())) continue;

    std::uint32_t seen = 0;
    if (!reserveSlot(seen)) {
      const std::string from = messages_.name_rejected_peer ? " from " + accepted->peer.toString() : "";
      log::warning(messages_.limit_reached, seen, "/", max_connections_, "), rejecting connection", from);
      continue;
    }
    spawnConnectionThread(std::move(connection), accepted->peer);
  }
}

void StreamEndpoint::onAcceptFailure(Error error) noexcept {
  if (error == Error::SystemResources && accept_failures_.throttle_resource_failures) {
    if (const auto not_logged = resource_failure_log_.admit(io_.monotonicMs())) {
      if (*not_logged == 0) {
        log::warning(messages_.accept_error, errorName(error));
      } else {
        log::warning(messages_.accept_error, errorName(error), " (", *not_logged, " more not logged)");
      }
    }
    io_.sleepMs(kResourcePauseMs);
    return;
  }
  log::warning(messages_.accept_error, errorName(error));
  if (accept_failures_.pause_ms != 0) io_.sleepMs(accept_failures_.pause_ms);
}

bool StreamEndpoint::reserveSlot(std::uint32_t& seen) noexcept {
  std::uint32_t current = active_handlers_.load();
  while (current < max_connections_) {
    if (active_handlers_.compare_exchange_weak(current, current + 1)) return true;
  }
  seen = current;
  return false;
}

void StreamEndpoint::spawnConnectionThread(Fd connection, const SocketAddress& peer) noexcept {
  auto thread = startThread([this, connection = std::move(connection), peer]() mutable {
    serve(std::move(connection), peer);
    // Giving the slot back is the last touch of the endpoint: once the count
    // reaches 0, stopAccepting returns and the owner may free it.
    active_handlers_.fetch_sub(1);
  });
  if (!thread) {
    log::warning(messages_.spawn_failed, errorName(thread.error()));
    active_handlers_.fetch_sub(1);
    return;  // the connection was closed with the failed thread's state
  }
  thread->detach();
}

void StreamEndpoint::waitForConnectionThreads() const noexcept {
  std::uint64_t pause_ms = 1;
  while (active_handlers_.load() != 0) {
    io_.sleepMs(pause_ms);
    if (pause_ms < 100) pause_ms *= 2;
  }
}

}  // namespace dns
