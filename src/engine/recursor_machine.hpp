// One iterative resolution: the state machine that asks a name-server set,
// turns each response into an action (the result, a referral to follow, or
// another step) and follows referrals and CNAME chains until it has a result
// or gives up.
//
// Bounds: a resolution started deeper than kMaxRecursionDepth nested levels
// fails with MaxDepthExceeded before sending anything; each resolution takes
// at most kMaxSteps steps and follows at most kMaxCnameChain CNAMEs; and all
// resolutions serving one client question share one ResolutionBudget of
// upstream exchanges, which the DS and DNSKEY lookups of their validations
// draw from too.
//
// A machine is used by one thread. It shares nothing with other machines but
// the engine's caches, and holds no cache lock while it waits on the network.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "codec/constants.hpp"
#include "base/error.hpp"
#include "codec/name.hpp"
#include "codec/record.hpp"
#include "engine/recursor_delegation.hpp"
#include "engine/recursor_dnssec.hpp"
#include "engine/recursor_nameserver.hpp"
#include "engine/recursor_policy.hpp"
#include "engine/recursor_result_builder.hpp"
#include "engine/resolution_budget.hpp"
#include "engine/resolver.hpp"

namespace dns {

struct Recursor;
struct UpstreamEngine;

inline constexpr std::uint8_t kMaxRecursionDepth = 20;
inline constexpr std::uint8_t kMaxResolutionSteps = 20;
inline constexpr std::uint8_t kMaxCnameChain = 10;

// The state of one resolution.
struct QueryContext {
  DnsName qname;          // as asked: the result's question and the answer-cache key
  QType qtype{};          // unchanged while CNAMEs are followed
  DnsName current_qname;  // the name sent upstream in the current step
  NameserverSet nameservers;
  DnsName current_zone;   // the zone `nameservers` stand for
  // Copies of the CNAME records followed, in order, each followed by the
  // RRSIGs that covered it upstream (holding their own data).
  std::vector<DnsRecord> cname_chain;
  // Wall-clock second up to which the TTLs of cname_chain have been counted
  // down; a link is taken in with its TTLs as of that second.
  std::int64_t cname_chain_since = 0;
  // Every CNAME record of cname_chain was itself proven secure by DNSSEC.
  bool cname_chain_secure = true;
  std::uint8_t depth = 0;  // nesting depth (0 for a client question)
  ResolutionPolicy policy;
  std::uint8_t iteration = 0;    // steps counted so far
  std::uint8_t cname_count = 0;  // CNAMEs followed so far
  bool got_response = false;     // the current step received a response
  bool advanced = false;         // the current step adopted a new name-server set
  ResolutionBudget* budget = nullptr;

  static QueryContext init(const DnsName& qname, QType qtype, std::uint8_t depth,
                           ResolutionPolicy policy, const DelegationPoint& start,
                           ResolutionBudget& budget);

  void resetStep();
  // The servers and zone of an accepted referral.
  void adoptDelegation(const DelegationPoint& delegation);
  // Goes on with `target`, asked from `start` (its closest delegation).
  void followCname(const DnsName& target, const DelegationPoint& start);
  void deinit();
};

// The outcome of one upstream response.
struct NetworkAction {
  enum class Kind : std::uint8_t { done, follow_delegation, continue_loop };

  Kind kind = Kind::continue_loop;
  ResolveResult result;  // for `done` only

  static NetworkAction done(ResolveResult result) { return {Kind::done, std::move(result)}; }
  static NetworkAction followDelegation() { return {Kind::follow_delegation, {}}; }
  static NetworkAction continueLoop() { return {Kind::continue_loop, {}}; }
};

class ResolutionMachine {
 public:
  // A machine for (qname, qtype) starting from the closest cached delegation
  // (for DS: that of the parent), else the root hints.
  static ResolutionMachine init(Recursor& recursor, const DnsName& qname, QType qtype,
                                std::uint8_t depth, ResolutionPolicy policy,
                                ResolutionBudget& budget);
  static ResolutionMachine initWithNameservers(Recursor& recursor, const DnsName& qname,
                                               QType qtype, std::uint8_t depth,
                                               ResolutionPolicy policy,
                                               const DelegationPoint& start,
                                               ResolutionBudget& budget);

  // Runs the resolution to its end. Errors: CnameLoop, DnssecBogus,
  // MaxDepthExceeded, OutOfMemory, ServFail. The CNAME chain is freed on
  // every return.
  [[nodiscard]] Result<ResolveResult> run(const UpstreamEngine& upstream,
                                          std::uint8_t max_recursion_depth);
  // Classifies one parsed response and carries out what follows from it
  // (result building, CNAME following). Errors as run().
  [[nodiscard]] Result<NetworkAction> applyResponse(const UpstreamEngine& upstream,
                                                    const DnsMessage& response);
  // The servers of the current step; ServFail when there are none.
  [[nodiscard]] Result<std::span<const SocketAddress>> nextPlan() const;
  // Shows the exchange about to be sent to the resolution's watcher (when it
  // was sent, by when its servers are expected to answer); returns the time.
  std::int64_t watchExchange(const UpstreamEngine& upstream, std::span<const SocketAddress> servers);
  // Notes how the servers did on the exchange sent at `sent_ms`.
  void timeExchange(const UpstreamEngine& upstream, std::span<const SocketAddress> servers, std::int64_t sent_ms,
                    const Result<QueryResult>& reply);
  void deinit();

  QueryContext ctx;

 private:
  ResolutionMachine(Recursor& recursor, QueryContext context)
      : ctx(std::move(context)), recursor_(&recursor) {}

  Result<ResponseVerdict> validateAuthoritativeResponse(const UpstreamEngine& upstream,
                                                        const DnsMessage& response);
  VoidResult followCnameRecord(const DnsMessage& response, const DnsRecord& cname);
  // Counts the chain's TTLs down by the seconds since they were last counted,
  // up to `now_unix`, so that a CNAME proven by a signature that has expired
  // meanwhile is not handed on (or kept) beyond it; each link thus counts
  // down from when it was taken in.
  void ageCnameChain(std::int64_t now_unix);
  VoidResult followReferral(const UpstreamEngine& upstream, const DnsMessage& referral);

  Recursor* recursor_;
};

}  // namespace dns
