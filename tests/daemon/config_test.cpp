#include "daemon/config.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <limits>
#include <map>
#include <vector>

#include "support/fd_capture.hpp"
#include "support/temp_dir.hpp"

namespace dns {
namespace {

constexpr std::uint64_t kU16 = std::numeric_limits<std::uint16_t>::max();
constexpr std::uint64_t kU32 = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kWord = std::numeric_limits<std::size_t>::max();

TEST(ParseUnsignedTest, Numbers) {
  struct Case {
    std::string_view text;
    unsigned base;
    std::uint64_t max;
    std::optional<std::uint64_t> value;
    Error error = Error::Unexpected;
  };
  const Case cases[] = {
      {"0", 10, kU32, 0},
      {"+7", 10, kU32, 7},
      {"-0", 10, kU32, 0},
      {"-000", 10, kU32, 0},
      {"1_000", 10, kU32, 1000},
      {"1__0_0", 10, kU32, 100},
      {"007", 10, kU32, 7},
      {"4294967295", 10, kU32, kU32},
      {"65535", 10, kU16, kU16},
      {"18446744073709551615", 10, kWord, kWord},
      {"600", 8, kU32, 384},
      {"0600", 8, kU32, 384},
      {"37777777777", 8, kU32, kU32},
      {"-5", 10, kU32, {}, Error::Overflow},
      {"4294967296", 10, kU32, {}, Error::Overflow},
      {"65536", 10, kU16, {}, Error::Overflow},
      {"18446744073709551616", 10, kWord, {}, Error::Overflow},
      {"40000000000", 8, kU32, {}, Error::Overflow},
      {"", 10, kU32, {}, Error::InvalidCharacter},
      {"+", 10, kU32, {}, Error::InvalidCharacter},
      {"-", 10, kU32, {}, Error::InvalidCharacter},
      {"_1", 10, kU32, {}, Error::InvalidCharacter},
      {"1_", 10, kU32, {}, Error::InvalidCharacter},
      {"+_1", 10, kU32, {}, Error::InvalidCharacter},
      {"_", 10, kU32, {}, Error::InvalidCharacter},
      {"+-1", 10, kU32, {}, Error::InvalidCharacter},
      {"--0", 10, kU32, {}, Error::InvalidCharacter},
      {" 1", 10, kU32, {}, Error::InvalidCharacter},
      {"1 ", 10, kU32, {}, Error::InvalidCharacter},
      {"0x10", 10, kU32, {}, Error::InvalidCharacter},
      {"0o600", 8, kU32, {}, Error::InvalidCharacter},
      {"8", 8, kU32, {}, Error::InvalidCharacter},
      {"eight", 10, kU32, {}, Error::InvalidCharacter},
      {"1.5", 10, kU32, {}, Error::InvalidCharacter},
      // Not a number at all beats too large.
      {"99999999999999999999x", 10, kU32, {}, Error::InvalidCharacter},
  };
  for (const auto& c : cases) {
    auto result = config::parseUnsigned(c.text, c.base, c.max);
    if (c.value) {
      ASSERT_TRUE(result) << '"' << c.text << "\": " << errorName(result.error());
      EXPECT_EQ(*result, *c.value) << c.text;
    } else {
      ASSERT_FALSE(result) << '"' << c.text << '"';
      EXPECT_EQ(result.error(), c.error) << '"' << c.text << "\": " << errorName(result.error());
    }
  }
}

TEST(ParseListenAddrTest, SplitsHostAndPort) {
  struct Case {
    std::string_view text;
    std::string_view host;
    std::uint16_t port;
    std::optional<Error> error;
  };
  const Case cases[] = {
      {"127.0.0.1:53", "127.0.0.1", 53, {}},
      {"[::1]:53", "::1", 53, {}},
      {"::1:53", "::1", 53, {}},  // unbracketed: the last colon separates the port
      {"[2001:db8::5]:65535", "2001:db8::5", 65535, {}},
      {"name.example:0", "name.example", 0, {}},  // the host is not examined
      {":53", "", 53, {}},
      {"[]:53", "", 53, {}},
      {"[a]b]:1", "a", 0, Error::InvalidAddress},  // first "]" must be followed by ":"
      {"1.2.3.4:+5_3", "1.2.3.4", 53, {}},
      {"", "", 0, Error::InvalidAddress},
      {"127.0.0.1", "", 0, Error::InvalidAddress},
      {"[::1]", "", 0, Error::InvalidAddress},
      {"[::1]53", "", 0, Error::InvalidAddress},
      {"[::1:53", "", 0, Error::InvalidAddress},
      {"1.2.3.4:", "", 0, Error::InvalidCharacter},
      {"[::1]:", "", 0, Error::InvalidCharacter},
      {"1.2.3.4:5x", "", 0, Error::InvalidCharacter},
      {"1.2.3.4: 53", "", 0, Error::InvalidCharacter},
      {"1.2.3.4:53 # udp", "", 0, Error::InvalidCharacter},
      {"1.2.3.4:65536", "", 0, Error::Overflow},
      {"1.2.3.4:-1", "", 0, Error::Overflow},
  };
  for (const auto& c : cases) {
    auto split = config::parseListenAddr(c.text);
    if (c.error) {
      ASSERT_FALSE(split) << c.text;
      EXPECT_EQ(split.error(), *c.error) << c.text << ": " << errorName(split.error());
      continue;
    }
    ASSERT_TRUE(split) << c.text << ": " << errorName(split.error());
    EXPECT_EQ(split->host, c.host) << c.text;
    EXPECT_EQ(split->port, c.port) << c.text;
    // The host is a view into the text, not a copy.
    EXPECT_GE(split->host.data(), c.text.data());
    EXPECT_LE(split->host.data() + split->host.size(), c.text.data() + c.text.size());
  }
}

TEST(ConfigWordsTest, BooleansStrategiesAndLevels) {
  for (auto [text, value] : {std::pair{"true", true}, {"1", true}, {"yes", true}, {"false", false}, {"0", false},
                             {"no", false}}) {
    EXPECT_EQ(Config::parseBool(text), value) << text;
  }
  for (auto text : {"True", "YES", "on", "", " 1"}) {
    EXPECT_EQ(Config::parseBool(text), std::unexpected(Error::InvalidBoolean)) << text;
  }
  EXPECT_EQ(cacheStrategyFromStr("none"), CacheStrategy::none);
  EXPECT_EQ(cacheStrategyFromStr("response"), CacheStrategy::response);
  EXPECT_EQ(cacheStrategyFromStr("Response"), std::unexpected(Error::InvalidCacheStrategy));
  EXPECT_EQ(static_cast<int>(CacheStrategy::none), 0);
  EXPECT_EQ(static_cast<int>(CacheStrategy::response), 1);
  const std::pair<const char*, LogLevel> levels[] = {
      {"debug", LogLevel::debug}, {"info", LogLevel::info}, {"warn", LogLevel::warn},
      {"error", LogLevel::err},   {"err", LogLevel::err},
  };
  for (auto [text, level] : levels) EXPECT_EQ(logLevelFromStr(text), level) << text;
  for (auto text : {"warning", "ERROR", "Info", "", "trace"}) {
    EXPECT_EQ(logLevelFromStr(text), std::unexpected(Error::InvalidLogLevel)) << text;
  }
}

TEST(ConfigTest, DefaultsOfAFreshRecord) {
  const Config config;
  EXPECT_TRUE(config.server.listen_addrs.empty());
  EXPECT_EQ(config.server.threads, 0u);
  EXPECT_FALSE(config.server.cookie_secret_hex);
  EXPECT_FALSE(config.server.recursor.http_listen);
  EXPECT_FALSE(config.server.recursor.control_socket_path);
  EXPECT_TRUE(config.server.recursor.dnssec_validation);
  EXPECT_EQ(config.server.control_socket.max_connections, 10u);
  EXPECT_EQ(config.server.control_socket.socket_mode, 384u);
  EXPECT_EQ(config.server.control_socket.read_timeout_ms, 1000u);
  EXPECT_EQ(config.server.control_socket.write_timeout_ms, 1000u);
  EXPECT_EQ(config.server.tcp_timeout_ms, 5000u);
  EXPECT_EQ(config.server.tcp_max_connections, 100u);
  EXPECT_EQ(config.server.tcp_max_queries_per_connection, 1000u);
  EXPECT_EQ(config.server.tcp_max_message_size, 65535u);
  EXPECT_FALSE(config.server.expose_zones);
  EXPECT_EQ(config.cache.strategy, CacheStrategy::response);
  EXPECT_EQ(config.logging.level, LogLevel::info);
  EXPECT_TRUE(config.zones.empty());
  EXPECT_EQ(config.validate(), std::unexpected(Error::NoListenAddress));
}

// A configuration text and what parseConfig must make of it.
struct TextCase {
  std::string_view name;
  std::string_view text;
  std::optional<Error> error;
  void (*check)(const Config&) = nullptr;
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class ParseConfigTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(ParseConfigTest, ParsesOrFails) {
  const auto& c = GetParam();
  test::FdCapture quiet(STDERR_FILENO);  // validation messages are checked elsewhere
  auto config = Config::parseConfig(c.text);
  if (c.error) {
    ASSERT_FALSE(config) << "expected " << errorName(*c.error);
    EXPECT_EQ(config.error(), *c.error) << errorName(config.error());
    return;
  }
  ASSERT_TRUE(config) << errorName(config.error());
  if (c.check) c.check(*config);
}

using Listens = std::vector<std::string>;

INSTANTIATE_TEST_SUITE_P(
    Syntax, ParseConfigTest,
    ::testing::Values(
        TextCase{"minimal", "[server]\nlisten = 127.0.0.1:53\n", {},
                 [](const Config& c) {
                   EXPECT_EQ(c.server.listen_addrs, Listens{"127.0.0.1:53"});
                   EXPECT_EQ(c.server.threads, 0u);
                   EXPECT_TRUE(c.server.recursor.dnssec_validation);
                 }},
        TextCase{"no_final_newline", "[server]\nlisten=[::1]:53", {},
                 [](const Config& c) { EXPECT_EQ(c.server.listen_addrs, Listens{"[::1]:53"}); }},
        TextCase{"comments_blank_lines_and_trimming",
                 "# leading comment\n\n   \t\n  # indented comment\r\n"
                 "\t [server] \r\n\v\f listen \t=\t 127.0.0.1:53 \r\n",
                 {},
                 [](const Config& c) { EXPECT_EQ(c.server.listen_addrs, Listens{"127.0.0.1:53"}); }},
        TextCase{"crlf_lines", "[server]\r\nlisten=127.0.0.1:53\r\nthreads=3\r\n", {},
                 [](const Config& c) { EXPECT_EQ(c.server.threads, 3u); }},
        TextCase{"value_keeps_further_equals_and_hash",
                 "[server]\nlisten=1.2.3.4:5\ncookie_secret_hex = ab=cd # not a comment\n", {},
                 [](const Config& c) { EXPECT_EQ(c.server.cookie_secret_hex, "ab=cd # not a comment"); }},
        TextCase{"trailing_hash_is_part_of_listen", "[server]\nlisten = 127.0.0.1:53 # udp\n",
                 Error::InvalidListenAddress},
        TextCase{"listen_appends_in_order", "[server]\nlisten=1.1.1.1:1\nlisten = [::1]:2\nlisten=3.3.3.3:3\n", {},
                 [](const Config& c) {
                   EXPECT_EQ(c.server.listen_addrs, (Listens{"1.1.1.1:1", "[::1]:2", "3.3.3.3:3"}));
                 }},
        TextCase{"texts_replace",
                 "[server]\nlisten=1.1.1.1:1\nhttp_listen=1.1.1.1:80\nhttp_listen=[::1]:8080\n"
                 "control_socket_path=/a\ncontrol_socket_path=/run/b.sock\n"
                 "cookie_secret_hex=00\ncookie_secret_hex=0123456789abcdef\n",
                 {},
                 [](const Config& c) {
                   EXPECT_EQ(c.server.recursor.http_listen, "[::1]:8080");
                   EXPECT_EQ(c.server.recursor.control_socket_path, "/run/b.sock");
                   EXPECT_EQ(c.server.cookie_secret_hex, "0123456789abcdef");
                 }},
        TextCase{"empty_key_or_value_skipped",
                 "[server]\nlisten=1.1.1.1:1\nthreads =\n= 5\n  =  \nthreads\nbogus\nbogus=\n", {},
                 [](const Config& c) { EXPECT_EQ(c.server.threads, 0u); }},
        TextCase{"lines_that_are_not_headers",
                 "[server]\nlisten=1.1.1.1:1\n[\n[server\n[server] x\n", {}, nullptr},
        TextCase{"key_lines_before_first_header_ignored", "bogus = 1\nthreads = x\n[server]\nlisten=1.1.1.1:1\n", {},
                 [](const Config& c) { EXPECT_EQ(c.server.threads, 0u); }},
        TextCase{"key_lines_under_empty_header_ignored", "[server]\nlisten=1.1.1.1:1\n[]\nbogus = 1\nthreads=9\n", {},
                 [](const Config& c) { EXPECT_EQ(c.server.threads, 0u); }},
        TextCase{"key_lines_under_nameless_zone_ignored",
                 "[server]\nlisten=1.1.1.1:1\n[zone]\nfile = a.zone\nbogus = 1\n", {},
                 [](const Config& c) { EXPECT_TRUE(c.zones.empty()); }},
        TextCase{"nameless_zone_header_clears_zone_name",
                 "[server]\nlisten=1.1.1.1:1\n[zone:a.]\n[zone]\nfile = x\n", {},
                 [](const Config& c) { EXPECT_TRUE(c.zones.empty()); }},
        TextCase{"header_without_key_lines_never_rejected", "[server]\nlisten=1.1.1.1:1\n[Other]\n[ x ]\n", {},
                 nullptr},
        TextCase{"zone_with_empty_name", "[server]\nlisten=1.1.1.1:1\n[zone:]\nfile = a.zone\n",
                 Error::InvalidZoneName},
        TextCase{"zone_without_final_dot", "[server]\nlisten=1.1.1.1:1\n[zone:example]\nfile = a.zone\n",
                 Error::InvalidZoneName},
        TextCase{"zones_merge_by_exact_name",
                 "[server]\nlisten=1.1.1.1:1\n[zone:example.]\nfile = one\n[zone:Example.]\nfile = two\n"
                 "[zone:example.]\nfile = three\n[zone: spaced.]\nfile=four\n",
                 {},
                 [](const Config& c) {
                   ASSERT_EQ(c.zones.size(), 3u);
                   EXPECT_EQ(c.zones[0].name, "example.");
                   EXPECT_EQ(c.zones[0].file, "three");
                   EXPECT_EQ(c.zones[1].name, "Example.");
                   EXPECT_EQ(c.zones[1].file, "two");
                   EXPECT_EQ(c.zones[2].name, " spaced.");  // header names are not trimmed
                 }},
        TextCase{"zone_knows_only_file", "[server]\nlisten=1.1.1.1:1\n[zone:a.]\nname = a.\n",
                 Error::UnknownConfigKey},
        TextCase{"server_header_ends_zone_section", "[server]\nlisten=1.1.1.1:1\n[zone:a.]\n[server]\nfile = x\n",
                 Error::UnknownConfigKey},
        TextCase{"unknown_section", "[server]\nlisten=1.1.1.1:1\n[cache]\nstrategy = none\n",
                 Error::UnknownConfigSection},
        TextCase{"section_names_are_case_sensitive", "[Server]\nlisten=1.1.1.1:1\n", Error::UnknownConfigSection},
        TextCase{"section_names_are_not_trimmed", "[ server ]\nlisten=1.1.1.1:1\n", Error::UnknownConfigSection},
        TextCase{"unknown_server_key", "[server]\nlisten=1.1.1.1:1\nworkers = 4\n", Error::UnknownConfigKey},
        TextCase{"server_keys_are_case_sensitive", "[server]\nListen=1.1.1.1:1\n", Error::UnknownConfigKey},
        TextCase{"logging_level_key_is_case_sensitive", "[server]\nlisten=1.1.1.1:1\n[logging]\nLevel = info\n",
                 Error::UnknownConfigKey},
        TextCase{"listen_in_logging_section", "[logging]\nlisten=1.1.1.1:1\n", Error::UnknownConfigKey},
        TextCase{"first_failing_line_wins", "[server]\nlisten=1.1.1.1:1\nthreads=x\nbogus=1\n",
                 Error::InvalidCharacter},
        TextCase{"empty_text", "", Error::NoListenAddress},
        TextCase{"no_listen", "[server]\nthreads = 2\n", Error::NoListenAddress},
        TextCase{"listen_host_is_not_examined", "[server]\nlisten = resolver.example:53\n", {},
                 [](const Config& c) { EXPECT_EQ(c.server.listen_addrs, Listens{"resolver.example:53"}); }},
        TextCase{"bad_http_listen", "[server]\nlisten=1.1.1.1:1\nhttp_listen = 1.1.1.1\n",
                 Error::InvalidListenAddress}),
    [](const auto& info) { return std::string(info.param.name); });

// One "server" or "logging" key line and its outcome.
INSTANTIATE_TEST_SUITE_P(
    Keys, ParseConfigTest,
    ::testing::Values(
        TextCase{"threads", "[server]\nlisten=1.1.1.1:1\nthreads = 8\n", {},
                 [](const Config& c) { EXPECT_EQ(c.server.threads, 8u); }},
        TextCase{"threads_word_sized", "[server]\nlisten=1.1.1.1:1\nthreads = 18446744073709551615\n", {},
                 [](const Config& c) { EXPECT_EQ(c.server.threads, std::numeric_limits<std::size_t>::max()); }},
        TextCase{"threads_eight", "[server]\nlisten=1.1.1.1:1\nthreads = eight\n", Error::InvalidCharacter},
        TextCase{"threads_too_big", "[server]\nlisten=1.1.1.1:1\nthreads = 18446744073709551616\n",
                 Error::Overflow},
        TextCase{"expose_zones_yes", "[server]\nlisten=1.1.1.1:1\nexpose_zones = yes\n", {},
                 [](const Config& c) { EXPECT_TRUE(c.server.expose_zones); }},
        TextCase{"expose_zones_on", "[server]\nlisten=1.1.1.1:1\nexpose_zones = on\n", Error::InvalidBoolean},
        TextCase{"dnssec_validation_0", "[server]\nlisten=1.1.1.1:1\ndnssec_validation = 0\n", {},
                 [](const Config& c) { EXPECT_FALSE(c.server.recursor.dnssec_validation); }},
        TextCase{"dnssec_validation_False", "[server]\nlisten=1.1.1.1:1\ndnssec_validation = False\n",
                 Error::InvalidBoolean},
        TextCase{"socket_mode_0600", "[server]\nlisten=1.1.1.1:1\ncontrol_socket_mode = 0600\n", {},
                 [](const Config& c) { EXPECT_EQ(c.server.control_socket.socket_mode, 384u); }},
        TextCase{"socket_mode_660", "[server]\nlisten=1.1.1.1:1\ncontrol_socket_mode = 660\n", {},
                 [](const Config& c) { EXPECT_EQ(c.server.control_socket.socket_mode, 0660u); }},
        TextCase{"socket_mode_0o600", "[server]\nlisten=1.1.1.1:1\ncontrol_socket_mode = 0o600\n",
                 Error::InvalidCharacter},
        TextCase{"socket_mode_8", "[server]\nlisten=1.1.1.1:1\ncontrol_socket_mode = 8\n", Error::InvalidCharacter},
        TextCase{"control_socket_numbers",
                 "[server]\nlisten=1.1.1.1:1\ncontrol_socket_read_timeout_ms = 250\n"
                 "control_socket_write_timeout_ms = 1_500\ncontrol_socket_max_connections = +3\n",
                 {},
                 [](const Config& c) {
                   EXPECT_EQ(c.server.control_socket.read_timeout_ms, 250u);
                   EXPECT_EQ(c.server.control_socket.write_timeout_ms, 1500u);
                   EXPECT_EQ(c.server.control_socket.max_connections, 3u);
                 }},
        TextCase{"tcp_numbers",
                 "[server]\nlisten=1.1.1.1:1\ntcp_timeout_ms = 0\ntcp_max_connections = 4294967295\n"
                 "tcp_max_queries_per_connection = 7\ntcp_max_message_size = 512\n",
                 {},
                 [](const Config& c) {
                   EXPECT_EQ(c.server.tcp_timeout_ms, 0u);
                   EXPECT_EQ(c.server.tcp_max_connections, 4294967295u);
                   EXPECT_EQ(c.server.tcp_max_queries_per_connection, 7u);
                   EXPECT_EQ(c.server.tcp_max_message_size, 512u);
                 }},
        TextCase{"u32_overflow", "[server]\nlisten=1.1.1.1:1\ntcp_timeout_ms = 4294967296\n", Error::Overflow},
        TextCase{"negative_timeout", "[server]\nlisten=1.1.1.1:1\ncontrol_socket_read_timeout_ms = -1\n",
                 Error::Overflow},
        TextCase{"cache_strategy_none", "[server]\nlisten=1.1.1.1:1\ncache_strategy = none\n", {},
                 [](const Config& c) { EXPECT_EQ(c.cache.strategy, CacheStrategy::none); }},
        TextCase{"cache_strategy_lru", "[server]\nlisten=1.1.1.1:1\ncache_strategy = lru\n",
                 Error::InvalidCacheStrategy},
        TextCase{"logging_level_err", "[server]\nlisten=1.1.1.1:1\n[logging]\nlevel = error\n", {},
                 [](const Config& c) { EXPECT_EQ(c.logging.level, LogLevel::err); }},
        TextCase{"logging_level_debug", "[logging]\nlevel=debug\n[server]\nlisten=1.1.1.1:1\n", {},
                 [](const Config& c) { EXPECT_EQ(c.logging.level, LogLevel::debug); }},
        TextCase{"logging_level_verbose", "[server]\nlisten=1.1.1.1:1\n[logging]\nlevel = verbose\n",
                 Error::InvalidLogLevel}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ParseKeyValueTest, AppliesOneLineBySection) {
  Config config;
  EXPECT_TRUE(config.parseKeyValue("", std::nullopt, "anything", "x"));
  EXPECT_TRUE(config.parseKeyValue("zone", std::nullopt, "anything", "x"));
  EXPECT_TRUE(config.parseKeyValue("zone", "a.", "file", "a.zone"));
  EXPECT_TRUE(config.parseKeyValue("zone", "a.", "file", "b.zone"));
  EXPECT_EQ(config.parseKeyValue("zone", "a.", "origin", "x"), std::unexpected(Error::UnknownConfigKey));
  EXPECT_EQ(config.parseKeyValue("other", std::nullopt, "file", "x"), std::unexpected(Error::UnknownConfigSection));
  ASSERT_EQ(config.zones.size(), 1u);
  EXPECT_EQ(config.zones[0].file, "b.zone");
}

// Validation logs one line saying why before it fails.
TEST(ValidateTest, LogsWhy) {
  struct Case {
    std::string_view text;
    Error error;
    std::string message;  // empty: no log line
  };
  const Case cases[] = {
      {"[server]\nlisten = 127.0.0.1:53 # udp\n", Error::InvalidListenAddress,
       "Invalid listen address '127.0.0.1:53 # udp': error.InvalidCharacter"},
      {"[server]\nlisten = 1.1.1.1:1\nlisten = [::1]\n", Error::InvalidListenAddress,
       "Invalid listen address '[::1]': error.InvalidAddress"},
      {"[server]\nlisten = 1.1.1.1:99999\n", Error::InvalidListenAddress,
       "Invalid listen address '1.1.1.1:99999': error.Overflow"},
      // The HTTP address is checked before the listen addresses.
      {"[server]\nlisten = bad\nhttp_listen = 127.0.0.1\n", Error::InvalidListenAddress,
       "Invalid recursor http_listen '127.0.0.1': error.InvalidAddress"},
      {"[server]\nlisten = 1.1.1.1:1\n[zone:example]\nfile = x\n", Error::InvalidZoneName,
       "Zone name must end with '.': example"},
      {"[server]\nlisten = 1.1.1.1:1\n[zone:]\nfile = x\n", Error::InvalidZoneName,
       "Zone name must end with '.': "},
      {"[server]\nhttp_listen = bad\n", Error::NoListenAddress, ""},
  };
  for (const auto& c : cases) {
    test::FdCapture err(STDERR_FILENO);
    auto config = Config::parseConfig(c.text);
    ASSERT_FALSE(config) << c.text;
    EXPECT_EQ(config.error(), c.error) << c.text;
    const std::string logged = err.text();
    if (c.message.empty()) {
      EXPECT_EQ(logged, "") << c.text;
      continue;
    }
    EXPECT_NE(logged.find(c.message + "\n"), std::string::npos) << logged;
    EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
    EXPECT_NE(logged.find("error"), std::string::npos) << "logged at error level: " << logged;
  }
}

// Every variable the loader reads. The guard clears them for a test and
// restores what the process had afterwards.
constexpr const char* kVariables[] = {
    "DNS_LISTEN",
    "DNS_THREADS",
    "DNS_LOG_LEVEL",
    "DNS_CACHE_STRATEGY",
    "DNS_COOKIE_SECRET_HEX",
    "DNS_CONTROL_SOCKET_MODE",
    "DNS_CONTROL_SOCKET_READ_TIMEOUT_MS",
    "DNS_CONTROL_SOCKET_WRITE_TIMEOUT_MS",
    "DNS_CONTROL_SOCKET_MAX_CONNECTIONS",
    "DNS_TCP_TIMEOUT_MS",
    "DNS_TCP_MAX_CONNECTIONS",
    "DNS_TCP_MAX_QUERIES_PER_CONNECTION",
    "DNS_TCP_MAX_MESSAGE_SIZE",
    "dns_threads",
};

class EnvironmentGuard {
 public:
  EnvironmentGuard() {
    for (const char* name : kVariables) {
      if (const char* value = std::getenv(name)) saved_[name] = value;
      ::unsetenv(name);
    }
  }
  ~EnvironmentGuard() {
    for (const char* name : kVariables) {
      auto it = saved_.find(name);
      if (it == saved_.end()) {
        ::unsetenv(name);
      } else {
        ::setenv(name, it->second.c_str(), 1);
      }
    }
  }
  void set(const char* name, const char* value) { ASSERT_EQ(::setenv(name, value, 1), 0); }

 private:
  std::map<std::string, std::string> saved_;
};

class EnvironmentTest : public ::testing::Test {
 protected:
  // Loads `text` from a real file with the environment overlaid.
  Result<Config> load(std::string_view text) {
    test::FdCapture quiet(STDERR_FILENO);
    return Config::loadFromFileWithEnv(dir_.writeFile("recursor.conf", text));
  }

  EnvironmentGuard env_;
  test::TempDir dir_;
};

constexpr std::string_view kFileWithValues =
    "[server]\nlisten = 10.0.0.1:53\nlisten = 10.0.0.2:53\nthreads = 4\ncookie_secret_hex = 00ff\n"
    "control_socket_mode = 0700\ncontrol_socket_read_timeout_ms = 11\ntcp_timeout_ms = 12\n"
    "cache_strategy = none\n[logging]\nlevel = debug\n";

TEST_F(EnvironmentTest, UnsetVariablesLeaveTheFileAlone) {
  auto config = load(kFileWithValues);
  ASSERT_TRUE(config) << errorName(config.error());
  EXPECT_EQ(config->server.listen_addrs, (Listens{"10.0.0.1:53", "10.0.0.2:53"}));
  EXPECT_EQ(config->server.threads, 4u);
  EXPECT_EQ(config->server.control_socket.socket_mode, 0700u);
  EXPECT_EQ(config->logging.level, LogLevel::debug);
}

TEST_F(EnvironmentTest, EachVariableOverridesTheFile) {
  struct Case {
    const char* name;
    const char* value;
    std::optional<Error> error;
    void (*check)(const Config&) = nullptr;
  };
  const Case cases[] = {
      {"DNS_THREADS", "8", {}, [](const Config& c) { EXPECT_EQ(c.server.threads, 8u); }},
      {"DNS_THREADS", " 8", Error::InvalidCharacter},  // values are not trimmed
      {"DNS_THREADS", "", Error::InvalidCharacter},    // set but empty still counts
      {"DNS_LOG_LEVEL", "warn", {}, [](const Config& c) { EXPECT_EQ(c.logging.level, LogLevel::warn); }},
      {"DNS_LOG_LEVEL", "loud", Error::InvalidLogLevel},
      {"DNS_CACHE_STRATEGY", "response", {},
       [](const Config& c) { EXPECT_EQ(c.cache.strategy, CacheStrategy::response); }},
      {"DNS_CACHE_STRATEGY", "all", Error::InvalidCacheStrategy},
      {"DNS_COOKIE_SECRET_HEX", "", {}, [](const Config& c) { EXPECT_EQ(c.server.cookie_secret_hex, ""); }},
      {"DNS_COOKIE_SECRET_HEX", " 0a0b ", {},
       [](const Config& c) { EXPECT_EQ(c.server.cookie_secret_hex, " 0a0b "); }},
      {"DNS_CONTROL_SOCKET_MODE", "0644", {},
       [](const Config& c) { EXPECT_EQ(c.server.control_socket.socket_mode, 0644u); }},
      {"DNS_CONTROL_SOCKET_MODE", "9", Error::InvalidCharacter},
      {"DNS_CONTROL_SOCKET_READ_TIMEOUT_MS", "21", {},
       [](const Config& c) { EXPECT_EQ(c.server.control_socket.read_timeout_ms, 21u); }},
      {"DNS_CONTROL_SOCKET_WRITE_TIMEOUT_MS", "22", {},
       [](const Config& c) { EXPECT_EQ(c.server.control_socket.write_timeout_ms, 22u); }},
      {"DNS_CONTROL_SOCKET_MAX_CONNECTIONS", "23", {},
       [](const Config& c) { EXPECT_EQ(c.server.control_socket.max_connections, 23u); }},
      {"DNS_TCP_TIMEOUT_MS", "24", {}, [](const Config& c) { EXPECT_EQ(c.server.tcp_timeout_ms, 24u); }},
      {"DNS_TCP_MAX_CONNECTIONS", "25", {}, [](const Config& c) { EXPECT_EQ(c.server.tcp_max_connections, 25u); }},
      {"DNS_TCP_MAX_QUERIES_PER_CONNECTION", "26", {},
       [](const Config& c) { EXPECT_EQ(c.server.tcp_max_queries_per_connection, 26u); }},
      {"DNS_TCP_MAX_MESSAGE_SIZE", "27", {},
       [](const Config& c) { EXPECT_EQ(c.server.tcp_max_message_size, 27u); }},
      {"DNS_TCP_MAX_MESSAGE_SIZE", "4294967296", Error::Overflow},
      // Names are exact and case-sensitive.
      {"dns_threads", "8", {}, [](const Config& c) { EXPECT_EQ(c.server.threads, 4u); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    env_.set(c.name, c.value);
    auto config = load(kFileWithValues);
    ::unsetenv(c.name);
    if (c.error) {
      ASSERT_FALSE(config);
      EXPECT_EQ(config.error(), *c.error) << errorName(config.error());
      continue;
    }
    ASSERT_TRUE(config) << errorName(config.error());
    c.check(*config);
  }
}

TEST_F(EnvironmentTest, ListenReplacesTheWholeList) {
  struct Case {
    const char* value;
    std::optional<Error> error;
    Listens listens;
  };
  const Case cases[] = {
      {"[::1]:5300 ,  127.0.0.1:5301", {}, {"[::1]:5300", "127.0.0.1:5301"}},
      {"127.0.0.9:9", {}, {"127.0.0.9:9"}},
      {",\t127.0.0.1:1,,\r\n", {}, {"127.0.0.1:1"}},
      {"", Error::NoListenAddress, {}},
      {" , ,\t,", Error::NoListenAddress, {}},
      {"127.0.0.1", Error::InvalidListenAddress, {}},  // validated again after the environment
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("DNS_LISTEN=") + c.value);
    env_.set("DNS_LISTEN", c.value);
    auto config = load(kFileWithValues);
    if (c.error) {
      ASSERT_FALSE(config);
      EXPECT_EQ(config.error(), *c.error) << errorName(config.error());
      continue;
    }
    ASSERT_TRUE(config) << errorName(config.error());
    EXPECT_EQ(config->server.listen_addrs, c.listens);
  }
}

TEST_F(EnvironmentTest, CannotSupplyAListenAddressTheFileLacks) {
  env_.set("DNS_LISTEN", "127.0.0.1:53");
  auto config = load("[server]\nthreads = 2\n");
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error(), Error::NoListenAddress);
}

TEST_F(EnvironmentTest, VariablesApplyInTableOrder) {
  env_.set("DNS_TCP_TIMEOUT_MS", "x");
  env_.set("DNS_THREADS", "99999999999999999999999");
  auto config = load(kFileWithValues);
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error(), Error::Overflow);
}

TEST_F(EnvironmentTest, OnlyTheLoaderWithEnvironmentReadsVariables) {
  env_.set("DNS_THREADS", "8");
  env_.set("DNS_LISTEN", "[::1]:1");
  const std::string path = dir_.writeFile("plain.conf", kFileWithValues);
  for (auto config : {Config::loadFromFile(path), Config::parseConfig(kFileWithValues)}) {
    ASSERT_TRUE(config) << errorName(config.error());
    EXPECT_EQ(config->server.threads, 4u);
    EXPECT_EQ(config->server.listen_addrs.size(), 2u);
  }
  auto overlaid = Config::loadFromFileWithEnv(path);
  ASSERT_TRUE(overlaid) << errorName(overlaid.error());
  EXPECT_EQ(overlaid->server.threads, 8u);
  EXPECT_EQ(overlaid->server.listen_addrs, Listens{"[::1]:1"});
}

TEST_F(EnvironmentTest, NothingSetsTheOtherKeys) {
  // These keys have no variable; look-alikes must not touch them.
  env_.set("DNS_THREADS", "1");
  ASSERT_EQ(::setenv("DNS_HTTP_LISTEN", "bad", 1), 0);
  ASSERT_EQ(::setenv("DNS_DNSSEC_VALIDATION", "false", 1), 0);
  auto config = load("[server]\nlisten=1.1.1.1:1\nhttp_listen=1.1.1.1:2\n");
  ::unsetenv("DNS_HTTP_LISTEN");
  ::unsetenv("DNS_DNSSEC_VALIDATION");
  ASSERT_TRUE(config) << errorName(config.error());
  EXPECT_EQ(config->server.recursor.http_listen, "1.1.1.1:2");
  EXPECT_TRUE(config->server.recursor.dnssec_validation);
}

class ConfigFileTest : public ::testing::Test {
 protected:
  // A valid configuration padded with a comment line to exactly `size` bytes.
  std::string paddedConfig(std::size_t size) {
    std::string text = "[server]\nlisten = 127.0.0.1:53\n#";
    text.resize(size, 'x');
    return text;
  }

