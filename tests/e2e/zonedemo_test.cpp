// The zonedemo program as a user meets it: the built binary started as a child
// process and asked with dig, kdig and raw DNS-over-TCP messages, beside NSD
// serving the same zone. The program listens on 127.0.0.1 port 5353 and writes
// /tmp/example.com.zone; so that test runs never share a port or a file, the
// tests that serve run the same program built to listen on a port of the
// kernel's choosing and to write its zone file into the test's own directory
// (loopback_zonedemo).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/io.hpp"
#include "support/child_process.hpp"
#include "support/dig_client.hpp"
#include "support/dns_tcp_client.hpp"
#include "support/nsd_server.hpp"
#include "support/process_sockets.hpp"
#include "support/stream_client.hpp"
#include "support/temp_dir.hpp"
#include "support/test_hierarchy.hpp"
#include "support/test_packets.hpp"

namespace dns {
namespace {

using test::Bytes;
using test::DigReply;
using test::DnsTcpClient;
using test::MessageBuilder;
using Lines = std::vector<std::string>;

const std::string kZonedemoPath = ZONEDEMO_PATH;
const std::string kLoopbackZonedemoPath = LOOPBACK_ZONEDEMO_PATH;
const std::string kSecret = "0123456789abcdef0123456789abcdef";

// The demonstration zone as the program must write it.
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

const std::string kSoa = "example.com. 300 IN SOA ns1.example.com. admin.example.com. 2024010100 3600 900 604800 86400";

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string startLines(std::uint16_t port) {
  const std::string p = std::to_string(port);
  return "Starting TCP DNS server on 127.0.0.1:" + p + "\nTest with: dig @127.0.0.1 -p " + p +
         " +tcp www.example.com A\nPress Ctrl+C to stop\n\n";
}

// The test build of the program, writing its zone file into `dir`.
test::ChildProcess::Options loopbackOptions(const test::TempDir& dir, std::vector<std::string> args,
                                            std::uint16_t port = 0) {
  return {.program = kLoopbackZonedemoPath,
          .args = std::move(args),
          .env = {{"VEXA_TEST_ZONE_PATH", (dir.path() / "example.com.zone").string()},
                  {"VEXA_TEST_ZONEDEMO_PORT", std::to_string(port)}}};
}

// A running program and the port it listens on.
class Zonedemo {
 public:
  static constexpr int kStartWaitMs = 60000;

  explicit Zonedemo(std::vector<std::string> args = {}) : process_(loopbackOptions(dir_, std::move(args))) {
    // However long a busy machine makes its start take.
    const auto sockets = test::waitForSockets(process_.pid(), 0, 1, kStartWaitMs);
    if (sockets.tcp_listening.size() == 1) port_ = test::portOf(sockets.tcp_listening.front());
  }

  std::uint16_t port() const { return port_; }
  SocketAddress address() const { return SocketAddress::fromIp("127.0.0.1", port_).value(); }
  std::filesystem::path zonePath() const { return dir_.path() / "example.com.zone"; }
  test::ChildProcess& process() { return process_; }
  DigReply ask(const std::string& tool, const std::string& args) const { return test::askOverTcp(tool, port_, args); }

 private:
  test::TempDir dir_;
  test::ChildProcess process_;
  std::uint16_t port_ = 0;
};

// ---------------------------------------------------------------------------
// Start-up

TEST(ZonedemoStartup, VersionWinsAnywhere) {
  for (const auto& args : {std::vector<std::string>{"--version"}, {"--help", "-V"}, {"--cookie-secret-hex", "--version"}}) {
    const auto run = test::runToEnd({.program = kZonedemoPath, .args = args});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "vexa-zonedemo 0.1.11\n");
    EXPECT_EQ(run.err, "");
  }
}

struct BadArgsCase {
  const char* name;
  std::vector<std::string> args;
};

class ZonedemoBadArgs : public ::testing::TestWithParam<BadArgsCase> {};

TEST_P(ZonedemoBadArgs, FailBeforeTheZoneFileIsWritten) {
  // The real program, then the test build, which shows that no file was written.
  const auto real = test::runToEnd({.program = kZonedemoPath, .args = GetParam().args});
  EXPECT_EQ(real.status, 1);
  EXPECT_EQ(real.err, "error: InvalidArgs\n");
  test::TempDir dir;
  const auto run = test::runToEnd(loopbackOptions(dir, GetParam().args));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "error: InvalidArgs\n");
  EXPECT_EQ(run.out, "");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "example.com.zone"));
}

