#include "recursor_main.hpp"

#include <unistd.h>

#include "config.hpp"

namespace dns::recursor_main {
namespace {

// The rest of `arg` after `prefix` (possibly empty), or none.
std::optional<std::string_view> afterPrefix(std::string_view arg, std::string_view prefix) {
  if (!arg.starts_with(prefix)) return std::nullopt;
  return arg.substr(prefix.size());
}

}  // namespace

Result<CliOptions> parseArgs(std::span<const std::string_view> args) {
  CliOptions options;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // The argument after an option that takes one, whatever it looks like.
    auto next = [&]() -> Result<std::string_view> {
      if (i + 1 >= args.size()) return std::unexpected(Error::InvalidArgs);
      return args[++i];
    };

    if (arg == "--help" || arg == "-h") {
      options.show_help = true;
    } else if (arg == "--config" || arg == "-c") {
      DNS_ASSIGN_OR_RETURN(options.config_path, next());
    } else if (auto path = afterPrefix(arg, "--config=")) {
      options.config_path = path;
    } else if (arg == "--listen") {
      DNS_ASSIGN_OR_RETURN(auto text, next());
      DNS_ASSIGN_OR_RETURN(options.listen_addr, parseSocketAddress(text));
    } else if (auto text = afterPrefix(arg, "--listen=")) {
      DNS_ASSIGN_OR_RETURN(options.listen_addr, parseSocketAddress(*text));
    } else if (arg == "--http-listen") {
      DNS_ASSIGN_OR_RETURN(auto text, next());
      DNS_ASSIGN_OR_RETURN(options.http_listen_addr, parseSocketAddress(text));
    } else if (auto text = afterPrefix(arg, "--http-listen=")) {
      DNS_ASSIGN_OR_RETURN(options.http_listen_addr, parseSocketAddress(*text));
    } else if (arg == "--control-socket") {
      DNS_ASSIGN_OR_RETURN(options.control_socket_path, next());
    } else if (auto path = afterPrefix(arg, "--control-socket=")) {
      options.control_socket_path = path;
    } else if (arg == "--enable-dnssec") {
      options.enable_dnssec = true;
    } else if (arg == "--disable-dnssec") {
      options.enable_dnssec = false;
    } else if (auto word = afterPrefix(arg, "--enable-dnssec=")) {
      DNS_ASSIGN_OR_RETURN(options.enable_dnssec, parseBool(*word));
    } else {
      return std::unexpected(Error::InvalidArgs);
    }
  }
  return options;
}

Result<bool> parseBool(std::string_view text) {
  // The same six words as the configuration file, with the command line's error.
  auto value = Config::parseBool(text);
  if (!value) return std::unexpected(Error::InvalidArgs);
  return *value;
}

VoidResult printUsage() { return writeAll(STDOUT_FILENO, kUsage); }

Result<SocketAddress> parseSocketAddress(std::string_view text) {
  DNS_ASSIGN_OR_RETURN(auto split, config::parseListenAddr(text));
  if (auto address = SocketAddress::fromIp(split.host, split.port)) return *address;
  // Zone indexes ("fe80::1%eth0") would need an interface lookup; they are
  // refused rather than resolved.
  auto percent = split.host.find('%');
  if (percent != std::string_view::npos) {
    auto bare = SocketAddress::fromIp(split.host.substr(0, percent), split.port);
    if (bare && bare->family() == AF_INET6) return std::unexpected(Error::UnresolvedScope);
  }
  return std::unexpected(Error::ParseFailed);
}

}  // namespace dns::recursor_main
