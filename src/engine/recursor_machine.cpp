#include "engine/recursor_machine.hpp"

#include <algorithm>
#include <new>
#include <utility>

#include "engine/exchange_timing.hpp"
#include "engine/recursor.hpp"
#include "engine/recursor_dnssec.hpp"
#include "engine/recursor_response.hpp"
#include "engine/upstream_exchange.hpp"

namespace dns {

// ---------------------------------------------------------------------------
// Resolution entries of the engine.

Result<ResolveResult> Recursor::resolveWithTransport(const UpstreamEngine& upstream,
                                                     const DnsName& qname, QType qtype) {
  DNS_ASSIGN_OR_RETURN(std::optional<ResolveResult> hit, lookupAnswer(qname, qtype));
  if (hit) return std::move(*hit);
  return resolveQuestion(upstream, qname, qtype);
}

Result<ResolveResult> Recursor::resolveFromNetwork(const UpstreamEngine& upstream,
                                                   const DnsName& qname, QType qtype) {
  return resolveFromNetworkWithPolicy(upstream, qname, qtype, 0, ResolutionPolicy{});
}

Result<ResolveResult> Recursor::resolveFromNetworkWithPolicy(const UpstreamEngine& upstream,
                                                             const DnsName& qname, QType qtype,
                                                             std::uint8_t depth,
                                                             ResolutionPolicy policy,
                                                             ResolutionBudget* budget) {
  ResolutionBudget own_budget;
  ResolutionMachine machine = ResolutionMachine::init(*this, qname, qtype, depth, policy,
                                                      budget != nullptr ? *budget : own_budget);
  auto result = machine.run(upstream, kMaxRecursionDepth);
  machine.deinit();
  return result;
}

// ---------------------------------------------------------------------------
// QueryContext

QueryContext QueryContext::init(const DnsName& qname, QType qtype, std::uint8_t depth,
                                ResolutionPolicy policy, const DelegationPoint& start,
                                ResolutionBudget& budget) {
  QueryContext ctx;
  ctx.qname = qname;
  ctx.qtype = qtype;
  ctx.current_qname = qname;
  ctx.nameservers = start.nameservers;
  ctx.current_zone = start.zone;
  ctx.depth = depth;
  ctx.policy = policy;
  ctx.budget = &budget;
  return ctx;
}

void QueryContext::resetStep() {
  got_response = false;
  advanced = false;
}

void QueryContext::adoptDelegation(const DelegationPoint& delegation) {
  nameservers.replace(delegation.nameservers);
  current_zone = delegation.zone;
  advanced = true;
}

void QueryContext::followCname(const DnsName& target, const DelegationPoint& start) {
  current_qname = target;
  nameservers.replace(start.nameservers);
  current_zone = start.zone;
  advanced = true;
}

void QueryContext::deinit() { std::vector<DnsRecord>().swap(cname_chain); }

// ---------------------------------------------------------------------------
// ResolutionMachine

ResolutionMachine ResolutionMachine::init(Recursor& recursor, const DnsName& qname, QType qtype,
                                          std::uint8_t depth, ResolutionPolicy policy,
                                          ResolutionBudget& budget) {
  const DelegationPoint start =
      startingNameservers(recursor.cache, qname, qtype, recursor.root_servers);
  return initWithNameservers(recursor, qname, qtype, depth, policy, start, budget);
}

ResolutionMachine ResolutionMachine::initWithNameservers(Recursor& recursor, const DnsName& qname,
                                                         QType qtype, std::uint8_t depth,
                                                         ResolutionPolicy policy,
                                                         const DelegationPoint& start,
                                                         ResolutionBudget& budget) {
  return ResolutionMachine(recursor,
                           QueryContext::init(qname, qtype, depth, policy, start, budget));
}

void ResolutionMachine::deinit() { ctx.deinit(); }

Result<std::span<const SocketAddress>> ResolutionMachine::nextPlan() const {
  if (ctx.nameservers.empty()) return std::unexpected(Error::ServFail);
  return ctx.nameservers.slice();
}

Result<ResolveResult> ResolutionMachine::run(const UpstreamEngine& upstream,
                                             std::uint8_t max_recursion_depth) {
  struct ChainRelease {
    QueryContext& ctx;
    ~ChainRelease() { ctx.deinit(); }
  } release{ctx};

  if (ctx.depth > max_recursion_depth) return std::unexpected(Error::MaxDepthExceeded);
  for (;;) {
    ctx.resetStep();
    DNS_ASSIGN_OR_RETURN(std::span<const SocketAddress> servers, nextPlan());
    if (upstream.expiredAt(recursor_->io.monotonicMs())) return std::unexpected(Error::ServFail);
    if (!ctx.budget->take()) return std::unexpected(Error::ServFail);

    const bool fanout = servers.size() > 1;
    ExchangeTiming timing(recursor_->nameserver_times, recursor_->io, upstream, servers, ctx.current_zone);
    UpstreamEngine timed = upstream;
    timed.observer = &timing;
    auto reply = recursor_->upstream().exchange(servers, ctx.current_qname, ctx.qtype, timed);
    timing.finished(reply);
    if (reply) {
      ctx.got_response = true;
      DNS_ASSIGN_OR_RETURN(NetworkAction action, applyResponse(upstream, reply->response));
      if (action.kind == NetworkAction::Kind::done) return std::move(action.result);
      if (action.kind == NetworkAction::Kind::follow_delegation) {
        DNS_RETURN_IF_ERROR(followReferral(upstream, reply->response));
      }
    } else if (reply.error() == Error::OutOfMemory) {
      return std::unexpected(Error::OutOfMemory);
    }

    // A fan-out that failed costs the step and asks the same set again; a
    // single server without an answer, or a step that moved nowhere, ends it.
    const bool retry_same_set = !reply && fanout;
    if (!retry_same_set && (!ctx.got_response || !ctx.advanced)) {
      return std::unexpected(Error::ServFail);
    }
    if (++ctx.iteration >= kMaxResolutionSteps) return std::unexpected(Error::ServFail);
  }
}

Result<NetworkAction> ResolutionMachine::applyResponse(const UpstreamEngine& upstream,
                                                       const DnsMessage& response) {
  switch (classifyResponse(response, ctx.current_qname, ctx.qtype)) {
    case ResponseKind::referral:
      return NetworkAction::followDelegation();
    case ResponseKind::no_progress:
      return NetworkAction::continueLoop();
    case ResponseKind::nxdomain:
    case ResponseKind::nodata: {
      const RCode rcode = response.header.rcode();
      ageCnameChain(recursor_->io.wallSeconds());
      DNS_ASSIGN_OR_RETURN(ResolveResult negative,
                           buildNegativeResult(*recursor_, ctx.qname, ctx.qtype, rcode, response,
                                               ctx.cname_chain, kNegativeCacheTtl,
                                               ctx.policy.cache_answers));
      return NetworkAction::done(std::move(negative));
    }
    case ResponseKind::answer:
      break;
  }

  // Asked for every authoritative answer, also one whose CNAME is followed.
  // The result carries AD only when every RRset it passes on was proven
  // secure: each CNAME copied from earlier responses and each RRset of the
  // final response that answers the question. A response that proves some
  // other RRset vouches for nothing beside it.
  DNS_ASSIGN_OR_RETURN(const ResponseVerdict verdict, validateAuthoritativeResponse(upstream, response));
  // The seconds a signature has left count from now, when the answer is handed
  // on (RFC 4035 section 5.3.3): the key lookups of the validation, however
  // long they took, are behind it.
  const std::int64_t handed_on = recursor_->io.wallSeconds();
  ageCnameChain(handed_on);
  DNS_ASSIGN_OR_RETURN(const DnsMessage answer, verdict.withTtlCaps(response, handed_on));
  if (const DnsRecord* cname = findCnameToFollow(answer, ctx.current_qname, ctx.qtype)) {
    if (!verdict.provesCname(answer, *cname)) ctx.cname_chain_secure = false;
    DNS_RETURN_IF_ERROR(followCnameRecord(answer, *cname));
    return NetworkAction::continueLoop();
  }
  const bool validated = ctx.cname_chain_secure && verdict.provesAnswer(answer, ctx.current_qname, ctx.qtype);
  DNS_ASSIGN_OR_RETURN(ResolveResult result,
                       buildCachedResult(*recursor_, ctx.qname, ctx.qtype, answer,
                                         ctx.cname_chain, validated, ctx.policy.cache_answers));
  return NetworkAction::done(std::move(result));
}

Result<ResponseVerdict> ResolutionMachine::validateAuthoritativeResponse(const UpstreamEngine& upstream,
                                                                         const DnsMessage& response) {
  if (!ctx.policy.validate_answers || !recursor_->validation_enabled) return ResponseVerdict{};
  // What this step goes on with: the CNAME it follows, else the answer. The
  // rest of a chain the response carries is asked for, and judged, link by
  // link; judging it whole at every link would cost a chain of n CNAMEs
  // n * n walks of the chain of trust.
  const bool follows = findCnameToFollow(response, ctx.current_qname, ctx.qtype) != nullptr;
  const AnswerScope judged = AnswerScope::of(response, ctx.current_qname, follows ? QType::cname : ctx.qtype);
  auto verdict =
      validateResponseRrsets(*recursor_, upstream, response, ctx.current_zone, ctx.depth, *ctx.budget, &judged);
  if (verdict) return std::move(*verdict);
  if (verdict.error() == Error::DnssecBogus || verdict.error() == Error::OutOfMemory) {
    return std::unexpected(verdict.error());
  }
  return std::unexpected(Error::ServFail);
}

VoidResult ResolutionMachine::followCnameRecord(const DnsMessage& response, const DnsRecord& cname) {
  if (++ctx.cname_count > kMaxCnameChain) return std::unexpected(Error::CnameLoop);
  // With its signatures, so that a client that validates can check the chain.
  DNS_ASSIGN_OR_RETURN(std::vector<DnsRecord> link, cnameWithSignatures(response, cname));
  try {
    ctx.cname_chain.insert(ctx.cname_chain.end(), link.begin(), link.end());
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  // The target is asked from its own closest delegation, even when this
  // response already carries its records: they come from servers that are not
  // necessarily authoritative for the target.
  const DnsName& target = cname.rdata.get<CNAME>()->target;
  ctx.followCname(target,
                  startingNameservers(recursor_->cache, target, ctx.qtype, recursor_->root_servers));
  return {};
}

void ResolutionMachine::ageCnameChain(std::int64_t now_unix) {
  const std::int64_t age = std::max<std::int64_t>(now_unix - ctx.cname_chain_since, 0);
  ctx.cname_chain_since = now_unix;
  if (ctx.cname_chain.empty()) return;
  for (DnsRecord& record : ctx.cname_chain) {
    record.ttl = record.ttl > age ? static_cast<std::uint32_t>(record.ttl - age) : 0;
  }
}

VoidResult ResolutionMachine::followReferral(const UpstreamEngine& upstream,
                                             const DnsMessage& referral) {
  const ReferralScope scope{ctx.current_qname, ctx.current_zone, ctx.depth, ctx.policy,
                            *ctx.budget};
  DNS_ASSIGN_OR_RETURN(std::optional<DelegationPoint> delegation,
                       lookupDelegationNameservers(*recursor_, upstream, referral, scope));
  if (delegation) ctx.adoptDelegation(*delegation);
  return {};
}

}  // namespace dns
