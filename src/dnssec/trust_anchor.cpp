#include "dnssec/trust_anchor.hpp"

#include "build_settings.hpp"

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

}  // namespace dns
