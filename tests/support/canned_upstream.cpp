#include "support/canned_upstream.hpp"

#include <algorithm>

#include "codec/header.hpp"

namespace dns::test {
namespace {

// The numeric address of `server` without its port.
std::string hostOf(const SocketAddress& server) {
  std::string text = server.toString();
  text.erase(text.rfind(':'));
  if (text.front() == '[') text = text.substr(1, text.size() - 2);
  return text;
}

Result<QueryResult> parseReply(const Bytes& bytes, const SocketAddress& server) {
  std::vector<std::uint8_t> packet(bytes);
  auto message = DnsMessage::parse(packet);
  if (!message) return std::unexpected(Error::ParseError);
  return QueryResult(std::move(packet), std::move(*message), server);
}

}  // namespace

void CannedUpstream::waitOut(std::int64_t ms, const UpstreamEngine& upstream) {
  // A wait never goes past the question's deadline.
  if (upstream.deadline_ms) ms = std::clamp<std::int64_t>(*upstream.deadline_ms - clock_.monotonicMs(), 0, ms);
  clock_.advanceMs(ms);
}

void CannedUpstream::awaitReply(const std::string& address, std::int64_t round_trips,
                                const UpstreamEngine& upstream) {
  const auto delay = round_trips_ms_.find(address);
  if (delay != round_trips_ms_.end()) clock_.advanceMs(round_trips * delay->second);
  const ExchangeWatch* watch = upstream.watch;
  if (watch != nullptr && watch->waiting_since_ms && clock_.monotonicMs() > watch->reply_expected_by_ms) {
    ++late_replies_;
  }
}

void CannedUpstream::delay(const std::string& address, std::int64_t round_trip_ms) {
  std::lock_guard lock(mutex_);
  round_trips_ms_[address] = round_trip_ms;
}

std::size_t CannedUpstream::lateReplies() const {
  std::lock_guard lock(mutex_);
  return late_replies_;
}

void CannedUpstream::serve(const std::string& address, Handler handler) {
  std::lock_guard lock(mutex_);
  handlers_[address] = std::move(handler);
}

std::optional<Bytes> CannedUpstream::ask(const std::string& address, const Query& query) {
  queries_.emplace_back(address, query);
  const auto handler = handlers_.find(address);
  if (handler == handlers_.end()) return std::nullopt;
  auto reply = handler->second(query);
  // What the network exchange would ignore is no reply at all.
  auto expected = ExpectedReply::of(query.bytes, query.id());
  if (!reply || !expected || !expected->matches(*reply)) return std::nullopt;
  return reply;
}

Result<QueryResult> CannedUpstream::exchange(std::span<const SocketAddress> servers,
                                             const DnsName& name, QType qtype,
                                             const UpstreamEngine& upstream) {
  DNS_ASSIGN_OR_RETURN(UpstreamRequest request, prepareUpstreamRequest(IoContext(clock_), name, qtype));
  std::lock_guard lock(mutex_);
  // Every server of the set receives the query; the first one to answer wins.
  std::optional<std::pair<std::size_t, Bytes>> winner;
  for (std::size_t i = 0; i < servers.size(); ++i) {
    auto reply = ask(hostOf(servers[i]), Query{.bytes = request.packet, .from = {}, .transport = Transport::udp});
    if (reply && !winner) winner.emplace(i, std::move(*reply));
  }
  if (!winner) {
    waitOut(static_cast<std::int64_t>(upstream.timeout_ms) * upstream.attempts, upstream);
    return std::unexpected(Error::Timeout);
  }
  const SocketAddress& server = servers[winner->first];
  const std::string address = hostOf(server);
  awaitReply(address, 1, upstream);
  if (!Header::fromSlice(winner->second).tc()) return parseReply(winner->second, server);
  if (!upstream.tcp_fallback) return std::unexpected(Error::Truncated);
  if (upstream.observer != nullptr) upstream.observer->turningToTcp(server);
  auto over_tcp = ask(address, Query{.bytes = request.packet, .from = {}, .transport = Transport::tcp});
  if (!over_tcp) {
    waitOut(upstream.timeout_ms, upstream);
    return std::unexpected(Error::Timeout);
  }
  awaitReply(address, 2, upstream);
  return parseReply(*over_tcp, server);
}

std::size_t CannedUpstream::queriesAt(const std::string& address) const {
  std::lock_guard lock(mutex_);
  std::size_t count = 0;
  for (const auto& [where, query] : queries_) count += where == address ? 1 : 0;
  return count;
}

std::string CannedUpstream::describeQueries() const {
  std::lock_guard lock(mutex_);
  std::string text;
  for (const auto& [where, query] : queries_) {
    auto decoded = query.decoded();
    if (!decoded) continue;
    text += nameText(decoded->qname) + " " + std::to_string(decoded->qtype) + " @" + where + "\n";
  }
  return text;
}

}  // namespace dns::test