  test::TempDir dir_;
};

TEST_F(ConfigFileTest, AcceptsUpToTenMebibytes) {
  EXPECT_EQ(Config::kMaxFileBytes, 10485760u);
  auto exact = Config::loadFromFile(dir_.writeFile("exact.conf", paddedConfig(10485760)));
  ASSERT_TRUE(exact) << errorName(exact.error());
  EXPECT_EQ(exact->server.listen_addrs, Listens{"127.0.0.1:53"});

  const std::string over = dir_.writeFile("over.conf", paddedConfig(10485761));
  EXPECT_EQ(Config::loadFromFile(over), std::unexpected(Error::StreamTooLong));
  EnvironmentGuard env;
  EXPECT_EQ(Config::loadFromFileWithEnv(over), std::unexpected(Error::StreamTooLong));
}

TEST_F(ConfigFileTest, OpenAndReadErrors) {
  EnvironmentGuard env;
  EXPECT_EQ(Config::loadFromFileWithEnv((dir_.path() / "missing.conf").string()),
            std::unexpected(Error::FileNotFound));
  EXPECT_EQ(Config::loadFromFileWithEnv(""), std::unexpected(Error::FileNotFound));
  EXPECT_EQ(Config::loadFromFile(dir_.path().string()), std::unexpected(Error::ReadFailed));
  const std::string real = dir_.writeFile("r.conf", "[server]\nlisten=1.1.1.1:1\n");
  EXPECT_EQ(Config::loadFromFile(real + std::string("\0", 1)), std::unexpected(Error::FileNotFound));
}

TEST_F(ConfigFileTest, RelativePathsUseTheWorkingDirectory) {
  dir_.writeFile("rel.conf", "[server]\nlisten = [::1]:5353\n");
  char previous[4096];
  ASSERT_NE(::getcwd(previous, sizeof(previous)), nullptr);
  ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
  auto config = Config::loadFromFile("rel.conf");
  ASSERT_EQ(::chdir(previous), 0);
  ASSERT_TRUE(config) << errorName(config.error());
  EXPECT_EQ(config->server.listen_addrs, Listens{"[::1]:5353"});
}

}  // namespace
}  // namespace dns
