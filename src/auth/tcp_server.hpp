// DNS over TCP (RFC 1035 4.2.2, RFC 7766): the network front of the
// authoritative server.
//
// One accept thread; one detached handler thread per connection, at most 100
// at a time (a further connection is accepted and closed at once with a
// warning). A handler reads messages framed with a 2-byte big-endian length,
// hands each to the server's answerTcpQuery together with the peer's address
// and the zone origin, and writes the reply back with its own length prefix.
// Queries on one connection are answered in order; pipelined queries that
// arrive together are taken from the connection's 4096-byte read buffer, and
// their replies leave together (up to 16 KiB at a time) before the handler
// reads the socket again. Sockets are read and written without waiting first;
// the handler polls only when nothing has arrived or the send buffer is full.
//
// Limits: 1000 queries per connection, then the connection is closed; queries
// up to 65535 bytes; one deadline of 5000 ms per query (monotonic clock of the
// I/O context) covering the wait for its length prefix, its body and the
// writing of the reply, so an idle connection is closed after 5000 ms.
//
//   TcpDnsServer<DnsServer<MemoryBackend>> tcp(io, server, address, origin);
//   DNS_RETURN_IF_ERROR(tcp.start());
//
// stop() joins the accept thread and waits until every handler has ended (a
// handler notices the stop between queries, or at its query's deadline), so
// the server object may be released right after it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/endpoint.hpp"
#include "base/error.hpp"
#include "base/io.hpp"
#include "codec/name.hpp"

namespace dns {

// The socket work of TcpDnsServer; the answering server is reached through the
// virtual answer() that TcpDnsServer<Server> supplies.
class TcpDnsServerBase : public StreamEndpoint {
 public:
  struct Config {
    std::uint32_t timeout_ms = 5000;                  // per query: length, body and reply
    std::uint32_t max_connections = 100;              // served at once
    std::uint32_t max_queries_per_connection = 1000;  // then closed; 0: no limit
    std::uint32_t max_message_size = 65535;           // largest query accepted
  };

  // Listens (SO_REUSEADDR and SO_REUSEPORT, backlog 128), learns the bound
  // address, logs "TCP DNS server listening on <address>" and starts the
  // accept thread. Errors: AlreadyStarted, the listen errors (AddressInUse,
  // BindFailed, ListenFailed, SocketCreateFailed, SystemResources, Unexpected),
  // the thread start errors (SystemResources, OutOfMemory).
  VoidResult start() noexcept;
  // Nothing when not started; otherwise stops accepting, joins the accept
  // thread, closes the listener and waits for every handler thread.
  void stop() noexcept;

  // The address to listen on; after start, the address actually bound.
  [[nodiscard]] const SocketAddress& listenAddr() const noexcept { return listen_addr_; }
  [[nodiscard]] const Config& config() const noexcept { return config_; }
  [[nodiscard]] const DnsName& zoneOrigin() const noexcept { return zone_origin_; }

 protected:
  TcpDnsServerBase(IoContext io, SocketAddress listen_addr, const DnsName& zone_origin) noexcept;

  // The reply to one query, without the length prefix. Called on handler
  // threads, concurrently.
  virtual Result<std::vector<std::uint8_t>> answer(std::span<const std::uint8_t> query,
                                                   const SocketAddress& client) noexcept = 0;

 private:
  class FrameReader;
  class ReplyWriter;
  enum class QueryOutcome { answered, end_of_queries };

  // handleConnection: serves queries until a limit, an error or a stop, then
  // sends the replies still collected.
  void serve(Fd connection, const SocketAddress& peer) noexcept override;
  Result<QueryOutcome> handleQuery(FrameReader& reader, ReplyWriter& writer, const SocketAddress& client) noexcept;
  VoidResult waitReady(int fd, short events, std::int64_t deadline) const noexcept;

  Config config_;
  SocketAddress listen_addr_;
  DnsName zone_origin_;
};

// `Server` provides answerTcpQuery(query bytes, client address, zone origin)
// returning Result<std::vector<std::uint8_t>>, safe to call from any thread.
// The server must outlive this object.
template <typename Server>
class TcpDnsServer final : public TcpDnsServerBase {
 public:
  TcpDnsServer(IoContext io, Server& server, SocketAddress listen_addr, const DnsName& zone_origin) noexcept
      : TcpDnsServerBase(io, listen_addr, zone_origin), server_(&server) {}
  ~TcpDnsServer() override { stop(); }

 private:
  Result<std::vector<std::uint8_t>> answer(std::span<const std::uint8_t> query,
                                           const SocketAddress& client) noexcept override {
    return server_->answerTcpQuery(query, client, zoneOrigin());
  }

  Server* server_;
};

}  // namespace dns