INSTANTIATE_TEST_SUITE_P(Arguments, ZonedemoBadArgs,
                         ::testing::Values(BadArgsCase{"Help", {"--help"}},
                                           BadArgsCase{"SecretWithoutValue", {"--cookie-secret-hex"}},
                                           BadArgsCase{"Unknown", {"--listen=127.0.0.1:53"}},
                                           BadArgsCase{"Positional", {"example.com"}},
                                           BadArgsCase{"PrefixOfTheOption", {"--cookie-secret-hexx=00"}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ZonedemoStartup, EmptySecretFailsAfterTheZoneWasWrittenAndLoaded) {
  test::TempDir dir;
  const auto run = test::runToEnd(loopbackOptions(dir, {"--cookie-secret-hex="}));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "error: InvalidCookieSecretHex\n");
  EXPECT_EQ(readFile(dir.path() / "example.com.zone"), kZoneText);
}

TEST(ZonedemoStartup, TakenPortEndsAfterTheStartLines) {
  // A listener without SO_REUSEPORT: nobody may share its port.
  Fd taken(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const auto any_port = SocketAddress::fromIp("127.0.0.1", 0).value();
  ASSERT_EQ(::bind(taken.get(), any_port.raw(), any_port.length), 0);
  ASSERT_EQ(::listen(taken.get(), 1), 0);
  SocketAddress bound;
  bound.length = sizeof(bound.storage);
  ASSERT_EQ(::getsockname(taken.get(), bound.raw(), &bound.length), 0);

  test::TempDir dir;
  const auto run = test::runToEnd(loopbackOptions(dir, {}, bound.port()));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, startLines(bound.port()) + "error: AddressInUse\n");
}

TEST(ZonedemoStartup, RealProgramPrintsItsStartLinesForPort5353) {
  // Whether 5353 is free here or not (another zonedemo shares it through
  // SO_REUSEPORT), the start lines come first.
  test::ChildProcess process({.program = kZonedemoPath});
  ASSERT_TRUE(test::waitFor([&] {
    const std::string err = process.err();
    return err.find("info: TCP DNS server listening on") != std::string::npos ||
           err.find("error: ") != std::string::npos;
  }));
  EXPECT_TRUE(process.err().starts_with(startLines(5353))) << process.err();
}

TEST(ZonedemoStartup, ServesAndPrintsTheBoundAddress) {
  Zonedemo zonedemo;
  ASSERT_NE(zonedemo.port(), 0);
  // The program listens, then logs, then starts its accept thread.
  test::waitFor([&] { return zonedemo.process().threadCount() >= 2; });
  EXPECT_EQ(zonedemo.process().err(),
            startLines(0) + "info: TCP DNS server listening on 127.0.0.1:" + std::to_string(zonedemo.port()) + "\n");
  EXPECT_EQ(zonedemo.process().out(), "");
  EXPECT_EQ(readFile(zonedemo.zonePath()), kZoneText);
  // Threads: main, accept.
  EXPECT_EQ(zonedemo.process().threadCount(), 2u);
}

// The zone file -------------------------------------------------------------

class ZoneFileTest : public ::testing::Test {
 protected:
  std::filesystem::path path() const { return dir_.path() / "example.com.zone"; }
  void startAndStop(const std::vector<std::string>& args = {}) {
    test::ChildProcess process(loopbackOptions(dir_, args));
    ASSERT_EQ(test::waitForSockets(process.pid(), 0, 1).tcp_listening.size(), 1u) << process.err();
  }
  mode_t modeOf(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    return st.st_mode;
  }
  // Starts the program with umask 022 over whatever was planted at the zone
  // path: the zone file must be a new file of this user with the zone text
  // and mode 644, whatever the planted file's mode.
  void expectNewFileWithTheMaskedMode() {
    const mode_t saved = ::umask(022);
    startAndStop();
    ::umask(saved);
    struct stat st {};
    ASSERT_EQ(::lstat(path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(readFile(path()), kZoneText);
  }

  test::TempDir dir_;
};

TEST_F(ZoneFileTest, NewFileGetsMode666LessTheMask) {
  const mode_t saved = ::umask(027);
  startAndStop();
  ::umask(saved);
  EXPECT_EQ(modeOf(path()) & 07777, 0640u);
  EXPECT_EQ(readFile(path()), kZoneText);
}

TEST_F(ZoneFileTest, ExistingFileIsRewrittenKeepingItsMode) {
  std::ofstream(path()) << "old text that is longer than the zone ........................................"
                           "................................................................................"
                           "................................................................................";
  std::filesystem::permissions(path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  startAndStop();
  EXPECT_EQ(modeOf(path()) & 07777, 0600u);
  EXPECT_EQ(readFile(path()), kZoneText);
}

// A file planted by another user must not choose the mode of the zone file
// the program writes: not setuid, not world-writable.
TEST_F(ZoneFileTest, PlantedFileOfAnotherUserLeavesNoSpecialOrForeignBits) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "planting a file of another user needs root";
  }
  std::ofstream(path()) << "planted";
  ASSERT_EQ(::chown(path().c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(path().c_str(), 04757), 0);
  expectNewFileWithTheMaskedMode();
}

// A hard link planted at the zone path to a world-writable file of this user
// (another user may link any file they can read and write) must not make the
// zone file world-writable: it could be rewritten between the write and the
// load.
TEST_F(ZoneFileTest, PlantedHardLinkLeavesItsModeBehind) {
  const auto victim = dir_.path() / "victim";
  std::ofstream(victim) << "precious";
  ASSERT_EQ(::chmod(victim.c_str(), 0666), 0);
  std::filesystem::create_hard_link(victim, path());
  expectNewFileWithTheMaskedMode();
  EXPECT_EQ(readFile(victim), "precious");
  EXPECT_EQ(modeOf(victim) & 07777, 0666u);
}

TEST_F(ZoneFileTest, PlantedSymbolicLinkIsReplacedNotFollowed) {
  const auto victim = dir_.path() / "victim";
  std::ofstream(victim) << "precious";
  std::filesystem::create_symlink(victim, path());
  startAndStop();
  EXPECT_TRUE(S_ISREG(modeOf(path())));
  EXPECT_EQ(readFile(path()), kZoneText);
  EXPECT_EQ(readFile(victim), "precious");
}

TEST_F(ZoneFileTest, DanglingSymbolicLinkCreatesNothingAtItsTarget) {
  const auto target = dir_.path() / "elsewhere";
  std::filesystem::create_symlink(target, path());
  startAndStop();
  EXPECT_TRUE(S_ISREG(modeOf(path())));
  EXPECT_FALSE(std::filesystem::exists(target));
}

// ---------------------------------------------------------------------------
// Answers, asked with dig and kdig

struct DigCase {
  const char* name;
  std::string tool;
  std::string args;
  std::string status;
  std::set<std::string> flags;
  Lines answer;
  Lines authority;
  Lines additional;
};

class ZonedemoAnswers : public ::testing::TestWithParam<DigCase> {};

TEST_P(ZonedemoAnswers, AsDigAndKdigSeeThem) {
  Zonedemo zonedemo;
  ASSERT_NE(zonedemo.port(), 0);
  const DigReply reply = zonedemo.ask(GetParam().tool, GetParam().args);
  ASSERT_TRUE(reply.got_answer) << reply.text;
  EXPECT_EQ(reply.status, GetParam().status) << reply.text;
  EXPECT_EQ(reply.flags, GetParam().flags) << reply.text;
  EXPECT_EQ(reply.answer, GetParam().answer) << reply.text;
  EXPECT_EQ(reply.authority, GetParam().authority) << reply.text;
  EXPECT_EQ(reply.additional, GetParam().additional) << reply.text;
}

const std::set<std::string> kAuthoritative = {"qr", "aa"};
const Lines kApexNs = {"example.com. 300 IN NS ns1.example.com.", "example.com. 300 IN NS ns2.example.com."};
const Lines kMailAddress = {"mail.example.com. 300 IN A 192.0.2.2"};

INSTANTIATE_TEST_SUITE_P(
    Questions, ZonedemoAnswers,
    ::testing::Values(
        DigCase{"Soa", "dig", "example.com SOA", "NOERROR", kAuthoritative, {kSoa}, {}, {}},
        // The name servers have no addresses in the zone: nothing to add.
        DigCase{"NsWithKdig", "kdig", "example.com NS", "NOERROR", kAuthoritative, kApexNs, {}, {}},
        // RD is asked for but not copied into the reply.
        DigCase{"A", "dig", "+rec www.example.com A", "NOERROR", kAuthoritative,
                {"www.example.com. 300 IN A 192.0.2.1"}, {}, {}},
        DigCase{"AAtTheApexWithKdig", "kdig", "example.com A", "NOERROR", kAuthoritative,
                {"example.com. 300 IN A 192.0.2.1"}, {}, {}},
        DigCase{"MxWithTheExchangersAddress", "dig", "example.com MX", "NOERROR", kAuthoritative,
                {"example.com. 300 IN MX 10 mail.example.com."}, {}, kMailAddress},
        DigCase{"MxWithKdig", "kdig", "example.com MX", "NOERROR", kAuthoritative,
                {"example.com. 300 IN MX 10 mail.example.com."}, {}, kMailAddress},
        DigCase{"AnyWithKdig", "kdig", "example.com ANY", "NOERROR", kAuthoritative,
                {kSoa, kApexNs[0], kApexNs[1], "example.com. 300 IN A 192.0.2.1",
                 "example.com. 300 IN MX 10 mail.example.com."},
                {}, kMailAddress},
        DigCase{"Nodata", "dig", "www.example.com MX", "NOERROR", kAuthoritative, {}, {kSoa}, {}},
        DigCase{"NodataWithKdig", "kdig", "mail.example.com AAAA", "NOERROR", kAuthoritative, {}, {kSoa}, {}},
        DigCase{"Nxdomain", "dig", "nx.example.com A", "NXDOMAIN", kAuthoritative, {}, {kSoa}, {}},
        DigCase{"NameInAnotherCase", "dig", "WWW.Example.COM A", "NOERROR", kAuthoritative,
                {"WWW.Example.COM. 300 IN A 192.0.2.1"}, {}, {}},
        DigCase{"RefusedOutsideTheZone", "dig", "www.example.org A", "REFUSED", {"qr"}, {}, {}, {}},
        DigCase{"RefusedForAnotherClass", "dig", "-c CH example.com TXT", "REFUSED", {"qr"}, {}, {}, {}},
        DigCase{"NotimpForNotify", "dig", "+opcode=notify example.com SOA", "NOTIMP", {"qr"}, {}, {}, {}},
        DigCase{"BadversForEdnsVersion1", "dig", "+edns=1 +noednsnegotiation www.example.com A", "BADVERS", {"qr"},
                {}, {}, {}},
        DigCase{"BadversWithKdig", "kdig", "+edns=1 www.example.com A", "BADVERS", {"qr"}, {}, {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ZonedemoAnswersRaw, OptIsEchoedOnlyWhenAsked) {
  Zonedemo zonedemo;
  EXPECT_TRUE(zonedemo.ask("dig", "www.example.com A").has_opt);
  EXPECT_FALSE(zonedemo.ask("dig", "+noedns www.example.com A").has_opt);
}

// Raw messages --------------------------------------------------------------

Bytes header(std::uint16_t id, std::uint8_t byte2, std::uint8_t byte3) {
  return {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), byte2, byte3, 0, 0, 0, 0, 0, 0, 0, 0};
}

struct FormErrCase {
  const char* name;
  Bytes query;
  Bytes reply_start;      // the reply begins with these bytes
  std::size_t reply_size;  // and has this length
};

class ZonedemoFormErr : public ::testing::TestWithParam<FormErrCase> {};

TEST_P(ZonedemoFormErr, ShapeFollowsWhatCouldBeRead) {
  Zonedemo zonedemo;
  DnsTcpClient client(zonedemo.address());
  ASSERT_TRUE(client.sendQuery(GetParam().query));
  const auto reply = client.readReply();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->size(), GetParam().reply_size);
  EXPECT_EQ(Bytes(reply->begin(), reply->begin() + static_cast<std::ptrdiff_t>(GetParam().reply_start.size())),
            GetParam().reply_start);
  // The connection goes on serving.
  ASSERT_TRUE(client.sendQuery(MessageBuilder().id(2).question("www.example.com", 1).build()));
  EXPECT_TRUE(client.readReply().has_value());
}

Bytes twoQuestions() {
  Bytes q = MessageBuilder().id(0x0A0B).question("www.example.com", 1).overrideCounts(2, 0, 0, 0).build();
  q.insert(q.end(), {0, 0, 1, 0, 1});
  return q;
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, ZonedemoFormErr,
    ::testing::Values(
        FormErrCase{"ShortMessageMinimalWithIdZero", {0x12, 0x34, 0x01}, header(0, 0x80, 1), 12},
        FormErrCase{"TwoQuestionsMinimal", twoQuestions(), header(0x0A0B, 0x80, 1), 12},
        FormErrCase{"NoQuestionHeaderOnly", MessageBuilder().id(7).build(), header(7, 0x80, 1), 12},
        FormErrCase{"NoQuestionWithOptKeepsIt", MessageBuilder().id(7).opt(1232, true).build(),
                    {0, 7, 0x80, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 41, 0x04, 0xd0, 0, 0, 0x80, 0, 0, 0}, 23},
        FormErrCase{"QrSetFullShape", MessageBuilder().id(9).flags(test::kFlagQr).question("www.example.com", 1).build(),
                    {0, 9, 0x80, 1, 0, 1, 0, 0, 0, 0, 0, 0}, 12 + 17 + 4}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ZonedemoConnections, PipelinedQueriesAreAnsweredInOrder) {
  Zonedemo zonedemo;
  DnsTcpClient client(zonedemo.address());
  Bytes all;
  const std::vector<std::pair<std::string, std::uint16_t>> questions = {
      {"www.example.com", 1}, {"nx.example.com", 1}, {"example.com", 15}, {"example.com", 6}};
  for (std::size_t i = 0; i < questions.size(); ++i) {
    const Bytes framed = test::frame(
        MessageBuilder().id(static_cast<std::uint16_t>(100 + i)).question(questions[i].first, questions[i].second).build());
    all.insert(all.end(), framed.begin(), framed.end());
  }
  ASSERT_TRUE(client.send(all));
  const std::uint8_t rcodes[] = {0, 3, 0, 0};
  for (std::size_t i = 0; i < questions.size(); ++i) {
    const auto reply = client.readReply();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(test::readU16At(*reply, 0), 100 + i);
    EXPECT_EQ((*reply)[3] & 0x0F, rcodes[i]);
  }
}

TEST(ZonedemoConnections, ThousandthReplyEndsTheConnection) {
  Zonedemo zonedemo;
  DnsTcpClient client(zonedemo.address());
  Bytes all;
  for (int i = 0; i < 1001; ++i) {
    const Bytes framed = test::frame(MessageBuilder().id(static_cast<std::uint16_t>(i)).question("www.example.com", 1).build());
    all.insert(all.end(), framed.begin(), framed.end());
  }
  ASSERT_TRUE(client.send(all));
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(client.readReply().has_value()) << i;
  EXPECT_TRUE(client.closedByServer());
}

TEST(ZonedemoConnections, HundredAndFirstConnectionIsClosedWithAWarning) {
  Zonedemo zonedemo;
  std::vector<std::unique_ptr<DnsTcpClient>> clients;
  const Bytes question = MessageBuilder().id(1).question("www.example.com", 1).build();
  // Each connection asks once, so that its handler is surely running.
  for (int i = 0; i < 100; ++i) {
    clients.push_back(std::make_unique<DnsTcpClient>(zonedemo.address()));
    ASSERT_TRUE(clients.back()->sendQuery(question));
    ASSERT_TRUE(clients.back()->readReply().has_value()) << i;
  }
  DnsTcpClient rejected(zonedemo.address());
  ASSERT_TRUE(rejected.sendQuery(question));
  EXPECT_TRUE(rejected.closedByServer());
  EXPECT_NE(zonedemo.process().err().find(
                "warning: TCP connection limit reached (100/100), rejecting connection from 127.0.0.1:"),
            std::string::npos);

  clients.front().reset();  // one ends: room for a new one
  // Main and accept threads plus one per connection.
  ASSERT_TRUE(test::waitFor([&] { return zonedemo.process().threadCount() == 2 + 99; }));
  DnsTcpClient admitted(zonedemo.address());
  ASSERT_TRUE(admitted.sendQuery(question));
  EXPECT_TRUE(admitted.readReply().has_value());
}

TEST(ZonedemoConnections, IdleConnectionIsClosedQuietly) {
  Zonedemo zonedemo;
  DnsTcpClient idle(zonedemo.address());
  ASSERT_TRUE(idle.valid());
  // The deadline of the query that never comes is 5000 ms.
  EXPECT_TRUE(idle.closedByServer(/*timeout_ms=*/15000));
  EXPECT_EQ(zonedemo.process().err().find("warning"), std::string::npos) << zonedemo.process().err();
}

// A message that is not a sound query: garbage, a cut-off query, no question,
// two OPT records, a COOKIE option of a malformed length.
Bytes malformedMessage(std::mt19937& random, std::uint16_t id) {
  const Bytes valid = MessageBuilder().id(id).question("www.example.com", 1).build();
  switch (random() % 5) {
    case 0: {
      Bytes garbage(1 + random() % 80);
      for (auto& byte : garbage) byte = static_cast<std::uint8_t>(random());
      return garbage;
    }
    case 1:
      return Bytes(valid.begin(), valid.begin() + static_cast<std::ptrdiff_t>(1 + random() % (valid.size() - 1)));
    case 2:
      return MessageBuilder().id(id).build();
    case 3:
      return MessageBuilder().id(id).question("www.example.com", 1).opt(1232, false).opt(512, true).build();
    default:
      return MessageBuilder().id(id).question("www.example.com", 1).opt(1232, false, {0, 10, 0, 3, 1, 2, 3}).build();
  }
}

TEST(ZonedemoConnections, MalformedMessagesAmongValidQueriesOnManyConnections) {
  Zonedemo zonedemo({"--cookie-secret-hex", kSecret});
  constexpr int kClients = 24, kRounds = 40;
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      std::mt19937 random(static_cast<std::uint32_t>(c));
      auto connection = std::make_unique<DnsTcpClient>(zonedemo.address());
      for (int round = 0; round < kRounds; ++round) {
        const auto id = static_cast<std::uint16_t>(c * 1000 + round);
        // Every fourth client also ends its connection now and then, with a
        // zero length or a frame cut off by closing, and connects again.
        if (c % 4 == 0 && round % 10 == 9) {
          (void)connection->send(random() % 2 ? Bytes{0, 0} : Bytes{0, 40, 1, 2, 3});
          connection = std::make_unique<DnsTcpClient>(zonedemo.address());
        }
        // Each malformed message and the valid query behind it in one send.
        const bool exists = round % 2 == 1;
        Bytes both = test::frame(malformedMessage(random, id));
        const Bytes good = test::frame(
            MessageBuilder().id(id).question(exists ? "www.example.com" : "nx.example.com", 1).build());
        both.insert(both.end(), good.begin(), good.end());
        if (!connection->send(both)) return;
        const auto bad_reply = connection->readReply();
        if (!bad_reply || bad_reply->size() < 4 || ((*bad_reply)[2] & 0x80) == 0) return;
        const auto reply = connection->readReply();
        if (!reply || test::readU16At(*reply, 0) != id || ((*reply)[3] & 0x0F) != (exists ? 0 : 3)) return;
        answered.fetch_add(1);
      }
    });
  }
  for (auto& client : clients) client.join();
  EXPECT_EQ(answered.load(), kClients * kRounds) << zonedemo.process().err();
}

// Cookies -------------------------------------------------------------------

std::string serverCookie(const DigReply& reply) {
  // "<client 16 hex><server 32 hex> (good)"
  return reply.cookie.size() >= 48 ? reply.cookie.substr(16, 32) : "";
}

TEST(ZonedemoCookies, StablePerClientAndCookieAndChangingWithTheSecret) {
  Zonedemo zonedemo({"--cookie-secret-hex", kSecret});
  const DigReply first = zonedemo.ask("dig", "+cookie=0102030405060708 www.example.com A");
  ASSERT_EQ(first.status, "NOERROR") << first.text;
  ASSERT_TRUE(first.cookie.starts_with("0102030405060708")) << first.text;
  EXPECT_TRUE(first.cookie.ends_with("(good)")) << first.text;
  const std::string cookie = serverCookie(first);
  ASSERT_EQ(cookie.size(), 32u);

  // Same address and client cookie: same server cookie, also for NODATA and
  // NXDOMAIN; sending it back verifies.
  EXPECT_EQ(serverCookie(zonedemo.ask("dig", "+cookie=0102030405060708 nx.example.com A")), cookie);
  EXPECT_EQ(serverCookie(zonedemo.ask("dig", "+cookie=0102030405060708" + cookie + " www.example.com MX")), cookie);
  // Another client cookie or another client address: another server cookie.
  EXPECT_NE(serverCookie(zonedemo.ask("dig", "+cookie=0102030405060709 www.example.com A")), cookie);
  EXPECT_NE(serverCookie(zonedemo.ask("dig", "-b 127.0.0.2 +cookie=0102030405060708 www.example.com A")), cookie);

  Zonedemo other_secret({"--cookie-secret-hex=ffeeddccbbaa99887766554433221100"});
  EXPECT_NE(serverCookie(other_secret.ask("dig", "+cookie=0102030405060708 www.example.com A")), cookie);
}

TEST(ZonedemoCookies, LastSecretOptionWins) {
  Zonedemo zonedemo({"--cookie-secret-hex=not-hex", "--cookie-secret-hex", kSecret});
  ASSERT_NE(zonedemo.port(), 0) << zonedemo.process().err();
  Zonedemo reference({"--cookie-secret-hex", kSecret});
  EXPECT_EQ(serverCookie(zonedemo.ask("dig", "+cookie=0102030405060708 www.example.com A")),
            serverCookie(reference.ask("dig", "+cookie=0102030405060708 www.example.com A")));
}

TEST(ZonedemoCookies, AbsentWithoutASecret) {
  Zonedemo zonedemo;
  const DigReply reply = zonedemo.ask("dig", "+cookie=0102030405060708 www.example.com A");
  EXPECT_EQ(reply.status, "NOERROR");
  EXPECT_TRUE(reply.has_opt);
  EXPECT_EQ(reply.cookie, "") << reply.text;
}

TEST(ZonedemoCookies, ErrorRepliesCarryNone) {
  Zonedemo zonedemo({"--cookie-secret-hex", kSecret});
  const DigReply reply = zonedemo.ask("dig", "+cookie=0102030405060708 www.example.org A");
  EXPECT_EQ(reply.status, "REFUSED");
  EXPECT_EQ(reply.cookie, "") << reply.text;
}

class ZonedemoCookieLength : public ::testing::TestWithParam<int> {};

TEST_P(ZonedemoCookieLength, MalformedLengthIsFormerr) {
  Zonedemo zonedemo({"--cookie-secret-hex", kSecret});
  const std::string data(static_cast<std::size_t>(GetParam()) * 2, 'a');
  const DigReply reply = zonedemo.ask("dig", "+nocookie +ednsopt=10:" + data + " www.example.com A");
  EXPECT_EQ(reply.status, "FORMERR") << reply.text;
}

INSTANTIATE_TEST_SUITE_P(Lengths, ZonedemoCookieLength, ::testing::Values(7, 9, 15, 41));

// ---------------------------------------------------------------------------
// The same zone served by NSD

struct CompareCase {
  const char* name;
  std::string question;
  bool authority_agrees;  // NSD adds the apex NS records to positive answers
};

class ZonedemoAgainstNsd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(zonedemo_.port(), 0);
    // NSD on an address of its own at a port reserved for this test.
    std::string error;
    nsd_ = testing::NsdServer::start({.addresses = {std::string(kNsdAddress)},
                                      .port = port_.port(),
                                      .zone_dir = zonedemo_.zonePath().parent_path().string(),
                                      .zones = {{"example.com.", "example.com.zone"}}},
                                     error);
    ASSERT_NE(nsd_, nullptr) << error;
  }

  DigReply askNsd(const std::string& question) {
    return test::askOverTcp("dig", std::string(kNsdAddress), port_.port(), question + " -b 127.0.0.1");
  }

  static constexpr std::string_view kNsdAddress = "127.53.9.1";
  Zonedemo zonedemo_;
  test::HierarchyPort port_;
  std::unique_ptr<testing::NsdServer> nsd_;
};

