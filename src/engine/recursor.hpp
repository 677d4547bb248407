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

#include "build_settings.hpp"
#include "dnssec/trust_anchor.hpp"
#include "base/error.hpp"
#include "base/io.hpp"
#include "engine/recursor_cache.hpp"
#include "engine/recursor_policy.hpp"
#include "engine/recursor_result_builder.hpp"
#include "engine/recursor_transport.hpp"

namespace dns {

class ResolutionBudget;

struct Recursor {
  // Clocks, random bytes and sockets of every resolution.
  IoContext io;
  Cache cache;
  TrustAnchorStore trust_store;
  // Port of every upstream name server (a build setting; 53 unless a test build changes it).
  std::uint16_t default_nameserver_port = build_settings::kNameserverPort;
  // The daemon's DNSSEC switch: answers are validated only when it is on.
  bool validation_enabled = true;

  Recursor() = default;
  Recursor(const Recursor&) = delete;
  Recursor& operator=(const Recursor&) = delete;

  // Empty pre-sized caches on `io`, the built-in trust anchors, and the DNSSEC
  // switch. Error: OutOfMemory, with nothing left allocated.
  VoidResult init(const IoContext& io_context, bool dnssec_validation);
  // Releases the cache (every stored packet) and then the trust anchors. Once,
  // after every worker has stopped.
  void deinit();

  // Resolution entries (carried out by the state machine of recursor_machine).
  // Every entry resolves class IN. Errors: CnameLoop, DnssecBogus,
  // MaxDepthExceeded, ServFail, OutOfMemory.

  // A client question: the answer cache first (a hit is returned exactly as
  // stored, without network traffic), else resolveFromNetwork.
  [[nodiscard]] Result<ResolveResult> resolveWithTransport(const UpstreamEngine& upstream,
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
};

}  // namespace dns
