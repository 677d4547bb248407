#include "daemon/builtin_settings.hpp"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dnssec/keytag.hpp"

namespace dns {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The base64 part of the configured key, decoded by OpenSSL rather than by the
// compile-time decoder under test.
Bytes rootKeyByOpenSsl() {
  std::string base64;
  int field = 0;
  bool in_blank = true;
  for (char c : builtin_settings::rootKskText()) {
    const bool blank = c == ' ' || c == '\t';
    if (in_blank && !blank) ++field;
    in_blank = blank;
    if (field >= 4 && !blank) base64 += c;
  }
  Bytes out(base64.size() / 4 * 3);
  const int written = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(base64.data()),
                                      static_cast<int>(base64.size()));
  EXPECT_GT(written, 0);
  const std::size_t padding = std::count(base64.begin(), base64.end(), '=');
  out.resize(static_cast<std::size_t>(written) - padding);
  return out;
}

// Builds keep the default anchor: the root zone's KSK-2024.
TEST(BuiltinSettingsTest, RootKeyIsTheConfiguredKeySigningKey) {
  const DNSKEY key = builtin_settings::rootKsk();
  EXPECT_EQ(key.flags, 257);
  EXPECT_EQ(key.protocol, 3);
  EXPECT_EQ(key.algorithm, 8);
  ASSERT_EQ(key.public_key.size(), 260u);
  EXPECT_EQ(computeKeytag(key), 38696);
  EXPECT_FALSE(key.public_key.isOwned()) << "static data, never allocated";

  // RFC 3110: exponent length 3, exponent 65537, then a full 2048-bit modulus.
  EXPECT_EQ(key.public_key[0], 3);
  EXPECT_EQ(key.public_key[1], 0x01);
  EXPECT_EQ(key.public_key[2], 0x00);
  EXPECT_EQ(key.public_key[3], 0x01);
  EXPECT_GE(key.public_key[4], 0x80);
  EXPECT_TRUE(std::ranges::equal(key.public_key.view(), rootKeyByOpenSsl()));
}

TEST(BuiltinSettingsTest, EngineGetsAllThreeAndAsksTheNetwork) {
  const RecursorSettings settings = builtin_settings::recursorSettings();
  EXPECT_TRUE(std::ranges::equal(settings.root_hints, builtin_settings::rootHints()));
  EXPECT_EQ(settings.nameserver_port, builtin_settings::nameserverPort());
  ASSERT_TRUE(settings.root_ksk.has_value());
  EXPECT_EQ(settings.root_ksk->public_key.data(), builtin_settings::rootKsk().public_key.data());
  EXPECT_EQ(settings.exchange, nullptr);

  // The hints were checked when the build was configured: the engine takes them.
  Recursor recursor;
  ASSERT_TRUE(recursor.init(IoContext(), settings, true));
  EXPECT_EQ(recursor.root_servers.count, builtin_settings::rootHints().size());
  recursor.deinit();
}

}  // namespace
}  // namespace dns
