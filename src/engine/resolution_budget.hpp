// What one client question may cost upstream and in signature checks,
// shared by everything done to answer it.
#pragma once

#include <cstdint>

#include "engine/zone_key_memo.hpp"

namespace dns {

// The upstream exchanges and the signature checks one client question may
// cost, shared by its resolution, every nested resolution of name-server
// addresses and every DS and DNSKEY lookup of every validation. Without it a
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
  // Valid answers cost less: every case of the signed lab at most 15, a
  // signer 30 zones below the root 66, an answer 20 glueless delegations down
  // with every zone signed 125, the signed lab's chain of 10 CNAMEs served
  // by NSD 68, a chain of 10 signed CNAMEs in a zone 7 labels deep (each of
  // its 11 RRSIGs walks the chain of trust again) 178. 256
  // leaves room above those and caps what one client question of a few
  // hundred bytes can make the engine send, and so send any one address.
  static constexpr std::uint32_t kDefaultExchanges = 256;
  // Valid answers check fewer signatures: every case of the signed lab at
  // most 12 but its chain of 10 signed CNAMEs, 121 (each link is asked
  // again, and its reply holds the rest of the chain); a signer 31 labels
  // deep 64; an answer 20 glueless delegations down 84. Spent on the
  // costliest check allowed (P-256 over a DNSKEY RRset of 58 KB), 192 checks
  // are under 100 ms of one thread.
  static constexpr std::uint32_t kDefaultVerifications = 192;

  explicit ResolutionBudget(std::uint32_t exchanges = kDefaultExchanges,
                            std::uint32_t verifications = kDefaultVerifications)
      : exchanges_{exchanges}, verifications_{verifications} {}

  // Takes one exchange; false when none is left.
  [[nodiscard]] bool take() { return exchanges_.take(); }
  std::uint32_t used() const { return exchanges_.used; }
  std::uint32_t left() const { return exchanges_.left; }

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
    bool take() {
      if (left == 0) return false;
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
