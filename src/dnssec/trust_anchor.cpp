#include "dnssec/trust_anchor.hpp"

#include <algorithm>
#include <array>

#include "codec/constants.hpp"
#include "dnssec/canonical.hpp"
#include "dnssec/keytag.hpp"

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

Result<std::optional<Digest>> computeDNSKEYDigest(const DnsName& owner, const DNSKEY& key,
                                                 std::uint8_t digest_type) noexcept {
  HashAlgorithm algorithm;
  switch (static_cast<DigestType>(digest_type)) {
    case DigestType::sha1: algorithm = HashAlgorithm::sha1; break;
    case DigestType::sha256: algorithm = HashAlgorithm::sha256; break;
    case DigestType::sha384: algorithm = HashAlgorithm::sha384; break;
    default: return std::nullopt;
  }
  DNS_ASSIGN_OR_RETURN(HashSink sink, HashSink::start(algorithm));
  const DnsName canonical_owner = canonicalName(owner);
  const std::array<std::uint8_t, 4> fixed{static_cast<std::uint8_t>(key.flags >> 8),
                                          static_cast<std::uint8_t>(key.flags), key.protocol, key.algorithm};
  DNS_RETURN_IF_ERROR(sink.update(canonical_owner.wireBytes()));
  DNS_RETURN_IF_ERROR(sink.update(fixed));
  DNS_RETURN_IF_ERROR(sink.update(key.public_key));
  DNS_ASSIGN_OR_RETURN(const Digest digest, sink.finish());
  return digest;
}

bool validateDS(const DS& ds, const DNSKEY& key, const DnsName& owner) noexcept {
  if (computeKeytag(key) != ds.keytag) return false;
  if (ds.algorithm != key.algorithm) return false;
  const std::optional<std::size_t> length = digestLength(ds.digest_type);
  if (!length || ds.digest.size() != *length) return false;
  if (key.public_key.size() > kMaxDsKeyLength) return false;
  const auto digest = computeDNSKEYDigest(owner, key, ds.digest_type);
  if (!digest || !*digest) return false;
  return std::ranges::equal((*digest)->view(), ds.digest.view());
}

}  // namespace dns
