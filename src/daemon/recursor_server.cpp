#include "daemon/recursor_server.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <new>

#include "base/socket.hpp"
#include "endpoints/authoritative_format.hpp"
#include "codec/header.hpp"
#include "base/log.hpp"
#include "engine/query.hpp"
#include "daemon/plain_query.hpp"
#include "daemon/udp_response.hpp"

namespace dns {
namespace {

constexpr int kReceiveSocketBuffer = 1 << 20;

// A UDP socket bound to `address`: no address reuse, no broadcast, and an IPv6
// socket also accepts IPv4-mapped peers. Errors: the platform's.
Result<Fd> bindUdpSocket(const SocketAddress& address) noexcept {
  DNS_ASSIGN_OR_RETURN(Fd fd, openSocket(address.family(), SOCK_DGRAM));
  if (address.family() == AF_INET6) (void)setSocketOption(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, 0);
  // Room for bursts while the receiver thread waits for a CPU: the default
  // buffer holds only some 150 small datagrams. Best effort; the system caps it.
  (void)setSocketOption(fd.get(), SOL_SOCKET, SO_RCVBUF, kReceiveSocketBuffer);
  DNS_RETURN_IF_ERROR(bindSocket(fd.get(), address));
  return fd;
}

// The address the socket was bound to; a port of 0 becomes the system's choice.
Result<SocketAddress> boundAddress(int fd) noexcept {
  auto bound = localAddress(fd);
  if (!bound) return std::unexpected(Error::BindFailed);
  return bound;
}

// One datagram into `buffer` within `timeout_ms`, waited for with poll: for a
// socket without a receive timeout of its own.
Result<std::size_t> pollAndReceive(int fd, std::span<std::uint8_t> buffer, std::int64_t timeout_ms,
                                   SocketAddress& from) noexcept {
  DNS_ASSIGN_OR_RETURN(const bool readable, pollFor(fd, POLLIN, timeout_ms));
  if (!readable) return std::unexpected(Error::Timeout);
  return receiveFrom(fd, buffer, from);
}

}  // namespace

Result<std::vector<std::uint8_t>> buildFormErrResponse(std::span<const std::uint8_t> query) noexcept {
  DNS_ASSIGN_OR_RETURN(std::vector<std::uint8_t> reply, buildErrorResponse(query, RCode::form_err));
  if (reply.size() >= kHeaderSize) HeaderView(reply).setRa();
  return reply;
}

Result<std::vector<std::uint8_t>> buildServfailResponse(const QueryParseContext& context) noexcept {
  const query::ResponseOptions options{.qclass = context.qclass,
                                       .authoritative = false,
                                       .recursion_desired = context.msg.header.rd(),
                                       .recursion_available = true};
  return query::buildResponse(context.query_id, context.qname, context.qtype, RCode::serv_fail, options);
}

RecursorServer::RecursorServer(IoContext io, const InitOptions& options) noexcept
    : io_(io),
      metrics_(io),
      listen_addr_(options.listen_addr),
      http_listen_addr_(options.http_listen_addr),
      control_socket_path_(options.control_socket_path),
      control_socket_config_(options.control_socket_config),
      http_config_(options.http_config),
      queue_capacity_(options.queue_capacity),
      worker_count_override_(options.worker_count),
      resolution_threads_(options.resolution_threads.value_or(kResolutionThreads)),
      pool_([this](const DnsName& name, QType qtype,
                   std::int64_t deadline_ms) { return resolveMiss(name, qtype, deadline_ms); },
            [this](ResolutionPool::Asker& asker, const Result<ResolveResult>& result) { deliver(asker, result); },
            options.max_waiting_clients) {}

Result<std::unique_ptr<RecursorServer>> RecursorServer::init(IoContext io, const InitOptions& options) noexcept {
  std::unique_ptr<RecursorServer> server(new (std::nothrow) RecursorServer(io, options));
  if (!server) return std::unexpected(Error::OutOfMemory);
  // Until the engine is built there is nothing for deinit to release.
  server->engine_released_ = true;
  DNS_RETURN_IF_ERROR(
      server->recursor_.init(io, options.recursor_settings, options.enable_dnssec));
  server->engine_released_ = false;
  return server;
}

VoidResult RecursorServer::start() noexcept {
  DNS_ASSIGN_OR_RETURN(Fd bound_socket, bindUdpSocket(listen_addr_));
  DNS_ASSIGN_OR_RETURN(listen_addr_, boundAddress(bound_socket.get()));
  socket_ = std::move(bound_socket);

  VoidResult started = startEndpoints();
  if (started) {
    try {
      work_queue_.reserve(queue_capacity_);
    } catch (const std::bad_alloc&) {
      started = std::unexpected(Error::OutOfMemory);
    }
  }
  if (started) started = pool_.start(resolution_threads_);
  if (started) started = startWorkers();
  if (started) {
    auto receiver = startThread([this] { receiverLoop(); });
    if (receiver) {
      receiver_thread_ = std::move(*receiver);
    } else {
      // The workers and the pool use the socket: they end before it is closed.
      raiseStopFlags(false);
      joinWorkers();
      started = std::unexpected(receiver.error());
    }
  }
  if (!started) pool_.stop();
  // The endpoints that did start are stopped by stop(); the socket is closed here.
  if (!started) socket_.reset();
  return started;
}

VoidResult RecursorServer::startEndpoints() noexcept {
  if (control_socket_path_) {
    DNS_ASSIGN_OR_RETURN(control_socket_, Control::initWithConfig(io_, *control_socket_path_, &controlHandler,
                                                                  *this, control_socket_config_));
    DNS_RETURN_IF_ERROR(control_socket_->start());
  }
  if (http_listen_addr_) {
    http_server_.reset(new (std::nothrow) Http(&metricsHandler, nullptr, *this, io_, *http_listen_addr_, http_config_));
    if (!http_server_) return std::unexpected(Error::OutOfMemory);
    DNS_RETURN_IF_ERROR(http_server_->start());
    if (auto bound = http_server_->boundAddress()) http_listen_addr_ = *bound;
  }
  return {};
}

std::size_t RecursorServer::computeWorkerCount() const noexcept {
  if (worker_count_override_) return std::max<std::size_t>(*worker_count_override_, 1);
  return std::max<std::size_t>(IoContext::cpuCount().value_or(2), 2);
}

VoidResult RecursorServer::startWorkers() noexcept {
  const std::size_t count = computeWorkerCount();
  try {
    worker_threads_.reserve(count);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  for (std::size_t i = 0; i < count; ++i) {
    auto worker = startThread([this] { workerLoop(); });
    if (!worker) {
      raiseStopFlags(false);
      joinWorkers();
      return std::unexpected(worker.error());
    }
    worker_threads_.push_back(std::move(*worker));
  }
  return {};
}

void RecursorServer::raiseStopFlags(bool stop_receiving) noexcept {
  std::lock_guard lock(work_mutex_);
  if (stop_receiving) should_stop_.store(true, std::memory_order_release);
  worker_stop_.store(true, std::memory_order_release);
  work_cond_.notify_all();
}

void RecursorServer::joinWorkers() noexcept {
  for (std::thread& worker : worker_threads_) {
    if (worker.joinable()) worker.join();
  }
  std::vector<std::thread>().swap(worker_threads_);
}

void RecursorServer::stop() noexcept {
  raiseStopFlags(true);
  if (receiver_thread_.joinable()) receiver_thread_.join();
  // Workers empty the queue before they end, handing misses to the pool,
  // which finishes them; both send on the socket.
  joinWorkers();
  pool_.stop();
  socket_.reset();
  if (http_server_) http_server_->stop();
  if (control_socket_) control_socket_->stop();
}

void RecursorServer::deinit() noexcept {
  stop();
  std::vector<PendingQuery>().swap(work_queue_);
  http_server_.reset();
  control_socket_.reset();
  if (!engine_released_) {
    recursor_.deinit();
    engine_released_ = true;
  }
}

std::size_t RecursorServer::queuedCount() noexcept {
  std::lock_guard lock(work_mutex_);
  return work_queue_.size();
}

void RecursorServer::receiverLoop() noexcept {
  if (!socket_) return;
  std::array<std::uint8_t, kReceiveBufferSize> buffer;
  // The time limit only makes the receiver look at the stop flag regularly.
  const bool socket_times_out = setReceiveTimeout(socket_.get(), kReceiveTimeoutMs).has_value();
  while (!shouldStop()) {
    SocketAddress from;
    auto received = socket_times_out ? receiveFrom(socket_.get(), buffer, from)
                                     : pollAndReceive(socket_.get(), buffer, kReceiveTimeoutMs, from);
    if (!received) {
      if (received.error() == Error::Canceled) return;
      if (received.error() != Error::Timeout && !shouldStop()) {
        log::warning("recursor recv error: error.", errorName(received.error()));
      }
      continue;
    }
    if (*received == 0) continue;

    PendingQuery query;
    try {
      query.packet.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*received));
    } catch (const std::bad_alloc&) {
      continue;  // no memory for the copy: the datagram is dropped
    }
    query.client_addr = from;
    enqueueWork(std::move(query));
  }
}

