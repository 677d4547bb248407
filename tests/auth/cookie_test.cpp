#include "auth/cookie.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/stream_client.hpp"

namespace dns {
namespace {

using Bytes = std::vector<std::uint8_t>;

const Bytes kSecret = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99};
const Bytes kClientCookie = {1, 2, 3, 4, 5, 6, 7, 8};

SocketAddress address(std::string_view host, std::uint16_t port = 40000) {
  return SocketAddress::fromIp(host, port).value();
}

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// HMAC-SHA-256 computed by Python's hmac module, independent of our code.
std::string pythonHmac(const Bytes& key, const Bytes& message) {
  const std::string script = "import hmac,hashlib,sys; print(hmac.new(bytes.fromhex(sys.argv[1]), "
                             "bytes.fromhex(sys.argv[2]), hashlib.sha256).hexdigest())";
  auto out = test::runCommand("python3 -c " + test::shellQuote(script) + " " + hex(key) + " " + hex(message));
  EXPECT_EQ(out.exit_status, 0);
  while (!out.output.empty() && out.output.back() == '\n') out.output.pop_back();
  return out.output;
}

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes option(std::uint16_t code, const Bytes& data) {
  Bytes out = {static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code),
               static_cast<std::uint8_t>(data.size() >> 8), static_cast<std::uint8_t>(data.size())};
  return concat(out, data);
}

Bytes serverCookieFor(const SocketAddress& client) {
  auto digest = cookie::serverCookieDigest(kSecret, client, std::span<const std::uint8_t, 8>(kClientCookie.data(), 8));
  EXPECT_TRUE(digest.has_value());
  return Bytes(digest->begin(), digest->begin() + 16);
}

TEST(CookieDigest, IsHmacSha256OverAddressBytesAndClientCookie) {
  const auto v4 = address("192.0.2.1");
  const auto v6 = address("2001:db8::1");
  const Bytes v4_bytes = {192, 0, 2, 1};
  Bytes v6_bytes(16, 0);
  v6_bytes[0] = 0x20, v6_bytes[1] = 0x01, v6_bytes[2] = 0x0d, v6_bytes[3] = 0xb8, v6_bytes[15] = 1;
  const std::span<const std::uint8_t, 8> client(kClientCookie.data(), 8);

  EXPECT_EQ(hex(cookie::serverCookieDigest(kSecret, v4, client).value()),
            pythonHmac(kSecret, concat(v4_bytes, kClientCookie)));
  EXPECT_EQ(hex(cookie::serverCookieDigest(kSecret, v6, client).value()),
            pythonHmac(kSecret, concat(v6_bytes, kClientCookie)));
  // A key longer than SHA-256's 64-byte block is hashed first (RFC 2104).
  const Bytes long_key(100, 0x5a);
  EXPECT_EQ(hex(cookie::serverCookieDigest(long_key, v4, client).value()),
            pythonHmac(long_key, concat(v4_bytes, kClientCookie)));
}

TEST(CookieDigest, DependsOnAddressAndSecretButNotOnThePort) {
  EXPECT_EQ(serverCookieFor(address("192.0.2.1", 1000)), serverCookieFor(address("192.0.2.1", 2000)));
  EXPECT_NE(serverCookieFor(address("192.0.2.1")), serverCookieFor(address("192.0.2.2")));
  EXPECT_NE(serverCookieFor(address("192.0.2.1")), serverCookieFor(address("::ffff:192.0.2.1")));
  const Bytes other_secret = {9, 9, 9, 9, 9, 9, 9, 9};
  const std::span<const std::uint8_t, 8> client(kClientCookie.data(), 8);
  EXPECT_NE(cookie::serverCookieDigest(other_secret, address("192.0.2.1"), client).value(),
            cookie::serverCookieDigest(kSecret, address("192.0.2.1"), client).value());
}

TEST(CookieAddressBytes, AreTheRawAddressWithoutThePort) {
  const auto v4 = cookie::addressBytes(address("198.51.100.7", 53));
  EXPECT_EQ(Bytes(v4.view().begin(), v4.view().end()), (Bytes{198, 51, 100, 7}));
  const auto v6 = cookie::addressBytes(address("::1", 53));
  ASSERT_EQ(v6.size, 16u);
  EXPECT_EQ(v6.bytes[15], 1);
  EXPECT_EQ(cookie::addressBytes(SocketAddress{}).size, 0u);
}

