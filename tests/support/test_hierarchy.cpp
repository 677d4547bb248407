#include "support/test_hierarchy.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace dns::test {
namespace {

// Where every hierarchy holds its port: an address no name server uses.
constexpr std::string_view kAnchorAddress = "127.53.255.254";

}  // namespace

HierarchyPort::HierarchyPort() {
  // A UDP socket without address reuse: while it is bound, the kernel gives
  // this port on the anchor to nobody else, and so to no other hierarchy.
  const SocketAddress anchor = SocketAddress::fromIp(kAnchorAddress, 0).value();
  anchor_ = Fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  SocketAddress bound;
  bound.length = sizeof(bound.storage);
  if (!anchor_ || ::bind(anchor_.get(), anchor.raw(), anchor.length) != 0 ||
      ::getsockname(anchor_.get(), bound.raw(), &bound.length) != 0) {
    ADD_FAILURE() << "cannot reserve a name-server port on " << kAnchorAddress << ": "
                  << std::strerror(errno);
    return;
  }
  port_ = bound.port();
}

ScriptedServer* TestHierarchy::serve(const std::string& address, Handler handler) {
  return serveScript(address, scripted(std::move(handler)));
}

ScriptedServer* TestHierarchy::serveScript(const std::string& address, ScriptHandler handler) {
  auto server = ScriptedServer::start(ServerOptions{.address = address, .port = port()}, std::move(handler));
  if (!server) {
    ADD_FAILURE() << "cannot serve on " << address << ":" << port();
    return nullptr;
  }
  servers_.emplace_back(address, std::move(server));
  return servers_.back().second.get();
}

void TestHierarchy::serveRoots(Handler handler) {
  for (std::string_view hint : kLoopbackRootHints) serve(std::string(hint), handler);
}

ScriptedServer* TestHierarchy::at(const std::string& address) const {
  for (const auto& [where, server] : servers_) {
    if (where == address) return server.get();
  }
  return nullptr;
}

std::size_t TestHierarchy::queriesAt(const std::string& address, std::size_t expected) const {
  const ScriptedServer* server = at(address);
  if (server == nullptr) return 0;
  if (expected > 0) server->waitForQueries(expected, kQueryWaitMs);
  return server->queryCount();
}

std::size_t TestHierarchy::queriesBelow(const std::string& zone, const std::string& address,
                                       std::size_t expected) const {
  const ScriptedServer* server = at(address);
  if (server == nullptr) return 0;
  const std::string wanted = MiniAuthority::canonical(zone);
  auto count = [&] {
    std::size_t n = 0;
    for (const Query& query : server->queries()) {
      auto decoded = query.decoded();
      if (decoded && MiniAuthority::isAtOrBelow(MiniAuthority::canonical(nameText(decoded->qname)), wanted)) ++n;
    }
    return n;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kQueryWaitMs);
  std::size_t n = count();
  while (n < expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    n = count();
  }
  return n;
}

std::size_t TestHierarchy::totalQueries() const {
  std::size_t total = 0;
  for (const auto& entry : servers_) total += entry.second->queryCount();
  return total;
}

std::size_t TestHierarchy::totalQueriesBelow(const std::string& zone) const {
  std::size_t total = 0;
  for (const auto& entry : servers_) total += queriesBelow(zone, entry.first);
  return total;
}

std::string TestHierarchy::describeQueries() const {
  std::string text;
  for (const auto& [where, server] : servers_) {
    for (const Query& query : server->queries()) {
      auto decoded = query.decoded();
      if (!decoded) continue;
      text += nameText(decoded->qname) + " " + std::to_string(decoded->qtype) + " @" + where + "\n";
    }
  }
  return text;
}

}  // namespace dns::test