void RecursorServer::enqueueWork(PendingQuery query) noexcept {
  {
    std::unique_lock lock(work_mutex_);
    const auto stopping = [this] { return should_stop_.load() || worker_stop_.load(); };
    // A full queue makes the receiver wait; datagrams meanwhile wait in the
    // socket's receive buffer.
    work_cond_.wait(lock, [&] { return work_queue_.size() < queue_capacity_ || stopping(); });
    if (stopping()) return;
    try {
      work_queue_.push_back(std::move(query));
    } catch (const std::bad_alloc&) {
      return;
    }
  }
  // Signalled after unlocking, so that the woken worker does not block on the mutex at once.
  work_cond_.notify_one();
}

std::optional<PendingQuery> RecursorServer::takeWork() noexcept {
  std::optional<PendingQuery> entry;
  {
    std::unique_lock lock(work_mutex_);
    work_cond_.wait(lock, [this] { return !work_queue_.empty() || worker_stop_.load(); });
    // Empty now means worker_stop is raised: everything queued has been taken.
    if (work_queue_.empty()) return std::nullopt;
    entry.emplace(std::move(work_queue_.front()));
    work_queue_.erase(work_queue_.begin());
  }
  work_cond_.notify_one();
  return entry;
}

void RecursorServer::workerLoop() noexcept {
  if (!socket_) return;
  // Cache hits are answered into this buffer, reused for every query.
  std::array<std::uint8_t, kReceiveBufferSize> reply;
  while (auto entry = takeWork()) {
    if (auto length = answerFromCache(entry->packet, reply)) {
      sendReply(entry->client_addr, std::span(reply.data(), *length));
      continue;
    }
    serveDatagram(*entry);
  }
}

