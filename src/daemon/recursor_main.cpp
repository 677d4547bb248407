#include "daemon/recursor_main.hpp"

#include <unistd.h>

#include <memory>
#include <new>
#include <string>
#include <vector>

#include "daemon/builtin_settings.hpp"
#include "daemon/config.hpp"
#include "daemon/program.hpp"
#include "base/log.hpp"
#include "daemon/recursor_server.hpp"
#include "daemon/version.hpp"

namespace dns::recursor_main {
namespace {

// The rest of `arg` after `prefix` (possibly empty), or none.
std::optional<std::string_view> afterPrefix(std::string_view arg, std::string_view prefix) {
  if (!arg.starts_with(prefix)) return std::nullopt;
  return arg.substr(prefix.size());
}

constexpr std::size_t kQueueCapacity = 256;
constexpr std::size_t kHttpMaxConnections = 50;
constexpr std::uint64_t kStopPollMs = 1000;

Result<SocketAddress> defaultListenAddress() { return SocketAddress::fromIp("127.0.0.1", 5353); }

Result<SocketAddress> chooseListenAddress(const CliOptions& cli, const Config* config) {
  if (cli.listen_addr) return *cli.listen_addr;
  if (config == nullptr || config->server.listen_addrs.empty()) return defaultListenAddress();
  if (config->server.listen_addrs.size() > 1) {
    log::error("recursor currently supports exactly one listen address");
    return std::unexpected(Error::InvalidArgs);
  }
  return parseSocketAddress(config->server.listen_addrs.front());
}

Result<std::optional<SocketAddress>> chooseHttpAddress(const CliOptions& cli, const Config* config) {
  if (cli.http_listen_addr) return cli.http_listen_addr;
  if (config == nullptr || !config->server.recursor.http_listen) return std::nullopt;
  DNS_ASSIGN_OR_RETURN(SocketAddress address, parseSocketAddress(*config->server.recursor.http_listen));
  return address;
}

// Every setting of the server: command line first, then the configuration,
// then the built-in defaults. Texts borrow from `cli` and `config`.
Result<RecursorServer::InitOptions> chooseSettings(const CliOptions& cli, const Config* config,
                                                   const RecursorSettings& engine) {
  RecursorServer::InitOptions options;
  options.recursor_settings = engine;
  DNS_ASSIGN_OR_RETURN(options.listen_addr, chooseListenAddress(cli, config));
  DNS_ASSIGN_OR_RETURN(options.http_listen_addr, chooseHttpAddress(cli, config));
  options.control_socket_path = cli.control_socket_path;
  if (!options.control_socket_path && config != nullptr && config->server.recursor.control_socket_path) {
    options.control_socket_path = *config->server.recursor.control_socket_path;
  }
  options.enable_dnssec = cli.enable_dnssec.value_or(config != nullptr ? config->server.recursor.dnssec_validation
                                                                       : true);
  if (config != nullptr) {
    const ControlSocketConfig& control = config->server.control_socket;
    options.control_socket_config = {.max_connections = control.max_connections,
                                     .socket_mode = control.socket_mode,
                                     .read_timeout_ms = control.read_timeout_ms,
                                     .write_timeout_ms = control.write_timeout_ms};
  }
  options.queue_capacity = kQueueCapacity;
  options.http_config.max_connections = kHttpMaxConnections;
  return options;
}

// Starts the server and serves until a stop is requested ("SHUTDOWN" on the
// control socket); the main thread does no DNS work, only gives back the
// memory bursts left behind, so that no serving thread does.
VoidResult serve(const RecursorServer::InitOptions& options) {
  const IoContext io;
  DNS_ASSIGN_OR_RETURN(std::unique_ptr<RecursorServer> server, RecursorServer::init(io, options));
  if (auto started = server->start(); !started) {
    server->deinit();
    return started;
  }
  while (!server->shouldStop()) {
    io.sleepMs(kStopPollMs);
    server->releaseMemory();
  }
  server->stop();
  server->deinit();
  return {};
}

VoidResult run(std::span<const std::string_view> args, const RecursorSettings& engine) {
  if (version::requested(args)) return version::printTo(version::kRecursorName);
  DNS_ASSIGN_OR_RETURN(const CliOptions cli, parseArgs(args));
  if (cli.show_help) return printUsage();

  // The configuration outlives the server, which borrows its texts.
  std::optional<Config> config;
  if (cli.config_path) {
    DNS_ASSIGN_OR_RETURN(config, Config::loadFromFileWithEnv(*cli.config_path));
  }
  DNS_ASSIGN_OR_RETURN(const RecursorServer::InitOptions options, chooseSettings(cli, config ? &*config : nullptr, engine));
  return serve(options);
}

}  // namespace

int main(int argc, char** argv) noexcept {
  return main(argc, argv, builtin_settings::recursorSettings());
}

int main(int argc, char** argv, const RecursorSettings& engine) noexcept {
  return program::runMain(argc, argv, [&](std::span<const std::string_view> args) { return run(args, engine); });
}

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
