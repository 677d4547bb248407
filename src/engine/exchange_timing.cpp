#include "engine/exchange_timing.hpp"

#include <algorithm>

namespace dns {

ExchangeTiming::ExchangeTiming(NameserverTimes& times, const IoContext& io, const UpstreamEngine& upstream,
                               std::span<const SocketAddress> servers, const DnsName& zone) noexcept
    : times_(times), io_(io), upstream_(upstream) {
  if (upstream_.watch != nullptr) upstream_.watch->zone = zone;
  waitOn(servers);
}

void ExchangeTiming::waitOn(std::span<const SocketAddress> servers) noexcept {
  waiting_on_ = servers;
  sent_ms_ = io_.monotonicMs();
  ExchangeWatch* watch = upstream_.watch;
  if (watch == nullptr) return;
  const auto timeout = static_cast<std::int64_t>(upstream_.timeout_ms) * std::max<std::int64_t>(upstream_.attempts, 1);
  watch->waiting_since_ms = sent_ms_;
  watch->reply_expected_by_ms = times_.replyExpectedBy(servers, sent_ms_, timeout);
}

void ExchangeTiming::turningToTcp(const SocketAddress& server) noexcept {
  times_.answered(server, io_.monotonicMs() - sent_ms_);
  tcp_server_ = server;
  over_tcp_ = true;
  waitOn(std::span(&tcp_server_, 1));
}

void ExchangeTiming::finished(const Result<QueryResult>& reply) noexcept {
  if (upstream_.watch != nullptr) upstream_.watch->waiting_since_ms.reset();
  if (reply) {
    // Over TCP the time holds the connection's round trip too; the server
    // was timed by its truncated reply.
    if (!over_tcp_) times_.answered(reply->server, io_.monotonicMs() - sent_ms_);
  } else if (!upstream_.endedForShare() && (reply.error() == Error::Timeout || upstream_.endedEarly())) {
    // Its time-out, or the wait was ended early for looking silent: the
    // servers waited on did not answer within it. A wait ended to share the
    // room with another zone's question proves nothing of them.
    times_.unanswered(waiting_on_);
  }
}

}  // namespace dns