std::optional<std::size_t> RecursorServer::answerFromCache(std::span<const std::uint8_t> packet,
                                                           std::span<std::uint8_t> out) noexcept {
  const std::optional<PlainQuery> query = readPlainQuery(packet);
  if (!query) return std::nullopt;
  const std::size_t room = std::min(out.size(), query->udp_limit);
  const std::optional<AnswerCopy> hit = recursor_.cache.copyAnswerInto(query->qname, query->qtype, out.first(room));
  // A remembered failure, and an answer that must be cut to fit, take the
  // general road.
  if (!hit || hit->meta.failures > 0 || hit->size > room || hit->size < kHeaderSize) return std::nullopt;
  countAnswer(true, hit->meta.rcode, hit->meta.validated, hit->meta.has_dnssec_records);
  stampQuery(out.first(hit->size), packet, query->qname);
  return hit->size;
}

void RecursorServer::serveDatagram(PendingQuery& query) noexcept {
  auto parsed = parseQueryForAuthoritativeAnswer(query.packet);
  if (!parsed && parsed.error() == Error::OutOfMemory) {
    sendOrWarn(query.client_addr, std::unexpected(Error::OutOfMemory));
    return;
  }
  if (!parsed || !parsed->valid_question) {
    metrics_.recordQuery(RCode::form_err);
    sendOrWarn(query.client_addr, buildFormErrResponse(query.packet));
    return;
  }
  const QueryParseContext& context = *parsed;
  auto cached = recursor_.lookupAnswer(context.qname, context.qtype);
  if (cached && !*cached) {
    // A miss: the pool takes the datagram (the parsed query borrows it, so it
    // is not used past an admission) and answers it once resolved.
    const std::int64_t deadline_ms = io_.monotonicMs() + kQuestionDeadlineMs;
    const DnsName qname = context.qname;
    ResolutionPool::Asker asker{std::move(query.packet), query.client_addr};
    if (pool_.submit(qname, context.qtype, deadline_ms, asker) != ResolutionPool::Admission::refused) return;
    query.packet = std::move(asker.packet);
    cached = std::unexpected(Error::ServFail);  // no room to wait: answered at once
  }
  Result<ResolveResult> resolved =
      cached ? Result<ResolveResult>(std::move(**cached)) : std::unexpected(cached.error());
  sendOrWarn(query.client_addr, answerResolved(query.packet, context, std::move(resolved)));
}

