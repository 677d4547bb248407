// The server side of DNS Cookies (RFC 7873): find the COOKIE option in a
// query's OPT record, check its length, derive this server's cookie for the
// client and prepare the COOKIE option of the reply.
//
// This server's cookie is the first 16 bytes of HMAC-SHA-256 keyed with the
// configured secret over the client's IP address bytes and the 8-byte client
// cookie. It holds no timestamp or nonce, so it stays the same for as long as
// the secret, the client's address and its client cookie do. A query whose
// server cookie does not verify is answered like one that carries only a
// client cookie (no BADCOOKIE reply).
//
// Every function is pure: any number of threads may call them at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/error.hpp"
#include "base/io.hpp"

namespace dns::cookie {

inline constexpr std::uint16_t kOptionCode = 10;      // RFC 7873 section 4
inline constexpr std::size_t kClientCookieSize = 8;
inline constexpr std::size_t kServerCookieSize = 16;  // the length this server issues
inline constexpr std::size_t kReplyOptionSize = kClientCookieSize + kServerCookieSize;

using Digest = std::array<std::uint8_t, 32>;

struct Evaluation {
  // The query carried a server cookie that this server did not produce (a
  // 24-byte option whose server part differs, or a length this server never
  // issues); false for a client cookie alone.
  bool invalid_server_cookie = false;
  // The reply's COOKIE option data: the client cookie, then this server's cookie.
  std::array<std::uint8_t, kReplyOptionSize> option_data{};
};

// The IP address bytes of `addr`: 4 for IPv4, 16 for IPv6 (network order),
// none for any other family. The port is not part of them.
struct AddressBytes {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t size = 0;

  std::span<const std::uint8_t> view() const noexcept { return {bytes.data(), size}; }
};
[[nodiscard]] AddressBytes addressBytes(const SocketAddress& addr) noexcept;

// HMAC-SHA-256 (RFC 2104) keyed with `secret` over the address bytes of
// `client_addr` followed by `client_cookie`. Error: OpenSSLError.
[[nodiscard]] Result<Digest> serverCookieDigest(std::span<const std::uint8_t> secret,
                                                const SocketAddress& client_addr,
                                                std::span<const std::uint8_t, kClientCookieSize> client_cookie) noexcept;

// Compares a received 16-byte server cookie with the first 16 bytes of
// `expected` in constant time (no early exit at the first differing byte).
[[nodiscard]] bool eqlPrefix(std::span<const std::uint8_t, kServerCookieSize> received,
                             const Digest& expected) noexcept;

// Evaluates the first COOKIE option of `options` (the RDATA of the query's OPT
// record). None when there is no COOKIE option. MalformedEdns when the option
// list is truncated or the COOKIE option's length is not 8 and not 16 to 40;
// OpenSSLError when the digest cannot be computed. Options after the first
// COOKIE option are not examined.
[[nodiscard]] Result<std::optional<Evaluation>> evaluate(std::span<const std::uint8_t> options,
                                                         const SocketAddress& client_addr,
                                                         std::span<const std::uint8_t> secret) noexcept;

}  // namespace dns::cookie
