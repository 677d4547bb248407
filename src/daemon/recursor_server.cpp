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

// An error reply of this recursive server to raw query bytes: RA set.
Result<std::vector<std::uint8_t>> buildRecursiveErrorResponse(std::span<const std::uint8_t> query,
                                                              RCode rcode) noexcept {
  DNS_ASSIGN_OR_RETURN(std::vector<std::uint8_t> reply, buildErrorResponse(query, rcode));
  if (reply.size() >= kHeaderSize) HeaderView(reply).setRa();
  return reply;
}

}  // namespace

Result<std::vector<std::uint8_t>> buildFormErrResponse(std::span<const std::uint8_t> query) noexcept {
  return buildRecursiveErrorResponse(query, RCode::form_err);
}

Result<std::vector<std::uint8_t>> buildNotImpResponse(std::span<const std::uint8_t> query) noexcept {
  DNS_ASSIGN_OR_RETURN(std::vector<std::uint8_t> reply, buildRecursiveErrorResponse(query, RCode::not_imp));
  // RFC 1035 4.1.1: the opcode is copied into the response; a client matches
  // the reply by it and would drop a NOTIMP claiming to answer a QUERY.
  if (query.size() >= kHeaderSize) HeaderView(reply).setOpcode(Header::fromSlice(query).opcode());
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
      batch_capacity_(std::clamp<std::size_t>(options.queue_capacity, 1, kBatchCapacity)),
      worker_count_override_(options.worker_count),
      max_resolutions_(options.max_resolutions),
      flights_(options.max_waiting_clients) {}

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
  DNS_ASSIGN_OR_RETURN(std::vector<Fd> sockets,
                       openSharedUdpSockets(listen_addr_, computeWorkerCount(), kSocketReceiveBuffer));
  auto bound = localAddress(sockets.front().get());
  if (!bound) return std::unexpected(Error::BindFailed);
  listen_addr_ = *bound;

  VoidResult started = startEndpoints();
  if (started) started = buildGroups(std::move(sockets));
  if (started) started = startWorkers();
  // The endpoints that did start are stopped by stop(); the sockets are closed here.
  if (!started) groups_.clear();
  return started;
}

std::size_t RecursorServer::resolutionLimit(std::uint64_t open_files) noexcept {
  const std::uint64_t spare = open_files > kReservedDescriptors ? open_files - kReservedDescriptors : 0;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(spare / kDescriptorsPerResolution, 1, kMaxResolutions));
}

std::size_t RecursorServer::resolutionsPerGroup(std::size_t groups) const noexcept {
  std::size_t total = 0;
  if (max_resolutions_) {
    total = *max_resolutions_;
  } else {
    // Raised first, so that the resolutions may use the descriptors the
    // system allows; the share then keeps them within it.
    const std::optional<std::uint64_t> open_files = raiseOpenFileLimit();
    total = resolutionLimit(open_files.value_or(kReservedDescriptors));
  }
  return std::max<std::size_t>(total / std::max<std::size_t>(groups, 1), 1);
}

