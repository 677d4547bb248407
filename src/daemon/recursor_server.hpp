// RecursorServer: the daemon object of `recursor`.
//
// One per process. It owns the resolution engine, the counters, the serving
// groups (one UDP socket, one thread and its resolutions each), and the two
// optional operations endpoints (HTTP and control socket).
//
// Serving groups: one per CPU of the process (computeWorkerCount), each a UDP
// socket of its own bound to the one listen address with the others
// (SO_REUSEPORT; each datagram goes to the socket its message ID picks, see
// openSharedUdpSockets) and a thread that reads up to kBatchCapacity
// datagrams at once into buffers it reuses (at most 4096 bytes each; a longer
// datagram is cut to its first 4096), answers each, and sends the replies
// together. So the socket is read by as many threads as there are CPUs, a
// busy server makes two system calls per batch, and no datagram is copied,
// queued for another thread or waited for by one. The thread runs an event
// loop (base/event_loop.hpp) that wakes it for its socket and for the
// sockets its resolutions wait on.
//
// The road of one query: a datagram with QR set is a response and is never
// answered (RFC 1035 4.1.1), lest two servers bounce messages between them.
// The serving thread answers the rest at once when it can: a cache hit of a
// plain query straight into its reply buffer (answerFromCache), NOTIMP for an
// opcode other than QUERY, FORMERR for what cannot be parsed, the cached
// answer or a remembered failure (SERVFAIL) otherwise. A miss goes to the
// thread's resolution scheduler (resolution_scheduler.hpp) with a deadline of
// kQuestionDeadlineMs from now (SERVFAIL, counted as a timeout, when it
// passes), and the thread goes on with the next datagram; once the batch is
// answered the scheduler resolves the question in a fiber of the same thread,
// once for every client that asks it meanwhile, and sends each of them its
// reply. A fiber gives the thread back while it waits on a name server, so a
// cached name is answered while any number of resolutions hang on dead
// servers, and a miss costs no thread switch.
// Every reply goes to the datagram's source address, from the listen address.
//
// Threads and locks: the main thread calls init, start, releaseMemory, stop
// and deinit. The serving threads share nothing but the engine's cache
// (its shard locks, shared on a hit, never held across a wait), the counters
// (atomic), the flag saying there is heap to give back (atomic), their fiber
// stack pools with the main thread (each pool's lock, held only to move
// stacks in or out) and the table of flights (its locks, held only to add,
// take or count askers). The stop flag is atomic: a serving thread looks at it
// at least every kReceiveTimeoutMs and after every receive, drops a batch
// read once it is raised and stops reading; it ends once every resolution it
// holds has been answered, each by its deadline. Stopping joins the serving
// threads, then closes the sockets.
//
//   auto server = RecursorServer::init(io, options);
//   if (auto started = (*server)->start(); !started) ...
//   while (!(*server)->shouldStop()) {
//     io.sleepMs(1000);
//     (*server)->releaseMemory();
//   }
//   (*server)->stop();
//   (*server)->deinit();
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/datagram_batch.hpp"
#include "daemon/authoritative_protocol.hpp"
#include "base/event_loop.hpp"
#include "daemon/resolution_scheduler.hpp"
#include "endpoints/control_socket.hpp"
#include "base/error.hpp"
#include "endpoints/http_server.hpp"
#include "base/io.hpp"
#include "endpoints/metrics.hpp"
#include "engine/recursor.hpp"
#include "engine/recursor_transport.hpp"

namespace dns {

// FORMERR for raw query bytes in the shape their parse allows, with RA set
// (byte 2 is 0x80 and byte 3 0x81). Error: OutOfMemory.
[[nodiscard]] Result<std::vector<std::uint8_t>> buildFormErrResponse(std::span<const std::uint8_t> query) noexcept;

// NOTIMP for a request of an opcode other than QUERY, in the shape its parse
// allows, with RA set and the request's opcode copied (RFC 1035 4.1.1).
// Error: OutOfMemory.
[[nodiscard]] Result<std::vector<std::uint8_t>> buildNotImpResponse(std::span<const std::uint8_t> query) noexcept;

// SERVFAIL holding the query's question, with its RD bit and RA, no OPT.
// Error: OutOfMemory.
[[nodiscard]] Result<std::vector<std::uint8_t>> buildServfailResponse(const QueryParseContext& context) noexcept;

class RecursorServer {
 public:
  using Control = ControlSocket<RecursorServer>;
  using Http = HttpServer<RecursorServer>;

