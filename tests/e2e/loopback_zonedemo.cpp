// The zonedemo program as the tests run it: the real program in every respect
// but two, it listens on 127.0.0.1 at the port given in VEXA_TEST_ZONEDEMO_PORT
// (0 or unset: a port of the kernel's choosing) and writes its zone file to
// VEXA_TEST_ZONE_PATH, so that test runs never share a port or a file. Built
// for the tests only: the zonedemo program itself reads neither variable.
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "examples/zonedemo.hpp"

int main(int argc, char** argv) {
  const char* path = std::getenv("VEXA_TEST_ZONE_PATH");
  const char* port_text = std::getenv("VEXA_TEST_ZONEDEMO_PORT");
  std::uint16_t port = 0;
  if (port_text != nullptr) {
    const std::string_view text(port_text);
    if (std::from_chars(text.data(), text.data() + text.size(), port).ec != std::errc()) port = 0;
  }
  if (path == nullptr) {
    std::fputs("loopback_zonedemo: VEXA_TEST_ZONE_PATH must be set\n", stderr);
    return 2;
  }
  dns::zonedemo::Settings settings = dns::zonedemo::builtinSettings();
  settings.listen_addr = dns::SocketAddress::fromIp("127.0.0.1", port).value();
  settings.zone_path = path;
  return dns::zonedemo::main(argc, argv, settings);
}
