// What one client question may cost upstream, shared by everything done to
// answer it.
#pragma once

#include <cstdint>

namespace dns {

// The upstream exchanges one client question may cost, shared by its
// resolution, every nested resolution of name-server addresses and every DS
// and DNSKEY lookup of every validation. Without it a hostile hierarchy (many
// glueless name servers, each glueless again) fans out into nested lookups
// until the depth limit, which is exponential work, and a signer name many
// labels deep, or many signatures, make the validator walk again and again.
// A spent budget fails the resolution that wants to send with ServFail.
class ResolutionBudget {
 public:
  // Valid answers cost far less: every case of the signed lab at most 15,
  // a signer 31 labels deep 66, an answer 20 glueless delegations down with
  // every zone signed 125. 200 leaves room above that and caps what one
  // client question of a few hundred bytes can make the engine send.
  static constexpr std::uint32_t kDefaultExchanges = 200;

  explicit ResolutionBudget(std::uint32_t exchanges = kDefaultExchanges) : left_(exchanges) {}

  // Takes one exchange; false when none is left.
  [[nodiscard]] bool take() {
    if (left_ == 0) return false;
    --left_;
    ++used_;
    return true;
  }
  std::uint32_t used() const { return used_; }
  std::uint32_t left() const { return left_; }

 private:
  std::uint32_t left_;
  std::uint32_t used_ = 0;
};

}  // namespace dns
