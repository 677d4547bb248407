#include "auth/cookie.hpp"

#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <climits>
#include <cstring>

namespace dns::cookie {
namespace {

std::uint16_t readU16(const std::uint8_t* p) noexcept {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

// RFC 7873 section 5.2: a client cookie alone (8 bytes), or a client cookie
// followed by a server cookie of 8 to 32 bytes.
bool validCookieLength(std::size_t length) noexcept {
  return length == kClientCookieSize || (length >= 16 && length <= 40);
}

Result<Evaluation> evaluateCookieOption(std::span<const std::uint8_t> data, const SocketAddress& client_addr,
                                        std::span<const std::uint8_t> secret) noexcept {
  const auto client_cookie = data.first<kClientCookieSize>();
  DNS_ASSIGN_OR_RETURN(const Digest expected, serverCookieDigest(secret, client_addr, client_cookie));
  Evaluation out;
  if (data.size() == kClientCookieSize) {
    out.invalid_server_cookie = false;
  } else if (data.size() == kReplyOptionSize) {
    out.invalid_server_cookie = !eqlPrefix(data.subspan<kClientCookieSize, kServerCookieSize>(), expected);
  } else {
    out.invalid_server_cookie = true;  // a length this server never issues
  }
  std::memcpy(out.option_data.data(), client_cookie.data(), kClientCookieSize);
  std::memcpy(out.option_data.data() + kClientCookieSize, expected.data(), kServerCookieSize);
  return out;
}

}  // namespace

AddressBytes addressBytes(const SocketAddress& addr) noexcept {
  AddressBytes out;
  if (addr.family() == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&addr.storage);
    std::memcpy(out.bytes.data(), &v4->sin_addr, 4);
    out.size = 4;
  } else if (addr.family() == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&addr.storage);
    std::memcpy(out.bytes.data(), &v6->sin6_addr, 16);
    out.size = 16;
  }
  return out;
}

Result<Digest> serverCookieDigest(std::span<const std::uint8_t> secret, const SocketAddress& client_addr,
                                  std::span<const std::uint8_t, kClientCookieSize> client_cookie) noexcept {
  const AddressBytes address = addressBytes(client_addr);
  std::array<std::uint8_t, 16 + kClientCookieSize> message{};
  std::memcpy(message.data(), address.bytes.data(), address.size);
  std::memcpy(message.data() + address.size, client_cookie.data(), kClientCookieSize);

  if (secret.size() > static_cast<std::size_t>(INT_MAX)) return std::unexpected(Error::OpenSSLError);
  static constexpr std::uint8_t kNoKey = 0;
  const void* key = secret.empty() ? &kNoKey : secret.data();
  Digest digest{};
  unsigned int digest_length = 0;
  if (HMAC(EVP_sha256(), key, static_cast<int>(secret.size()), message.data(), address.size + kClientCookieSize,
           digest.data(), &digest_length) == nullptr ||
      digest_length != digest.size()) {
    return std::unexpected(Error::OpenSSLError);
  }
  return digest;
}

bool eqlPrefix(std::span<const std::uint8_t, kServerCookieSize> received, const Digest& expected) noexcept {
  return CRYPTO_memcmp(received.data(), expected.data(), kServerCookieSize) == 0;
}

Result<std::optional<Evaluation>> evaluate(std::span<const std::uint8_t> options, const SocketAddress& client_addr,
                                           std::span<const std::uint8_t> secret) noexcept {
  // RFC 6891 6.1.2: options are code (2 bytes), length (2 bytes), data.
  std::size_t offset = 0;
  while (offset < options.size()) {
    if (options.size() - offset < 4) return std::unexpected(Error::MalformedEdns);
    const std::uint16_t code = readU16(options.data() + offset);
    const std::size_t length = readU16(options.data() + offset + 2);
    const std::size_t data_start = offset + 4;
    if (length > options.size() - data_start) return std::unexpected(Error::MalformedEdns);
    if (code == kOptionCode) {
      if (!validCookieLength(length)) return std::unexpected(Error::MalformedEdns);
      DNS_ASSIGN_OR_RETURN(Evaluation evaluation,
                           evaluateCookieOption(options.subspan(data_start, length), client_addr, secret));
      return evaluation;
    }
    offset = data_start + length;
  }
  return std::nullopt;
}

}  // namespace dns::cookie
