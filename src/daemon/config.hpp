// The recursor's configuration: an INI-like file, overlaid with DNS_*
// environment variables when a file is given.
//
// File syntax: lines split at "\n" and trimmed; empty lines and lines starting
// with "#" are skipped; "[name]" opens a section ("[zone:<name>]" a zone
// section); every other line is "key = value", split at the first "=". The
// sections are "server", "logging" and the zone sections.
//
// Precedence for the daemon: command line, then environment, then file, then
// the defaults below. Several keys are kept but change nothing in the recursor
// (threads, cookie_secret_hex, expose_zones, cache_strategy, the tcp_* keys,
// the log level and the zones).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace dns {

enum class CacheStrategy : std::uint8_t { none = 0, response = 1 };

// "none" or "response", else InvalidCacheStrategy.
[[nodiscard]] Result<CacheStrategy> cacheStrategyFromStr(std::string_view text);

enum class LogLevel : std::uint8_t { debug = 0, info = 1, warn = 2, err = 3 };

// "debug", "info", "warn", "error" or "err", else InvalidLogLevel.
[[nodiscard]] Result<LogLevel> logLevelFromStr(std::string_view text);

struct RecursorConfig {
  std::optional<std::string> http_listen;
  std::optional<std::string> control_socket_path;
  bool dnssec_validation = true;
};

// The control socket's limits; the daemon copies them field by field.
struct ControlSocketConfig {
  std::uint32_t max_connections = 10;
  std::uint32_t socket_mode = 0600;
  std::uint32_t read_timeout_ms = 1000;
  std::uint32_t write_timeout_ms = 1000;
};

struct ServerConfig {
  std::vector<std::string> listen_addrs;
  std::size_t threads = 0;
  std::optional<std::string> cookie_secret_hex;
  RecursorConfig recursor;
  ControlSocketConfig control_socket;
  std::uint32_t tcp_timeout_ms = 5000;
  std::uint32_t tcp_max_connections = 100;
  std::uint32_t tcp_max_queries_per_connection = 1000;
  std::uint32_t tcp_max_message_size = 65535;
  bool expose_zones = false;
};

struct CacheConfig {
  CacheStrategy strategy = CacheStrategy::response;
};

struct LogConfig {
  LogLevel level = LogLevel::info;
};

struct ZoneConfig {
  std::string name;
  std::string file;
};

// Owns every text it holds. A default-constructed Config has the defaults.
struct Config {
  // Largest configuration file accepted (10 MiB).
  static constexpr std::size_t kMaxFileBytes = 10 * 1024 * 1024;

  ServerConfig server;
  std::vector<ZoneConfig> zones;
  CacheConfig cache;
  LogConfig logging;

  // Reads and parses the file, validates, overlays the environment variables
  // and validates again.
  [[nodiscard]] static Result<Config> loadFromFileWithEnv(std::string_view path);

  // Reads the file (at most kMaxFileBytes, else StreamTooLong) and parses it.
  [[nodiscard]] static Result<Config> loadFromFile(std::string_view path);

  // Parses configuration text and validates the result.
  [[nodiscard]] static Result<Config> parseConfig(std::string_view text);

  // Applies one key line under `section`; `zone` is the zone name of a
  // "[zone:<name>]" section (`section` is then "zone"), absent otherwise.
  [[nodiscard]] VoidResult parseKeyValue(std::string_view section, std::optional<std::string_view> zone,
                                         std::string_view key, std::string_view value);

  // Overlays the DNS_* environment variables onto this configuration.
  [[nodiscard]] VoidResult applyEnvironment();

  // Checks listen addresses, the HTTP address and zone names; logs why it fails.
  [[nodiscard]] VoidResult validate() const;

  // "true", "1", "yes" / "false", "0", "no"; anything else InvalidBoolean.
  [[nodiscard]] static Result<bool> parseBool(std::string_view text);
};

namespace config {

// An address text split into host (a view into the text) and port.
struct ListenAddr {
  std::string_view host;
  std::uint16_t port = 0;
};

// Splits "host:port" at the last colon, or "[host]:port". The host is not
// examined. Fails with InvalidAddress, InvalidCharacter or Overflow.
[[nodiscard]] Result<ListenAddr> parseListenAddr(std::string_view text);

// Parses an unsigned number no larger than `max`: digits of `base` (no base
// prefix), an optional "+", "-" only for zero, "_" between digits. Fails with
// InvalidCharacter (empty text or any other character) or Overflow.
[[nodiscard]] Result<std::uint64_t> parseUnsigned(std::string_view text, unsigned base, std::uint64_t max);

}  // namespace config

}  // namespace dns
