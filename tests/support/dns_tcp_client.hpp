// The client end of DNS over TCP for tests: length-prefixed messages (RFC 1035
// 4.2.2) written and read on one connection, with waits bounded in time.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/io.hpp"

namespace dns::test {

using Bytes = std::vector<std::uint8_t>;

// `message` behind its 2-byte big-endian length.
Bytes frame(const Bytes& message);

class DnsTcpClient {
 public:
  // Connected to `address`; invalid() when the connection was refused.
  explicit DnsTcpClient(const SocketAddress& address);

  bool valid() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }

  // Raw bytes, exactly as given.
  bool send(const Bytes& bytes);
  bool sendQuery(const Bytes& message) { return send(frame(message)); }

  // The next length-prefixed message; none when the server closed the
  // connection or nothing complete arrived within `timeout_ms`.
  std::optional<Bytes> readReply(int timeout_ms = 5000);
  // True when the server closes the connection within `timeout_ms` without
  // sending anything more.
  bool closedByServer(int timeout_ms = 5000);
  // Ends both directions.
  void close() { fd_.reset(); }

 private:
  // Waits for more bytes; false on time-out or end of stream.
  bool receiveMore(int timeout_ms);

  Fd fd_;
  Bytes pending_;
  bool closed_ = false;
};

}  // namespace dns::test
