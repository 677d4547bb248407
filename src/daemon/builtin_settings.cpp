#include "daemon/builtin_settings.hpp"

#include "build_settings.hpp"
#include "dnssec/trust_anchor.hpp"
#include "engine/recursor_nameserver.hpp"

namespace dns::builtin_settings {
namespace {

static_assert(build_settings::kRootHints.size() <= NameserverSet::kCapacity,
              "DNS_ROOT_HINTS: more root hints than a name-server set can hold");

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

std::span<const std::string_view> rootHints() noexcept { return build_settings::kRootHints; }

std::uint16_t nameserverPort() noexcept { return build_settings::kNameserverPort; }

std::size_t cacheMaxBytes() noexcept { return build_settings::kCacheMaxBytes; }

std::string_view rootKskText() noexcept { return kRootKskText; }

DNSKEY rootKsk() noexcept {
  return DNSKEY{
      .flags = kRootShape.flags,
      .protocol = kRootShape.protocol,
      .algorithm = kRootShape.algorithm,
      .public_key = ByteSlice(std::span<const std::uint8_t>(kRootPublicKey)),
  };
}

RecursorSettings recursorSettings() noexcept {
  return RecursorSettings{
      .root_hints = rootHints(),
      .nameserver_port = nameserverPort(),
      .root_ksk = rootKsk(),
      .cache_max_bytes = cacheMaxBytes(),
  };
}

}  // namespace dns::builtin_settings
