#include "base/socket.hpp"

#include <fcntl.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <iterator>
#include <new>

#include "base/event_loop.hpp"

namespace dns {
namespace {

// The failure of the system call that just returned, named by the table.
std::unexpected<Error> failed(Error otherwise) noexcept { return std::unexpected(systemError(errno, otherwise)); }

int pollTimeout(std::int64_t timeout_ms) noexcept {
  return static_cast<int>(std::clamp<std::int64_t>(timeout_ms, 0, INT_MAX));
}

}  // namespace

Result<Fd> openSocket(int family, int type, int protocol) noexcept {
  Fd fd(::socket(family, type | SOCK_CLOEXEC, protocol));
  if (!fd) return failed(Error::SocketCreateFailed);
  return fd;
}

VoidResult bindSocket(int fd, const SocketAddress& address) noexcept {
  if (::bind(fd, address.raw(), address.length) != 0) return failed(Error::BindFailed);
  return {};
}

Result<Fd> openEphemeralUdpSocket(int family) noexcept {
  DNS_ASSIGN_OR_RETURN(Fd fd, openSocket(family, SOCK_DGRAM));
  SocketAddress any;
  any.storage.ss_family = static_cast<sa_family_t>(family);
  any.length = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  DNS_RETURN_IF_ERROR(bindSocket(fd.get(), any));
  return fd;
}

namespace {

Result<Fd> openUdpSocket(const SocketAddress& address, bool shared, int receive_buffer_bytes) noexcept {
  DNS_ASSIGN_OR_RETURN(Fd fd, openSocket(address.family(), SOCK_DGRAM));
  if (address.family() == AF_INET6) (void)setSocketOption(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, 0);
  if (receive_buffer_bytes > 0) (void)setSocketOption(fd.get(), SOL_SOCKET, SO_RCVBUF, receive_buffer_bytes);
  if (shared) DNS_RETURN_IF_ERROR(setSocketOption(fd.get(), SOL_SOCKET, SO_REUSEPORT, 1));
  DNS_RETURN_IF_ERROR(bindSocket(fd.get(), address));
  return fd;
}

// Every datagram to the socket numbered by its payload's first 16 bits
// modulo `count`: a program for the port's group of sockets (classic BPF, run
// on the payload after the UDP header). A payload too short to load ends the
// program with 0, the first socket.
void steerByFirstWord(int fd, std::size_t count) noexcept {
  sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 0),
      BPF_STMT(BPF_ALU | BPF_MOD | BPF_K, static_cast<std::uint32_t>(count)),
      BPF_STMT(BPF_RET | BPF_A, 0),
  };
  sock_fprog filter{.len = std::size(program), .filter = program};
  // Without it the system's hash of the sender spreads the datagrams instead.
  (void)::setsockopt(fd, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &filter, sizeof(filter));
}

}  // namespace

Result<std::vector<Fd>> openSharedUdpSockets(const SocketAddress& address, std::size_t count,
                                             int receive_buffer_bytes) noexcept {
  SocketAddress shared_address;
  {
    DNS_ASSIGN_OR_RETURN(Fd probe, openUdpSocket(address, false, 0));
    DNS_ASSIGN_OR_RETURN(shared_address, localAddress(probe.get()));
  }
  std::vector<Fd> sockets;
  try {
    sockets.reserve(std::max<std::size_t>(count, 1));
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  while (sockets.size() < std::max<std::size_t>(count, 1)) {
    DNS_ASSIGN_OR_RETURN(Fd fd, openUdpSocket(shared_address, true, receive_buffer_bytes));
    sockets.push_back(std::move(fd));
  }
  if (sockets.size() > 1) steerByFirstWord(sockets.front().get(), sockets.size());
  return sockets;
}

VoidResult listenOn(int fd, int backlog) noexcept {
  if (::listen(fd, backlog) != 0) return failed(Error::ListenFailed);
  return {};
}

Result<SocketAddress> localAddress(int fd) noexcept {
  SocketAddress bound;
  bound.length = sizeof(bound.storage);
  if (::getsockname(fd, bound.raw(), &bound.length) != 0) return failed(Error::NetworkError);
  return bound;
}

VoidResult setSocketOption(int fd, int level, int name, int value) noexcept {
  if (::setsockopt(fd, level, name, &value, sizeof(value)) != 0) return failed(Error::Unexpected);
  return {};
}

VoidResult setReceiveTimeout(int fd, std::int64_t timeout_ms) noexcept {
  const timeval limit{.tv_sec = timeout_ms / 1000, .tv_usec = (timeout_ms % 1000) * 1000};
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit)) != 0) return failed(Error::Unexpected);
  return {};
}