  static constexpr std::size_t kReceiveBufferSize = 4096;
  static constexpr std::int64_t kReceiveTimeoutMs = 100;
  static constexpr std::int64_t kHeapReleaseEveryMs = 5000;
  static constexpr std::int64_t kStackReleaseEveryMs = 1000;
  // Most datagrams a serving thread reads at once (fewer when queue_capacity
  // is smaller).
  static constexpr std::size_t kBatchCapacity = 32;
  // Most batches a serving thread reads in a row before it turns to its
  // resolutions.
  static constexpr std::size_t kBatchesPerRound = 8;
  // Receive buffer asked for each serving socket: room for bursts while its
  // thread waits for a CPU (the default holds only some 150 small datagrams).
  static constexpr int kSocketReceiveBuffer = 4 << 20;
  // Most resolutions in flight at once, over all serving threads, when the
  // open-file limit allows them (resolutionLimit). A resolution waiting on a
  // name server costs its fiber's stack pages (about 24 KiB) and its sockets.
  static constexpr std::size_t kMaxResolutions = 4096;
  // Descriptors a resolution holds at most at once: a UDP socket per address
  // family of a name-server set, and a TCP connection for a truncated reply
  // (nested lookups and the validator's run between exchanges, not during).
  static constexpr std::size_t kDescriptorsPerResolution = 3;
  // Descriptors left to everything else: serving sockets, event loops, the
  // endpoints and their connections, logs.
  static constexpr std::size_t kReservedDescriptors = 256;
  // How long the oldest question waits for room before the newest start
  // first: about an Internet round trip, so that questions after a burst
  // into dead zones do not wait behind it.
  static constexpr std::int64_t kOverrunAfterMs = 200;
  // Clients waiting for resolutions (queued and in flight together); a
  // further miss takes the place of a queued question of a zone that holds
  // more of them (whose clients are answered SERVFAIL), or is answered
  // SERVFAIL at once (FlightTable). A waiting client costs its datagram and
  // address, some 300 bytes.
  static constexpr std::size_t kMaxWaitingClients = 16384;

  // The most resolutions at once for a process that may hold `open_files`
  // descriptors: kDescriptorsPerResolution each after kReservedDescriptors,
  // at least 1, at most kMaxResolutions.
  [[nodiscard]] static std::size_t resolutionLimit(std::uint64_t open_files) noexcept;

  struct InitOptions {
    std::optional<std::string_view> control_socket_path{};  // borrowed; none: no control socket
    // Most datagrams a serving thread holds read and unanswered (its batch),
    // at most kBatchCapacity.
    std::size_t queue_capacity = 256;
    std::optional<std::size_t> worker_count{};  // serving groups; none: one per available CPU, at least 2
    // Most resolutions at once over all serving groups (each group gets its
    // share, at least 1); none: resolutionLimit of the open-file limit, which
    // start raises to the hard limit.
    std::optional<std::size_t> max_resolutions{};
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

  // Binds the serving sockets, starts the control socket and the HTTP
  // endpoint when configured, raises the open-file limit, builds each serving
  // group's event loop and scheduler, and last starts the serving threads. On failure the sockets are closed; whatever else did start is
  // left to stop().
  [[nodiscard]] VoidResult start() noexcept;
  // Serving groups: worker_count when given (at least 1), else the CPUs of
  // the process's affinity mask, at least 2 (2 when it cannot be read).
  [[nodiscard]] std::size_t computeWorkerCount() const noexcept;
  // Starts a thread on every serving group; when one cannot start, the others
  // are stopped and joined again and its error returned.
  [[nodiscard]] VoidResult startWorkers() noexcept;

  // Raises should_stop and returns at once (the "SHUTDOWN" command).
  void requestStop() noexcept { should_stop_.store(true, std::memory_order_release); }
  // Stops the serving threads and joins them once each has answered the
  // batch it holds and every resolution it runs or holds waiting, closes the
  // sockets, stops the HTTP endpoint, then the control socket. Harmless to
  // repeat.
  void stop() noexcept;
  // stop(), then releases the serving groups, the endpoints and the engine.
  void deinit() noexcept;

