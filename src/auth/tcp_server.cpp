#include "auth/tcp_server.hpp"

#include <poll.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <new>

#include "base/log.hpp"
#include "codec/header.hpp"

namespace dns {
namespace {

constexpr std::size_t kLengthPrefixSize = 2;
constexpr std::size_t kMaxTcpMessage = 65535;  // what the 2-byte prefix can announce
constexpr std::uint64_t kAcceptErrorPauseMs = 100;

Result<std::vector<std::uint8_t>> allocateBytes(std::size_t size) noexcept {
  try {
    return std::vector<std::uint8_t>(size);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace

// A connection's buffered reader: one receive takes whatever the peer has sent,
// up to 4096 bytes, so queries that arrive together need no further calls.
class TcpDnsServerBase::FrameReader {
 public:
  FrameReader(int fd, const TcpDnsServerBase& server) noexcept : fd_(fd), server_(server) {}

  int fd() const noexcept { return fd_; }

  // readFrame: fills `out` completely before `deadline`. Errors: Timeout,
  // ConnectionClosed (end of stream or reset), NetworkError.
  VoidResult readFrame(std::span<std::uint8_t> out, std::int64_t deadline) noexcept {
    std::size_t filled = 0;
    for (;;) {
      const std::size_t take = std::min(out.size() - filled, end_ - begin_);
      std::memcpy(out.data() + filled, buffer_.data() + begin_, take);
      begin_ += take;
      filled += take;
      if (filled == out.size()) return {};
      DNS_RETURN_IF_ERROR(server_.waitReady(fd_, POLLIN, deadline));
      DNS_ASSIGN_OR_RETURN(const std::size_t received, receiveSome(fd_, buffer_));
      if (received == 0) return std::unexpected(Error::ConnectionClosed);
      begin_ = 0;
      end_ = received;
    }
  }

 private:
  int fd_;
  const TcpDnsServerBase& server_;
  std::array<std::uint8_t, 4096> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

TcpDnsServerBase::TcpDnsServerBase(IoContext io, SocketAddress listen_addr, const DnsName& zone_origin) noexcept
    : StreamEndpoint(io, Config{}.max_connections,
                     {.accept_error = "TCP accept error: error.",
                      .limit_reached = "TCP connection limit reached (",
                      .spawn_failed = "Failed to spawn connection handler: error.",
                      .name_rejected_peer = true,
                      .loop_stopped = "TCP accept loop stopped"},
                     kAcceptErrorPauseMs),
      listen_addr_(listen_addr),
      zone_origin_(zone_origin) {}

VoidResult TcpDnsServerBase::start() noexcept {
  if (hasListener()) return std::unexpected(Error::AlreadyStarted);
  SocketAddress bound;
  DNS_ASSIGN_OR_RETURN(Fd listener, listenTcp(listen_addr_, /*reuse_port=*/true, bound));
  listen_addr_ = bound;
  log::info("TCP DNS server listening on ", bound.toString());
  return startAccepting(std::move(listener), bound);
}

void TcpDnsServerBase::stop() noexcept {
  if (!hasListener()) return;
  stopAccepting();
}

void TcpDnsServerBase::serve(Fd connection, const SocketAddress& peer) noexcept {
  FrameReader reader(connection.get(), *this);
  std::uint32_t queries_handled = 0;
  while (!stopRequested()) {
    if (config_.max_queries_per_connection != 0 && queries_handled >= config_.max_queries_per_connection) return;
    auto outcome = handleQuery(reader, peer);
    if (!outcome) {
      const Error error = outcome.error();
      if (error != Error::Timeout && error != Error::ConnectionClosed) {
        log::warning("TCP query error: error.", errorName(error));
      }
      return;
    }
    if (*outcome == QueryOutcome::end_of_queries) return;
    ++queries_handled;
  }
}

Result<TcpDnsServerBase::QueryOutcome> TcpDnsServerBase::handleQuery(FrameReader& reader,
                                                                     const SocketAddress& client) noexcept {
  const std::int64_t deadline = io().monotonicMs() + config_.timeout_ms;
  std::array<std::uint8_t, kLengthPrefixSize> length_bytes;
  DNS_RETURN_IF_ERROR(reader.readFrame(length_bytes, deadline));
  const std::size_t length = readU16(length_bytes.data());
  // A zero length announces no message: the client is done (no reply).
  if (length == 0) return QueryOutcome::end_of_queries;
  if (length > config_.max_message_size) return std::unexpected(Error::MessageTooLarge);

  DNS_ASSIGN_OR_RETURN(std::vector<std::uint8_t> body, allocateBytes(length));
  DNS_RETURN_IF_ERROR(reader.readFrame(body, deadline));

  auto reply = answer(body, client);
  if (!reply) {
    log::warning("Query processing error: error.", errorName(reply.error()));
    return std::unexpected(Error::NetworkError);
  }
  if (reply->size() > kMaxTcpMessage) {
    log::error("Response too large for TCP: ", reply->size(), " bytes");
    return std::unexpected(Error::MessageTooLarge);
  }
  DNS_ASSIGN_OR_RETURN(std::vector<std::uint8_t> frame, allocateBytes(kLengthPrefixSize + reply->size()));
  writeU16(frame.data(), static_cast<std::uint16_t>(reply->size()));
  std::memcpy(frame.data() + kLengthPrefixSize, reply->data(), reply->size());
  DNS_RETURN_IF_ERROR(writeFrame(reader.fd(), frame, deadline));
  return QueryOutcome::answered;
}

VoidResult TcpDnsServerBase::writeFrame(int fd, std::span<const std::uint8_t> bytes,
                                        std::int64_t deadline) const noexcept {
  while (!bytes.empty()) {
    DNS_RETURN_IF_ERROR(waitReady(fd, POLLOUT, deadline));
    DNS_ASSIGN_OR_RETURN(const std::size_t sent, sendSome(fd, bytes));
    bytes = bytes.subspan(sent);
  }
  return {};
}

// waitReadable / waitWritable: Timeout once the deadline has passed or nothing
// became ready before it.
VoidResult TcpDnsServerBase::waitReady(int fd, short events, std::int64_t deadline) const noexcept {
  const std::int64_t remaining = deadline - io().monotonicMs();
  if (remaining <= 0) return std::unexpected(Error::Timeout);
  DNS_ASSIGN_OR_RETURN(const bool ready, pollFor(fd, events, remaining));
  if (!ready) return std::unexpected(Error::Timeout);
  return {};
}

}  // namespace dns
