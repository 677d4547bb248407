// Scripted authoritative servers on loopback addresses at the engine's
// name-server port: the root-hint addresses and whatever else a test delegates
// to. Tests that use the root-hint addresses must not run at the same time as
// other test programs that do (see ROOT_HINT_TESTS in tests/CMakeLists.txt).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/mini_authority.hpp"
#include "support/scripted_server.hpp"

namespace dns::test {

class TestHierarchy {
 public:
  // A server on address:kNameserverPort; null (and a test failure) when it
  // cannot be started.
  ScriptedServer* serve(const std::string& address, Handler handler);
  ScriptedServer* serve(const std::string& address, const MiniAuthority& authority) {
    return serve(address, authority.handler());
  }
  // Every root-hint address, answering with `handler`.
  void serveRoots(Handler handler);
  void serveRoots(const MiniAuthority& root) { serveRoots(root.handler()); }

  ScriptedServer* at(const std::string& address) const;
  // Queries received by the server at `address` (0 when there is none), once
  // `expected` of them have arrived or a second has passed: the servers of a
  // fan-out that lost the race may record their query a moment after the
  // winner's reply ended the exchange.
  std::size_t queriesAt(const std::string& address, std::size_t expected = 0) const;
  // The same, counting only queries for names at or below `zone`. The root-hint
  // addresses are well known: a resolver run by another program on this host
  // may send its own questions there.
  std::size_t queriesBelow(const std::string& zone, const std::string& address,
                           std::size_t expected = 0) const;
  // Queries received by every server together.
  std::size_t totalQueries() const;
  // Queries for names at or below `zone` received by every server together.
  std::size_t totalQueriesBelow(const std::string& zone) const;
  // "name type @address" for every query received, for failure messages.
  std::string describeQueries() const;

 private:
  std::vector<std::pair<std::string, std::unique_ptr<ScriptedServer>>> servers_;
};

}  // namespace dns::test