  // The reply to one datagram: none (an empty reply) for a response, NOTIMP
  // for a request of another opcode, FORMERR for what cannot be parsed or has
  // no single question, SERVFAIL for a failed resolution, else the engine's
  // answer with the query's ID, RD bit and question spelling, fitted to the
  // client's UDP limit. Errors (nothing is to be sent): OutOfMemory and
  // BufferTooSmall. Resolves on the calling thread; the serving threads
  // answer the same way but leave misses to their schedulers (serveDatagram).
  [[nodiscard]] Result<std::vector<std::uint8_t>> handleQuery(std::span<const std::uint8_t> packet) noexcept;
  // The reply to a plain query (plain_query.hpp) whose answer is in the cache:
  // written into `out`, stamped with the query's ID, RD bit and question
  // spelling, counted, and its length returned. None, with nothing counted,
  // when the query takes the general road: not plain, not cached, a
  // remembered failure, or longer than the query's UDP limit or `out`. Takes
  // no lock but the cache shard's, shared, and allocates nothing.
  [[nodiscard]] std::optional<std::size_t> answerFromCache(std::span<const std::uint8_t> packet,
                                                           std::span<std::uint8_t> out) noexcept;
  // A serving thread's part of one datagram from `client`: the reply written
  // into `reply` (kReceiveBufferSize bytes) and its length returned, for a
  // cache hit, NOTIMP, FORMERR, a remembered failure or a miss there is no
  // room for (SERVFAIL); 0 when there is nothing to send now: the datagram
  // is a response (never answered), the first serving group's scheduler took
  // the question and replies itself, or answering failed ("recursor query
  // error: " logged). Before start, a miss has no room.
  [[nodiscard]] std::size_t serveDatagram(std::span<const std::uint8_t> packet, const SocketAddress& client,
                                          std::span<std::uint8_t> reply) noexcept;

  // Callbacks of the endpoints.
  static Result<std::string> controlHandler(RecursorServer& server, std::string_view command,
                                            std::span<const std::string_view> args);
  static const Metrics& metricsHandler(RecursorServer& server) noexcept { return server.metrics_; }

  // Gives back the memory a burst left behind, so that resident memory
  // returns close to where it was: every kStackReleaseEveryMs the pages of
  // the serving groups' fiber stacks that no resolution used meanwhile, and
  // the heap's free memory (the IoContext's heap) once the serving threads
  // have resolved something since it was last given back and none of them
  // resolves or holds a question now, at most every kHeapReleaseEveryMs.
  // For the thread that started the server (the program's main thread calls
  // it once a second), never a serving thread: the heap's release walks
  // every arena for tens of milliseconds, and the stacks' takes a system
  // call per run of adjacent idle stacks that waits for every CPU of the
  // process, so a serving thread doing either would answer no cached name
  // meanwhile. Once for the process, since one heap release covers every
  // thread's arena.
  void releaseMemory() noexcept;

  [[nodiscard]] bool shouldStop() const noexcept { return should_stop_.load(std::memory_order_acquire); }
  // The bound addresses once started (a requested port 0 becomes the real one).
  [[nodiscard]] const SocketAddress& listenAddr() const noexcept { return listen_addr_; }
  [[nodiscard]] const std::optional<SocketAddress>& httpListenAddr() const noexcept { return http_listen_addr_; }
  [[nodiscard]] const Metrics& metrics() const noexcept { return metrics_; }
  [[nodiscard]] Recursor& recursor() noexcept { return recursor_; }
  // Serving threads running.
  [[nodiscard]] std::size_t workerThreadCount() const noexcept;
  [[nodiscard]] bool hasReceiver() const noexcept { return workerThreadCount() > 0; }
  [[nodiscard]] bool hasSocket() const noexcept { return !groups_.empty(); }
  // Datagrams read by the serving threads and not yet answered.
  [[nodiscard]] std::size_t queuedCount() const noexcept;
  // Datagrams each serving socket has read since the start, in binding order.
  [[nodiscard]] std::vector<std::uint64_t> datagramsReadPerGroup() const;
  // Resolutions running, over all serving groups.
  [[nodiscard]] std::size_t resolutionCount() const noexcept;
  // Most resolutions one serving group has run at once since the start,
  // summed over the groups.
  [[nodiscard]] std::size_t peakResolutionCount() const noexcept;
  // Questions waiting for room to be resolved.
  [[nodiscard]] std::size_t queuedResolutionCount() const noexcept;

 private:
  RecursorServer(IoContext io, const InitOptions& options) noexcept;

  // One UDP socket, the thread serving it, that thread's buffers, its event
  // loop and the resolutions it runs.
  struct ServingGroup {
    Fd socket;
    // The answers of resolutions that waited, sent once per round of the loop.
    ReplyQueue replies;
    DatagramBatch batch;
    std::unique_ptr<EventLoop> loop;
    std::unique_ptr<ResolutionScheduler> scheduler;
    std::thread thread;
    std::atomic<std::size_t> unanswered{0};  // of the batch in hand
    std::atomic<std::uint64_t> datagrams_read{0};

