#include "support/scripted_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>

namespace dns::test {
namespace {

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

Fd boundSocket(const SocketAddress& addr, int type) {
  Fd fd(::socket(addr.family(), type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return {};
  int one = 1;
  if (type == SOCK_STREAM) ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (::bind(fd.get(), addr.raw(), addr.length) != 0) return {};
  return fd;
}

SocketAddress localAddress(int fd) {
  SocketAddress out;
  out.length = sizeof(out.storage);
  ::getsockname(fd, out.raw(), &out.length);
  return out;
}

struct TcpConnection {
  Fd fd;
  SocketAddress peer;
  Bytes inbox;
};

// One send waiting for its time.
struct Pending {
  Transport transport;
  ReplySource source;
  SocketAddress to;    // UDP destination
  std::uint64_t conn;  // TCP connection id
  Bytes bytes;
  bool close_after;  // TCP: close once this send is done
};

}  // namespace

struct ScriptedServer::Impl {
  ServerOptions options;
  Fd udp, udp_other_port, udp_other_address, listener, plug, wake;
  SocketAddress bound;
  std::map<std::uint64_t, TcpConnection> connections;
  std::uint64_t next_conn_id = 1;
  std::multimap<std::int64_t, Pending> pending;  // by due time
  std::thread thread;
  std::atomic<bool> stop{false};

  mutable std::mutex mutex;  // guards handler, queries, sent
  mutable std::condition_variable changed;
  ScriptHandler handler;
  std::vector<Query> queries;
  std::size_t sent = 0;

  bool setUp();
  bool bindSockets(std::uint16_t port);
  const Fd& replySocket(ReplySource source);
  void run();
  void pollOnce();
  void receiveUdp();
  void acceptTcp();
  void readTcp(std::uint64_t id);
  void handleQuery(Query query, std::uint64_t conn);
  void sendDue();
  void carryOut(const Pending& p);
  void countSend();
};

bool ScriptedServer::Impl::bindSockets(std::uint16_t port) {
  auto addr = SocketAddress::fromIp(options.address, port);
  if (!addr) return false;
  udp.reset();
  listener.reset();
  if (options.udp) {
    udp = boundSocket(*addr, SOCK_DGRAM);
    if (!udp) return false;
    addr = localAddress(udp.get());
  }
  if (options.tcp) {
    listener = boundSocket(*addr, SOCK_STREAM);
    if (!listener) return false;
    // A backlog of 0 holds one pending connection; the plug takes it.
    if (::listen(listener.get(), options.tcp_accept ? 128 : 0) != 0) return false;
    addr = localAddress(listener.get());
  }
  bound = *addr;
  return true;
}

bool ScriptedServer::Impl::setUp() {
  bool ok = false;
  // With port 0 the UDP port is chosen first; TCP may find it taken, so retry.
  for (int tries = 0; tries < (options.port == 0 ? 20 : 1) && !ok; ++tries)
    ok = bindSockets(options.port);
  if (!ok) return false;
  if (options.tcp && !options.tcp_accept) {
    plug = Fd(::socket(bound.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (::connect(plug.get(), bound.raw(), bound.length) != 0 && errno != EINPROGRESS) return false;
    pollfd p{plug.get(), POLLOUT, 0};
    if (::poll(&p, 1, 1000) != 1) return false;
  }
  wake = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  return wake.valid();
}

void ScriptedServer::Impl::run() {
  while (!stop.load()) pollOnce();
}

void ScriptedServer::Impl::pollOnce() {
  std::vector<pollfd> fds;
  std::vector<std::uint64_t> conn_ids;
  fds.push_back({wake.get(), POLLIN, 0});
  if (udp) fds.push_back({udp.get(), POLLIN, 0});
  if (listener && options.tcp_accept) fds.push_back({listener.get(), POLLIN, 0});
  for (auto& [id, conn] : connections) {
    fds.push_back({conn.fd.get(), POLLIN, 0});
    conn_ids.push_back(id);
  }
  int timeout = -1;
  if (!pending.empty())
    timeout = static_cast<int>(std::max<std::int64_t>(0, pending.begin()->first - nowMs()));
  int n = ::poll(fds.data(), fds.size(), timeout);
  if (n < 0) return;
  std::size_t i = 1;
  if (udp && (fds[i++].revents & POLLIN)) receiveUdp();
  if (listener && options.tcp_accept && (fds[i++].revents & POLLIN)) acceptTcp();
  for (auto id : conn_ids)
    if (fds[i++].revents & (POLLIN | POLLHUP | POLLERR)) readTcp(id);
  sendDue();
}

void ScriptedServer::Impl::receiveUdp() {
  std::uint8_t buf[65536];
  SocketAddress from;
  from.length = sizeof(from.storage);
  ssize_t n = ::recvfrom(udp.get(), buf, sizeof(buf), 0, from.raw(), &from.length);
  if (n < 0) return;
  // A response (QR set) is no query, as for any name server: on a port of
  // the kernel's choosing it is another program's late reply to whoever held
  // the port before. It is neither recorded nor answered.
  if (n >= 3 && (buf[2] & 0x80) != 0) return;
  handleQuery(Query{Bytes(buf, buf + n), from, Transport::udp}, 0);
}

void ScriptedServer::Impl::acceptTcp() {
  SocketAddress peer;
  peer.length = sizeof(peer.storage);
  int fd = ::accept4(listener.get(), peer.raw(), &peer.length, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return;
  connections.emplace(next_conn_id++, TcpConnection{Fd(fd), peer, {}});
}

void ScriptedServer::Impl::readTcp(std::uint64_t id) {
  auto it = connections.find(id);
  if (it == connections.end()) return;
  auto& conn = it->second;
  std::uint8_t buf[4096];
  ssize_t n = ::read(conn.fd.get(), buf, sizeof(buf));
  if (n <= 0) {
    if (n < 0 && errno == EAGAIN) return;
    connections.erase(it);
    return;
  }
  conn.inbox.insert(conn.inbox.end(), buf, buf + n);
  std::vector<Query> complete;
  while (conn.inbox.size() >= 2) {
    std::size_t len = readU16At(conn.inbox, 0);
    if (conn.inbox.size() < 2 + len) break;
    auto end = conn.inbox.begin() + 2 + static_cast<long>(len);
    complete.push_back(Query{Bytes(conn.inbox.begin() + 2, end), conn.peer, Transport::tcp});
    conn.inbox.erase(conn.inbox.begin(), end);
  }
  // Handling may close the connection, so `conn` is not used past this point.
  for (auto& query : complete) handleQuery(std::move(query), id);
}

void ScriptedServer::Impl::handleQuery(Query query, std::uint64_t conn) {
  ScriptHandler h;
  {
    std::lock_guard lock(mutex);
    queries.push_back(query);
    h = handler;
  }
  changed.notify_all();
  Script script = h ? h(query) : Script{};
  std::int64_t arrived = nowMs();
  for (std::size_t i = 0; i < script.sends.size(); ++i) {
    auto& s = script.sends[i];
    bool last = i + 1 == script.sends.size();
    Bytes bytes = (query.transport == Transport::tcp && !s.raw) ? tcpFrame(s.bytes) : s.bytes;
    pending.emplace(arrived + s.delay_ms, Pending{query.transport, s.source, query.from, conn,
                                                  std::move(bytes), last && script.close_after});
  }
  if (script.sends.empty() && script.close_after) connections.erase(conn);
}

void ScriptedServer::Impl::sendDue() {
  std::int64_t now = nowMs();
  while (!pending.empty() && pending.begin()->first <= now) {
    Pending p = std::move(pending.begin()->second);
    pending.erase(pending.begin());
    carryOut(p);
  }
}

// The sockets of the other reply sources are opened when a script first asks
// for them: a port the kernel hands out on the server's address would
// otherwise be out of reach for the name-server port of another hierarchy.
const Fd& ScriptedServer::Impl::replySocket(ReplySource source) {
  if (source == ReplySource::server) return udp;
  Fd& fd = source == ReplySource::other_port ? udp_other_port : udp_other_address;
  const auto address =
      SocketAddress::fromIp(source == ReplySource::other_port ? options.address : options.other_address, 0);
  if (!fd && address && address->family() == bound.family()) fd = boundSocket(*address, SOCK_DGRAM);
  return fd;
}

void ScriptedServer::Impl::carryOut(const Pending& p) {
  if (p.transport == Transport::udp) {
    const Fd& fd = replySocket(p.source);
    if (!fd) {
      std::fprintf(stderr, "scripted server: no socket for the requested reply source\n");
      return;
    }
    ::sendto(fd.get(), p.bytes.data(), p.bytes.size(), 0, p.to.raw(), p.to.length);
    countSend();
    return;
  }
  auto it = connections.find(p.conn);
  if (it == connections.end()) return;
  std::size_t off = 0;
  while (off < p.bytes.size()) {
    ssize_t n =
        ::send(it->second.fd.get(), p.bytes.data() + off, p.bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EAGAIN) {
      pollfd pf{it->second.fd.get(), POLLOUT, 0};
      ::poll(&pf, 1, 100);
      continue;
    }
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  countSend();
  if (p.close_after) connections.erase(it);
}

void ScriptedServer::Impl::countSend() {
  {
    std::lock_guard lock(mutex);
    ++sent;
  }
  changed.notify_all();
}

ScriptedServer::ScriptedServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  address_ = impl_->bound;
}

std::unique_ptr<ScriptedServer> ScriptedServer::start(ServerOptions options,
                                                      ScriptHandler handler) {
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->handler = std::move(handler);
  if (!impl->setUp()) {
    std::fprintf(stderr, "scripted server: cannot set up %s port %u: %s\n",
                 impl->options.address.c_str(), impl->options.port, std::strerror(errno));
    return nullptr;
  }
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->run(); });
  return std::unique_ptr<ScriptedServer>(new ScriptedServer(std::move(impl)));
}

std::unique_ptr<ScriptedServer> ScriptedServer::start(ServerOptions options, Handler handler) {
  return start(std::move(options), scripted(std::move(handler)));
}

ScriptedServer::~ScriptedServer() {
  impl_->stop.store(true);
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(impl_->wake.get(), &one, sizeof(one));
  impl_->thread.join();
}

void ScriptedServer::setHandler(ScriptHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->handler = std::move(handler);
}

void ScriptedServer::setHandler(Handler handler) { setHandler(scripted(std::move(handler))); }

std::vector<Query> ScriptedServer::queries() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->queries;
}

std::size_t ScriptedServer::queryCount() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->queries.size();
}

std::size_t ScriptedServer::sentCount() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->sent;
}

bool ScriptedServer::waitForQueries(std::size_t count, int timeout_ms) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                 [&] { return impl_->queries.size() >= count; });
}

bool ScriptedServer::waitForSends(std::size_t count, int timeout_ms) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                 [&] { return impl_->sent >= count; });
}

ScriptHandler scripted(Handler handler) {
  return [handler = std::move(handler)](const Query& q) {
    Script script;
    if (auto reply = handler(q)) script.sends.push_back(Send{std::move(*reply)});
    return script;
  };
}

Bytes tcpFrame(const Bytes& message) {
  Bytes out;
  appendU16(out, static_cast<std::uint16_t>(message.size()));
  out.insert(out.end(), message.begin(), message.end());
  return out;
}

}  // namespace dns::test