VoidResult RecursorServer::buildGroups(std::vector<Fd> sockets) noexcept {
  const std::size_t max_running = resolutionsPerGroup(sockets.size());
  try {
    groups_.reserve(sockets.size());
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  for (Fd& socket : sockets) {
    if (VoidResult added = addGroup(std::move(socket), max_running); !added) {
      groups_.clear();
      return added;
    }
  }
  return {};
}

VoidResult RecursorServer::addGroup(Fd socket, std::size_t max_running) noexcept {
  DNS_ASSIGN_OR_RETURN(DatagramBatch batch, DatagramBatch::create(batch_capacity_, kReceiveBufferSize));
  DNS_ASSIGN_OR_RETURN(std::unique_ptr<EventLoop> loop, EventLoop::create(max_running));
  std::unique_ptr<ServingGroup> group(new (std::nothrow) ServingGroup(std::move(socket), std::move(batch)));
  if (!group) return std::unexpected(Error::OutOfMemory);
  group->loop = std::move(loop);
  ServingGroup* const serving = group.get();
  group->scheduler.reset(new (std::nothrow) ResolutionScheduler(
      *group->loop, io_, flights_,
      [this](const DnsName& name, QType qtype, std::int64_t deadline_ms, ExchangeWatch* watch) {
        return resolveMiss(name, qtype, deadline_ms, watch);
      },
      [this, serving](Asker& asker, const Result<ResolveResult>& result) { deliver(*serving, asker, result); },
      {.max_running = max_running, .overrun_after_ms = kOverrunAfterMs},
      [this](const DnsName& name) { return recursor_.cache.delegationZone(name).value_or(name); }));
  if (!group->scheduler) return std::unexpected(Error::OutOfMemory);
  try {
    groups_.push_back(std::move(group));
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  return {};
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
  for (const auto& group : groups_) {
    auto thread = startThread([this, &serving = *group] { servingLoop(serving); });
    if (!thread) {
      should_stop_.store(true, std::memory_order_release);
      joinWorkers();
      return std::unexpected(thread.error());
    }
    group->thread = std::move(*thread);
  }
  return {};
}

void RecursorServer::joinWorkers() noexcept {
  for (const auto& group : groups_) {
    if (group->thread.joinable()) group->thread.join();
  }
}

void RecursorServer::stop() noexcept {
  should_stop_.store(true, std::memory_order_release);
  // Each serving thread answers the batch it holds and ends once its
  // resolutions have answered their clients.
  joinWorkers();
  groups_.clear();
  if (http_server_) http_server_->stop();
  if (control_socket_) control_socket_->stop();
}

void RecursorServer::deinit() noexcept {
  stop();
  http_server_.reset();
  control_socket_.reset();
  if (!engine_released_) {
    recursor_.deinit();
    engine_released_ = true;
  }
}

std::size_t RecursorServer::workerThreadCount() const noexcept {
  return static_cast<std::size_t>(std::count_if(groups_.begin(), groups_.end(),
                                                [](const auto& group) { return group->thread.joinable(); }));
}

std::size_t RecursorServer::queuedCount() const noexcept {
  std::size_t count = 0;
  for (const auto& group : groups_) count += group->unanswered.load(std::memory_order_relaxed);
  return count;
}

std::vector<std::uint64_t> RecursorServer::datagramsReadPerGroup() const {
  std::vector<std::uint64_t> counts;
  for (const auto& group : groups_) counts.push_back(group->datagrams_read.load(std::memory_order_relaxed));
  return counts;
}

std::size_t RecursorServer::resolutionCount() const noexcept {
  std::size_t count = 0;
  for (const auto& group : groups_) count += group->scheduler->runningCount();
  return count;
}

std::size_t RecursorServer::peakResolutionCount() const noexcept {
  std::size_t count = 0;
  for (const auto& group : groups_) count += group->scheduler->peakRunningCount();
  return count;
}

std::size_t RecursorServer::queuedResolutionCount() const noexcept {
  std::size_t count = 0;
  for (const auto& group : groups_) count += group->scheduler->waitingCount();
  return count;
}

void RecursorServer::servingLoop(ServingGroup& group) noexcept {
  const int fd = group.socket.get();
  bool reading = group.loop->watch(fd, [this, &group] { serveBatches(group); }).has_value();
  if (!reading) log::warning("recursor recv error: error.", errorName(Error::NetworkError));
  // The loop wakes at least every kReceiveTimeoutMs to look at the stop flag.
  // Once it is raised, nothing more is read, and the thread ends when every
  // question it took has been answered.
  for (;;) {
    if (reading && shouldStop()) {
      group.loop->unwatch(fd);
      reading = false;
    }
    const std::int64_t wait = group.scheduler->tick(kReceiveTimeoutMs);
    group.replies.flush();
    if (!reading && group.scheduler->idle() && group.loop->fiberCount() == 0) return;
    noteResolving(group);
    group.loop->runOnce(wait);
    group.replies.flush();
  }
}

void RecursorServer::noteResolving(const ServingGroup& group) noexcept {
  // Read before written, so that the flag's cache line is written once per
  // release rather than every round.
  if (!group.scheduler->idle() && !resolved_since_release_.load(std::memory_order_relaxed)) {
    resolved_since_release_.store(true, std::memory_order_relaxed);
  }
}

void RecursorServer::releaseMemory() noexcept {
  const std::int64_t now = io_.monotonicMs();
  if (!stacks_released_ms_ || now - *stacks_released_ms_ >= kStackReleaseEveryMs) {
    stacks_released_ms_ = now;
    for (const auto& group : groups_) group->loop->releaseIdleStacks();
  }
  if (heap_released_ms_ && now - *heap_released_ms_ < kHeapReleaseEveryMs) return;
  if (!resolved_since_release_.load(std::memory_order_relaxed)) return;
  if (resolutionCount() > 0 || queuedResolutionCount() > 0) return;
  resolved_since_release_.store(false, std::memory_order_relaxed);
  heap_released_ms_ = now;
  io_.releaseFreeHeapMemory();
}

void RecursorServer::serveBatches(ServingGroup& group) noexcept {
  // Reading comes first: under a flood the socket is emptied before any
  // resolution starts, so no datagram is lost to a full receive buffer while
  // the thread starts resolutions. Misses start at the scheduler's next tick.
  for (std::size_t i = 0; i < kBatchesPerRound; ++i) {
    if (serveBatch(group) < batch_capacity_) return;
  }
}

std::size_t RecursorServer::serveBatch(ServingGroup& group) noexcept {
  const int fd = group.socket.get();
  auto received = group.batch.receive(fd, /*wait=*/false);
  if (!received) {
    if (received.error() != Error::Timeout && !shouldStop()) {
      log::warning("recursor recv error: error.", errorName(received.error()));
    }
    return 0;
  }
  // Datagrams read once a stop was requested are dropped unanswered.
  if (shouldStop()) return 0;
  group.datagrams_read.fetch_add(*received, std::memory_order_relaxed);
  // Every question's cache slot is asked for first, so that the batch's
  // loads from memory overlap instead of each lookup waiting in turn.
  for (std::size_t i = 0; i < *received; ++i) {
    if (const std::optional<PlainQuery> query = readPlainQuery(group.batch.datagram(i))) {
      recursor_.cache.prefetchAnswer(query->qname, query->qtype);
    }
  }
  for (std::size_t i = 0; i < *received; ++i) {
    group.unanswered.store(*received - i, std::memory_order_relaxed);
    const auto datagram = group.batch.datagram(i);
    // An empty datagram is ignored: no reply, no count.
    if (datagram.empty()) continue;
    group.batch.setReply(
        i, serveDatagram(group.scheduler.get(), datagram, group.batch.peer(i), group.batch.replyBuffer(i)));
  }
  group.batch.sendReplies(fd);
  group.unanswered.store(0, std::memory_order_relaxed);
  return *received;
}

std::size_t RecursorServer::serveDatagram(std::span<const std::uint8_t> packet, const SocketAddress& client,
                                          std::span<std::uint8_t> reply) noexcept {
  return serveDatagram(groups_.empty() ? nullptr : groups_.front()->scheduler.get(), packet, client, reply);
}

std::size_t RecursorServer::serveDatagram(ResolutionScheduler* scheduler, std::span<const std::uint8_t> packet,
                                          const SocketAddress& client, std::span<std::uint8_t> reply) noexcept {
  // RFC 1035 4.1.1: a response is never answered, nor counted. Answering one
  // would let two servers (or a spoofed datagram from this server's own
  // address) bounce messages between them without end.
  if (datagramKind(packet) == DatagramKind::response) return 0;
  if (auto length = answerFromCache(packet, reply)) return *length;
  auto answered = answerOrHandOver(scheduler, packet, client);
  if (!answered) {
    log::warning("recursor query error: error.", errorName(answered.error()));
    return 0;
  }
  if (!*answered) return 0;
  const std::vector<std::uint8_t>& bytes = **answered;
  // Replies fitted to UDP always fit the buffer; anything longer goes alone.
  if (bytes.size() > reply.size()) {
    if (!groups_.empty()) sendReply(groups_.front()->socket.get(), client, bytes);
    return 0;
  }
  std::copy(bytes.begin(), bytes.end(), reply.begin());
  return bytes.size();
}

std::optional<std::size_t> RecursorServer::answerFromCache(std::span<const std::uint8_t> packet,
                                                           std::span<std::uint8_t> out) noexcept {
  const std::optional<PlainQuery> query = readPlainQuery(packet);
  if (!query) return std::nullopt;
  const std::size_t room = std::min(out.size(), query->udp_limit);
  const std::optional<AnswerCopy> hit = recursor_.cache.copyAnswerInto(query->qname, query->qtype, out.first(room));
  // A remembered failure, an answer that must be cut to fit, and one whose
  // chain signatures this client did not ask for, take the general road.
  if (!hit || hit->meta.failures > 0 || hit->size > room || hit->size < kHeaderSize) return std::nullopt;
  if (hit->meta.chain_signatures && !query->dnssec_ok) return std::nullopt;
  countAnswer(true, hit->meta.rcode, hit->meta.validated, hit->meta.has_dnssec_records);
  stampQuery(out.first(hit->size), packet, query->qname);
  return hit->size;
}

Result<std::optional<std::vector<std::uint8_t>>> RecursorServer::answerOrHandOver(
    ResolutionScheduler* scheduler, std::span<const std::uint8_t> packet, const SocketAddress& client) noexcept {
  if (datagramKind(packet) == DatagramKind::other_opcode) {
    DNS_ASSIGN_OR_RETURN(std::vector<std::uint8_t> reply, answerNotImplemented(packet));
    return reply;
  }
  auto parsed = parseQueryForAuthoritativeAnswer(packet);
  if (!parsed && parsed.error() == Error::OutOfMemory) return std::unexpected(Error::OutOfMemory);
  if (!parsed || !parsed->valid_question) {
    metrics_.recordQuery(RCode::form_err);
    DNS_ASSIGN_OR_RETURN(std::vector<std::uint8_t> reply, buildFormErrResponse(packet));
    return reply;
  }
  const QueryParseContext& context = *parsed;
  auto cached = recursor_.lookupAnswer(context.qname, context.qtype);
  if (cached && !*cached) {
    countMiss();
    // A miss: the scheduler takes a copy of the datagram and answers it once
    // resolved.
    const std::int64_t deadline_ms = io_.monotonicMs() + kQuestionDeadlineMs;
    Asker asker{.packet = {}, .client = client};
    try {
      asker.packet.assign(packet.begin(), packet.end());
    } catch (const std::bad_alloc&) {
      return std::unexpected(Error::OutOfMemory);
    }
    if (scheduler != nullptr &&
        scheduler->submit(context.qname, context.qtype, deadline_ms, asker) != FlightTable::Admission::refused) {
      return std::nullopt;
    }
    cached = std::unexpected(Error::ServFail);  // no room to wait: answered at once
  }
  Result<ResolveResult> resolved =
      cached ? Result<ResolveResult>(std::move(**cached)) : std::unexpected(cached.error());
  DNS_ASSIGN_OR_RETURN(std::vector<std::uint8_t> reply, answerResolved(packet, context, std::move(resolved)));
  return reply;
}

Result<ResolveResult> RecursorServer::resolveMiss(const DnsName& name, QType qtype, std::int64_t deadline_ms,
                                                  ExchangeWatch* watch) noexcept {
  UpstreamEngine bounded = upstream_;
  bounded.deadline_ms = deadline_ms;
  bounded.watch = watch;
  return recursor_.resolveQuestion(bounded, name, qtype);
}

void RecursorServer::deliver(ServingGroup& group, Asker& asker, const Result<ResolveResult>& result) noexcept {
  // The query parsed when it arrived; it is read again for its reply.
  auto parsed = parseQueryForAuthoritativeAnswer(asker.packet);
  if (!parsed) {
    log::warning("recursor query error: error.", errorName(Error::OutOfMemory));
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
  Result<std::vector<std::uint8_t>> reply = answerResolved(asker.packet, *parsed, std::move(own));
  if (!reply) {
    log::warning("recursor query error: error.", errorName(reply.error()));
    return;
  }
  group.replies.add(asker.client, std::move(*reply));
}

void RecursorServer::sendReply(int fd, const SocketAddress& client, std::span<const std::uint8_t> reply) const noexcept {
  // Every serving socket is bound to the listen address: any of them sends
  // the reply from where the query went. A failed send is not retried, logged
  // or counted.
  (void)sendTo(fd, reply, client);
}

Result<std::vector<std::uint8_t>> RecursorServer::handleQuery(std::span<const std::uint8_t> packet) noexcept {
  switch (datagramKind(packet)) {
    case DatagramKind::response:
      return std::vector<std::uint8_t>{};  // never answered (serveDatagram)
    case DatagramKind::other_opcode:
      return answerNotImplemented(packet);
    case DatagramKind::query:
      break;
  }
  auto parsed = parseQueryForAuthoritativeAnswer(packet);
  if (!parsed && parsed.error() == Error::OutOfMemory) return std::unexpected(Error::OutOfMemory);
  if (!parsed || !parsed->valid_question) {
    metrics_.recordQuery(RCode::form_err);
    return buildFormErrResponse(packet);
  }
  auto cached = recursor_.lookupAnswer(parsed->qname, parsed->qtype);
  if (cached && *cached) return answerResolved(packet, *parsed, std::move(**cached));
  if (!cached) return answerResolved(packet, *parsed, std::unexpected(cached.error()));
  countMiss();
  return answerResolved(packet, *parsed, recursor_.resolveQuestion(upstream_, parsed->qname, parsed->qtype));
}

Result<std::vector<std::uint8_t>> RecursorServer::answerResolved(std::span<const std::uint8_t> packet,
                                                                 const QueryParseContext& context,
                                                                 Result<ResolveResult> resolved) noexcept {
  if (!resolved) {
    switch (resolved.error()) {
      case Error::OutOfMemory:
        return std::unexpected(Error::OutOfMemory);
      case Error::Timeout:
        // The question's deadline ended its resolution: counted apart, so that
        // dead or slow name servers show apart from other failures.
        metrics_.recordTimeout();
        break;
      case Error::DnssecBogus:
        metrics_.recordDnssecValidation(DnssecValidationResult::bogus);
        [[fallthrough]];
      default:
        metrics_.recordQuery(RCode::serv_fail);
        break;
    }
    return buildServfailResponse(context);
  }
  countAnswer(*resolved);

  // The engine's packet is ours now; stamp it in place rather than copying.
  std::vector<std::uint8_t> answer = std::move(resolved->packet);
  // RFC 4035 3.2.1: the RRSIGs of a followed chain go to clients that set DO;
  // without them the chain fits what it fitted before they were added.
  const bool dnssec_ok = context.edns_info && context.edns_info->dnssec_ok;
  if (resolved->chain_signatures && !dnssec_ok) {
    auto plain = withoutChainSignatures(answer);
    if (!plain) return std::unexpected(plain.error() == Error::OutOfMemory ? Error::OutOfMemory : Error::BufferTooSmall);
    answer = std::move(*plain);
  }
  stampQuery(answer, packet, context.qname);
  return buildUdpResponse(context, answer);
}

Result<std::vector<std::uint8_t>> RecursorServer::answerNotImplemented(std::span<const std::uint8_t> packet) noexcept {
  metrics_.recordQuery(RCode::not_imp);
  return buildNotImpResponse(packet);
}

void RecursorServer::countAnswer(const ResolveResult& result) noexcept {
  countAnswer(result.from_cache, result.rcode, result.validated, result.has_dnssec_records);
}

void RecursorServer::countAnswer(bool from_cache, RCode rcode, bool validated, bool has_dnssec_records) noexcept {
  // A miss was counted when it missed, whatever came of it.
  if (from_cache) metrics_.cache_hits.fetch_add(1, std::memory_order_relaxed);
  metrics_.recordQuery(rcode);
  if (validated) {
    metrics_.recordDnssecValidation(DnssecValidationResult::secure);
  } else if (has_dnssec_records) {
    metrics_.recordDnssecValidation(DnssecValidationResult::insecure);
  }
}

void RecursorServer::countMiss() noexcept { metrics_.cache_misses.fetch_add(1, std::memory_order_relaxed); }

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
