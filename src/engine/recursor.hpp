// The resolution engine: one object shared by every worker thread of the
// daemon. It owns the answer and delegation caches and the DNSSEC trust
// anchors; each resolution keeps its own state elsewhere, so nothing of a
// finished resolution survives except what it stored in the caches.
//
// Concurrency: `cache` is the only mutable state and guards itself (see
// recursor_cache.hpp). Every other field is written only before the workers
// start and after they stop, and is read without locks.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/error.hpp"
#include "base/io.hpp"
#include "codec/rdata/dnssec.hpp"
#include "dnssec/trust_anchor.hpp"
#include "engine/recursor_cache.hpp"
#include "engine/recursor_nameserver.hpp"
#include "engine/recursor_policy.hpp"
#include "engine/recursor_result_builder.hpp"
#include "engine/recursor_transport.hpp"
#include "engine/upstream_exchange.hpp"

namespace dns {

class ResolutionBudget;

// How long one client question may take, every nested lookup included; after
// that its resolution ends with ServFail. Stub resolvers wait 5 seconds for
// a reply before they ask again (the glibc resolver's RES_TIMEOUT, dig's
// +time): a SERVFAIL sent within 4 seconds still reaches a client that is
// listening, and leaves room for one full upstream wait of 3 seconds and the
// quick steps around it.
inline constexpr std::int64_t kQuestionDeadlineMs = 4000;

// Where resolutions start, how they reach name servers and what they trust.
// The programs pass the values built into them (daemon/builtin_settings);
// tests pass their own.
struct RecursorSettings {
  // Numeric addresses of the root name servers, in the order they are asked;
  // read by init only. At most 13 are used.
  std::span<const std::string_view> root_hints{};
  // Port of every upstream name server: the root hints and every learned one.
  std::uint16_t nameserver_port = 53;
  // The root zone's trust anchor; none: no chain of trust can start. The key
  // bytes are borrowed and must outlive the engine.
  std::optional<DNSKEY> root_ksk{};
  // Where upstream questions go; none: the network, timed by the engine's io.
  UpstreamExchange* exchange = nullptr;
  // The most the answer and delegation caches hold together, in bytes.
  std::size_t cache_max_bytes = Cache::kDefaultMaxBytes;
};

struct Recursor {
  // Clocks, random bytes and sockets of every resolution.
  IoContext io;
  Cache cache;
  TrustAnchorStore trust_store;
  // The root hints with the name-server port: where a resolution starts when
  // no cached delegation covers its name.
  NameserverSet root_servers;
  // Port of every upstream name server.
  std::uint16_t default_nameserver_port = 53;
  // The daemon's DNSSEC switch: answers are validated only when it is on.
  bool validation_enabled = true;
  // How long the name servers took to answer; guards itself.
  NameserverTimes nameserver_times;

  Recursor() = default;
  Recursor(const Recursor&) = delete;
  Recursor& operator=(const Recursor&) = delete;

  // Empty pre-sized caches on `io`, what `settings` give, and the DNSSEC
  // switch. Errors: InvalidAddress (a root hint that is not a numeric
  // address), OutOfMemory; nothing is left allocated.
  [[nodiscard]] VoidResult init(const IoContext& io_context, const RecursorSettings& settings,
                                bool dnssec_validation);
  // Releases the cache (every stored packet) and then the trust anchors. Once,
  // after every worker has stopped.
  void deinit();

  // Resolution entries (carried out by the state machine of recursor_machine).
  // Every entry resolves class IN. Errors: CnameLoop, DnssecBogus,
  // MaxDepthExceeded, ServFail, OutOfMemory, and for a client question
  // (resolveWithTransport, resolveQuestion) Timeout.

  // A client question: lookupAnswer, and on a miss resolveQuestion.
  [[nodiscard]] Result<ResolveResult> resolveWithTransport(const UpstreamEngine& upstream,
                                                           const DnsName& qname, QType qtype);
  // The answer cache's part of a client question, without network traffic: a
  // hit as stored with its TTLs counted down, none on a miss, or ServFail while
  // a failure of the question is remembered. Error: OutOfMemory for the copy.
  [[nodiscard]] Result<std::optional<ResolveResult>> lookupAnswer(const DnsName& qname, QType qtype);
  // The network's part of a client question: resolveFromNetwork, ended at
  // upstream.deadline_ms (kQuestionDeadlineMs from now when it has none) with
  // Timeout: a resolution that fails with ServFail once its deadline has
  // passed fails with Timeout instead. A ServFail or Timeout after upstream
  // traffic is remembered in the answer cache (RFC 9520), so that the
  // question is answered ServFail for a short while without asking anybody;
  // one ended early through upstream.watch is not a failure of its name and
  // is not remembered.
  [[nodiscard]] Result<ResolveResult> resolveQuestion(const UpstreamEngine& upstream,
                                                      const DnsName& qname, QType qtype);
  // resolveFromNetworkWithPolicy at depth 0 with the default policy.
  [[nodiscard]] Result<ResolveResult> resolveFromNetwork(const UpstreamEngine& upstream,
                                                         const DnsName& qname, QType qtype);
  // One iterative resolution at nesting `depth` with `policy`. It never reads
  // the answer cache; whether it writes the caches is up to `policy`. Nested
  // resolutions for the same client question pass that question's `budget`;
  // without one the resolution gets a fresh budget of its own.
  [[nodiscard]] Result<ResolveResult> resolveFromNetworkWithPolicy(
      const UpstreamEngine& upstream, const DnsName& qname, QType qtype, std::uint8_t depth,
      ResolutionPolicy policy, ResolutionBudget* budget = nullptr);

  // Where this engine's upstream questions go.
  [[nodiscard]] UpstreamExchange& upstream() noexcept { return *exchange_; }

 private:
  std::optional<NetworkExchange> network_;
  UpstreamExchange* exchange_ = nullptr;
};

}  // namespace dns
