#include "engine/resolver.hpp"

#include <algorithm>
#include <cstring>
#include <new>

#include "base/socket.hpp"
#include "codec/header.hpp"
#include "codec/reader.hpp"

namespace dns {
namespace {

// Every failure of the platform's socket calls is a NetworkError here; a
// connect's time running out stays a Timeout.
template <typename T>
Result<T> asNetworkError(Result<T> result) {
  if (result || result.error() == Error::Timeout) return result;
  return std::unexpected(Error::NetworkError);
}

// The end of a wait that starts now: `timeout_ms` from now, or the question's
// deadline when that comes first.
std::int64_t waitEnd(const IoContext& io, const ResolverOptions& options) {
  const std::int64_t end = io.monotonicMs() + options.timeout_ms;
  return options.deadline_ms ? std::min(end, *options.deadline_ms) : end;
}

// The milliseconds of a wait that starts now (never negative).
std::uint32_t waitMs(const IoContext& io, const ResolverOptions& options) {
  return static_cast<std::uint32_t>(std::max<std::int64_t>(0, waitEnd(io, options) - io.monotonicMs()));
}

// A UDP socket of the server's family. Its first send binds it to the
// unspecified address and a port the system picks at random, as binding to
// port 0 would, without a system call of its own.
Result<Fd> openUdpSocket(const SocketAddress& server) {
  auto fd = openSocket(server.family(), SOCK_DGRAM);
  if (!fd) return std::unexpected(Error::NetworkError);
  return fd;
}

VoidResult sendDatagram(int fd, const SocketAddress& server,
                        std::span<const std::uint8_t> request) {
  auto sent = sendTo(fd, request, server);
  if (!sent || *sent != request.size()) return std::unexpected(Error::NetworkError);
  return {};
}

struct Datagram {
  std::array<std::uint8_t, kUpstreamBufferSize> buffer{};
  std::size_t size = 0;
  SocketAddress from;

