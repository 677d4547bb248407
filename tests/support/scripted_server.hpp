// A scripted DNS name server for tests: UDP and TCP on one loopback address and
// port, served by its own thread.
//
// Each received query is recorded and handed to a handler that decides what to
// send back: nothing (silence), one reply, or a script of sends with delays,
// alternative source sockets (another port, another address) and raw TCP bytes.
// A UDP datagram with QR set is no query: it is dropped unrecorded.
// Handlers run on the server's thread; whatever they share with the test must
// be thread-safe.
//
//   auto server = ScriptedServer::start(
//       {.address = "127.0.0.1"},
//       Handler([](const Query& q) -> std::optional<Bytes> {
//         return replyTo(q.bytes, kFlagAa)
//             .answer(record("a.test", 1, 60, rdataA("192.0.2.1")))
//             .build();
//       }));
//   ... server->address(), server->queries(), server->waitForQueries(1, 1000) ...
//
// With port 0 every server gets a free port of the kernel's choosing; a given
// port (a hierarchy's, see test_hierarchy) serves one address at that port.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/io.hpp"
#include "support/test_packets.hpp"

namespace dns::test {

enum class Transport { udp, tcp };

struct Query {
  Bytes bytes;  // the message as received (TCP: without its length prefix)
  SocketAddress from;
  Transport transport = Transport::udp;

  std::uint16_t id() const { return bytes.size() >= 2 ? readU16At(bytes, 0) : 0; }
  // Question and OPT record of the query; none when it cannot be decoded.
  std::optional<DecodedQuery> decoded() const { return decodeQuery(bytes); }
};

// Which socket a UDP reply leaves from.
enum class ReplySource {
  server,         // the server's own socket: a proper reply
  other_port,     // same address, another port
  other_address,  // ServerOptions::other_address, any port
};

struct Send {
  Bytes bytes;
  int delay_ms = 0;                          // counted from the arrival of the query
  ReplySource source = ReplySource::server;  // UDP only
  bool raw = false;  // TCP only: send the bytes as they are, without a length prefix
};

struct Script {
  std::vector<Send> sends;
  // TCP only: close the connection after the last send (or at once when there
  // is none). Otherwise the connection stays open until the client closes it.
  bool close_after = false;
};

// Plain handler: the reply, or none to stay silent. TCP replies are framed.
using Handler = std::function<std::optional<Bytes>(const Query&)>;
using ScriptHandler = std::function<Script(const Query&)>;

struct ServerOptions {
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;  // 0: a free port, the same for UDP and TCP
  bool udp = true;
  bool tcp = true;
  // false: the TCP listener never accepts and its queue is kept full, so a
  // client's connect stays pending until the client gives up.
  bool tcp_accept = true;
  std::string other_address = "127.0.0.254";  // source of ReplySource::other_address
};

class ScriptedServer {
 public:
  // Binds the sockets and starts the thread; none (with a test failure
  // message on stderr) when a socket cannot be set up.
  static std::unique_ptr<ScriptedServer> start(ServerOptions options, ScriptHandler handler);
  static std::unique_ptr<ScriptedServer> start(ServerOptions options, Handler handler);
  ~ScriptedServer();

  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  SocketAddress address() const { return address_; }
  std::uint16_t port() const { return address_.port(); }

  void setHandler(ScriptHandler handler);
  void setHandler(Handler handler);

  std::vector<Query> queries() const;
  std::size_t queryCount() const;
  // Sends carried out so far (each datagram or TCP write counts once).
  std::size_t sentCount() const;
  // Waits until at least `count` queries were received; false on timeout.
  bool waitForQueries(std::size_t count, int timeout_ms) const;
  bool waitForSends(std::size_t count, int timeout_ms) const;

  struct Impl;

 private:
  explicit ScriptedServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  SocketAddress address_;
};

// A bound for waits on queries already on their way (sent before the wait
// starts): generous, as a busy machine may keep a server's thread from its
// socket for long, and costless, as the wait ends once they are seen.
inline constexpr int kQueryWaitMs = 10000;

// Wraps a plain handler into a script.
ScriptHandler scripted(Handler handler);

// A 2-byte big-endian length prefix followed by the message.
Bytes tcpFrame(const Bytes& message);

}  // namespace dns::test
