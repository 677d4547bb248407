#include "dnssec/trust_anchor.hpp"

namespace dns {

void TrustAnchorStore::init(const std::optional<DNSKEY>& root_ksk) noexcept {
  root_ksk_ = root_ksk;
  anchors_.clear();
}

void TrustAnchorStore::deinit() noexcept {
  for (auto& [hash, key] : anchors_) key.deinitOwned();
  std::unordered_map<std::uint64_t, DNSKEY>().swap(anchors_);
}

std::optional<DNSKEY> TrustAnchorStore::trustedKey(const DnsName& zone) const {
  if (auto it = anchors_.find(zone.hash()); it != anchors_.end()) return it->second;
  if (zone.isRoot()) return root_ksk_;
  return std::nullopt;
}

}  // namespace dns
