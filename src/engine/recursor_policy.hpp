// Switches that travel with one resolution and with every nested resolution it
// starts (name-server address lookups inherit them unchanged).
#pragma once

namespace dns {

// A default-constructed policy (all switches on) is the one used for client
// questions.
struct ResolutionPolicy {
  // Authoritative answers go to the DNSSEC validator (when the engine's
  // validation switch is also on).
  bool validate_answers = true;
  // Final positive and negative results are stored in the answer cache.
  bool cache_answers = true;
  // Name-server sets learned from referrals are stored in the delegation cache.
  bool cache_delegations = true;

  // The validator's own DNSKEY and DS lookups: nothing validated, nothing cached.
  static const ResolutionPolicy helper;

  friend constexpr bool operator==(const ResolutionPolicy&, const ResolutionPolicy&) = default;
};

inline constexpr ResolutionPolicy ResolutionPolicy::helper{
    .validate_answers = false, .cache_answers = false, .cache_delegations = false};

}  // namespace dns
