// Canned name servers behind the engine's upstream seam: no sockets, no
// threads, no waiting. Each server address answers through a handler of the
// scripted servers (so MiniAuthority data serves here as on loopback), given
// the engine's real request bytes. A server without a handler, or whose
// handler stays silent, costs the exchange its whole timeout on the manual
// clock (up to the question's deadline); when no server of the set answers,
// the exchange fails with Timeout.
//
//   test::ManualClock clock;
//   test::CannedUpstream upstream(clock);
//   upstream.serve("192.0.2.1", root.handler());
//   const std::string_view hints[] = {"192.0.2.1"};
//   recursor.init(IoContext(clock), {.root_hints = hints, .exchange = &upstream}, true);
//
// Replies are accepted as the network exchange accepts them (ExpectedReply:
// the request's ID and question, QR set, opcode QUERY); a truncated one is
// asked again as over TCP, and the exchange's observer is told so. A server
// given a round trip (delay) takes it on the manual clock for each UDP reply
// and two of them over TCP (the connection, then the query).
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "engine/upstream_exchange.hpp"
#include "support/manual_clock.hpp"
#include "support/mini_authority.hpp"
#include "support/scripted_server.hpp"

namespace dns::test {

class CannedUpstream final : public UpstreamExchange {
 public:
  explicit CannedUpstream(ManualClock& clock) : clock_(clock) {}

  // `address` is numeric, without a port: a server answers on any port.
  void serve(const std::string& address, Handler handler);
  void serve(const std::string& address, const MiniAuthority& authority) {
    serve(address, authority.handler());
  }

  [[nodiscard]] Result<QueryResult> exchange(std::span<const SocketAddress> servers,
                                             const DnsName& name, QType qtype,
                                             const UpstreamEngine& upstream) override;

  // Each reply of the server at `address` takes `round_trip_ms` (0 unless set).
  void delay(const std::string& address, std::int64_t round_trip_ms);

  // Replies that came after the time by which the exchange's watch expected
  // them: a runner under load would have ended the wait before.
  std::size_t lateReplies() const;
  // Queries that reached `address`.
  std::size_t queriesAt(const std::string& address) const;
  // "name type @address" for every query, in order, for failure messages.
  std::string describeQueries() const;

 private:
  // The reply of the server at `address` to `query`; none when it is silent.
  std::optional<Bytes> ask(const std::string& address, const Query& query);
  // Passes `ms` of waiting on the clock, up to the question's deadline.
  void waitOut(std::int64_t ms, const UpstreamEngine& upstream);
  // Passes the `round_trips` of `address` on the clock for a reply that comes.
  void awaitReply(const std::string& address, std::int64_t round_trips, const UpstreamEngine& upstream);

  ManualClock& clock_;
  mutable std::mutex mutex_;
  std::map<std::string, Handler> handlers_;
  std::map<std::string, std::int64_t> round_trips_ms_;
  std::size_t late_replies_ = 0;
  std::vector<std::pair<std::string, Query>> queries_;
};

}  // namespace dns::test