Result<std::size_t> sendTo(int fd, std::span<const std::uint8_t> bytes, const SocketAddress& to) noexcept {
  const ssize_t n = ::sendto(fd, bytes.data(), bytes.size(), 0, to.raw(), to.length);
  if (n < 0) return failed(Error::NetworkError);
  return static_cast<std::size_t>(n);
}

namespace {

Result<std::size_t> receiveFromWithFlags(int fd, std::span<std::uint8_t> buffer, SocketAddress& from,
                                         int flags) noexcept {
  from = SocketAddress{};
  from.length = sizeof(from.storage);
  const ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), flags, from.raw(), &from.length);
  if (n >= 0) return static_cast<std::size_t>(n);
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return std::unexpected(Error::Timeout);
  return failed(Error::NetworkError);
}

}  // namespace

Result<std::size_t> receiveFrom(int fd, std::span<std::uint8_t> buffer, SocketAddress& from) noexcept {
  return receiveFromWithFlags(fd, buffer, from, 0);
}

Result<std::size_t> receiveFromNow(int fd, std::span<std::uint8_t> buffer, SocketAddress& from) noexcept {
  return receiveFromWithFlags(fd, buffer, from, MSG_DONTWAIT);
}

Result<std::size_t> receiveSome(int fd, std::span<std::uint8_t> buffer, Error otherwise) noexcept {
  for (;;) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::unexpected(Error::Timeout);
    return failed(otherwise);
  }
}

Result<std::optional<std::size_t>> receiveNow(int fd, std::span<std::uint8_t> buffer) noexcept {
  for (;;) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
    return failed(Error::NetworkError);
  }
}

namespace {

Result<std::size_t> sendWithFlags(int fd, std::span<const std::uint8_t> bytes, int flags) noexcept {
  const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | flags);
  if (n >= 0) return static_cast<std::size_t>(n);
  if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return 0;
  return failed(Error::NetworkError);
}

}  // namespace

Result<std::size_t> sendSome(int fd, std::span<const std::uint8_t> bytes) noexcept {
  return sendWithFlags(fd, bytes, 0);
}

Result<std::size_t> sendNow(int fd, std::span<const std::uint8_t> bytes) noexcept {
  return sendWithFlags(fd, bytes, MSG_DONTWAIT);
}

Result<std::size_t> sendTwoParts(int fd, std::span<const std::uint8_t> first,
                                 std::span<const std::uint8_t> second) noexcept {
  iovec parts[2] = {{const_cast<std::uint8_t*>(first.data()), first.size()},
                    {const_cast<std::uint8_t*>(second.data()), second.size()}};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = 2;
  const ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
  if (n < 0) return failed(Error::NetworkError);
  return static_cast<std::size_t>(n);
}

VoidResult connectTo(int fd, const SocketAddress& address) noexcept {
  if (::connect(fd, address.raw(), address.length) != 0) return failed(Error::NetworkError);
  return {};
}

VoidResult connectWithin(int fd, const SocketAddress& address, std::uint32_t timeout_ms) noexcept {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return failed(Error::NetworkError);
  if (::connect(fd, address.raw(), address.length) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return failed(Error::NetworkError);
    pollfd entry{fd, POLLOUT, 0};
    DNS_ASSIGN_OR_RETURN(const int ready, pollEntries(std::span(&entry, 1), timeout_ms));
    if (ready == 0) return std::unexpected(Error::Timeout);
    int pending = 0;
    socklen_t length = sizeof(pending);
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length) != 0) return failed(Error::NetworkError);
    if (pending != 0) return std::unexpected(systemError(pending, Error::NetworkError));
  }
  if (::fcntl(fd, F_SETFL, flags) != 0) return failed(Error::NetworkError);
  return {};
}

Result<int> pollEntries(std::span<pollfd> entries, std::int64_t timeout_ms) noexcept {
  // A fiber of an event loop gives its thread back while it waits.
  if (timeout_ms > 0) {
    if (auto waited = EventLoop::pollInFiber(entries, timeout_ms)) return *waited;
  }
  for (pollfd& entry : entries) entry.revents = 0;
  const int n = ::poll(entries.data(), entries.size(), pollTimeout(timeout_ms));
  if (n < 0) return std::unexpected(Error::NetworkError);
  return n;
}

Result<uid_t> peerUserId(int fd) noexcept {
  ucred peer{};
  socklen_t length = sizeof(peer);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof(peer)) {
    return std::unexpected(Error::NetworkError);
  }
  return peer.uid;
}

uid_t effectiveUserId() noexcept { return ::geteuid(); }

}  // namespace dns
