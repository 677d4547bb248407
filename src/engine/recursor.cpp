#include "engine/recursor.hpp"

#include "engine/recursor_machine.hpp"

namespace dns {

VoidResult Recursor::init(const IoContext& io_context, const RecursorSettings& settings,
                          bool dnssec_validation) {
  DNS_ASSIGN_OR_RETURN(root_servers,
                       NameserverSet::loadRoots(settings.root_hints, settings.nameserver_port));
  io = io_context;
  DNS_RETURN_IF_ERROR(cache.init(io, settings.cache_max_bytes));
  trust_store.init(settings.root_ksk);
  default_nameserver_port = settings.nameserver_port;
  validation_enabled = dnssec_validation;
  if (settings.exchange != nullptr) {
    exchange_ = settings.exchange;
  } else {
    exchange_ = &network_.emplace(io);
  }
  return {};
}

Result<std::optional<ResolveResult>> Recursor::lookupAnswer(const DnsName& qname, QType qtype) {
  DNS_ASSIGN_OR_RETURN(std::optional<CacheHit> hit, cache.getAnswerCopy(qname, qtype));
  if (!hit) return std::nullopt;
  if (hit->meta.failures > 0) return std::unexpected(Error::ServFail);
  // Returned as stored (its question spelling, its flags), its TTLs counted
  // down by the time spent in the cache.
  return ResolveResult{
      .packet = std::move(hit->packet),
      .answer_count = hit->meta.answer_count,
      .rcode = hit->meta.rcode,
      .from_cache = true,
      .validated = hit->meta.validated,
      .has_dnssec_records = hit->meta.has_dnssec_records,
      .chain_signatures = hit->meta.chain_signatures,
  };
}

Result<ResolveResult> Recursor::resolveQuestion(const UpstreamEngine& upstream, const DnsName& qname,
                                                QType qtype) {
  UpstreamEngine bounded = upstream;
  if (!bounded.deadline_ms) bounded.deadline_ms = io.monotonicMs() + kQuestionDeadlineMs;
  ResolutionBudget budget;
  auto result = resolveFromNetworkWithPolicy(bounded, qname, qtype, 0, ResolutionPolicy{}, &budget);
  // Every wait of the resolution ends by the deadline and every step looks at
  // it first, so a failure met once it has passed is the deadline's doing.
  if (!result && result.error() == Error::ServFail && bounded.expiredAt(io.monotonicMs())) {
    result = std::unexpected(Error::Timeout);
  }
  const bool failed = !result && (result.error() == Error::ServFail || result.error() == Error::Timeout);
  // A resolution ended early gave its room to another question: that says
  // nothing of its name, which the next asker resolves afresh.
  if (failed && budget.used() > 0 && !bounded.endedEarly()) {
    // Not remembering it (no memory) only costs the next asker a resolution.
    (void)cache.putFailure(qname, qtype);
  }
  return result;
}

void Recursor::deinit() {
  cache.deinit();
  trust_store.deinit();
}

}  // namespace dns
