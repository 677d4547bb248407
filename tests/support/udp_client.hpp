// The client side of DNS over UDP for tests of a running server: a socket that
// sends datagrams and waits for replies, and the datagrams that exercise a
// server's receive path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "base/io.hpp"
#include "support/test_packets.hpp"

namespace dns::test {

// A UDP socket connected to `server`: the kernel gives it only datagrams from
// there, so a stray reply from another program (to a port it freed a moment
// ago) never reaches a test's client. Invalid when it cannot be opened.
Fd connectedUdpSocket(const SocketAddress& server);

// A client of one server: what it receives is what that server sent.
class UdpClient {
 public:
  explicit UdpClient(const SocketAddress& server);
  // 127.0.0.1 and `port`.
  explicit UdpClient(std::uint16_t port);

  void send(const Bytes& datagram) const;
  // The next datagram that arrives within `timeout_ms` (an ICMP error from
  // a port nobody listens on is no datagram: the wait goes on). The default
  // bounds a wait for a reply that comes: generous for a busy machine, and
  // over as soon as the reply is there.
  std::optional<Bytes> receive(int timeout_ms = kReplyBoundMs) const;
  std::optional<Bytes> ask(const Bytes& query, int timeout_ms = kReplyBoundMs) const;

  static constexpr int kReplyBoundMs = 10000;

 private:
  Fd fd_;
};

// A query for `name` and `type` with RD set, padded with an EDNS PADDING
// option (RFC 7830) to exactly `size` bytes.
Bytes paddedQuery(std::string_view name, std::uint16_t type, std::uint16_t id, std::size_t size);

struct MixOutcome {
  std::size_t unanswered = 0;  // valid queries without an answer
  std::size_t formerr = 0;     // FORMERR replies (to the garbage)
};

// Sends `count` valid queries (IDs 0 to count - 1, cycling through
// `questions`), each after a datagram of random bytes (with the QR bit and
// opcode of a query), keeping at most 16 valid ones outstanding so that no
// socket buffer overflows on the way, and collects the replies.
MixOutcome askAmongGarbage(const UdpClient& client,
                           std::span<const std::pair<std::string_view, std::uint16_t>> questions,
                           std::uint16_t count, unsigned seed);

}  // namespace dns::test
