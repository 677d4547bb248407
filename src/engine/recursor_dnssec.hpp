// The engine's side of DNSSEC: whether an authoritative response's answer
// section is proven secure by a chain of trust from the root trust anchor.
#pragma once

#include "base/error.hpp"
#include "codec/record.hpp"

namespace dns {

struct Recursor;
struct UpstreamEngine;

// Whether at least one answer RRset of `response` is proven secure. The chain
// of trust is not built yet, so every response counts as not validated: this
// is the one place where the state machine asks for a verdict.
// Errors (once validation is in place): DnssecBogus, ServFail, OutOfMemory.
[[nodiscard]] Result<bool> validateResponseWithTransport(Recursor& recursor,
                                                         const UpstreamEngine& upstream,
                                                         const DnsMessage& response);

}  // namespace dns
