// RecursorServer: the daemon object of `recursor`.
//
// One per process. It owns the resolution engine, the counters, the UDP
// socket, the work queue with its receiver and worker threads, and the two
// optional operations endpoints (HTTP and control socket).
//
// The road of one query: the receiver thread reads a datagram (at most 4096
// bytes; a longer one is cut to its first 4096), copies it and appends it to
// the work queue; a worker takes the oldest entry and answers it at once when
// it can: FORMERR for what cannot be parsed, the cached answer on a hit (or
// SERVFAIL for a remembered failure). A miss goes to the resolution pool
// (resolution_pool.hpp) with a deadline of kQuestionDeadlineMs from now, and
// the worker takes the next entry; a pool thread resolves the question, once
// for every client that asks it meanwhile, and sends each of them its reply.
// So no worker waits on the network, and a cached name is answered while any
// number of resolutions hang on dead servers. Every reply goes to the
// datagram's source address on the same socket.
//
// Threads and locks: the main thread calls init, start, stop and deinit; the
// receiver and the workers share the queue under `work_mutex_` and one
// condition variable (workers wait while the queue is empty, the receiver
// while it is full; every append and removal signals once). The stop flags are
// atomic; `worker_stop_` is written only under `work_mutex_`, and the stop
// sequence raises the flags and wakes every waiter under that mutex, so no
// waiter can miss the wake-up. Answering and sending run without any lock of
// the server; the pool has its own (never held while resolving or sending).
// Stopping joins the receiver, then the workers (which empty the queue), then
// the pool (which finishes every resolution it holds, each by its deadline).
//
//   auto server = RecursorServer::init(io, options);
//   if (auto started = (*server)->start(); !started) ...
//   while (!(*server)->shouldStop()) io.sleepMs(1000);
//   (*server)->stop();
//   (*server)->deinit();
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "daemon/authoritative_protocol.hpp"
#include "daemon/resolution_pool.hpp"
#include "endpoints/control_socket.hpp"
#include "base/error.hpp"
#include "endpoints/http_server.hpp"
#include "base/io.hpp"
#include "endpoints/metrics.hpp"
#include "engine/recursor.hpp"
#include "engine/recursor_transport.hpp"

namespace dns {

// One received datagram waiting for a worker.
struct PendingQuery {
  std::vector<std::uint8_t> packet;  // the datagram exactly as received, 1 to 4096 bytes
  SocketAddress client_addr;         // where the reply goes, unchanged
};

// FORMERR for raw query bytes in the shape their parse allows, with RA set
// (byte 2 is 0x80 and byte 3 0x81). Error: OutOfMemory.
[[nodiscard]] Result<std::vector<std::uint8_t>> buildFormErrResponse(std::span<const std::uint8_t> query) noexcept;

// SERVFAIL holding the query's question, with its RD bit and RA, no OPT.
// Error: OutOfMemory.
[[nodiscard]] Result<std::vector<std::uint8_t>> buildServfailResponse(const QueryParseContext& context) noexcept;

class RecursorServer {
 public:
  using Control = ControlSocket<RecursorServer>;
  using Http = HttpServer<RecursorServer>;

  static constexpr std::size_t kReceiveBufferSize = 4096;
  static constexpr std::int64_t kReceiveTimeoutMs = 100;
  // Resolutions in flight at once: they mostly wait on the network, so many
  // more than the CPUs.
  static constexpr std::size_t kResolutionThreads = 32;
  // Clients waiting for resolutions (queued and in flight together); a
  // further miss is answered SERVFAIL at once.
  static constexpr std::size_t kMaxWaitingClients = 2048;

  struct InitOptions {
    std::optional<std::string_view> control_socket_path{};  // borrowed; none: no control socket
    std::size_t queue_capacity = 256;
    std::optional<std::size_t> worker_count{};  // none: one per available CPU, at least 2
    std::optional<std::size_t> resolution_threads{};  // none: kResolutionThreads
    std::size_t max_waiting_clients = kMaxWaitingClients;
    SocketAddress listen_addr{};
    std::optional<SocketAddress> http_listen_addr{};  // none: no HTTP endpoint
    ControlSocketBase::Config control_socket_config{};
    HttpServerBase::Config http_config{.max_connections = 50};
    bool enable_dnssec = true;
    // Root hints, name-server port and trust anchor of the engine (the
    // program passes its built-in ones; none: no root servers, no anchor).
    RecursorSettings recursor_settings{};
  };

  // The engine, the counters and the settings; nothing is opened or started.
  // The server must stay where it is once started, hence the pointer.
  // Error: OutOfMemory.
  [[nodiscard]] static Result<std::unique_ptr<RecursorServer>> init(IoContext io, const InitOptions& options) noexcept;

  RecursorServer(const RecursorServer&) = delete;
  RecursorServer& operator=(const RecursorServer&) = delete;
  ~RecursorServer() { deinit(); }

  // Binds the UDP socket, starts the control socket and the HTTP endpoint when
  // configured, then the resolution pool, the workers and last the receiver.
  // On failure the UDP socket is closed; whatever else did start is left to
  // stop().
  [[nodiscard]] VoidResult start() noexcept;
  [[nodiscard]] std::size_t computeWorkerCount() const noexcept;
  [[nodiscard]] VoidResult startWorkers() noexcept;

  // Raises should_stop and returns at once (the "SHUTDOWN" command).
  void requestStop() noexcept { should_stop_.store(true, std::memory_order_release); }
  // Stops the receiver, lets the workers empty the queue and joins them, lets
  // the pool finish its resolutions and joins it, closes the UDP socket, stops
  // the HTTP endpoint, then the control socket. Harmless to repeat.
  void stop() noexcept;
  // stop(), then releases the queued packets, the endpoints and the engine.
  void deinit() noexcept;

