// The zonedemo program's start-up.
#include <unistd.h>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "examples/zonedemo.hpp"

#include "auth/backends/memory.hpp"
#include "auth/server.hpp"
#include "auth/tcp_server.hpp"
#include "base/error.hpp"
#include "base/io.hpp"
#include "codec/name.hpp"
#include "daemon/program.hpp"
#include "daemon/version.hpp"

namespace dns::zonedemo {
namespace {

// The domain and addresses reserved for documentation (RFC 2606, RFC 5737).
constexpr std::string_view kOrigin = "example.com.";
constexpr std::string_view kOriginWithoutDot = "example.com";
constexpr std::uint32_t kDefaultTtl = 300;

constexpr std::string_view kZoneText =
    "$ORIGIN example.com.\n"
    "$TTL 300\n"
    "@ IN SOA ns1.example.com. admin.example.com. 2024010100 3600 900 604800 86400\n"
    "@ IN NS ns1.example.com.\n"
    "@ IN NS ns2.example.com.\n"
    "@ IN A 192.0.2.1\n"
    "www IN A 192.0.2.1\n"
    "mail IN A 192.0.2.2\n"
    "@ IN MX 10 mail.example.com.\n";

constexpr std::string_view kCookieOption = "--cookie-secret-hex";

// The cookie secret text of the command line, when given (the last one wins).
// Anything but the one option is InvalidArgs.
Result<std::optional<std::string_view>> parseArgs(std::span<const std::string_view> args) {
  std::optional<std::string_view> secret;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == kCookieOption) {
      if (i + 1 >= args.size()) return std::unexpected(Error::InvalidArgs);
      secret = args[++i];
    } else if (arg.starts_with(kCookieOption) && arg.size() > kCookieOption.size() &&
               arg[kCookieOption.size()] == '=') {
      secret = arg.substr(kCookieOption.size() + 1);
    } else {
      return std::unexpected(Error::InvalidArgs);
    }
  }
  return secret;
}

VoidResult printStartLines(const SocketAddress& listen_addr) {
  const std::string lines = "Starting TCP DNS server on " + listen_addr.toString() + "\nTest with: dig @127.0.0.1 -p " +
                            std::to_string(listen_addr.port()) + " +tcp www." + std::string(kOriginWithoutDot) +
                            " A\nPress Ctrl+C to stop\n\n";
  return writeAll(STDERR_FILENO, lines);
}

VoidResult run(std::span<const std::string_view> args, const Settings& settings) {
  if (version::requested(args)) return version::printTo(version::kZonedemoName);
  DNS_ASSIGN_OR_RETURN(const std::optional<std::string_view> secret, parseArgs(args));

  const IoContext io;
  DNS_RETURN_IF_ERROR(replaceFile(settings.zone_path, kZoneText, io));
  // Released in reverse order on every failure below: the TCP server, the
  // server, the backend.
  auto backend = std::make_unique<MemoryBackend>();
  backend->init(io);
  DNS_ASSIGN_OR_RETURN(const DnsName origin, DnsName::fromStr(kOrigin));
  DNS_RETURN_IF_ERROR(backend->loadZone(settings.zone_path, origin, kDefaultTtl));
  DNS_ASSIGN_OR_RETURN(auto server, DnsServer<MemoryBackend>::init(io, *backend, {.cookie_secret_hex = secret}));
  TcpDnsServer<DnsServer<MemoryBackend>> tcp(io, *server, settings.listen_addr, origin);

  (void)printStartLines(settings.listen_addr);  // shown also when the start fails
  DNS_RETURN_IF_ERROR(tcp.start());
  // Queries are served on the TCP server's threads until the process is
  // killed; a failed sleep is simply repeated.
  for (;;) io.sleepMs(1000);
}

}  // namespace

Settings builtinSettings() noexcept {
  return {.listen_addr = SocketAddress::fromIp("127.0.0.1", 5353).value(), .zone_path = "/tmp/example.com.zone"};
}

int main(int argc, char** argv, const Settings& settings) noexcept {
  return program::runMain(argc, argv, [&](std::span<const std::string_view> args) { return run(args, settings); });
}

}  // namespace dns::zonedemo
