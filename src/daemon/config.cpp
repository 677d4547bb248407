#include "daemon/config.hpp"

#include <cstdlib>
#include <limits>
#include <new>

#include "base/io.hpp"
#include "base/log.hpp"

namespace dns {
namespace {

constexpr std::string_view kBlanks = " \t\n\r\v\f";

std::string_view trim(std::string_view text) {
  auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

VoidResult storeNumber(std::string_view text, unsigned base, std::uint32_t& field) {
  DNS_ASSIGN_OR_RETURN(auto value, config::parseUnsigned(text, base, std::numeric_limits<std::uint32_t>::max()));
  field = static_cast<std::uint32_t>(value);
  return {};
}

VoidResult storeBool(std::string_view text, bool& field) {
  DNS_ASSIGN_OR_RETURN(field, Config::parseBool(text));
  return {};
}

// Keys of the "server" section. Text values are copied; "listen" appends,
// every other key replaces what an earlier line set.
struct ServerKey {
  std::string_view key;
  VoidResult (*apply)(ServerConfig& server, std::string_view value);
};

constexpr ServerKey kServerKeys[] = {
    {"listen",
     [](ServerConfig& s, std::string_view v) -> VoidResult {
       s.listen_addrs.emplace_back(v);
       return {};
     }},
    {"threads",
     [](ServerConfig& s, std::string_view v) -> VoidResult {
       DNS_ASSIGN_OR_RETURN(auto threads, config::parseUnsigned(v, 10, std::numeric_limits<std::size_t>::max()));
       s.threads = static_cast<std::size_t>(threads);
       return {};
     }},
    {"expose_zones", [](ServerConfig& s, std::string_view v) { return storeBool(v, s.expose_zones); }},
    {"cookie_secret_hex",
     [](ServerConfig& s, std::string_view v) -> VoidResult {
       s.cookie_secret_hex = std::string(v);
       return {};
     }},
    {"control_socket_mode", [](ServerConfig& s, std::string_view v) { return storeNumber(v, 8, s.control_socket.socket_mode); }},
    {"control_socket_read_timeout_ms",
     [](ServerConfig& s, std::string_view v) { return storeNumber(v, 10, s.control_socket.read_timeout_ms); }},
    {"control_socket_write_timeout_ms",
     [](ServerConfig& s, std::string_view v) { return storeNumber(v, 10, s.control_socket.write_timeout_ms); }},
    {"control_socket_max_connections",
     [](ServerConfig& s, std::string_view v) { return storeNumber(v, 10, s.control_socket.max_connections); }},
    {"tcp_timeout_ms", [](ServerConfig& s, std::string_view v) { return storeNumber(v, 10, s.tcp_timeout_ms); }},
    {"tcp_max_connections", [](ServerConfig& s, std::string_view v) { return storeNumber(v, 10, s.tcp_max_connections); }},
    {"tcp_max_queries_per_connection",
     [](ServerConfig& s, std::string_view v) { return storeNumber(v, 10, s.tcp_max_queries_per_connection); }},
    {"tcp_max_message_size", [](ServerConfig& s, std::string_view v) { return storeNumber(v, 10, s.tcp_max_message_size); }},
    {"dnssec_validation", [](ServerConfig& s, std::string_view v) { return storeBool(v, s.recursor.dnssec_validation); }},
    {"http_listen",
     [](ServerConfig& s, std::string_view v) -> VoidResult {
       s.recursor.http_listen = std::string(v);
       return {};
     }},
    {"control_socket_path",
     [](ServerConfig& s, std::string_view v) -> VoidResult {
       s.recursor.control_socket_path = std::string(v);
       return {};
     }},
};

// Environment variables apart from DNS_LISTEN, in the order they are applied,
// with the key line each one stands for.
struct EnvironmentVariable {
  const char* name;
  std::string_view section;
  std::string_view key;
};

constexpr EnvironmentVariable kEnvironment[] = {
    {"DNS_THREADS", "server", "threads"},
    {"DNS_LOG_LEVEL", "logging", "level"},
    {"DNS_CACHE_STRATEGY", "server", "cache_strategy"},
    {"DNS_COOKIE_SECRET_HEX", "server", "cookie_secret_hex"},
    {"DNS_CONTROL_SOCKET_MODE", "server", "control_socket_mode"},
    {"DNS_CONTROL_SOCKET_READ_TIMEOUT_MS", "server", "control_socket_read_timeout_ms"},
    {"DNS_CONTROL_SOCKET_WRITE_TIMEOUT_MS", "server", "control_socket_write_timeout_ms"},
    {"DNS_CONTROL_SOCKET_MAX_CONNECTIONS", "server", "control_socket_max_connections"},
    {"DNS_TCP_TIMEOUT_MS", "server", "tcp_timeout_ms"},
    {"DNS_TCP_MAX_CONNECTIONS", "server", "tcp_max_connections"},
    {"DNS_TCP_MAX_QUERIES_PER_CONNECTION", "server", "tcp_max_queries_per_connection"},
    {"DNS_TCP_MAX_MESSAGE_SIZE", "server", "tcp_max_message_size"},
};

// DNS_LISTEN replaces the whole list with its comma-separated items.
void replaceListenAddrs(ServerConfig& server, std::string_view value) {
  server.listen_addrs.clear();
  while (true) {
    auto comma = value.find(',');
    auto item = trim(value.substr(0, comma));
    if (!item.empty()) server.listen_addrs.emplace_back(item);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
}

VoidResult applyServerKey(Config& config, std::string_view key, std::string_view value) {
  if (key == "cache_strategy") {
    DNS_ASSIGN_OR_RETURN(config.cache.strategy, cacheStrategyFromStr(value));
    return {};
  }
  for (const auto& entry : kServerKeys) {
    if (entry.key == key) return entry.apply(config.server, value);
  }
  return std::unexpected(Error::UnknownConfigKey);
}

// Sections naming the same zone merge: the last "file" wins.
void setZoneFile(std::vector<ZoneConfig>& zones, std::string_view name, std::string_view file) {
  for (auto& zone : zones) {
    if (zone.name == name) {
      zone.file = file;
      return;
    }
  }
  zones.push_back(ZoneConfig{std::string(name), std::string(file)});
}

VoidResult checkAddress(std::string_view value, std::string_view what) {
  auto split = config::parseListenAddr(value);
  if (split) return {};
  log::error(what, " '", value, "': error.", errorName(split.error()));
  return std::unexpected(Error::InvalidListenAddress);
}

}  // namespace

Result<CacheStrategy> cacheStrategyFromStr(std::string_view text) {
  if (text == "none") return CacheStrategy::none;
  if (text == "response") return CacheStrategy::response;
  return std::unexpected(Error::InvalidCacheStrategy);
}

Result<LogLevel> logLevelFromStr(std::string_view text) {
  if (text == "debug") return LogLevel::debug;
  if (text == "info") return LogLevel::info;
  if (text == "warn") return LogLevel::warn;
  if (text == "error" || text == "err") return LogLevel::err;
  return std::unexpected(Error::InvalidLogLevel);
}

Result<bool> Config::parseBool(std::string_view text) {
  if (text == "true" || text == "1" || text == "yes") return true;
  if (text == "false" || text == "0" || text == "no") return false;
  return std::unexpected(Error::InvalidBoolean);
}

Result<Config> Config::loadFromFileWithEnv(std::string_view path) {
  DNS_ASSIGN_OR_RETURN(auto config, loadFromFile(path));
  DNS_RETURN_IF_ERROR(config.applyEnvironment());
  DNS_RETURN_IF_ERROR(config.validate());
  return config;
}

Result<Config> Config::loadFromFile(std::string_view path) {
  DNS_ASSIGN_OR_RETURN(auto text, readWholeFile(path, kMaxFileBytes));
  return parseConfig(text);
}

Result<Config> Config::parseConfig(std::string_view text) try {
  Config config;
  std::string_view section;
  std::optional<std::string_view> zone;
  while (!text.empty()) {
    auto newline = text.find('\n');
    auto line = trim(text.substr(0, newline));
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);

    if (line.empty() || line.front() == '#') continue;
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      auto name = line.substr(1, line.size() - 2);
      if (name.starts_with("zone:")) {
        section = "zone";
        zone = name.substr(5);
      } else {
        section = name;
        zone.reset();
      }
      continue;
    }
    auto equals = line.find('=');
    auto key = trim(line.substr(0, equals));
    auto value = equals == std::string_view::npos ? std::string_view{} : trim(line.substr(equals + 1));
    if (key.empty() || value.empty()) continue;
    DNS_RETURN_IF_ERROR(config.parseKeyValue(section, zone, key, value));
  }
  DNS_RETURN_IF_ERROR(config.validate());
  return config;
} catch (const std::bad_alloc&) {
  return std::unexpected(Error::OutOfMemory);
}

VoidResult Config::parseKeyValue(std::string_view section, std::optional<std::string_view> zone,
                                 std::string_view key, std::string_view value) try {
  if (section.empty()) return {};
  if (section == "server") return applyServerKey(*this, key, value);
  if (section == "logging") {
    if (key != "level") return std::unexpected(Error::UnknownConfigKey);
    DNS_ASSIGN_OR_RETURN(logging.level, logLevelFromStr(value));
    return {};
  }
  if (section == "zone") {
    if (!zone) return {};
    if (key != "file") return std::unexpected(Error::UnknownConfigKey);
    setZoneFile(zones, *zone, value);
    return {};
  }
  return std::unexpected(Error::UnknownConfigSection);
} catch (const std::bad_alloc&) {
  return std::unexpected(Error::OutOfMemory);
}

VoidResult Config::applyEnvironment() try {
  if (const char* listen = std::getenv("DNS_LISTEN")) replaceListenAddrs(server, listen);
  for (const auto& variable : kEnvironment) {
    if (const char* value = std::getenv(variable.name)) {
      DNS_RETURN_IF_ERROR(parseKeyValue(variable.section, std::nullopt, variable.key, value));
    }
  }
  return {};
} catch (const std::bad_alloc&) {
  return std::unexpected(Error::OutOfMemory);
}

VoidResult Config::validate() const {
  if (server.listen_addrs.empty()) return std::unexpected(Error::NoListenAddress);
  if (server.recursor.http_listen) {
    DNS_RETURN_IF_ERROR(checkAddress(*server.recursor.http_listen, "Invalid recursor http_listen"));
  }
  for (const auto& listen : server.listen_addrs) {
    DNS_RETURN_IF_ERROR(checkAddress(listen, "Invalid listen address"));
  }
  for (const auto& zone : zones) {
    if (zone.name.empty() || zone.name.back() != '.') {
      log::error("Zone name must end with '.': ", zone.name);
      return std::unexpected(Error::InvalidZoneName);
    }
  }
  return {};
}

namespace config {

Result<ListenAddr> parseListenAddr(std::string_view text) {
  if (text.empty()) return std::unexpected(Error::InvalidAddress);
  std::string_view host;
  std::string_view port;
  if (text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::unexpected(Error::InvalidAddress);
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::unexpected(Error::InvalidAddress);
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  DNS_ASSIGN_OR_RETURN(auto number, parseUnsigned(port, 10, std::numeric_limits<std::uint16_t>::max()));
  return ListenAddr{host, static_cast<std::uint16_t>(number)};
}

Result<std::uint64_t> parseUnsigned(std::string_view text, unsigned base, std::uint64_t max) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.front() == '_' || text.back() == '_') {
    return std::unexpected(Error::InvalidCharacter);
  }
  std::uint64_t value = 0;
  bool overflow = false;
  for (char c : text) {
    if (c == '_') continue;
    unsigned digit = static_cast<unsigned char>(c) - '0';
    if (c < '0' || c > '9' || digit >= base) return std::unexpected(Error::InvalidCharacter);
    if (value > (max - digit) / base) overflow = true;
    if (!overflow) value = value * base + digit;
  }
  // A minus sign is harmless only in front of zero; any other negative value
  // lies outside an unsigned field.
  if (overflow || (negative && value != 0)) return std::unexpected(Error::Overflow);
  return value;
}

}  // namespace config

}  // namespace dns
