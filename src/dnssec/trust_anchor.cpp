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

namespace {

// The hash of a DS digest type; none for a type without a digest routine.
std::optional<HashAlgorithm> digestHash(std::uint8_t digest_type) noexcept {
  switch (static_cast<DigestType>(digest_type)) {
    case DigestType::sha1: return HashAlgorithm::sha1;
    case DigestType::sha256: return HashAlgorithm::sha256;
    case DigestType::sha384: return HashAlgorithm::sha384;
    default: return std::nullopt;
  }
}

}  // namespace

Result<std::optional<Digest>> computeDNSKEYDigest(const DnsName& owner, const DNSKEY& key,
                                                 std::uint8_t digest_type) noexcept {
  const std::optional<HashAlgorithm> algorithm = digestHash(digest_type);
  if (!algorithm) return std::nullopt;
  DNS_ASSIGN_OR_RETURN(HashSink sink, HashSink::start(*algorithm));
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
  return key.public_key.size() <= kMaxDsKeyLength && dsDigestMatches(ds, key, owner);
}

bool dsDigestMatches(const DS& ds, const DNSKEY& key, const DnsName& owner) noexcept {
  if (computeKeytag(key) != ds.keytag) return false;
  if (ds.algorithm != key.algorithm) return false;
  const std::optional<std::size_t> length = digestLength(ds.digest_type);
  if (!length || ds.digest.size() != *length) return false;
  const auto digest = computeDNSKEYDigest(owner, key, ds.digest_type);
  if (!digest || !*digest) return false;
  return std::ranges::equal((*digest)->view(), ds.digest.view());
}

bool isImplementedDs(const DS& ds) noexcept {
  return isSupported(ds.algorithm) && digestHash(ds.digest_type).has_value();
}

}  // namespace dns