TEST_F(ZonedemoAgainstNsd, AnswerSectionsAndRcodesAreEqual) {
  const CompareCase cases[] = {
      {"apex SOA", "example.com SOA", false},
      {"apex NS", "example.com NS", true},
      {"apex A", "example.com A", false},
      {"host A", "www.example.com A", false},
      {"mail host A", "mail.example.com A", false},
      {"MX with additional", "example.com MX", false},
      {"name in another case", "WWW.EXAMPLE.COM A", false},
      {"NODATA", "www.example.com MX", true},
      {"NODATA AAAA", "mail.example.com AAAA", true},
      {"NODATA TXT at the apex", "example.com TXT", true},
      {"NXDOMAIN", "nx.example.com A", true},
      {"NXDOMAIN below a host", "a.www.example.com A", true},
      {"REFUSED outside the zone", "www.example.org A", true},
  };
  for (const CompareCase& c : cases) {
    SCOPED_TRACE(c.name);
    const DigReply ours = zonedemo_.ask("dig", "+norec " + c.question);
    const DigReply theirs = askNsd("+norec " + c.question);
    ASSERT_TRUE(ours.got_answer && theirs.got_answer) << ours.text << theirs.text;
    SCOPED_TRACE("zonedemo:\n" + ours.text + "NSD:\n" + theirs.text);
    EXPECT_EQ(ours.status, theirs.status);
    EXPECT_EQ(ours.answer, theirs.answer);
    EXPECT_EQ(ours.flags, theirs.flags);  // without RD in the query the flags agree
    EXPECT_EQ(ours.additional, theirs.additional);
    if (c.authority_agrees) {
      EXPECT_EQ(ours.authority, theirs.authority);
    }
  }
}

}  // namespace
}  // namespace dns