Result<ResolveResult> RecursorServer::resolveMiss(const DnsName& name, QType qtype, std::int64_t deadline_ms) noexcept {
  UpstreamEngine bounded = upstream_;
  bounded.deadline_ms = deadline_ms;
  return recursor_.resolveQuestion(bounded, name, qtype);
}

void RecursorServer::deliver(ResolutionPool::Asker& asker, const Result<ResolveResult>& result) noexcept {
  // The query parsed when it arrived; it is read again for its reply.
  auto parsed = parseQueryForAuthoritativeAnswer(asker.packet);
  if (!parsed) {
    sendOrWarn(asker.client, std::unexpected(Error::OutOfMemory));
    return;
  }
  Result<ResolveResult> own = std::unexpected(Error::OutOfMemory);
  if (!result) {
    own = std::unexpected(result.error());
  } else {
    try {
      own = *result;  // every asker stamps its own copy
    } catch (const std::bad_alloc&) {
    }
  }
  sendOrWarn(asker.client, answerResolved(asker.packet, *parsed, std::move(own)));
}

void RecursorServer::sendOrWarn(const SocketAddress& client, const Result<std::vector<std::uint8_t>>& reply) const noexcept {
  if (!reply) {
    log::warning("recursor query error: error.", errorName(reply.error()));
    return;
  }
  sendReply(client, *reply);
}

void RecursorServer::sendReply(const SocketAddress& client, std::span<const std::uint8_t> reply) const noexcept {
  // A failed send is not retried, logged or counted.
  (void)sendTo(socket_.get(), reply, client);
}

Result<std::vector<std::uint8_t>> RecursorServer::handleQuery(std::span<const std::uint8_t> packet) noexcept {
  auto parsed = parseQueryForAuthoritativeAnswer(packet);
  if (!parsed && parsed.error() == Error::OutOfMemory) return std::unexpected(Error::OutOfMemory);
  if (!parsed || !parsed->valid_question) {
    metrics_.recordQuery(RCode::form_err);
    return buildFormErrResponse(packet);
  }
  return answerResolved(packet, *parsed, recursor_.resolveWithTransport(upstream_, parsed->qname, parsed->qtype));
}

Result<std::vector<std::uint8_t>> RecursorServer::answerResolved(std::span<const std::uint8_t> packet,
                                                                 const QueryParseContext& context,
                                                                 Result<ResolveResult> resolved) noexcept {
  if (!resolved) {
    switch (resolved.error()) {
      case Error::OutOfMemory:
        return std::unexpected(Error::OutOfMemory);
      case Error::DnssecBogus:
        metrics_.recordDnssecValidation(DnssecValidationResult::bogus);
        [[fallthrough]];
      default:
        metrics_.recordQuery(RCode::serv_fail);
        return buildServfailResponse(context);
    }
  }
  countAnswer(*resolved);

  // The engine's packet is ours now; stamp it in place rather than copying.
  std::vector<std::uint8_t> answer = std::move(resolved->packet);
  stampQuery(answer, packet, context.qname);
  return buildUdpResponse(context, answer);
}

void RecursorServer::countAnswer(const ResolveResult& result) noexcept {
  countAnswer(result.from_cache, result.rcode, result.validated, result.has_dnssec_records);
}

void RecursorServer::countAnswer(bool from_cache, RCode rcode, bool validated, bool has_dnssec_records) noexcept {
  (from_cache ? metrics_.cache_hits : metrics_.cache_misses).fetch_add(1, std::memory_order_relaxed);
  metrics_.recordQuery(rcode);
  if (validated) {
    metrics_.recordDnssecValidation(DnssecValidationResult::secure);
  } else if (has_dnssec_records) {
    metrics_.recordDnssecValidation(DnssecValidationResult::insecure);
  }
}

Result<std::string> RecursorServer::controlHandler(RecursorServer& server, std::string_view command,
                                                   std::span<const std::string_view> /*args*/) {
  try {
    if (command == "PING") return std::string("OK");
    if (command == "STATS") return renderStatsOk(server.metrics_.snapshot());
    if (command == "SHUTDOWN") {
      // Raised before the reply is built, so even a failed reply leaves the stop requested.
      server.requestStop();
      return std::string("OK");
    }
    return std::string("ERROR: Unknown command");
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace dns
