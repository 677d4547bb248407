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
#include "error.hpp"
#include "io.hpp"
#include "recursor_cache.hpp"

namespace dns {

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
};

}  // namespace dns
