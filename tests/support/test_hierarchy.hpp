// Name servers of a loopback hierarchy for resolution tests.
//
// Every name server of one hierarchy listens on the same port, as the engine
// asks all of them on its one name-server port. The port comes from the
// kernel and is held, for as long as the hierarchy lives, on an anchor
// address that every hierarchy reserves its port on; so two hierarchies alive
// at once on this machine (two test programs, two runs of the suite) never
// share a port, while their servers keep the fixed addresses of the zone data
// (the roots on 127.53.0.1 and 127.53.0.2, the others in 127.53.0.0/16). For
// that to hold, nothing else binds an address of 127.53.0.0/16 to a port of
// the kernel's choosing: it could be another hierarchy's port.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/io.hpp"
#include "engine/recursor.hpp"
#include "support/mini_authority.hpp"
#include "support/scripted_server.hpp"

namespace dns::test {

// The root hints of every loopback hierarchy.
inline constexpr std::array<std::string_view, 2> kLoopbackRootHints = {"127.53.0.1", "127.53.0.2"};

// The name-server port of one hierarchy, reserved on the anchor address.
class HierarchyPort {
 public:
  // Fails the current test when no port can be reserved.
  HierarchyPort();

  std::uint16_t port() const { return port_; }
  // The loopback root hints with this port, for an engine.
  RecursorSettings recursorSettings() const {
    return {.root_hints = kLoopbackRootHints, .nameserver_port = port_};
  }

 private:
  Fd anchor_;
  std::uint16_t port_ = 0;
};

// Scripted authoritative servers on loopback addresses at the hierarchy's port.
class TestHierarchy {
 public:
  std::uint16_t port() const { return port_.port(); }
  RecursorSettings recursorSettings() const { return port_.recursorSettings(); }

  // A server on address:port(); null (and a test failure) when it cannot be
  // started.
  ScriptedServer* serve(const std::string& address, Handler handler);
  ScriptedServer* serve(const std::string& address, const MiniAuthority& authority) {
    return serve(address, authority.handler());
  }
  // A server that runs a script for each query (delays, other senders, TCP).
  ScriptedServer* serveScript(const std::string& address, ScriptHandler handler);
  // Every root-hint address, answering with `handler`.
  void serveRoots(Handler handler);
  void serveRoots(const MiniAuthority& root) { serveRoots(root.handler()); }

  ScriptedServer* at(const std::string& address) const;
  // Queries received by the server at `address` (0 when there is none), once
  // `expected` of them have arrived or kQueryWaitMs has passed: the servers of a
  // fan-out that lost the race may record their query a moment after the
  // winner's reply ended the exchange.
  std::size_t queriesAt(const std::string& address, std::size_t expected = 0) const;
  // The same, counting only queries for names at or below `zone`.
  std::size_t queriesBelow(const std::string& zone, const std::string& address,
                           std::size_t expected = 0) const;
  // Queries received by every server together.
  std::size_t totalQueries() const;
  // Queries for names at or below `zone` received by every server together.
  std::size_t totalQueriesBelow(const std::string& zone) const;
  // "name type @address" for every query received, for failure messages.
  std::string describeQueries() const;

 private:
  HierarchyPort port_;
  std::vector<std::pair<std::string, std::unique_ptr<ScriptedServer>>> servers_;
};

}  // namespace dns::test