  // Thread bodies.
  void receiverLoop() noexcept;
  void workerLoop() noexcept;
  // Queues `query`, waiting while the queue is full; the packet is dropped
  // when a stop flag is raised or the queue cannot grow. Receiver only.
  void enqueueWork(PendingQuery query) noexcept;

  // The reply to one datagram: FORMERR for what cannot be parsed or has no
  // single question, SERVFAIL for a failed resolution, else the engine's
  // answer with the query's ID, RD bit and question spelling, fitted to the
  // client's UDP limit. Errors (nothing is to be sent): OutOfMemory and
  // BufferTooSmall. Resolves on the calling thread; the workers answer the
  // same way but leave misses to the pool (serveDatagram).
  [[nodiscard]] Result<std::vector<std::uint8_t>> handleQuery(std::span<const std::uint8_t> packet) noexcept;
  // The reply to a plain query (plain_query.hpp) whose answer is in the cache:
  // written into `out`, stamped with the query's ID, RD bit and question
  // spelling, counted, and its length returned. None, with nothing counted,
  // when the query takes the general road: not plain, not cached, a
  // remembered failure, or longer than the query's UDP limit or `out`. Takes
  // no lock but the cache shard's, shared, and allocates nothing.
  [[nodiscard]] std::optional<std::size_t> answerFromCache(std::span<const std::uint8_t> packet,
                                                           std::span<std::uint8_t> out) noexcept;
  // A worker's part of one datagram: FORMERR, a cache hit or a refused miss is
  // answered at once; any other miss goes to the pool, which answers it.
  void serveDatagram(PendingQuery& query) noexcept;

  // Callbacks of the endpoints.
  static Result<std::string> controlHandler(RecursorServer& server, std::string_view command,
                                            std::span<const std::string_view> args);
  static const Metrics& metricsHandler(RecursorServer& server) noexcept { return server.metrics_; }

  [[nodiscard]] bool shouldStop() const noexcept { return should_stop_.load(std::memory_order_acquire); }
  // The bound addresses once started (a requested port 0 becomes the real one).
  [[nodiscard]] const SocketAddress& listenAddr() const noexcept { return listen_addr_; }
  [[nodiscard]] const std::optional<SocketAddress>& httpListenAddr() const noexcept { return http_listen_addr_; }
  [[nodiscard]] const Metrics& metrics() const noexcept { return metrics_; }
  [[nodiscard]] Recursor& recursor() noexcept { return recursor_; }
  [[nodiscard]] std::size_t workerThreadCount() const noexcept { return worker_threads_.size(); }
  [[nodiscard]] bool hasReceiver() const noexcept { return receiver_thread_.joinable(); }
  [[nodiscard]] bool hasSocket() const noexcept { return socket_.valid(); }
  [[nodiscard]] std::size_t queuedCount() noexcept;
  [[nodiscard]] std::size_t resolutionThreadCount() const noexcept { return pool_.threadCount(); }
  // Questions waiting for a pool thread.
  [[nodiscard]] std::size_t queuedResolutionCount() noexcept { return pool_.queuedCount(); }

 private:
  RecursorServer(IoContext io, const InitOptions& options) noexcept;

  VoidResult startEndpoints() noexcept;
  void joinWorkers() noexcept;
  // Raises worker_stop (and should_stop when asked) and wakes every waiter,
  // under the queue mutex.
  void raiseStopFlags(bool stop_receiving) noexcept;
  std::optional<PendingQuery> takeWork() noexcept;
  void sendReply(const SocketAddress& client, std::span<const std::uint8_t> reply) const noexcept;
  // Sends `reply`, or logs why there is none.
  void sendOrWarn(const SocketAddress& client, const Result<std::vector<std::uint8_t>>& reply) const noexcept;
  void countAnswer(const ResolveResult& result) noexcept;
  void countAnswer(bool from_cache, RCode rcode, bool validated, bool has_dnssec_records) noexcept;
  // The reply to a parsed query from the outcome of its question: SERVFAIL for
  // a failure, else the answer stamped and fitted (steps after resolving).
  Result<std::vector<std::uint8_t>> answerResolved(std::span<const std::uint8_t> packet,
                                                   const QueryParseContext& context,
                                                   Result<ResolveResult> resolved) noexcept;
  // The pool's callbacks.
  Result<ResolveResult> resolveMiss(const DnsName& name, QType qtype, std::int64_t deadline_ms) noexcept;
  void deliver(ResolutionPool::Asker& asker, const Result<ResolveResult>& result) noexcept;

  IoContext io_;
  Recursor recursor_;
  Metrics metrics_;
  const UpstreamEngine upstream_{.timeout_ms = 3000, .attempts = 1, .tcp_fallback = true};
  SocketAddress listen_addr_;
  std::optional<SocketAddress> http_listen_addr_;
  std::optional<std::string_view> control_socket_path_;
  ControlSocketBase::Config control_socket_config_;
  HttpServerBase::Config http_config_;
  std::size_t queue_capacity_;
  std::optional<std::size_t> worker_count_override_;
  std::size_t resolution_threads_;
  ResolutionPool pool_;

  Fd socket_;
  std::thread receiver_thread_;
  std::vector<std::thread> worker_threads_;
  std::vector<PendingQuery> work_queue_;  // oldest first
  std::mutex work_mutex_;
  std::condition_variable work_cond_;
  std::unique_ptr<Control> control_socket_;
  std::unique_ptr<Http> http_server_;
  std::atomic<bool> worker_stop_{false};
  std::atomic<bool> should_stop_{false};
  bool engine_released_ = false;
};

}  // namespace dns
