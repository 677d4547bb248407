#include "daemon/recursor_main.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

#include "support/fd_capture.hpp"

namespace dns::recursor_main {
namespace {

// One command line and what parseArgs must make of it. Addresses are compared
// in their printed form ("127.0.0.1:53", "[::1]:53").
struct ArgsCase {
  std::vector<std::string_view> args;
  std::optional<Error> error;
  std::optional<std::string_view> config_path = std::nullopt;
  std::optional<std::string_view> control_socket_path = std::nullopt;
  std::optional<std::string> listen = std::nullopt;
  std::optional<std::string> http_listen = std::nullopt;
  bool show_help = false;
  std::optional<bool> enable_dnssec = std::nullopt;
};

std::optional<std::string> printed(const std::optional<SocketAddress>& addr) {
  if (!addr) return std::nullopt;
  return addr->toString();
}

void PrintTo(const ArgsCase& c, std::ostream* os) {
  for (auto arg : c.args) *os << '"' << arg << "\" ";
}

class ParseArgsTest : public ::testing::TestWithParam<ArgsCase> {};

TEST_P(ParseArgsTest, ParsesOrFails) {
  const auto& c = GetParam();
  auto options = parseArgs(c.args);
  if (c.error) {
    ASSERT_FALSE(options) << "expected " << errorName(*c.error);
    EXPECT_EQ(options.error(), *c.error) << errorName(options.error());
    return;
  }
  ASSERT_TRUE(options) << errorName(options.error());
  EXPECT_EQ(options->config_path, c.config_path);
  EXPECT_EQ(options->control_socket_path, c.control_socket_path);
  EXPECT_EQ(printed(options->listen_addr), c.listen);
  EXPECT_EQ(printed(options->http_listen_addr), c.http_listen);
  EXPECT_EQ(options->show_help, c.show_help);
  EXPECT_EQ(options->enable_dnssec, c.enable_dnssec);
}

INSTANTIATE_TEST_SUITE_P(
    Options, ParseArgsTest,
    ::testing::Values(
        ArgsCase{.args = {}, .error = {}},
        ArgsCase{.args = {"recursor"}, .error = {}},
        // The program name is never an option.
        ArgsCase{.args = {"--bogus"}, .error = {}},
        ArgsCase{.args = {"recursor", "-h"}, .error = {}, .show_help = true},
        ArgsCase{.args = {"recursor", "--help"}, .error = {}, .show_help = true},
        ArgsCase{.args = {"recursor", "--help", "--bogus"}, .error = Error::InvalidArgs},
        ArgsCase{.args = {"recursor", "-c", "a.conf"}, .error = {}, .config_path = "a.conf"},
        ArgsCase{.args = {"recursor", "--config", "b.conf"}, .error = {}, .config_path = "b.conf"},
        ArgsCase{.args = {"recursor", "--config=c.conf"}, .error = {}, .config_path = "c.conf"},
        ArgsCase{.args = {"recursor", "--config="}, .error = {}, .config_path = ""},
        // The value after --config is taken whatever it looks like.
        ArgsCase{.args = {"recursor", "--config", "--help"}, .error = {}, .config_path = "--help"},
        ArgsCase{.args = {"recursor", "--config"}, .error = Error::InvalidArgs},
        ArgsCase{.args = {"recursor", "-c"}, .error = Error::InvalidArgs},
        ArgsCase{.args = {"recursor", "-c", "x", "-c", "y"}, .error = {}, .config_path = "y"},
        ArgsCase{.args = {"recursor", "--listen", "127.0.0.1:53"}, .error = {}, .listen = "127.0.0.1:53"},
        ArgsCase{.args = {"recursor", "--listen=[::1]:53"}, .error = {}, .listen = "[::1]:53"},
        ArgsCase{.args = {"recursor", "--listen=::1:53"}, .error = {}, .listen = "[::1]:53"},
        ArgsCase{.args = {"recursor", "--listen=127.0.0.1:0"}, .error = {}, .listen = "127.0.0.1:0"},
        ArgsCase{.args = {"recursor", "--listen"}, .error = Error::InvalidArgs},
        ArgsCase{.args = {"recursor", "--listen=127.0.0.1"}, .error = Error::InvalidAddress},
        ArgsCase{.args = {"recursor", "--listen="}, .error = Error::InvalidAddress},
        ArgsCase{.args = {"recursor", "--listen=127.0.0.1:"}, .error = Error::InvalidCharacter},
        ArgsCase{.args = {"recursor", "--listen=127.0.0.1:65536"}, .error = Error::Overflow},
        ArgsCase{.args = {"recursor", "--listen=localhost:53"}, .error = Error::ParseFailed},
        ArgsCase{.args = {"recursor", "--listen", "fe80::1%lo:53"}, .error = Error::UnresolvedScope},
        ArgsCase{.args = {"recursor", "--http-listen", "127.0.0.1:8080"}, .error = {}, .http_listen = "127.0.0.1:8080"},
        ArgsCase{.args = {"recursor", "--http-listen=[::1]:9"}, .error = {}, .http_listen = "[::1]:9"},
        ArgsCase{.args = {"recursor", "--http-listen"}, .error = Error::InvalidArgs},
        ArgsCase{.args = {"recursor", "--http-listen=[::1]"}, .error = Error::InvalidAddress},
        ArgsCase{.args = {"recursor", "--http-listen=1.2.3.4:x"}, .error = Error::InvalidCharacter},
        ArgsCase{.args = {"recursor", "--control-socket", "/run/r.sock"}, .error = {},
                 .control_socket_path = "/run/r.sock"},
        ArgsCase{.args = {"recursor", "--control-socket=rel"}, .error = {}, .control_socket_path = "rel"},
        ArgsCase{.args = {"recursor", "--control-socket="}, .error = {}, .control_socket_path = ""},
        ArgsCase{.args = {"recursor", "--control-socket"}, .error = Error::InvalidArgs},
        ArgsCase{.args = {"recursor", "--enable-dnssec"}, .error = {}, .enable_dnssec = true},
        ArgsCase{.args = {"recursor", "--disable-dnssec"}, .error = {}, .enable_dnssec = false},
        ArgsCase{.args = {"recursor", "--disable-dnssec", "--enable-dnssec"}, .error = {}, .enable_dnssec = true},
        ArgsCase{.args = {"recursor", "--enable-dnssec=yes"}, .error = {}, .enable_dnssec = true},
        ArgsCase{.args = {"recursor", "--enable-dnssec=0"}, .error = {}, .enable_dnssec = false},
        ArgsCase{.args = {"recursor", "--enable-dnssec=YES"}, .error = Error::InvalidArgs},
        ArgsCase{.args = {"recursor", "--enable-dnssec="}, .error = Error::InvalidArgs},
        ArgsCase{.args = {"recursor", "--disable-dnssec=true"}, .error = Error::InvalidArgs},
        // A lone value, unknown options and near misses.
        ArgsCase{.args = {"recursor", "127.0.0.1:53"}, .error = Error::InvalidArgs},
        ArgsCase{.args = {"recursor", "--bogus"}, .error = Error::InvalidArgs},
        ArgsCase{.args = {"recursor", "-H"}, .error = Error::InvalidArgs},
        ArgsCase{.args = {"recursor", "--help=1"}, .error = Error::InvalidArgs},
        ArgsCase{.args = {"recursor", "-c=x"}, .error = Error::InvalidArgs},
        ArgsCase{.args = {"recursor", ""}, .error = Error::InvalidArgs},
        // The first error ends parsing.
        ArgsCase{.args = {"recursor", "--listen=1.2.3.4", "--bogus"}, .error = Error::InvalidAddress},
        ArgsCase{.args = {"recursor", "-c", "r.conf", "--listen", "[::1]:5300", "--http-listen=127.0.0.1:8053",
                          "--control-socket", "/tmp/c", "--disable-dnssec", "-h"},
                 .error = {},
                 .config_path = "r.conf",
                 .control_socket_path = "/tmp/c",
                 .listen = "[::1]:5300",
                 .http_listen = "127.0.0.1:8053",
                 .show_help = true,
                 .enable_dnssec = false}));

TEST(ParseBoolTest, AcceptsExactlySixWords) {
  struct Case {
    std::string_view text;
    std::optional<bool> value;
  };
  const Case cases[] = {
      {"true", true},   {"1", true},       {"yes", true},     {"false", false}, {"0", false},
      {"no", false},    {"True", {}},      {"YES", {}},       {"", {}},         {" yes", {}},
      {"on", {}},       {"2", {}},         {"nO", {}},
  };
  for (const auto& c : cases) {
    auto result = parseBool(c.text);
    if (c.value) {
      ASSERT_TRUE(result) << c.text;
      EXPECT_EQ(*result, *c.value) << c.text;
    } else {
      ASSERT_FALSE(result) << c.text;
      EXPECT_EQ(result.error(), Error::InvalidArgs) << c.text;
    }
  }
}

TEST(ParseSocketAddressTest, NumericHostsOnly) {
  struct Case {
    std::string_view text;
    std::optional<std::string> address;  // printed form
    Error error = Error::Unexpected;
  };
  const Case cases[] = {
      {"0.0.0.0:5353", "0.0.0.0:5353"},
      {"255.255.255.255:65535", "255.255.255.255:65535"},
      {"[2001:db8::1]:53", "[2001:db8::1]:53"},
      {"2001:db8::1:53", "[2001:db8::1]:53"},
      {"[::ffff:1.2.3.4]:1", "[::ffff:1.2.3.4]:1"},
      {"[1.2.3.4]:7", "1.2.3.4:7"},
      {"01.2.3.4:53", {}, Error::ParseFailed},
      {"1.2.3:53", {}, Error::ParseFailed},
      {"1.2.3.256:53", {}, Error::ParseFailed},
      {":53", {}, Error::ParseFailed},
      {"[]:53", {}, Error::ParseFailed},
      {"example.com:53", {}, Error::ParseFailed},
      {"1.2.3.4%eth0:53", {}, Error::ParseFailed},
      {"[fe80::1%eth0]:53", {}, Error::UnresolvedScope},
      {"::1", {}, Error::ParseFailed},  // last colon: host ":", port 1
  };
  for (const auto& c : cases) {
    auto result = parseSocketAddress(c.text);
    if (c.address) {
      ASSERT_TRUE(result) << c.text << ": " << errorName(result.error());
      EXPECT_EQ(result->toString(), *c.address);
    } else {
      ASSERT_FALSE(result) << c.text;
      EXPECT_EQ(result.error(), c.error) << c.text << ": " << errorName(result.error());
    }
  }
}

// An option line: description at column 31, or one blank after a longer option.
std::string optionLine(std::string option, std::string_view description) {
  option.resize(std::max<std::size_t>(option.size() + 1, 30), ' ');
  return option + std::string(description);
}

std::string expectedUsage() {
  const std::string lines[] = {
      "Usage: recursor [options]",
      "",
      "Options:",
      optionLine("  -c, --config <path>", "Load config file"),
      optionLine("      --listen <addr:port>", "UDP listen address (overrides config)"),
      optionLine("      --http-listen <addr:port>", "HTTP metrics address"),
      optionLine("      --control-socket <path>", "Control socket path"),
      optionLine("      --enable-dnssec", "Enable DNSSEC validation"),
      optionLine("      --disable-dnssec", "Disable DNSSEC validation"),
      optionLine("  -h, --help", "Show this help"),
      "",
      "Config notes:",
      "  [server] listen=<addr:port> is used when --listen is not set.",
      "  [server] http_listen= and control_socket_path= are used when flags are omitted.",
      "  This first supported recursor is UDP-only.",
  };
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

TEST(UsageTest, PrintsTheWholeTextToStandardOutput) {
  test::FdCapture out(STDOUT_FILENO);
  ASSERT_TRUE(printUsage());
  const std::string text = out.text();
  EXPECT_EQ(text.size(), 616u);
  EXPECT_EQ(text, expectedUsage());
}

TEST(UsageTest, FailedWriteIsReturned) {
  test::FdCapture full(STDOUT_FILENO, "/dev/full");
  auto result = printUsage();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), Error::IoError);
}

}  // namespace
}  // namespace dns::recursor_main
