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
// Replies collected beyond this many bytes are sent without waiting for the
// pipelined queries received after them.
constexpr std::size_t kReplyBatchBytes = 16384;

Result<std::vector<std::uint8_t>> allocateBytes(std::size_t size) noexcept {
  try {
    return std::vector<std::uint8_t>(size);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace

// The framed replies of one connection that have not been sent yet. Replies to
// queries that arrived together leave in one send; whatever is collected is
// sent before the handler waits for the peer, so no reply waits for a query.
class TcpDnsServerBase::ReplyWriter {
 public:
  ReplyWriter(int fd, const TcpDnsServerBase& server) noexcept : fd_(fd), server_(server) {}

  // Adds the frame of `reply`, which must be sent before `deadline` (its
  // query's). Errors: OutOfMemory.
  VoidResult append(std::span<const std::uint8_t> reply, std::int64_t deadline) noexcept {
    try {
      if (pending_.empty()) deadline_ = deadline;
      const std::size_t at = pending_.size();
      pending_.resize(at + kLengthPrefixSize + reply.size());
      writeU16(pending_.data() + at, static_cast<std::uint16_t>(reply.size()));
      std::memcpy(pending_.data() + at + kLengthPrefixSize, reply.data(), reply.size());
    } catch (const std::bad_alloc&) {
      return std::unexpected(Error::OutOfMemory);
    }
    return {};
  }

  std::size_t pendingBytes() const noexcept { return pending_.size(); }

  // writeFrame for everything collected: sends what fits at once and waits
  // for room only when nothing does, until the deadline of the oldest reply.
  // Nothing is kept after a failure (the connection ends), so no byte is ever
  // sent twice. Errors: Timeout, ConnectionClosed, NetworkError.
  VoidResult flush() noexcept {
    std::span<const std::uint8_t> rest(pending_);
    VoidResult status;
    while (!rest.empty() && status) {
      auto sent = sendNow(fd_, rest);
      if (!sent) {
        status = std::unexpected(sent.error());
      } else if (*sent == 0) {
        status = server_.waitReady(fd_, POLLOUT, deadline_);
      } else {
        rest = rest.subspan(*sent);
      }
    }
    pending_.clear();
    return status;
  }

 private:
  int fd_;
  const TcpDnsServerBase& server_;
  std::vector<std::uint8_t> pending_;
  std::int64_t deadline_ = 0;
};

// A connection's buffered reader: one receive takes whatever the peer has sent,
// up to 4096 bytes, so queries that arrive together need no further calls.
class TcpDnsServerBase::FrameReader {
 public:
  FrameReader(int fd, const TcpDnsServerBase& server, ReplyWriter& writer) noexcept
      : fd_(fd), server_(server), writer_(writer) {}

  // Bytes received and not yet taken.
  std::size_t buffered() const noexcept { return end_ - begin_; }

  // readFrame: fills `out` completely before `deadline`; the replies collected
  // so far are sent before the socket is read. Errors: Timeout,
  // ConnectionClosed (end of stream or reset), NetworkError, and those of
  // sending the replies.
  VoidResult readFrame(std::span<std::uint8_t> out, std::int64_t deadline) noexcept {
    std::size_t filled = 0;
    for (;;) {
      const std::size_t take = std::min(out.size() - filled, buffered());
      std::memcpy(out.data() + filled, buffer_.data() + begin_, take);
      begin_ += take;
      filled += take;
      if (filled == out.size()) return {};
      DNS_RETURN_IF_ERROR(fill(deadline));
    }
  }

 private:
  // One read of what has arrived; waits (waitReadable) only when nothing has,
  // which saves a poll per read while queries keep coming.
  VoidResult fill(std::int64_t deadline) noexcept {
    begin_ = end_ = 0;
    DNS_RETURN_IF_ERROR(writer_.flush());
    for (;;) {
      DNS_ASSIGN_OR_RETURN(const std::optional<std::size_t> received, receiveNow(fd_, buffer_));
      if (received) {
        if (*received == 0) return std::unexpected(Error::ConnectionClosed);
        end_ = *received;
        return {};
      }
      DNS_RETURN_IF_ERROR(server_.waitReady(fd_, POLLIN, deadline));
    }
  }

  int fd_;
  const TcpDnsServerBase& server_;
  ReplyWriter& writer_;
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
                     {.pause_ms = kAcceptErrorPauseMs}),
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
  ReplyWriter writer(connection.get(), *this);
  FrameReader reader(connection.get(), *this, writer);
  std::uint32_t queries_handled = 0;
  VoidResult status;
  while (status && !stopRequested()) {
    if (config_.max_queries_per_connection != 0 && queries_handled >= config_.max_queries_per_connection) break;
    auto outcome = handleQuery(reader, writer, peer);
    if (!outcome) {
      status = std::unexpected(outcome.error());
    } else if (*outcome == QueryOutcome::end_of_queries) {
      break;
    } else {
      ++queries_handled;
    }
  }
  // The replies of the queries answered before the end still go out.
  auto flushed = writer.flush();
  if (status) status = flushed;
  if (!status && status.error() != Error::Timeout && status.error() != Error::ConnectionClosed) {
    log::warning("TCP query error: error.", errorName(status.error()));
  }
}

Result<TcpDnsServerBase::QueryOutcome> TcpDnsServerBase::handleQuery(FrameReader& reader, ReplyWriter& writer,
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
  DNS_RETURN_IF_ERROR(writer.append(*reply, deadline));
  // Pipelined queries already received are answered first, so that their
  // replies leave together.
  if (reader.buffered() == 0 || writer.pendingBytes() >= kReplyBatchBytes) DNS_RETURN_IF_ERROR(writer.flush());
  return QueryOutcome::answered;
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
