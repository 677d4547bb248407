// Upstream DNS exchanges: one request to one server over UDP, to several
// servers at once over UDP (first acceptable reply wins), and over TCP when a
// UDP reply is truncated.
//
// Every exchange opens its own sockets (a fresh ephemeral port each) and
// closes them before it returns; nothing is shared between exchanges or
// threads. An exchange holds at most three descriptors at once: a UDP socket
// per address family, and one TCP connection for a truncated reply. Deadlines are counted on the
// I/O context's monotonic clock in milliseconds.
//
// A UDP reply is acceptable when it comes from the queried server's address and
// port and answers the request (ExpectedReply); any other datagram is ignored
// and does not extend the wait. Over TCP a message that does not answer the
// request is skipped the same way, within the same deadline.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "base/io.hpp"
#include "codec/constants.hpp"
#include "codec/name.hpp"
#include "codec/record.hpp"

namespace dns {

// Told how an exchange goes on, on the thread that runs it, so that whoever
// times the exchange can follow its changes of transport.
class ExchangeObserver {
 public:
  // `server`'s UDP reply was truncated: from now on the exchange asks it
  // again over TCP (a connection, then the query: two more round trips).
  virtual void turningToTcp(const SocketAddress& server) noexcept = 0;

 protected:
  ~ExchangeObserver() = default;
};

// Settings of one exchange.
struct ResolverOptions {
  std::uint32_t timeout_ms = 3000;  // wait for one reply; also the TCP connect and read deadline
  std::uint8_t attempts = 1;        // send-and-wait rounds
  bool tcp_fallback = true;         // ask a truncated UDP reply again over TCP
  // Monotonic milliseconds after which no wait goes on, whatever `timeout_ms`
  // would allow (the deadline of the client question); none: no such bound.
  std::optional<std::int64_t> deadline_ms{};
  ExchangeObserver* observer = nullptr;  // borrowed; none: nobody is told
};

// A parsed upstream reply. `response` borrows the bytes of `packet`, so the
// pair moves together and is never copied.
struct QueryResult {
  std::vector<std::uint8_t> packet;
  DnsMessage response;
  SocketAddress server;  // the server that sent it

  QueryResult(std::vector<std::uint8_t> bytes, DnsMessage message, const SocketAddress& from)
      : packet(std::move(bytes)), response(std::move(message)), server(from) {}
  QueryResult(QueryResult&&) noexcept = default;
  QueryResult& operator=(QueryResult&&) noexcept = default;
  QueryResult(const QueryResult&) = delete;
  QueryResult& operator=(const QueryResult&) = delete;
};

// What a reply must repeat of our request (RFC 5452 9.1): our ID, and our one
// question (the name ignoring ASCII case, the type and the class), as a
// response (QR set) to a standard query (opcode QUERY). A message without a
// question, with two, or with another one is no reply to this request, however
// well its ID matches: accepting it would let anybody who guesses 16 bits
// answer a question we never asked.
struct ExpectedReply {
  std::uint16_t id = 0;
  DnsName qname;
  QType qtype{};
  QClass qclass{};

  // The expectation of `request`, our own query with `query_id`.
  // Error: QueryBuildError when the request holds no decodable question.
  [[nodiscard]] static Result<ExpectedReply> of(std::span<const std::uint8_t> request,
                                                std::uint16_t query_id);
  // Whether `reply` (a whole message) answers the request.
  [[nodiscard]] bool matches(std::span<const std::uint8_t> reply) const;
};

// Size of the UDP receive buffer and of the TCP read buffer; a longer datagram
// is cut to its first 4096 bytes by the socket.
inline constexpr std::size_t kUpstreamBufferSize = 4096;

// Single-server UDP exchange on a fresh socket bound to the unspecified
// address of the server's family and an ephemeral port.
// Errors: Timeout, NetworkError, Truncated, ParseError, QueryBuildError, OutOfMemory.
[[nodiscard]] Result<QueryResult> queryWithPacket(const IoContext& io, const SocketAddress& server,
                                                  std::span<const std::uint8_t> request,
                                                  std::uint16_t query_id,
                                                  const ResolverOptions& options);

// The same exchange on a socket the caller opened and still owns.
[[nodiscard]] Result<QueryResult> queryWithSocket(const IoContext& io, int fd,
                                                  const SocketAddress& server,
                                                  std::span<const std::uint8_t> request,
                                                  std::uint16_t query_id,
                                                  const ResolverOptions& options);

// Multi-server UDP exchange: the same request goes to every server at once,
// in set order, through one socket per address family (so the exchange holds
// at most two descriptors). The first acceptable reply wins; among replies
// readable at the same wake-up the server earlier in the set wins. A server
// whose family's socket cannot be opened or whose send fails is left out;
// only when no server can be sent to does the exchange fail with NetworkError.
[[nodiscard]] Result<QueryResult> queryWithPacketFanout(const IoContext& io,
                                                        std::span<const SocketAddress> servers,
                                                        std::span<const std::uint8_t> request,
                                                        std::uint16_t query_id,
                                                        const ResolverOptions& options);

// DNS over TCP (RFC 1035 4.2.2): connect within `timeout_ms`, send the request
// with its 2-byte length, then read the whole reply within one further
// `timeout_ms`. Messages that do not answer the request (another ID, another
// question, QR clear) are skipped and the next one read, within the same
// deadline. A message below 12 bytes is ParseError.
[[nodiscard]] Result<QueryResult> queryTcp(const IoContext& io, const SocketAddress& server,
                                           std::span<const std::uint8_t> request,
                                           std::uint16_t query_id, const ResolverOptions& options);

// Helpers of the TCP exchange.

// Connects `fd` in non-blocking mode, waiting up to `timeout_ms` for a pending
// connect, then restores blocking mode. Errors: Timeout, NetworkError.
[[nodiscard]] VoidResult connectBounded(int fd, const SocketAddress& server,
                                        std::uint32_t timeout_ms);

// Buffered reading of a stream under one absolute deadline.
struct BoundedReader {
  int fd = -1;
  std::array<std::uint8_t, kUpstreamBufferSize> buffer{};
  std::size_t start = 0;  // first unread byte
  std::size_t end = 0;    // one past the last buffered byte

  [[nodiscard]] std::size_t buffered() const { return end - start; }
};

// Waits until `fd` is readable, at most until `deadline_ms` (monotonic).
// Errors: Timeout (no time left, or the wait ran out), NetworkError.
[[nodiscard]] VoidResult waitReadable(const IoContext& io, int fd, std::int64_t deadline_ms);

// Reads until at least `count` bytes (at most the buffer size) are buffered.
// Errors: Timeout, NetworkError (a read failure, the peer's close included).
[[nodiscard]] VoidResult fillBounded(const IoContext& io, BoundedReader& reader, std::size_t count,
                                     std::int64_t deadline_ms);

// Fills `out` completely: buffered bytes first, then reads under the deadline.
[[nodiscard]] VoidResult readSliceBounded(const IoContext& io, BoundedReader& reader,
                                          std::span<std::uint8_t> out, std::int64_t deadline_ms);

}  // namespace dns