  std::span<const std::uint8_t> bytes() const { return {buffer.data(), size}; }
};

VoidResult receiveDatagram(int fd, Datagram& out) {
  auto received = receiveFrom(fd, out.buffer, out.from);
  if (!received) return std::unexpected(Error::NetworkError);
  out.size = *received;
  return {};
}

// The one question of a message: name, type and class.
struct Question {
  DnsName name;
  std::uint16_t type = 0;
  std::uint16_t cls = 0;
};

Result<Question> readQuestion(std::span<const std::uint8_t> message) {
  if (message.size() < kHeaderSize || Header::fromSlice(message).qdCount() != 1)
    return std::unexpected(Error::InvalidQuestion);
  PacketReader reader(message, kHeaderSize, kHeaderSize);
  Question question;
  DNS_ASSIGN_OR_RETURN(question.name, reader.readName());
  DNS_ASSIGN_OR_RETURN(question.type, reader.readU16());
  DNS_ASSIGN_OR_RETURN(question.cls, reader.readU16());
  return question;
}

// A datagram answers our request only when it comes from the server we asked
// (address and port) and matches the request.
bool isAcceptable(const Datagram& d, const SocketAddress& server, const ExpectedReply& expected) {
  return d.from.sameEndpoint(server) && expected.matches(d.bytes());
}

// The socket of a fan-out for one address family, opened when first needed.
struct FamilySocket {
  int family = AF_UNSPEC;
  Fd fd;
  bool tried = false;
};

// The socket for `server`, opened on first use; none when its family has
// none or its socket cannot be opened.
FamilySocket* familySocket(std::array<FamilySocket, 2>& sockets, const SocketAddress& server) {
  for (FamilySocket& socket : sockets) {
    if (socket.family != server.family()) continue;
    if (!socket.tried) {
      socket.tried = true;
      if (auto fd = openUdpSocket(server)) socket.fd = std::move(*fd);
    }
    return socket.fd ? &socket : nullptr;
  }
  return nullptr;
}

// The set position of the server a datagram came from, when that server was
// asked and the datagram answers the request.
std::optional<std::size_t> acceptableSender(const Datagram& d, std::span<const SocketAddress> servers,
                                            const std::vector<bool>& sent_to, const ExpectedReply& expected) {
  if (!expected.matches(d.bytes())) return std::nullopt;
  for (std::size_t i = 0; i < servers.size(); ++i) {
    if (sent_to[i] && d.from.sameEndpoint(servers[i])) return i;
  }
  return std::nullopt;
}

// Copies and parses a reply of `server`; any parse failure is ParseError.
Result<QueryResult> parseReply(std::span<const std::uint8_t> bytes, const SocketAddress& server) {
  std::vector<std::uint8_t> packet;
  try {
    packet.assign(bytes.begin(), bytes.end());
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  auto message = DnsMessage::parse(packet);
  if (!message) return std::unexpected(Error::ParseError);
  return QueryResult(std::move(packet), std::move(*message), server);
}

// The accepted UDP reply: truncated ones go to TCP when allowed.
Result<QueryResult> finishUdpReply(const IoContext& io, const SocketAddress& server,
                                   const Datagram& reply, std::span<const std::uint8_t> request,
                                   std::uint16_t query_id, const ResolverOptions& options) {
  if (Header::fromSlice(reply.bytes()).tc()) {
    if (!options.tcp_fallback) return std::unexpected(Error::Truncated);
    if (options.observer != nullptr) options.observer->turningToTcp(server);
    return queryTcp(io, server, request, query_id, options);
  }
  return parseReply(reply.bytes(), server);
}

// Waits for any of `fds` to become readable before `deadline_ms`: the number
// of descriptors with events, 0 when the time is over.
Result<int> pollUntil(const IoContext& io, std::span<pollfd> fds, std::int64_t deadline_ms) {
  std::int64_t remaining = deadline_ms - io.monotonicMs();
  if (remaining <= 0) return 0;
  return pollEntries(fds, remaining);
}

// Sends the 2-byte length and the request in one call where possible, so the
// server sees them together (no small first segment held back by Nagle).
VoidResult writeFramed(int fd, std::span<const std::uint8_t> request) {
  std::uint8_t prefix[2];
  writeU16(prefix, static_cast<std::uint16_t>(request.size()));
  const std::span<const std::uint8_t> length(prefix);
  const std::size_t total = length.size() + request.size();
  std::size_t done = 0;
  while (done < total) {
    const std::size_t prefix_done = std::min(done, length.size());
    auto sent = sendTwoParts(fd, length.subspan(prefix_done), request.subspan(done - prefix_done));
    if (!sent || *sent == 0) return std::unexpected(Error::NetworkError);
    done += *sent;
  }
  return {};
}

}  // namespace

Result<ExpectedReply> ExpectedReply::of(std::span<const std::uint8_t> request,
                                        std::uint16_t query_id) {
  auto question = readQuestion(request);
  if (!question) return std::unexpected(Error::QueryBuildError);
  return ExpectedReply{query_id, question->name, static_cast<QType>(question->type),
                       static_cast<QClass>(question->cls)};
}

bool ExpectedReply::matches(std::span<const std::uint8_t> reply) const {
  if (reply.size() < kHeaderSize) return false;
  const Header header = Header::fromSlice(reply);
  if (header.id() != id || !header.qr() || header.opcode() != Opcode::query) return false;
  auto question = readQuestion(reply);
  return question && question->name.eql(qname) &&
         question->type == static_cast<std::uint16_t>(qtype) &&
         question->cls == static_cast<std::uint16_t>(qclass);
}

Result<QueryResult> queryWithPacket(const IoContext& io, const SocketAddress& server,
                                    std::span<const std::uint8_t> request, std::uint16_t query_id,
                                    const ResolverOptions& options) {
  DNS_ASSIGN_OR_RETURN(Fd fd, openUdpSocket(server));
  return queryWithSocket(io, fd.get(), server, request, query_id, options);
}

Result<QueryResult> queryWithSocket(const IoContext& io, int fd, const SocketAddress& server,
                                    std::span<const std::uint8_t> request, std::uint16_t query_id,
                                    const ResolverOptions& options) {
  DNS_ASSIGN_OR_RETURN(const ExpectedReply expected, ExpectedReply::of(request, query_id));
  Datagram reply;
  for (unsigned attempt = 0; attempt < options.attempts; ++attempt) {
    DNS_RETURN_IF_ERROR(sendDatagram(fd, server, request));
    const std::int64_t deadline = waitEnd(io, options);
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      DNS_ASSIGN_OR_RETURN(int ready, pollUntil(io, std::span(&p, 1), deadline));
      if (ready == 0 || !(p.revents & POLLIN)) break;  // this attempt is over
      DNS_RETURN_IF_ERROR(receiveDatagram(fd, reply));
      if (!isAcceptable(reply, server, expected)) continue;
      return finishUdpReply(io, server, reply, request, query_id, options);
    }
  }
  return std::unexpected(Error::Timeout);
}

Result<QueryResult> queryWithPacketFanout(const IoContext& io,
                                          std::span<const SocketAddress> servers,
                                          std::span<const std::uint8_t> request,
                                          std::uint16_t query_id, const ResolverOptions& options) {
  DNS_ASSIGN_OR_RETURN(const ExpectedReply expected, ExpectedReply::of(request, query_id));
  std::vector<bool> sent_to;
  try {
    sent_to.resize(servers.size());
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  // One socket per address family asks every server of that family, so an
  // exchange holds at most two descriptors however large the set; replies
  // are told apart by their source address and port. A family whose socket
  // cannot be opened (no IPv6 on this host, say) leaves its servers out; the
  // others may still answer.
  std::array<FamilySocket, 2> sockets{FamilySocket{AF_INET, {}, false}, FamilySocket{AF_INET6, {}, false}};
  std::array<pollfd, 2> polls{pollfd{-1, POLLIN, 0}, pollfd{-1, POLLIN, 0}};

  Datagram reply;
  Datagram scratch;
  for (unsigned attempt = 0; attempt < options.attempts; ++attempt) {
    std::size_t sent = 0;
    for (std::size_t i = 0; i < servers.size(); ++i) {
      FamilySocket* socket = familySocket(sockets, servers[i]);
      sent_to[i] = socket != nullptr && sendDatagram(socket->fd.get(), servers[i], request).has_value();
      sent += sent_to[i] ? 1 : 0;
    }
    if (sent == 0) return std::unexpected(Error::NetworkError);
    for (std::size_t f = 0; f < sockets.size(); ++f) polls[f].fd = sockets[f].fd ? sockets[f].fd.get() : -1;
    const std::int64_t deadline = waitEnd(io, options);
    for (;;) {
      DNS_ASSIGN_OR_RETURN(int ready, pollUntil(io, polls, deadline));
      if (ready == 0) break;
      // Every datagram that has arrived is read; set order decides among
      // the acceptable ones.
      std::optional<std::size_t> winner;
      for (const pollfd& p : polls) {
        if (!(p.revents & POLLIN)) continue;
        for (;;) {
          auto received = receiveFromNow(p.fd, scratch.buffer, scratch.from);
          if (!received) {
            if (received.error() == Error::Timeout) break;
            return std::unexpected(Error::NetworkError);
          }
          scratch.size = *received;
          const std::optional<std::size_t> from = acceptableSender(scratch, servers, sent_to, expected);
          if (from && (!winner || *from < *winner)) {
            winner = from;
            std::swap(reply, scratch);
          }
        }
      }
      if (winner) return finishUdpReply(io, servers[*winner], reply, request, query_id, options);
    }
  }
  return std::unexpected(Error::Timeout);
}

Result<QueryResult> queryTcp(const IoContext& io, const SocketAddress& server,
                             std::span<const std::uint8_t> request, std::uint16_t query_id,
                             const ResolverOptions& options) {
  DNS_ASSIGN_OR_RETURN(const ExpectedReply expected, ExpectedReply::of(request, query_id));
  DNS_ASSIGN_OR_RETURN(Fd fd, asNetworkError(openSocket(server.family(), SOCK_STREAM)));
  DNS_RETURN_IF_ERROR(connectBounded(fd.get(), server, waitMs(io, options)));
  if (request.size() > 0xFFFF) return std::unexpected(Error::QueryBuildError);
  DNS_RETURN_IF_ERROR(writeFramed(fd.get(), request));

  // One deadline covers the whole reply, however it is split into segments,
  // and every message before it that is not the reply.
  const std::int64_t deadline = waitEnd(io, options);
  BoundedReader reader;
  reader.fd = fd.get();
  for (;;) {
    DNS_RETURN_IF_ERROR(fillBounded(io, reader, 2, deadline));
    const std::size_t length = readU16(reader.buffer.data() + reader.start);
    reader.start += 2;
    if (length < kHeaderSize) return std::unexpected(Error::ParseError);

    std::vector<std::uint8_t> packet;
    try {
      packet.resize(length);
    } catch (const std::bad_alloc&) {
      return std::unexpected(Error::OutOfMemory);
    }
    DNS_RETURN_IF_ERROR(readSliceBounded(io, reader, packet, deadline));
    // Messages on a stream may answer other queries (RFC 7766 7); only ours counts.
    if (!expected.matches(packet)) continue;
    auto message = DnsMessage::parse(packet);
    if (!message) return std::unexpected(Error::ParseError);
    return QueryResult(std::move(packet), std::move(*message), server);
  }
}

VoidResult connectBounded(int fd, const SocketAddress& server, std::uint32_t timeout_ms) {
  return asNetworkError(connectWithin(fd, server, timeout_ms));
}

VoidResult waitReadable(const IoContext& io, int fd, std::int64_t deadline_ms) {
  std::int64_t remaining = deadline_ms - io.monotonicMs();
  if (remaining <= 0) return std::unexpected(Error::Timeout);
  pollfd p{fd, POLLIN, 0};
  DNS_ASSIGN_OR_RETURN(const int ready, pollEntries(std::span(&p, 1), remaining));
  if (ready == 0) return std::unexpected(Error::Timeout);
  return {};
}

// One read after waiting; the peer's close counts as a failure, because a
// reply cut short is no reply.
static Result<std::size_t> readSome(const IoContext& io, int fd, std::span<std::uint8_t> into,
                                    std::int64_t deadline_ms) {
  DNS_RETURN_IF_ERROR(waitReadable(io, fd, deadline_ms));
  auto n = receiveSome(fd, into);
  if (!n || *n == 0) return std::unexpected(Error::NetworkError);
  return *n;
}

VoidResult fillBounded(const IoContext& io, BoundedReader& reader, std::size_t count,
                       std::int64_t deadline_ms) {
  count = std::min(count, reader.buffer.size());
  if (reader.buffered() >= count) return {};
  if (reader.start + count > reader.buffer.size()) {
    std::memmove(reader.buffer.data(), reader.buffer.data() + reader.start, reader.buffered());
    reader.end -= reader.start;
    reader.start = 0;
  }
  while (reader.buffered() < count) {
    auto free_space = std::span(reader.buffer).subspan(reader.end);
    DNS_ASSIGN_OR_RETURN(std::size_t n, readSome(io, reader.fd, free_space, deadline_ms));
    reader.end += n;
  }
  return {};
}

VoidResult readSliceBounded(const IoContext& io, BoundedReader& reader, std::span<std::uint8_t> out,
                            std::int64_t deadline_ms) {
  std::size_t done = std::min(reader.buffered(), out.size());
  std::memcpy(out.data(), reader.buffer.data() + reader.start, done);
  reader.start += done;
  while (done < out.size()) {
    DNS_ASSIGN_OR_RETURN(std::size_t n, readSome(io, reader.fd, out.subspan(done), deadline_ms));
    done += n;
  }
  return {};
}

}  // namespace dns
