// The platform layer's sockets: every socket system call of the layers above
// goes through these small functions.
//
// A failed call is named by systemError (base/io.hpp), with the name given
// here for what the table leaves unnamed. A caller whose protocol names a
// failure otherwise (the HTTP endpoint knows only AddressInUse and BindFailed
// for a bind, the upstream transport only NetworkError) narrows the error
// where it calls.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "base/io.hpp"

namespace dns {

// A socket of `family` (AF_INET, AF_INET6, AF_UNIX) and `type` (SOCK_DGRAM,
// SOCK_STREAM), close-on-exec. Otherwise: SocketCreateFailed.
[[nodiscard]] Result<Fd> openSocket(int family, int type, int protocol = 0) noexcept;

// Binds `fd` to `address`. Otherwise: BindFailed.
[[nodiscard]] VoidResult bindSocket(int fd, const SocketAddress& address) noexcept;

// A UDP socket bound to the unspecified address of `family` (0.0.0.0 or ::)
// and port 0, so the system picks the source address and port.
[[nodiscard]] Result<Fd> openEphemeralUdpSocket(int family) noexcept;

// `count` UDP sockets (at least 1) bound to one `address`, sharing it
// (SO_REUSEPORT), each with a receive buffer of `receive_buffer_bytes` when
// the system grants it (0: its default); an IPv6 address also takes
// IPv4-mapped peers. A test bind without sharing comes first, so that an
// address any socket holds already, sharing or not, fails with AddressInUse
// as a single socket's bind would, and a port of 0 is chosen by the system
// once, for all of them. Each datagram arriving goes to the socket numbered
// by the first two bytes of its payload (a DNS message's ID) modulo `count`,
// or by the system's hash of its sender when that steering cannot be
// installed; a socket that joins the port later gets nothing. Errors: those
// of openSocket and bindSocket.
[[nodiscard]] Result<std::vector<Fd>> openSharedUdpSockets(const SocketAddress& address, std::size_t count,
                                                           int receive_buffer_bytes) noexcept;

// listen() with `backlog`. Otherwise: ListenFailed.
[[nodiscard]] VoidResult listenOn(int fd, int backlog) noexcept;

// The address `fd` is bound to (a port of 0 replaced by the system's choice).
// Otherwise: NetworkError.
[[nodiscard]] Result<SocketAddress> localAddress(int fd) noexcept;

// setsockopt with an int value. Otherwise: Unexpected.
[[nodiscard]] VoidResult setSocketOption(int fd, int level, int name, int value) noexcept;

// Gives every receive on `fd` a time limit. Otherwise: Unexpected.
[[nodiscard]] VoidResult setReceiveTimeout(int fd, std::int64_t timeout_ms) noexcept;

// One datagram to `to`; the number of bytes sent. Otherwise: NetworkError.
[[nodiscard]] Result<std::size_t> sendTo(int fd, std::span<const std::uint8_t> bytes,
                                         const SocketAddress& to) noexcept;

// One datagram into `buffer` (a longer one is cut) and its sender. A receive
// time limit that ran out (EAGAIN) and an interrupted wait: Timeout.
// Otherwise: NetworkError.
[[nodiscard]] Result<std::size_t> receiveFrom(int fd, std::span<std::uint8_t> buffer,
                                              SocketAddress& from) noexcept;
// receiveFrom that never waits: Timeout when no datagram is queued.
[[nodiscard]] Result<std::size_t> receiveFromNow(int fd, std::span<std::uint8_t> buffer,
                                                 SocketAddress& from) noexcept;

// One receive of at most `buffer.size()` bytes from a connected stream
// socket: the count, 0 at the end of the stream. Interrupted calls are
// retried; a receive time limit that ran out (or a socket that would block) is
// Timeout. Otherwise: `otherwise`.
[[nodiscard]] Result<std::size_t> receiveSome(int fd, std::span<std::uint8_t> buffer,
                                              Error otherwise = Error::NetworkError) noexcept;
[[nodiscard]] inline Result<std::size_t> receiveSome(int fd, std::span<char> buffer,
                                                     Error otherwise = Error::NetworkError) noexcept {
  return receiveSome(fd, std::span(reinterpret_cast<std::uint8_t*>(buffer.data()), buffer.size()), otherwise);
}

// One receive from a connected stream socket that never waits: the count, 0
// at the end of the stream, none when nothing has arrived (wait and try
// again). Interrupted calls are retried. Otherwise: named by the table (a reset
// connection is ConnectionClosed), otherwise NetworkError.
[[nodiscard]] Result<std::optional<std::size_t>> receiveNow(int fd, std::span<std::uint8_t> buffer) noexcept;

// One send of `bytes` on a connected stream socket, never raising SIGPIPE:
// the count written, 0 when the call was interrupted or would block (wait and
// try again). Otherwise: NetworkError.
[[nodiscard]] Result<std::size_t> sendSome(int fd, std::span<const std::uint8_t> bytes) noexcept;
// sendSome that never waits for room in the socket's buffer: it sends what
// fits now, 0 when nothing does.
[[nodiscard]] Result<std::size_t> sendNow(int fd, std::span<const std::uint8_t> bytes) noexcept;

// `first` then `second` in one send on a stream socket, without SIGPIPE; the
// number of bytes sent, which may be fewer. Otherwise: NetworkError.
[[nodiscard]] Result<std::size_t> sendTwoParts(int fd, std::span<const std::uint8_t> first,
                                               std::span<const std::uint8_t> second) noexcept;

// A blocking connect. Otherwise: NetworkError.
[[nodiscard]] VoidResult connectTo(int fd, const SocketAddress& address) noexcept;

// Connects in non-blocking mode and waits up to `timeout_ms` for a connect
// still in progress (or interrupted), reads its outcome, then restores
// blocking mode. Timeout when the wait runs out; an outcome or any other step
// failing: named by the table, otherwise NetworkError.
[[nodiscard]] VoidResult connectWithin(int fd, const SocketAddress& address, std::uint32_t timeout_ms) noexcept;

// Waits until one of `entries` has one of its events or `timeout_ms` has
// passed (clamped to 0 .. 2^31 - 1); clears and fills their revents. The
// number of ready entries, 0 on time-out. Entries with fd -1 are skipped.
// A failed wait, an interrupted one included: NetworkError. Called from a
// fiber of an event loop, a wait with time to run suspends the fiber instead
// of blocking the thread (EventLoop::pollInFiber).
[[nodiscard]] Result<int> pollEntries(std::span<pollfd> entries, std::int64_t timeout_ms) noexcept;

// The user ID of the process at the other end of a Unix-domain socket.
// Otherwise: NetworkError.
[[nodiscard]] Result<uid_t> peerUserId(int fd) noexcept;
// The effective user ID of this process.
[[nodiscard]] uid_t effectiveUserId() noexcept;

}  // namespace dns
