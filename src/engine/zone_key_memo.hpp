// What one client question has proven of zones' keys.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "codec/name.hpp"
#include "codec/rdata/dnssec.hpp"

namespace dns {

// The zones whose keys one client question has authenticated, and the
// delegations it has proven insecure, so that each zone's DS and DNSKEY
// RRsets are fetched and checked once for the question however many of its
// lookups and validations meet the zone: a chain through glueless
// delegations to name servers in a signed zone would otherwise walk from
// the root again for every name-server address. It lives in the question's
// ResolutionBudget: nothing proven outlives the question, and nothing is
// shared between questions. An entry answers for its own zone only (names
// compared in full, ignoring ASCII case), and only a finished walk is
// remembered: never a bogus one, nor one cut short by the budget, a failed
// lookup or the deadline.
class ZoneKeyMemo {
 public:
  // What one question may hold. A question touches a few zones (a chain
  // through 4 hosted zones and their 4 providers: 11, with the root and two
  // top-level zones), each with a few keys (7 RSA-2048 keys are under 2 KB).
  // A zone that does not fit is not remembered: it is walked again, on the
  // question's allowances, whenever it is met.
  static constexpr std::size_t kMaxZones = 64;
  static constexpr std::size_t kMaxKeyBytes = 32 * 1024;

  struct Zone {
    DnsName name;
    // The zone's authenticated keys (bytes shared with those handed out);
    // none when the delegation to it was proven insecure.
    std::optional<std::vector<DNSKEY>> keys;
  };

  // The entry of `zone` itself; null when the question has proven nothing of
  // it.
  [[nodiscard]] const Zone* find(const DnsName& zone) const noexcept;
  // Remembers the authenticated keys of `zone`, or with none that the
  // delegation to it is insecure. Keys whose bytes are borrowed are copied.
  // Nothing happens when `zone` is known already or does not fit, nor when
  // memory runs out: not remembering only costs the walk again.
  void remember(const DnsName& zone, std::optional<std::span<const DNSKEY>> keys) noexcept;

  [[nodiscard]] std::size_t zones() const noexcept { return zones_.size(); }
  [[nodiscard]] std::size_t keyBytes() const noexcept { return key_bytes_; }

 private:
  std::vector<Zone> zones_;
  std::size_t key_bytes_ = 0;
};

}  // namespace dns