    ServingGroup(Fd fd, DatagramBatch buffers) noexcept
        : socket(std::move(fd)), replies(socket.get()), batch(std::move(buffers)) {}
  };

  VoidResult startEndpoints() noexcept;
  // Most resolutions of one group: its share of max_resolutions, or of the
  // limit the open-file limit allows once raised.
  std::size_t resolutionsPerGroup(std::size_t groups) const noexcept;
  // A group per socket, each with its batch buffers, event loop and
  // scheduler. Errors: OutOfMemory, those of EventLoop::create.
  VoidResult buildGroups(std::vector<Fd> sockets) noexcept;
  VoidResult addGroup(Fd socket, std::size_t max_running) noexcept;
  void joinWorkers() noexcept;
  // Thread body of a serving group.
  void servingLoop(ServingGroup& group) noexcept;
  // Notes, while the group resolves, that the heap will have memory to give
  // back (releaseMemory gives it).
  void noteResolving(const ServingGroup& group) noexcept;
  // Reads and answers up to kBatchesPerRound batches, while they come full.
  void serveBatches(ServingGroup& group) noexcept;
  // Reads one batch (what has arrived) and answers it; misses go to the
  // group's scheduler. The datagrams read.
  std::size_t serveBatch(ServingGroup& group) noexcept;
  std::size_t serveDatagram(ResolutionScheduler* scheduler, std::span<const std::uint8_t> packet,
                            const SocketAddress& client, std::span<std::uint8_t> reply) noexcept;
  // NOTIMP, FORMERR, a cached answer, SERVFAIL for a remembered failure or a
  // miss without room; none when `scheduler` took the question. Not for
  // responses.
  Result<std::optional<std::vector<std::uint8_t>>> answerOrHandOver(ResolutionScheduler* scheduler,
                                                                     std::span<const std::uint8_t> packet,
                                                                     const SocketAddress& client) noexcept;
  void sendReply(int fd, const SocketAddress& client, std::span<const std::uint8_t> reply) const noexcept;
  // NOTIMP for a request of another opcode, counted by its RCODE.
  Result<std::vector<std::uint8_t>> answerNotImplemented(std::span<const std::uint8_t> packet) noexcept;
  void countAnswer(const ResolveResult& result) noexcept;
  void countAnswer(bool from_cache, RCode rcode, bool validated, bool has_dnssec_records) noexcept;
  // A question the answer cache could not answer (its remembered failures
  // are answers), counted once whatever its resolution comes to.
  void countMiss() noexcept;
  // The reply to a parsed query from the outcome of its question: SERVFAIL for
  // a failure (counted in queries_timeout when its deadline ended it, Timeout),
  // else the answer stamped and fitted (steps after resolving).
  Result<std::vector<std::uint8_t>> answerResolved(std::span<const std::uint8_t> packet,
                                                   const QueryParseContext& context,
                                                   Result<ResolveResult> resolved) noexcept;
  // The schedulers' callbacks.
  Result<ResolveResult> resolveMiss(const DnsName& name, QType qtype, std::int64_t deadline_ms,
                                    ExchangeWatch* watch) noexcept;
  // Queues the reply to `asker` on the group's queue, or logs why there is none.
  void deliver(ServingGroup& group, Asker& asker, const Result<ResolveResult>& result) noexcept;

  IoContext io_;
  Recursor recursor_;
  Metrics metrics_;
  const UpstreamEngine upstream_{.timeout_ms = 3000, .attempts = 1, .tcp_fallback = true};
  SocketAddress listen_addr_;
  std::optional<SocketAddress> http_listen_addr_;
  std::optional<std::string_view> control_socket_path_;
  ControlSocketBase::Config control_socket_config_;
  HttpServerBase::Config http_config_;
  std::size_t batch_capacity_;
  std::optional<std::size_t> worker_count_override_;
  std::optional<std::size_t> max_resolutions_;
  FlightTable flights_;

  std::vector<std::unique_ptr<ServingGroup>> groups_;  // in binding order
  std::unique_ptr<Control> control_socket_;
  std::unique_ptr<Http> http_server_;
  std::atomic<bool> should_stop_{false};
  // Raised by a serving thread while it resolves, lowered by the heap's
  // release. When the heap and the stacks were last released (monotonic ms;
  // none yet): the releasing thread's.
  std::atomic<bool> resolved_since_release_{false};
  std::optional<std::int64_t> heap_released_ms_;
  std::optional<std::int64_t> stacks_released_ms_;
  bool engine_released_ = false;
};

}  // namespace dns
