#include "dnssec/trust_anchor.hpp"

#include <algorithm>
#include <array>

#include "build_settings.hpp"
#include "codec/constants.hpp"
#include "dnssec/canonical.hpp"
#include "dnssec/keytag.hpp"

namespace dns {
namespace {

// The root key is decoded while compiling: a malformed DNS_ROOT_KSK build
// setting stops the build here rather than leaving a daemon whose chain of
// trust can never start.
constexpr std::string_view kRootKskText = build_settings::kRootKsk;
constexpr key_text::Shape kRootShape = key_text::inspect(kRootKskText);
static_assert(kRootShape.status != key_text::Status::BadFlags,
              "DNS_ROOT_KSK: the flags field must be a decimal number from 0 to 65535");
static_assert(kRootShape.status != key_text::Status::BadProtocol,
              "DNS_ROOT_KSK: the protocol field must be a decimal number from 0 to 255");
static_assert(kRootShape.status != key_text::Status::BadAlgorithm,
              "DNS_ROOT_KSK: the algorithm field must be a decimal number from 0 to 255");
static_assert(kRootShape.status != key_text::Status::BadBase64,
              "DNS_ROOT_KSK: the public key is not valid base64");
static_assert(kRootShape.status != key_text::Status::MissingKey,
              "DNS_ROOT_KSK: the public key is missing");

// Static data of the program: never allocated, never freed.
constexpr auto kRootPublicKey = key_text::decodeKey<kRootShape.key_length>(kRootKskText);

}  // namespace

void TrustAnchorStore::init() noexcept {
  root_ksk_ = DNSKEY{
      .flags = kRootShape.flags,
      .protocol = kRootShape.protocol,
      .algorithm = kRootShape.algorithm,
      .public_key = ByteSlice(std::span<const std::uint8_t>(kRootPublicKey)),
  };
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
