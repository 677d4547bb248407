#include "support/test_hierarchy.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "daemon/builtin_settings.hpp"

namespace dns::test {

ScriptedServer* TestHierarchy::serve(const std::string& address, Handler handler) {
  auto server = ScriptedServer::start(
      ServerOptions{.address = address, .port = builtin_settings::nameserverPort()},
      std::move(handler));
  if (!server) {
    ADD_FAILURE() << "cannot serve on " << address << ":" << builtin_settings::nameserverPort();
    return nullptr;
  }
  servers_.emplace_back(address, std::move(server));
  return servers_.back().second.get();
}

void TestHierarchy::serveRoots(Handler handler) {
  for (std::string_view hint : builtin_settings::rootHints()) serve(std::string(hint), handler);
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
  if (expected > 0) server->waitForQueries(expected, 1000);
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
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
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
