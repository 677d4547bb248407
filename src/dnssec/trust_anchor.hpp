// DNSSEC trust anchors: the keys every chain of trust starts from.
//
// The store holds the key-signing key of the root zone it was given and a
// table of per-zone anchors. It is filled once by init() and read-only
// afterwards, so all worker threads call trustedKey() without locks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>

#include "codec/name.hpp"
#include "codec/rdata/dnssec.hpp"
#include "dnssec/validator.hpp"

namespace dns {

class TrustAnchorStore {
 public:
  // The root key (none: the root has no anchor) and an empty anchor table.
  // The root key's bytes are borrowed: the programs pass static data, tests
  // keys that outlive the store. Allocates nothing.
  void init(const std::optional<DNSKEY>& root_ksk) noexcept;
  // Frees the key bytes of every per-zone anchor and the table. The root key
  // is borrowed and stays untouched.
  void deinit() noexcept;

  // The anchor stored under the zone name's hash; else the root key when `zone`
  // is the root (the empty name is not); else none. The key bytes stay owned
  // by the store.
  std::optional<DNSKEY> trustedKey(const DnsName& zone) const;

 private:
  std::optional<DNSKEY> root_ksk_;
  // Keyed by DnsName.hash alone: zones whose names hash equally share an entry.
  // Nothing inserts into it yet; the root key is the only anchor in use.
  std::unordered_map<std::uint64_t, DNSKEY> anchors_;
};

// Longest public key a DS may stand for.
inline constexpr std::size_t kMaxDsKeyLength = 1020;

// The DS digest of `key` owned by `owner` (RFC 4034 section 5.1.4): the hash
// of the owner lower-cased and the key's RDATA. Digest types 1 (SHA-1), 2
// (SHA-256) and 4 (SHA-384); none for any other type (type 3, GOST, has no
// digest routine here). Errors: OutOfMemory, OpenSSLError.
[[nodiscard]] Result<std::optional<Digest>> computeDNSKEYDigest(const DnsName& owner, const DNSKEY& key,
                                                              std::uint8_t digest_type) noexcept;

// Whether `ds` stands for `key` at `owner`, checked in this order: key tag,
// algorithm, a digest of exactly its type's length, a public key of at most
// kMaxDsKeyLength bytes, and an equal digest. Any failure to compute counts
// as no match.
[[nodiscard]] bool validateDS(const DS& ds, const DNSKEY& key, const DnsName& owner) noexcept;
// The same whatever the key's length: key tag, algorithm, a digest of exactly
// its type's length and an equal digest. The chain of trust tells by it a DS
// that stands for a key it cannot use (an RSA key past 4096 bits, whose
// public key may exceed kMaxDsKeyLength) from a DS whose key is missing.
[[nodiscard]] bool dsDigestMatches(const DS& ds, const DNSKEY& key, const DnsName& owner) noexcept;

// Whether this validator can follow `ds` to a key: its algorithm is one that
// verifyRRSIG implements and its digest type one that computeDNSKEYDigest
// computes. A delegation whose authenticated DS RRset holds no such record has
// no usable chain of trust and counts as insecure (RFC 4035 section 5.2,
// RFC 6840 section 5.2).
[[nodiscard]] bool isImplementedDs(const DS& ds) noexcept;

// Decoding of a DNSKEY in presentation form (RFC 4034 section 2.2: flags,
// protocol, algorithm, base64 public key) at compile time. The programs'
// built-in root key is a build setting; decoding it in constant expressions
// turns a malformed setting into a build failure instead of a daemon that
// cannot validate (see daemon/builtin_settings).
namespace key_text {

enum class Status { Ok, BadFlags, BadProtocol, BadAlgorithm, BadBase64, MissingKey };

// What the text holds, without the key bytes themselves.
struct Shape {
  Status status = Status::Ok;
  std::uint16_t flags = 0;
  std::uint8_t protocol = 0;
  std::uint8_t algorithm = 0;
  std::size_t key_length = 0;  // decoded public-key bytes
};

constexpr bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Value of a base64 digit (RFC 4648 section 4), or -1.
constexpr int base64Digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

constexpr void skipBlanks(std::string_view text, std::size_t& pos) {
  while (pos < text.size() && isBlank(text[pos])) ++pos;
}

// One decimal field followed by a blank; false when it is missing, holds
// anything but digits, or exceeds `max`.
constexpr bool takeNumber(std::string_view text, std::size_t& pos, std::uint32_t max,
                          std::uint32_t& value) {
  skipBlanks(text, pos);
  const std::size_t start = pos;
  value = 0;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
    value = value * 10 + static_cast<std::uint32_t>(text[pos] - '0');
    if (value > max) return false;
    ++pos;
  }
  return pos > start && pos < text.size() && isBlank(text[pos]);
}

// Length of the decoded key, checking the base64 text from `pos` on: blanks may
// split it anywhere; padding only at the end, at most two '=', whole quantums.
constexpr bool measureBase64(std::string_view text, std::size_t pos, std::size_t& length) {
  std::size_t digits = 0;
  std::size_t padding = 0;
  for (; pos < text.size(); ++pos) {
    const char c = text[pos];
    if (isBlank(c)) continue;
    if (c == '=') {
      ++padding;
    } else if (padding > 0 || base64Digit(c) < 0) {
      return false;
    } else {
      ++digits;
    }
  }
  if (padding > 2 || (digits + padding) % 4 != 0) return false;
  length = (digits + padding) / 4 * 3 - padding;
  return true;
}

constexpr Shape inspect(std::string_view text) {
  std::size_t pos = 0;
  std::uint32_t flags = 0, protocol = 0, algorithm = 0;
  if (!takeNumber(text, pos, 0xFFFF, flags)) return {.status = Status::BadFlags};
  if (!takeNumber(text, pos, 0xFF, protocol)) return {.status = Status::BadProtocol};
  if (!takeNumber(text, pos, 0xFF, algorithm)) return {.status = Status::BadAlgorithm};
  Shape shape{.flags = static_cast<std::uint16_t>(flags),
              .protocol = static_cast<std::uint8_t>(protocol),
              .algorithm = static_cast<std::uint8_t>(algorithm)};
  if (!measureBase64(text, pos, shape.key_length)) return {.status = Status::BadBase64};
  if (shape.key_length == 0) return {.status = Status::MissingKey};
  return shape;
}

// Decodes the public key of a text that `inspect` accepted into `key`, which
// holds its key_length bytes (also usable at run time).
constexpr void decodeKeyInto(std::string_view text, std::span<std::uint8_t> key) {
  std::size_t pos = 0;
  std::uint32_t ignored = 0;
  takeNumber(text, pos, 0xFFFF, ignored);
  takeNumber(text, pos, 0xFF, ignored);
  takeNumber(text, pos, 0xFF, ignored);
  std::uint32_t bits = 0;
  int bit_count = 0;
  std::size_t out = 0;
  for (; pos < text.size() && out < key.size(); ++pos) {
    const int digit = base64Digit(text[pos]);
    if (digit < 0) continue;  // blanks and padding
    bits = (bits << 6) | static_cast<std::uint32_t>(digit);
    bit_count += 6;
    if (bit_count >= 8) {
      bit_count -= 8;
      key[out++] = static_cast<std::uint8_t>(bits >> bit_count);
      bits &= (1u << bit_count) - 1;
    }
  }
}

// The public key of a text that `inspect` accepted with key_length N.
template <std::size_t N>
constexpr std::array<std::uint8_t, N> decodeKey(std::string_view text) {
  std::array<std::uint8_t, N> key{};
  decodeKeyInto(text, key);
  return key;
}

}  // namespace key_text

}  // namespace dns
