// What one client question may cost upstream and in signature checks,
// shared by everything done to answer it.
#pragma once

#include <cstdint>

#include "engine/zone_key_memo.hpp"

namespace dns {

// The upstream exchanges and the signature checks one client question may
// cost, and the zone keys it has proven (ZoneKeyMemo), shared by its
// resolution, every nested resolution of name-server addresses and every DS
// and DNSKEY lookup of every validation. Without it a
// hostile hierarchy (many glueless name servers, each glueless again) fans
// out into nested lookups until the depth limit, which is exponential work,
// and a signer name many labels deep, or many signatures, make the validator
// walk again and again; a zone of many keys sharing one key tag, with answers
// under many RRSIGs naming it, makes one answer cost thousands of checks,
// holding the serving thread for seconds. A spent budget fails the
// resolution that wants to send, or to check a signature, with ServFail:
// never an answer with AD.
class ResolutionBudget {
 public:
  // Valid answers cost less, from a cold cache: every case of the signed lab
  // at most 15, its chain of 10 CNAMEs served by NSD 18, a chain of 3 CNAMEs
  // through 4 zones each delegated without glue to 4 name servers (A and
  // AAAA looked up for each) in its provider's signed zone 67 (83 with 6
  // name servers), a signer 30 zones below the root 64, an answer 20
  // glueless delegations down with every zone signed 105 (each zone's keys
  // are fetched once for the question, see ZoneKeyMemo). 256 leaves room
  // above those and caps what one client question of a few hundred bytes
  // can make the engine send, and so send any one address.
  static constexpr std::uint32_t kDefaultExchanges = 256;
  // Valid answers check fewer signatures: every case of the signed lab at
  // most 12, its chain of 10 signed CNAMEs 16, the provider-hosted chain
  // above 57 (73), a signer 31 labels deep 64, an answer 20 glueless
  // delegations down 64. Spent on the costliest check allowed (P-256 over a
  // DNSKEY RRset of 58 KB), 192 checks are under 100 ms of one thread.
  static constexpr std::uint32_t kDefaultVerifications = 192;

  explicit ResolutionBudget(std::uint32_t exchanges = kDefaultExchanges,
                            std::uint32_t verifications = kDefaultVerifications)
      : exchanges_{exchanges}, verifications_{verifications} {}

  // Takes one exchange; false when none is left.
  [[nodiscard]] bool take() { return exchanges_.take(); }
  std::uint32_t used() const { return exchanges_.used; }
  std::uint32_t left() const { return exchanges_.left; }

  // Takes refused so far, of either allowance: work the question wanted and
  // was not given. Read before and after a piece of work, it tells a piece
  // cut short by the question's allowance from one that failed on its own.
  std::uint32_t refusals() const { return exchanges_.refused + verifications_.refused; }

  // Takes one signature check; false when none is left.
  [[nodiscard]] bool takeVerification() { return verifications_.take(); }
  std::uint32_t verificationsUsed() const { return verifications_.used; }

  // The zones whose keys the question has authenticated or proven insecure.
  ZoneKeyMemo& zoneKeys() { return zone_keys_; }
  const ZoneKeyMemo& zoneKeys() const { return zone_keys_; }

 private:
  struct Allowance {
    std::uint32_t left;
    std::uint32_t used = 0;
    std::uint32_t refused = 0;
    bool take() {
      if (left == 0) {
        ++refused;
        return false;
      }
      --left;
      ++used;
      return true;
    }
  };
  Allowance exchanges_;
  Allowance verifications_;
  ZoneKeyMemo zone_keys_;
};

}  // namespace dns