TEST(CookieEqlPrefix, ComparesExactlyTheFirstSixteenBytes) {
  cookie::Digest expected{};
  for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<std::uint8_t>(i);
  std::array<std::uint8_t, 16> received{};
  std::copy_n(expected.begin(), 16, received.begin());
  EXPECT_TRUE(cookie::eqlPrefix(received, expected));
  expected[20] ^= 1;  // beyond the prefix
  EXPECT_TRUE(cookie::eqlPrefix(received, expected));
  for (std::size_t i : {0u, 7u, 15u}) {
    auto changed = received;
    changed[i] ^= 0x80;
    EXPECT_FALSE(cookie::eqlPrefix(changed, expected)) << i;
  }
}

enum class Outcome { none, malformed, valid_client_only, invalid_server_cookie };

struct EvaluateCase {
  const char* name;
  Bytes options;
  Outcome outcome;
};

class CookieEvaluate : public ::testing::TestWithParam<EvaluateCase> {};

TEST_P(CookieEvaluate, SortsTheOptionList) {
  const auto client = address("192.0.2.1");
  const auto result = cookie::evaluate(GetParam().options, client, kSecret);
  switch (GetParam().outcome) {
    case Outcome::none:
      ASSERT_TRUE(result.has_value());
      EXPECT_FALSE(result->has_value());
      return;
    case Outcome::malformed:
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), Error::MalformedEdns);
      return;
    case Outcome::valid_client_only:
    case Outcome::invalid_server_cookie:
      ASSERT_TRUE(result.has_value() && result->has_value());
      EXPECT_EQ((*result)->invalid_server_cookie, GetParam().outcome == Outcome::invalid_server_cookie);
      // Whatever came in, the reply carries the client cookie and our cookie.
      EXPECT_EQ(Bytes((*result)->option_data.begin(), (*result)->option_data.end()),
                concat(kClientCookie, serverCookieFor(client)));
      return;
  }
}

Bytes withServerPart(std::size_t length) { return concat(kClientCookie, Bytes(length - 8, 0xee)); }

Bytes validEcho() { return concat(kClientCookie, serverCookieFor(address("192.0.2.1"))); }

Bytes alteredEcho() {
  Bytes echo = validEcho();
  echo[23] ^= 1;
  return echo;
}

INSTANTIATE_TEST_SUITE_P(
    Options, CookieEvaluate,
    ::testing::Values(
        EvaluateCase{"Empty", {}, Outcome::none},
        EvaluateCase{"OtherOptionOnly", option(8, {0, 1, 24, 0, 192, 0, 2}), Outcome::none},
        EvaluateCase{"EndsWithThreeStrayBytes", concat(option(8, {1, 2}), {0, 10, 0}), Outcome::malformed},
        EvaluateCase{"StrayBytesAfterTheCookieAreNotRead", concat(option(10, kClientCookie), {0, 10, 0}),
                     Outcome::valid_client_only},
        EvaluateCase{"LengthPastTheEnd", {0, 10, 0, 9, 1, 2, 3, 4, 5, 6, 7, 8}, Outcome::malformed},
        EvaluateCase{"Length7", option(10, Bytes(7, 1)), Outcome::malformed},
        EvaluateCase{"Length9", option(10, Bytes(9, 1)), Outcome::malformed},
        EvaluateCase{"Length15", option(10, Bytes(15, 1)), Outcome::malformed},
        EvaluateCase{"Length41", option(10, Bytes(41, 1)), Outcome::malformed},
        EvaluateCase{"ClientCookieOnly", option(10, kClientCookie), Outcome::valid_client_only},
        EvaluateCase{"Length16", option(10, withServerPart(16)), Outcome::invalid_server_cookie},
        EvaluateCase{"Length32", option(10, withServerPart(32)), Outcome::invalid_server_cookie},
        EvaluateCase{"Length40", option(10, withServerPart(40)), Outcome::invalid_server_cookie},
        EvaluateCase{"EchoedServerCookie", option(10, validEcho()), Outcome::valid_client_only},
        EvaluateCase{"AlteredServerCookie", option(10, alteredEcho()), Outcome::invalid_server_cookie},
        EvaluateCase{"AfterAnotherOption", concat(option(8, {1, 2}), option(10, kClientCookie)),
                     Outcome::valid_client_only},
        EvaluateCase{"OnlyTheFirstCookieCounts", concat(option(10, kClientCookie), option(10, Bytes(3, 0))),
                     Outcome::valid_client_only}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace dns
