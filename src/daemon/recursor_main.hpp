// The recursor's command line, the choice of its settings, and the process
// entry.
//
// main runs, in order: version::requested (which wins over everything else),
// parseArgs, printUsage when show_help is set, the configuration file (when
// given) overlaid with the environment, the choice of settings (command line,
// then configuration, then built-in defaults), the server's init and start,
// then waits for a stop request and stops and releases everything.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "base/error.hpp"
#include "base/io.hpp"
#include "engine/recursor.hpp"

namespace dns::recursor_main {

// The process entry: 0 after the version line, the usage text or an orderly
// shutdown; 1 after any start-up error, which is logged as "error: " and the
// error's name. The engine gets the program's built-in root hints, name-server
// port and trust anchor.
int main(int argc, char** argv) noexcept;
// The same with other engine settings (a program built for tests).
int main(int argc, char** argv, const RecursorSettings& engine) noexcept;

// The parsed command line. Texts are views into the process's arguments.
struct CliOptions {
  std::optional<std::string_view> config_path;
  std::optional<std::string_view> control_socket_path;
  std::optional<SocketAddress> listen_addr;
  std::optional<SocketAddress> http_listen_addr;
  bool show_help = false;
  std::optional<bool> enable_dnssec;
};

// Parses arguments 1 onward (argument 0 is the program name). A later option
// overwrites an earlier one; the first error ends parsing.
[[nodiscard]] Result<CliOptions> parseArgs(std::span<const std::string_view> args);

// "true", "1", "yes" / "false", "0", "no"; anything else InvalidArgs.
[[nodiscard]] Result<bool> parseBool(std::string_view text);

// Writes the usage text to standard output; returns the write error.
[[nodiscard]] VoidResult printUsage();

// "host:port" or "[host]:port" with a numeric IPv4 or IPv6 host. Fails with
// InvalidAddress, InvalidCharacter or Overflow (split), ParseFailed (host not
// numeric) or UnresolvedScope (IPv6 host with a zone index).
[[nodiscard]] Result<SocketAddress> parseSocketAddress(std::string_view text);

inline constexpr std::string_view kUsage =
    "Usage: recursor [options]\n"
    "\n"
    "Options:\n"
    "  -c, --config <path>         Load config file\n"
    "      --listen <addr:port>    UDP listen address (overrides config)\n"
    "      --http-listen <addr:port> HTTP metrics address\n"
    "      --control-socket <path> Control socket path\n"
    "      --enable-dnssec         Enable DNSSEC validation\n"
    "      --disable-dnssec        Disable DNSSEC validation\n"
    "  -h, --help                  Show this help\n"
    "\n"
    "Config notes:\n"
    "  [server] listen=<addr:port> is used when --listen is not set.\n"
    "  [server] http_listen= and control_socket_path= are used when flags are omitted.\n"
    "  This first supported recursor is UDP-only.\n";

}  // namespace dns::recursor_main
