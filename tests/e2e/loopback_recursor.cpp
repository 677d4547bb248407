// The recursor program as the tests run it against a loopback hierarchy: the
// real program in every respect but one, its engine resolves from the root
// hints and name-server port that the test gives for its own hierarchy in
// VEXA_TEST_ROOT_HINTS (comma-separated addresses) and
// VEXA_TEST_NAMESERVER_PORT; with VEXA_TEST_CACHE_MAX_MB it holds that many
// MiB in its caches instead of the built-in budget (so that a test can fill
// them quickly), and with VEXA_TEST_ROOT_KSK it trusts that root key
// ("257 3 8 <base64>", a signed lab's) instead of the built-in one. Built for
// the tests only: the recursor program itself reads none of these variables.
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "daemon/builtin_settings.hpp"
#include "daemon/recursor_main.hpp"
#include "dnssec/trust_anchor.hpp"

namespace {

std::vector<std::string_view> splitAtCommas(std::string_view text) {
  std::vector<std::string_view> parts;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    parts.push_back(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
  }
  return parts;
}

}  // namespace

int main(int argc, char** argv) {
  const char* hints = std::getenv("VEXA_TEST_ROOT_HINTS");
  const char* port_text = std::getenv("VEXA_TEST_NAMESERVER_PORT");
  std::uint16_t port = 0;
  if (hints == nullptr || port_text == nullptr ||
      std::from_chars(port_text, port_text + std::string_view(port_text).size(), port).ec != std::errc()) {
    std::fputs("loopback_recursor: VEXA_TEST_ROOT_HINTS and VEXA_TEST_NAMESERVER_PORT must be set\n", stderr);
    return 2;
  }
  const std::vector<std::string_view> root_hints = splitAtCommas(hints);
  dns::RecursorSettings settings = dns::builtin_settings::recursorSettings();
  settings.root_hints = root_hints;
  settings.nameserver_port = port;
  std::vector<std::uint8_t> root_key;
  if (const char* ksk = std::getenv("VEXA_TEST_ROOT_KSK")) {
    const dns::key_text::Shape shape = dns::key_text::inspect(ksk);
    if (shape.status != dns::key_text::Status::Ok) {
      std::fputs("loopback_recursor: VEXA_TEST_ROOT_KSK is not a DNSKEY in presentation form\n", stderr);
      return 2;
    }
    root_key.resize(shape.key_length);
    dns::key_text::decodeKeyInto(ksk, root_key);
    settings.root_ksk = dns::DNSKEY{.flags = shape.flags, .protocol = shape.protocol, .algorithm = shape.algorithm,
                                    .public_key = dns::ByteSlice(std::span<const std::uint8_t>(root_key))};
  }
  if (const char* cache_mb = std::getenv("VEXA_TEST_CACHE_MAX_MB")) {
    std::size_t mb = 0;
    if (std::from_chars(cache_mb, cache_mb + std::string_view(cache_mb).size(), mb).ec != std::errc() || mb == 0) {
      std::fputs("loopback_recursor: VEXA_TEST_CACHE_MAX_MB must be a number of MiB\n", stderr);
      return 2;
    }
    settings.cache_max_bytes = mb << 20;
  }
  return dns::recursor_main::main(argc, argv, settings);
}
