// The `recursor` program as a user meets it: the built binary started as a
// child process, asked with dig and raw UDP datagrams, stopped through its
// control socket. Every daemon listens on ports the kernel chooses (port 0),
// found again in /proc. Resolution runs through a loopback hierarchy of NSD
// servers (the root on the loopback root hints, "test" on 127.53.1.1,
// "example.test" on 127.53.2.1) at the port of the test's own hierarchy, by
// the same program built to take that hierarchy's root hints and port
// (loopback_recursor).
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/io.hpp"
#include "daemon/recursor_main.hpp"
#include "daemon/recursor_server.hpp"
#include "support/mini_authority.hpp"
#include "support/child_process.hpp"
#include "support/nsd_server.hpp"
#include "support/process_sockets.hpp"
#include "support/scripted_server.hpp"
#include "support/signed_lab.hpp"
#include "support/stream_client.hpp"
#include "support/temp_dir.hpp"
#include "support/test_hierarchy.hpp"
#include "support/test_packets.hpp"
#include "support/udp_client.hpp"
#include "support/unbound_forwarder.hpp"


namespace dns {
namespace {

using test::Bytes;
using test::MessageBuilder;
using test::UdpClient;

const std::string kRecursorPath = std::string(TEST_BINARY_DIR) + "/recursor";
const std::string kLoopbackRecursorPath = LOOPBACK_RECURSOR_PATH;
const std::string kZoneDir = std::string(TEST_SOURCE_DIR) + "/data/daemon";
constexpr int kReplyWaitMs = 3000;
constexpr std::uint16_t kTypeA = 1;
constexpr std::uint16_t kTypeTxt = 16;

// A socket holding a port of the kernel's choosing on 127.0.0.1 (listening
// when it is a stream socket).
Fd occupy(int type) {
  Fd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
  const auto address = *SocketAddress::fromIp("127.0.0.1", 0);
  EXPECT_EQ(::bind(fd.get(), address.raw(), address.length), 0);
  if (type == SOCK_STREAM) {
    EXPECT_EQ(::listen(fd.get(), 1), 0);
  }
  return fd;
}

std::uint16_t portOf(const Fd& fd) {
  SocketAddress bound;
  bound.length = sizeof(bound.storage);
  EXPECT_EQ(::getsockname(fd.get(), bound.raw(), &bound.length), 0);
  return bound.port();
}

std::string loopback(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// `text` between two blanks, which the environment's values may carry.
std::string padded(const std::string& text) {
  std::string out(" ");
  out += text;
  out += ' ';
  return out;
}

// One run of the recursor program with its standard output and error in files;
// the DNS_* variables of the test's environment are left out.
class RecursorProcess : public test::ChildProcess {
 public:
  struct Options {
    std::vector<std::string> args{};           // after the program name
    std::map<std::string, std::string> env{};  // added to the test's environment, DNS_* removed
    std::string cpus{};                        // taskset CPU list; empty: unrestricted
    std::string program = kRecursorPath;
  };

  explicit RecursorProcess(const Options& options)
      : ChildProcess({.program = options.program,
                      .args = options.args,
                      .env = options.env,
                      .cpus = options.cpus,
                      .drop_env_prefix = "DNS_"}) {}
};

using test::Finished;

Finished runToEnd(const RecursorProcess::Options& options) {
  RecursorProcess process(options);
  auto status = process.waitExit(5000);
  return {status.value_or(-1), process.out(), process.err()};
}

// One probe of answersOn: a reply, the kernel's word that nobody listens on
// the port (ICMP, reported on a connected socket), or neither yet.
enum class ProbeOutcome { answered, refused, pending };

ProbeOutcome probe(int fd, int timeout_ms) {
  const Bytes question_less = MessageBuilder().id(0x0BAD).build();
  (void)::send(fd, question_less.data(), question_less.size(), 0);
  pollfd entry{.fd = fd, .events = POLLIN, .revents = 0};
  if (::poll(&entry, 1, timeout_ms) != 1) return ProbeOutcome::pending;
  std::uint8_t reply[512];
  return ::recv(fd, reply, sizeof(reply), MSG_DONTWAIT) >= 0 ? ProbeOutcome::answered : ProbeOutcome::refused;
}

// Waits until the daemon on `port` answers (a question-less query gets FORMERR
// without any resolution), and then until it has answered every probe it took
// meanwhile, so that all of them are counted by then, however slowly: one last
// probe of its own ID comes back after them, since the datagrams of one
// client reach one socket and are answered in order. (Counting the probes
// that got no reply in time cannot tell a late reply from a late refusal.)
bool answersOn(std::uint16_t port, const std::string& host = "127.0.0.1", int timeout_ms = 5000) {
  const Fd fd = test::connectedUdpSocket(*SocketAddress::fromIp(host, port));
  if (!test::waitFor([&] { return probe(fd.get(), 50) == ProbeOutcome::answered; }, timeout_ms)) return false;
  constexpr std::uint16_t kLastProbe = 0x1A57;
  const Bytes last = MessageBuilder().id(kLastProbe).build();
  (void)::send(fd.get(), last.data(), last.size(), 0);
  pollfd entry{.fd = fd.get(), .events = POLLIN, .revents = 0};
  while (::poll(&entry, 1, kReplyWaitMs) == 1) {
    std::uint8_t reply[512];
    const ssize_t n = ::recv(fd.get(), reply, sizeof(reply), 0);
    if (n >= 2 && ((reply[0] << 8) | reply[1]) == kLastProbe) return true;
  }
  return false;
}

Bytes query(std::string_view name, std::uint16_t type, std::uint16_t id, bool rd = true) {
  return MessageBuilder().id(id).flags(rd ? test::kFlagRd : 0).question(name, type).build();
}

// dig's view of one exchange.
struct DigAnswer {
  std::string status;               // "NOERROR", "NXDOMAIN", ...
  std::set<std::string> flags;      // "qr", "rd", "ra", "tc", ...
  std::vector<std::string> answer;  // answer lines as "name type data"
  std::vector<std::uint32_t> answer_ttls;
  std::vector<std::string> authority;  // authority lines, as the answer lines
  std::vector<std::uint32_t> authority_ttls;
  bool has_opt = false;
  int size = 0;                     // MSG SIZE rcvd
  std::string text;
};

// The text after `marker` in `text` up to the first of `end`; empty when absent.
std::string after(const std::string& text, const std::string& marker, const char* end) {
  const auto start = text.find(marker);
  if (start == std::string::npos) return "";
  const auto from = start + marker.size();
  return text.substr(from, text.find_first_of(end, from) - from);
}

// The records of one section of dig's output, after its `heading`, as
// "name type data" lines and their TTLs.
void readDigSection(const std::string& output, const std::string& heading, std::vector<std::string>& records,
                    std::vector<std::uint32_t>& ttls) {
  const auto section = output.find(heading);
  if (section == std::string::npos) return;
  std::istringstream lines(output.substr(section));
  std::string line;
  std::getline(lines, line);
  while (std::getline(lines, line) && !line.empty()) {
    std::istringstream fields(line);
    std::string owner, ttl, cls, rtype, rest;
    fields >> owner >> ttl >> cls >> rtype;
    std::getline(fields, rest);
    rest.erase(0, rest.find_first_not_of(" \t"));
    records.push_back(owner + " " + rtype + " " + rest);
    ttls.push_back(static_cast<std::uint32_t>(std::stoul(ttl)));
  }
}

DigAnswer digAt(const std::string& server, std::uint16_t port, const std::string& name, const std::string& type,
                const std::string& extra = "") {
  const auto run = test::runCommand("dig @" + server + " -p " + std::to_string(port) + " +tries=1 +time=5 " + extra +
                                    " " + name + " " + type + " 2>&1");
  DigAnswer answer;
  answer.text = run.output;
  answer.status = after(run.output, "status: ", ",\n");
  std::istringstream words(after(run.output, ";; flags: ", ";\n"));
  for (std::string word; words >> word;) answer.flags.insert(word);
  answer.has_opt = run.output.find("OPT PSEUDOSECTION") != std::string::npos;
  const std::string size = after(run.output, "MSG SIZE  rcvd: ", "\n");
  answer.size = size.empty() ? 0 : std::stoi(size);
  readDigSection(run.output, ";; ANSWER SECTION:", answer.answer, answer.answer_ttls);
  readDigSection(run.output, ";; AUTHORITY SECTION:", answer.authority, answer.authority_ttls);
  return answer;
}

DigAnswer dig(std::uint16_t port, const std::string& name, const std::string& type, const std::string& extra = "") {
  return digAt("127.0.0.1", port, name, type, extra);
}

std::uint64_t statValue(const std::string& json, const std::string& key) {
  const std::string digits = after(json, "\"" + key + "\":", ",}");
  return digits.empty() ? ~0ull : std::stoull(digits);
}

std::string httpStats(const std::string& address) {
  const std::size_t colon = address.rfind(':');
  const auto endpoint = *SocketAddress::fromIp(address.substr(0, colon), test::portOf(address));
  return test::exchange(endpoint, "GET /stats HTTP/1.1\r\nHost: x\r\n\r\n").bytes;
}

std::string controlCommand(const std::string& path, const std::string& line) {
  return test::exchangeUnix(path, line + "\n").bytes;
}

// ---------------------------------------------------------------------------
// Start-up: command line, configuration file, environment

class RecursorStartupTest : public ::testing::Test {
 protected:
  test::TempDir dir_;
};

TEST_F(RecursorStartupTest, VersionLineWinsOverEverything) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--version"}, {"--bogus", "-V"},
                                              {"--listen", "-V"}, {"-c", "/nonexistent", "--version"}}) {
    const Finished run = runToEnd({.args = args});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "vexa-recursor 0.1.11\n");
    EXPECT_EQ(run.err, "");
  }
}

TEST_F(RecursorStartupTest, HelpPrintsTheUsageText) {
  const Finished run = runToEnd({.args = {"--listen=127.0.0.1:1", "-h"}});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, recursor_main::kUsage);
  EXPECT_EQ(run.err, "");
}

TEST_F(RecursorStartupTest, EveryStartupErrorEndsWithItsNameAndStatus1) {
  const std::string two_listens = dir_.writeFile("two.conf", "[server]\nlisten = 127.0.0.1:1\nlisten = 127.0.0.1:2\n");
  const std::string no_listen = dir_.writeFile("none.conf", "[server]\nthreads = 4\n");
  const std::string one_listen = dir_.writeFile("one.conf", "[server]\nlisten = 127.0.0.1:0\n");
  const std::string bad_http =
      dir_.writeFile("http.conf", "[server]\nlisten = 127.0.0.1:0\nhttp_listen = localhost:8080\n");
  const std::string named_listen = dir_.writeFile("named.conf", "[server]\nlisten = localhost:5353\n");
  const std::string bad_section = dir_.writeFile("section.conf", "[cache]\nsize = 1\n");
  const std::string bad_key = dir_.writeFile("key.conf", "[server]\nlisten = 127.0.0.1:1\ncolour = blue\n");
  const std::string long_path = (dir_.path() / std::string(120, 's')).string();
  struct Case {
    std::string label;
    RecursorProcess::Options options;
    std::string err;
  };
  const Case cases[] = {
      {"unknown option", {.args = {"--bogus"}}, "error: InvalidArgs\n"},
      {"option without its value", {.args = {"--listen"}}, "error: InvalidArgs\n"},
      {"address without port", {.args = {"--listen=127.0.0.1"}}, "error: InvalidAddress\n"},
      {"port too large", {.args = {"--listen", "127.0.0.1:70000"}}, "error: Overflow\n"},
      {"port not a number", {.args = {"--listen=127.0.0.1:5x"}}, "error: InvalidCharacter\n"},
      {"host name", {.args = {"--http-listen=localhost:80"}}, "error: ParseFailed\n"},
      {"zone index", {.args = {"--listen=[fe80::1%lo]:53"}}, "error: UnresolvedScope\n"},
      {"DNSSEC word", {.args = {"--enable-dnssec=maybe"}}, "error: InvalidArgs\n"},
      {"missing configuration file", {.args = {"-c", (dir_.path() / "missing.conf").string()}},
       "error: FileNotFound\n"},
      {"two configured listen addresses", {.args = {"--config", two_listens}},
       "error: recursor currently supports exactly one listen address\nerror: InvalidArgs\n"},
      {"configuration without listen, even with --listen",
       {.args = {"--config=" + no_listen, "--listen=127.0.0.1:0"}}, "error: NoListenAddress\n"},
      {"environment empties the listen list", {.args = {"-c", one_listen}, .env = {{"DNS_LISTEN", " , "}}},
       "error: NoListenAddress\n"},
      {"environment number", {.args = {"-c", one_listen}, .env = {{"DNS_THREADS", "four"}}},
       "error: InvalidCharacter\n"},
      {"configured host name", {.args = {"-c", named_listen}}, "error: ParseFailed\n"},
      {"configured HTTP host name", {.args = {"-c", bad_http}}, "error: ParseFailed\n"},
      {"unknown section", {.args = {"-c", bad_section}}, "error: UnknownConfigSection\n"},
      {"unknown key", {.args = {"-c", bad_key}}, "error: UnknownConfigKey\n"},
      {"control socket path too long", {.args = {"--listen=127.0.0.1:0", "--control-socket", long_path}},
       "error: PathTooLong\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Finished run = runToEnd(c.options);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, "");
  }
}

TEST_F(RecursorStartupTest, UdpAddressInUseStartsNothing) {
  const Fd taken = occupy(SOCK_DGRAM);
  const std::string control = (dir_.path() / "control.sock").string();
  const Finished run = runToEnd({.args = {"--listen", loopback(portOf(taken)), "--control-socket", control}});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "error: AddressInUse\n") << "no endpoint was started";
  EXPECT_FALSE(std::filesystem::exists(control));
}

TEST_F(RecursorStartupTest, HttpAddressInUseUndoesTheControlSocket) {
  const Fd taken = occupy(SOCK_STREAM);
  const std::string control = (dir_.path() / "control.sock").string();
  const Finished run = runToEnd({.args = {"--listen", loopback(0), "--control-socket", control, "--http-listen",
                                          loopback(portOf(taken))}});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "info: Control socket listening on " + control + "\nerror: AddressInUse\n");
  EXPECT_FALSE(std::filesystem::exists(control)) << "the control socket was stopped again";
}

// Runs of the suite on one machine take turns at the built-in listen address
// instead of colliding there: the one test that needs it holds this lock.
class BuiltInAddressTurn {
 public:
  BuiltInAddressTurn() : fd_(::open("/tmp/vexa-recursor-127.0.0.1-5353.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666)) {
    EXPECT_TRUE(fd_ && ::flock(fd_.get(), LOCK_EX) == 0) << std::strerror(errno);
  }

 private:
  Fd fd_;
};

TEST_F(RecursorStartupTest, NoArgumentsListensOn5353AndReadsNoEnvironment) {
  const BuiltInAddressTurn turn;
  RecursorProcess process({.args = {}, .env = {{"DNS_LISTEN", loopback(0)}}});
  ASSERT_TRUE(answersOn(5353)) << process.err();
  EXPECT_EQ(test::socketsOf(process.pid()).udp, std::vector<std::string>{"127.0.0.1:5353"})
      << "without a configuration file the environment is not read";
  EXPECT_EQ(process.err(), "") << "no endpoint runs";
  process.terminate();
}

// The one UDP address the daemon listens on and its listening TCP addresses,
// once it has opened them.
test::ProcessSockets listening(const RecursorProcess& process, std::size_t tcp = 0) {
  return test::waitForSockets(process.pid(), 1, tcp);
}

TEST_F(RecursorStartupTest, CommandLineBeatsEnvironmentBeatsFile) {
  // Each source names its own loopback address; the kernel picks the ports.
  const std::string file_addr = "127.0.0.2:0";
  const std::string env_addr = "127.0.0.3:0";
  const std::string cli_addr = "127.0.0.4:0";
  const std::string control = (dir_.path() / "from-file.sock").string();
  const std::string conf = dir_.writeFile(
      "daemon2.conf", "[server]\nlisten = " + file_addr + "\nhttp_listen = " + file_addr +
                          "\ncontrol_socket_path = " + control + "\ncontrol_socket_mode = 640\n");
  auto hostOf = [](const std::vector<std::string>& addresses) {
    return addresses.size() == 1 ? addresses[0].substr(0, addresses[0].rfind(':')) : "?";
  };

  {
    SCOPED_TRACE("--listen beats two configured addresses");
    const std::string two = dir_.writeFile("two.conf", "[server]\nlisten = 127.0.0.1:1\nlisten = 127.0.0.1:2\n");
    RecursorProcess process({.args = {"-c", two, "--listen", cli_addr}});
    const auto sockets = listening(process);
    EXPECT_EQ(hostOf(sockets.udp), "127.0.0.4") << process.err();
    process.terminate();
  }
  {
    SCOPED_TRACE("the file's address, HTTP address, control socket path and mode");
    RecursorProcess process({.args = {"-c", conf}});
    const auto sockets = listening(process, 1);
    ASSERT_EQ(hostOf(sockets.udp), "127.0.0.2") << process.err();
    ASSERT_EQ(hostOf(sockets.tcp_listening), "127.0.0.2") << process.err();
    ASSERT_TRUE(answersOn(test::portOf(sockets.udp[0]), "127.0.0.2")) << process.err();
    EXPECT_NE(httpStats(sockets.tcp_listening[0]).find("\"queries_total\":"), std::string::npos);
    struct stat info{};
    ASSERT_EQ(::stat(control.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);
    process.terminate();
  }
  {
    SCOPED_TRACE("the environment beats the file, the command line beats both");
    std::filesystem::remove(control);
    RecursorProcess process({.args = {"-c", conf, "--http-listen", cli_addr},
                             .env = {{"DNS_LISTEN", padded(env_addr)}, {"DNS_CONTROL_SOCKET_MODE", "660"}}});
    const auto sockets = listening(process, 1);
    ASSERT_EQ(hostOf(sockets.udp), "127.0.0.3") << process.err();
    ASSERT_EQ(hostOf(sockets.tcp_listening), "127.0.0.4") << "the configured HTTP address is not used";
    ASSERT_TRUE(answersOn(test::portOf(sockets.udp[0]), "127.0.0.3")) << process.err();
    EXPECT_NE(httpStats(sockets.tcp_listening[0]).find("\"queries_total\":"), std::string::npos);
    struct stat info{};
    ASSERT_EQ(::stat(control.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0660u);
    process.terminate();
  }
}

TEST_F(RecursorStartupTest, WorkersFollowTheCpuAffinityMask) {
  // Threads: main and one serving thread per CPU (with a UDP socket each, all
  // on the listen address), which also runs the resolutions (no endpoint is
  // configured).
  const std::pair<std::string, std::size_t> cases[] = {{"0", 2}, {"0,1", 2}, {"0-2", 3}};
  for (const auto& [cpus, workers] : cases) {
    if (std::thread::hardware_concurrency() < 3 && workers == 3) continue;
    SCOPED_TRACE("CPUs " + cpus);
    RecursorProcess process({.args = {"--listen", loopback(0)}, .cpus = cpus});
    const auto sockets = listening(process);
    ASSERT_EQ(sockets.udp.size(), 1u) << process.err();
    ASSERT_TRUE(answersOn(test::portOf(sockets.udp[0]))) << process.err();
    // The first serving thread may answer while the main thread still starts
    // the others.
    test::waitFor([&] { return process.threadCount() >= 1 + workers; }, kReplyWaitMs);
    EXPECT_EQ(process.threadCount(), 1 + workers);
    EXPECT_EQ(test::socketsOf(process.pid()).udp_sockets, workers);
    process.terminate();
  }
}

// ---------------------------------------------------------------------------
// Serving through the NSD hierarchy

// The loopback recursor resolving from the loopback root hints at the
// hierarchy port `ns_port`, with `env` added.
std::unique_ptr<RecursorProcess> startOnHierarchy(std::uint16_t ns_port, std::vector<std::string> args,
                                                  std::map<std::string, std::string> env, std::string cpus = "") {
  std::string hints;
  for (std::string_view hint : test::kLoopbackRootHints) hints += (hints.empty() ? "" : ",") + std::string(hint);
  env["VEXA_TEST_ROOT_HINTS"] = hints;
  env["VEXA_TEST_NAMESERVER_PORT"] = std::to_string(ns_port);
  return std::make_unique<RecursorProcess>(
      RecursorProcess::Options{.args = args, .env = env, .cpus = cpus, .program = kLoopbackRecursorPath});
}

class RecursorServingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    hierarchy_ = std::make_unique<test::HierarchyPort>();
    std::string error;
    const std::vector<std::string> roots(test::kLoopbackRootHints.begin(), test::kLoopbackRootHints.end());
    const struct {
      std::vector<std::string> addresses;
      testing::NsdServer::Zone zone;
    } servers[] = {
        {roots, {".", "root.zone"}},
        {{"127.53.1.1"}, {"test.", "test.zone"}},
        {{"127.53.2.1"}, {"example.test.", "example.test.zone"}},
    };
    for (const auto& server : servers) {
      auto nsd = testing::NsdServer::start(
          {.addresses = server.addresses, .port = hierarchy_->port(), .zone_dir = kZoneDir, .zones = {server.zone}},
          error);
      if (!nsd) {
        setup_error_ = "NSD for " + server.zone.name + ": " + error;
        return;
      }
      nsd_.push_back(std::move(nsd));
    }
  }
  static void TearDownTestSuite() {
    nsd_.clear();
    hierarchy_.reset();
  }

  void SetUp() override { ASSERT_EQ(setup_error_, ""); }

  // A daemon resolving from the hierarchy, with an HTTP endpoint and a
  // control socket, answering.
  std::unique_ptr<RecursorProcess> startDaemon(std::vector<std::string> extra = {}, std::string cpus = "") {
    control_ = (dir_.path() / "control.sock").string();
    std::vector<std::string> args = {"--listen", loopback(0), "--http-listen", loopback(0), "--control-socket",
                                     control_};
    args.insert(args.end(), extra.begin(), extra.end());
    auto process = startOnHierarchy(hierarchy_->port(), args, {}, cpus);
    const test::ProcessSockets sockets = test::waitForSockets(process->pid(), 1, 1);
    EXPECT_EQ(sockets.udp.size(), 1u) << process->err();
    EXPECT_EQ(sockets.tcp_listening.size(), 1u) << process->err();
    if (sockets.udp.size() == 1 && sockets.tcp_listening.size() == 1) {
      port_ = test::portOf(sockets.udp[0]);
      http_ = sockets.tcp_listening[0];
    }
    EXPECT_TRUE(answersOn(port_)) << process->err();
    return process;
  }

  static inline std::unique_ptr<test::HierarchyPort> hierarchy_;
  static inline std::vector<std::unique_ptr<testing::NsdServer>> nsd_;
  static inline std::string setup_error_;
  test::TempDir dir_;
  std::uint16_t port_ = 0;
  std::string http_;  // the HTTP endpoint's address
  std::string control_;
};

TEST_F(RecursorServingTest, AnswersThroughTheHierarchyWithRaAndNoOpt) {
  auto daemon = startDaemon();
  struct Case {
    std::string name, type, status;
    std::vector<std::string> answer;
  };
  const Case cases[] = {
      {"www.example.test", "A", "NOERROR", {"www.example.test. A 192.0.2.80"}},
      {"www.example.test", "AAAA", "NOERROR", {"www.example.test. AAAA 2001:db8::80"}},
      {"example.test", "MX", "NOERROR",
       {"example.test. MX 10 mail.example.test.", "example.test. MX 20 backup-mail.example.test."}},
      {"alias.example.test", "A", "NOERROR",
       {"alias.example.test. CNAME alias2.example.test.", "alias2.example.test. CNAME alias3.example.test.",
        "alias3.example.test. CNAME www.example.test.", "www.example.test. A 192.0.2.80"}},
      {"nothing.example.test", "A", "NXDOMAIN", {}},
      {"text-only.example.test", "A", "NOERROR", {}},
      {"www.example.test", "MX", "NOERROR", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.type);
    for (const std::string extra : {"", "+norecurse"}) {
      const DigAnswer answer = dig(port_, c.name, c.type, extra);
      EXPECT_EQ(answer.status, c.status) << answer.text;
      EXPECT_EQ(answer.answer, c.answer) << answer.text;
      EXPECT_TRUE(answer.flags.contains("qr") && answer.flags.contains("ra")) << answer.text;
      EXPECT_EQ(answer.flags.contains("rd"), extra.empty()) << "RD mirrors the query\n" << answer.text;
      EXPECT_FALSE(answer.has_opt) << "answers carry no OPT record\n" << answer.text;
    }
  }
}

TEST_F(RecursorServingTest, SecondQuestionIsACacheHit) {
  auto daemon = startDaemon();
  const std::uint64_t probes = statValue(httpStats(http_), "queries_total");
  EXPECT_EQ(dig(port_, "mail.example.test", "A").status, "NOERROR");
  std::string stats = httpStats(http_);
  EXPECT_EQ(statValue(stats, "cache_misses"), 1u) << stats;
  EXPECT_EQ(statValue(stats, "cache_hits"), 0u) << stats;

  // Another spelling of the same name: the reply keeps it, the cache serves it.
  const DigAnswer again = dig(port_, "MAIL.Example.TEST", "A");
  EXPECT_NE(again.text.find(";MAIL.Example.TEST.\t"), std::string::npos) << again.text;
  stats = httpStats(http_);
  EXPECT_EQ(statValue(stats, "cache_hits"), 1u) << stats;
  EXPECT_EQ(statValue(stats, "queries_total"), probes + 2) << stats;
  EXPECT_EQ(statValue(stats, "queries_success"), 2u) << stats;
}

// What a downstream cache is handed: TTLs that count down with the time the
// data spent in the cache (RFC 1035 3.2.1), and for a CNAME whose target does
// not exist the CNAME itself, NXDOMAIN and the zone's SOA (RFC 2308 2.1, RFC
// 6604) with TTL min(600, MINIMUM 120) (RFC 2308 3).
TEST_F(RecursorServingTest, CachedAnswersCountDownAndADanglingCnameKeepsItsChain) {
  auto daemon = startDaemon();
  const DigAnswer www = dig(port_, "www.example.test", "A");
  const DigAnswer dangling = dig(port_, "dangling.example.test", "A");
  ASSERT_EQ(www.answer_ttls, std::vector<std::uint32_t>{600}) << www.text;
  EXPECT_EQ(dangling.status, "NXDOMAIN") << dangling.text;
  EXPECT_EQ(dangling.answer, std::vector<std::string>{"dangling.example.test. CNAME nx.example.test."})
      << dangling.text;
  const std::string soa = "example.test. SOA ns.example.test. hostmaster.example.test. 1 3600 600 86400 120";
  EXPECT_EQ(dangling.authority, std::vector<std::string>{soa}) << dangling.text;
  ASSERT_EQ(dangling.answer_ttls, std::vector<std::uint32_t>{600}) << dangling.text;
  ASSERT_EQ(dangling.authority_ttls, std::vector<std::uint32_t>{120}) << dangling.text;

  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  const DigAnswer www_later = dig(port_, "www.example.test", "A");
  const DigAnswer dangling_later = dig(port_, "dangling.example.test", "A");
  EXPECT_EQ(www_later.answer, www.answer);
  ASSERT_EQ(www_later.answer_ttls.size(), 1u) << www_later.text;
  EXPECT_LT(www_later.answer_ttls[0], 600u) << www_later.text;
  EXPECT_EQ(dangling_later.status, "NXDOMAIN") << dangling_later.text;
  EXPECT_EQ(dangling_later.answer, dangling.answer) << dangling_later.text;
  EXPECT_EQ(dangling_later.authority, dangling.authority) << dangling_later.text;
  ASSERT_EQ(dangling_later.answer_ttls.size(), 1u) << dangling_later.text;
  ASSERT_EQ(dangling_later.authority_ttls.size(), 1u) << dangling_later.text;
  EXPECT_LT(dangling_later.answer_ttls[0], 600u) << dangling_later.text;
  EXPECT_LT(dangling_later.authority_ttls[0], 120u) << dangling_later.text;
  EXPECT_EQ(statValue(httpStats(http_), "cache_hits"), 2u) << "the later answers came from the cache";
}

TEST_F(RecursorServingTest, LargeAnswerIsTruncatedWithoutEdnsAndWholeWithEdns1232) {
  auto daemon = startDaemon();
  const DigAnswer plain = dig(port_, "big.example.test", "TXT", "+noedns +ignore");
  EXPECT_EQ(plain.status, "NOERROR") << plain.text;
  EXPECT_TRUE(plain.flags.contains("tc")) << plain.text;
  EXPECT_GT(plain.size, 0);
  EXPECT_LE(plain.size, 512) << plain.text;
  EXPECT_LT(plain.answer.size(), 8u);

  const DigAnswer whole = dig(port_, "big.example.test", "TXT", "+edns=0 +bufsize=1232 +nocookie");
  EXPECT_FALSE(whole.flags.contains("tc")) << whole.text;
  EXPECT_EQ(whole.answer.size(), 8u) << whole.text;
  EXPECT_GT(whole.size, 512);
}

TEST_F(RecursorServingTest, ErrorRepliesByteForByte) {
  auto daemon = startDaemon();
  const std::uint64_t probes = statValue(httpStats(http_), "queries_total");
  UdpClient client(port_);
  Bytes two_questions = MessageBuilder().id(0x0A0B).question("www.example.test", 1).overrideCounts(2, 0, 0, 0).build();
  two_questions.insert(two_questions.end(), {0x00, 0x00, 0x01, 0x00, 0x01});
  struct Case {
    std::string label;
    Bytes query;
    Bytes expected;
  };
  const Case cases[] = {
      {"garbage", {0x01, 0x02, 0x03, 0x04, 0x05}, MessageBuilder().id(0).flags(0x8081).build()},
      {"QDCOUNT 0 with EDNS", MessageBuilder().id(0x0102).opt(1232, true).build(),
       MessageBuilder().id(0x0102).flags(0x8081).opt(1232, true).build()},
      {"QDCOUNT 2", two_questions, MessageBuilder().id(0x0A0B).flags(0x8081).build()},
      {"OPT in the answer section",
       MessageBuilder().id(0x0C0D).question("www.example.test", 1)
           .answer({.owner = {0}, .type = 41, .cls = 1232, .ttl = 0, .rdata = {}}).build(),
       MessageBuilder().id(0x0C0D).flags(0x8081).question("www.example.test", 1).build()},
      {"failed resolution with RD", MessageBuilder().id(0x5EF1).flags(test::kFlagRd).question("x.lame.test", 1)
                                        .opt(1232, false).build(),
       MessageBuilder().id(0x5EF1).flags(0x8182).question("x.lame.test", 1).build()},
      {"failed resolution without RD", query("y.lame.test", kTypeTxt, 0x5EF2, false),
       MessageBuilder().id(0x5EF2).flags(0x8082).question("y.lame.test", kTypeTxt).build()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto reply = client.ask(c.query);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, c.expected);
  }

  // An empty datagram gets nothing; the next query is answered as usual.
  client.send({});
  client.send(query("www.example.test", kTypeA, 0x0E0E));
  auto reply = client.receive();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(test::readU16At(*reply, 0), 0x0E0E);
  EXPECT_FALSE(client.receive(200).has_value());

  const std::string stats = httpStats(http_);
  EXPECT_EQ(statValue(stats, "queries_total"), probes + std::size(cases) + 1) << stats;
  EXPECT_EQ(statValue(stats, "queries_servfail"), 2u) << stats;
}

TEST_F(RecursorServingTest, LongDatagramIsHandledAsItsFirst4096Bytes) {
  auto daemon = startDaemon();
  Bytes datagram = test::paddedQuery("www.example.test", kTypeA, 0x4096, 4096);
  ASSERT_EQ(datagram.size(), 4096u);
  datagram.resize(5000, 0xEE);  // whole, the message would have bytes after its last record

  auto reply = UdpClient(port_).ask(datagram);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(test::readU16At(*reply, 0), 0x4096);
  EXPECT_EQ((*reply)[3] & 0x0F, 0) << "NOERROR, not FORMERR";
  EXPECT_EQ(test::readU16At(*reply, 6), 1) << "one answer";
}

TEST_F(RecursorServingTest, MalformedDatagramsNeverStopTheService) {
  auto daemon = startDaemon();
  UdpClient client(port_);
  constexpr std::uint16_t kQueries = 400;
  const std::pair<std::string_view, std::uint16_t> questions[] = {{"www.example.test", kTypeA},
                                                                  {"alias.example.test", kTypeA},
                                                                  {"nothing.example.test", kTypeA},
                                                                  {"example.test", 15}};
  const test::MixOutcome outcome = test::askAmongGarbage(client, questions, kQueries, 4242);
  EXPECT_EQ(outcome.unanswered, 0u) << "valid queries went unanswered";
  EXPECT_GT(outcome.formerr, kQueries / 2u);
  EXPECT_EQ(dig(port_, "www.example.test", "A").status, "NOERROR") << "still serving";
}

TEST_F(RecursorServingTest, ShutdownAnswersQueuedQueriesAndExits) {
  // slow.test answers 1.5 s late, so that its two lookups are still held by
  // the resolution pool when SHUTDOWN comes, while the serving threads (two,
  // on one CPU) go on answering: www.example.test is resolved at once by its
  // first asker, and the others share that lookup or hit the cache.
  test::MiniAuthority slow;
  slow.zone("slow.test.").a("a.slow.test.", "192.0.2.1").a("b.slow.test.", "192.0.2.2");
  auto slow_server = test::ScriptedServer::start(
      {.address = "127.53.3.1", .port = hierarchy_->port()},
      [authority = slow](const test::Query& q) {
        test::Script script;
        if (auto reply = authority.answer(q)) script.sends.push_back({.bytes = *reply, .delay_ms = 1500});
        return script;
      });
  ASSERT_NE(slow_server, nullptr);

  auto daemon = startDaemon({}, "0");
  EXPECT_EQ(controlCommand(control_, "PING"), "OK\n");
  UdpClient client(port_);
  client.send(query("a.slow.test", kTypeA, 1));
  client.send(query("b.slow.test", kTypeA, 2));
  ASSERT_TRUE(slow_server->waitForQueries(2, kReplyWaitMs)) << "both lookups wait for slow.test";
  // The serving threads have read these once they are answered.
  std::set<std::uint16_t> answered;
  for (std::uint16_t id = 3; id <= 6; ++id) client.send(query("www.example.test", kTypeA, id));
  while (!std::ranges::includes(answered, std::set<std::uint16_t>{3, 4, 5, 6})) {
    auto reply = client.receive(kReplyWaitMs);
    ASSERT_TRUE(reply.has_value()) << answered.size() << " answered before SHUTDOWN";
    answered.insert(test::readU16At(*reply, 0));
  }

  EXPECT_EQ(controlCommand(control_, "SHUTDOWN"), "OK\n");
  // Sent once the stop is requested: read, if at all, after it, and dropped.
  client.send(query("www.example.test", kTypeA, 99));

  // Stopping waits for the lookups the pool holds: every query read before
  // SHUTDOWN is answered, and nothing later. Once the program has exited,
  // whatever it sent is in the client's socket.
  const auto status = daemon->waitExit(static_cast<int>(kQuestionDeadlineMs) + 6000);
  ASSERT_TRUE(status.has_value()) << "still running after SHUTDOWN";
  while (auto reply = client.receive(0)) answered.insert(test::readU16At(*reply, 0));
  EXPECT_EQ(answered, (std::set<std::uint16_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(*status, 0) << daemon->err();
  EXPECT_FALSE(std::filesystem::exists(control_)) << "the socket file is removed";
  EXPECT_EQ(daemon->err(), "info: Control socket listening on " + control_ + "\ninfo: HTTP metrics server listening on " +
                               http_ + "\n");
}

// dig takes the NOTIMP as the reply to its NOTIFY or UPDATE: it carries the
// request's opcode and question.
TEST_F(RecursorServingTest, DigGetsNotImpForOtherOpcodes) {
  auto daemon = startDaemon();
  for (const std::string opcode : {"NOTIFY", "UPDATE"}) {
    SCOPED_TRACE(opcode);
    const DigAnswer answer = dig(port_, "example.test", "SOA", "+opcode=" + opcode);
    EXPECT_EQ(answer.status, "NOTIMP") << answer.text;
    EXPECT_NE(answer.text.find("opcode: " + opcode + ","), std::string::npos) << answer.text;
    EXPECT_NE(answer.text.find("QUERY: 1, ANSWER: 0"), std::string::npos) << answer.text;
    EXPECT_NE(answer.text.find(";example.test.\t\t\tIN\tSOA"), std::string::npos) << answer.text;
  }
}

TEST_F(RecursorServingTest, ControlSocketCommands) {
  auto daemon = startDaemon();
  EXPECT_EQ(controlCommand(control_, "PING extra words"), "OK\n");
  EXPECT_EQ(controlCommand(control_, "ping"), "ERROR: Unknown command\n");
  const std::string stats = controlCommand(control_, "STATS");
  EXPECT_TRUE(stats.starts_with("OK\n{\"queries_total\":")) << stats;
  EXPECT_NE(stats.find("\"cache_hits\":0,\"cache_misses\":0,"), std::string::npos) << stats;
  EXPECT_TRUE(stats.ends_with("}\n")) << stats;
  EXPECT_EQ(controlCommand(control_, "SHUTDOWN"), "OK\n");
  EXPECT_EQ(daemon->waitExit(3000), std::optional<int>(0));
}

// ---------------------------------------------------------------------------
// Dead zones and floods: a hierarchy of scripted servers where dead.test is
// delegated to a server that never answers, silent.test to two that never
// answer (asked together again and again, until the question's deadline), and
// example.test answers at once (NXDOMAIN for every name it does not hold).

// Resident memory of a process in KiB (VmRSS of /proc/<pid>/status); 0 when unreadable.
std::size_t residentKib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6));
  }
  return 0;
}

// Asks `count` names "<prefix><n>.<zone>" for type A, keeping at most
// `outstanding` unanswered at a time; the number of replies.
std::size_t askNames(std::uint16_t port, const std::string& prefix, const std::string& zone, std::size_t first,
                     std::size_t count, std::size_t outstanding = 64) {
  const Fd fd = test::connectedUdpSocket(*SocketAddress::fromIp("127.0.0.1", port));
  std::size_t sent = 0, replies = 0, in_flight = 0;
  std::uint8_t buffer[4096];
  while (replies < count) {
    while (sent < count && in_flight < outstanding) {
      const Bytes q = query(prefix + std::to_string(first + sent) + "." + zone, kTypeA,
                            static_cast<std::uint16_t>(sent));
      (void)::send(fd.get(), q.data(), q.size(), 0);
      ++sent;
      ++in_flight;
    }
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, kReplyWaitMs) <= 0) break;  // replies stopped coming
    if (::recv(fd.get(), buffer, sizeof(buffer), 0) > 0) {
      ++replies;
      --in_flight;
    }
  }
  return replies;
}

class RecursorUnderDeadZonesTest : public ::testing::Test {
 protected:
  static constexpr const char* kTld = "127.53.1.1";
  static constexpr const char* kExample = "127.53.2.1";
  static constexpr const char* kDead = "127.53.9.1";
  static constexpr const char* kSilent1 = "127.53.9.2";
  static constexpr const char* kSilent2 = "127.53.9.3";

  void SetUp() override {
    test::MiniAuthority root;
    root.zone(".").ns("test.", "ns.nic.test.").a("ns.nic.test.", kTld);
    test::MiniAuthority tld;
    tld.zone("test.")
        .ns("example.test.", "ns.example.test.").a("ns.example.test.", kExample)
        .ns("dead.test.", "ns.dead.test.").a("ns.dead.test.", kDead)
        .ns("silent.test.", "ns1.silent.test.").a("ns1.silent.test.", kSilent1)
        .ns("silent.test.", "ns2.silent.test.").a("ns2.silent.test.", kSilent2);
    test::MiniAuthority example;
    example.zone("example.test.").a("www.example.test.", "192.0.2.80");
    net_.serveRoots(root);
    net_.serve(kTld, tld);
    net_.serve(kExample, example);
    const test::Handler silent = [](const test::Query&) { return std::optional<Bytes>(); };
    dead_ = net_.serve(kDead, silent);
    net_.serve(kSilent1, silent);
    net_.serve(kSilent2, silent);
  }

  // The daemon with a control socket, and an HTTP endpoint when `with_http`.
  std::unique_ptr<RecursorProcess> startDaemon(std::map<std::string, std::string> env = {}, bool with_http = false) {
    control_ = (dir_.path() / "control.sock").string();
    std::string hints;
    for (std::string_view hint : test::kLoopbackRootHints) hints += (hints.empty() ? "" : ",") + std::string(hint);
    env["VEXA_TEST_ROOT_HINTS"] = hints;
    env["VEXA_TEST_NAMESERVER_PORT"] = std::to_string(net_.port());
    std::vector<std::string> args = {"--listen", loopback(0), "--control-socket", control_};
    if (with_http) args.insert(args.end(), {"--http-listen", loopback(0)});
    auto process = std::make_unique<RecursorProcess>(
        RecursorProcess::Options{.args = args, .env = env, .program = kLoopbackRecursorPath});
    const test::ProcessSockets sockets = test::waitForSockets(process->pid(), 1, with_http ? 1 : 0);
    EXPECT_EQ(sockets.udp.size(), 1u) << process->err();
    if (!sockets.udp.empty()) port_ = test::portOf(sockets.udp[0]);
    if (with_http && !sockets.tcp_listening.empty()) http_ = sockets.tcp_listening[0];
    EXPECT_TRUE(answersOn(port_)) << process->err();
    return process;
  }

  test::TestHierarchy net_;
  test::ScriptedServer* dead_ = nullptr;
  test::TempDir dir_;
  std::string control_;
  std::string http_;  // the HTTP endpoint's address, when started with one
  std::uint16_t port_ = 0;
};

// What one datagram gets from the running program: a reply (none: not a single
// byte within a second) and the counters of "/stats" it raises.
struct DatagramCase {
  std::string label;
  Bytes datagram;
  std::optional<Bytes> reply;
  std::map<std::string, std::uint64_t> raised;  // every other counter stays
};

class DatagramOutcomeTest : public RecursorUnderDeadZonesTest, public ::testing::WithParamInterface<DatagramCase> {};

const std::string_view kCountersOfStats[] = {"queries_total",    "queries_success", "queries_nxdomain",
                                             "queries_servfail", "queries_refused", "queries_timeout",
                                             "cache_hits",       "cache_misses"};

TEST_P(DatagramOutcomeTest, ReplyAndCountsOfOneDatagram) {
  const DatagramCase& c = GetParam();
  auto daemon = startDaemon({}, true);
  UdpClient client(port_);
  // The name every row asks is cached, so that the hit road sees each datagram too.
  ASSERT_TRUE(client.ask(query("www.example.test", kTypeA, 0x0001)).has_value()) << daemon->err();
  const std::string before = httpStats(http_);

  client.send(c.datagram);
  const auto reply = client.receive(c.reply ? static_cast<int>(kQuestionDeadlineMs) + 3000 : 1000);
  if (c.reply) {
    ASSERT_TRUE(reply.has_value()) << "no reply";
    EXPECT_EQ(*reply, *c.reply);
  } else {
    EXPECT_FALSE(reply.has_value()) << "a reply of " << reply->size() << " bytes";
  }
  const std::string after = httpStats(http_);
  for (std::string_view counter : kCountersOfStats) {
    const std::string key(counter);
    const std::uint64_t raised = c.raised.contains(key) ? c.raised.at(key) : 0;
    EXPECT_EQ(statValue(after, key), statValue(before, key) + raised) << key << "\n" << after;
  }

  auto next = client.ask(query("www.example.test", kTypeA, 0x0002));
  ASSERT_TRUE(next.has_value()) << "the next query is answered";
  EXPECT_EQ(test::readU16At(*next, 0), 0x0002);
  EXPECT_EQ(test::readU16At(*next, 6), 1) << "with its answer";
}

// A request for www.example.test A with `opcode`, and its NOTIMP (QR, the
// opcode, RA, RCODE 4, the question).
Bytes requestWithOpcode(std::uint16_t opcode) {
  return MessageBuilder().id(0x0E00 + opcode).flags(static_cast<std::uint16_t>(opcode << 11))
      .question("www.example.test", kTypeA).build();
}
Bytes notImpFor(std::uint16_t opcode) {
  return MessageBuilder().id(0x0E00 + opcode).flags(static_cast<std::uint16_t>(0x8084 | opcode << 11))
      .question("www.example.test", kTypeA).build();
}

DatagramCase notImpRow(std::string label, std::uint16_t opcode) {
  return {std::move(label), requestWithOpcode(opcode), notImpFor(opcode), {{"queries_total", 1}}};
}

INSTANTIATE_TEST_SUITE_P(
    Rows, DatagramOutcomeTest,
    ::testing::Values(
        // RFC 1035 4.1.1: a response is never answered, or two servers would
        // bounce it between them.
        DatagramCase{"ReplyWithItsAnswer",
                     MessageBuilder().id(0x0A01).flags(test::kFlagQr | test::kFlagRd | test::kFlagRa)
                         .question("www.example.test", kTypeA)
                         .answer(test::record("www.example.test", kTypeA, 60, test::rdataA("192.0.2.80"))).build(),
                     std::nullopt,
                     {}},
        DatagramCase{"QrSetOnACachedQuestion",
                     MessageBuilder().id(0x0A02).flags(test::kFlagQr | test::kFlagRd)
                         .question("www.example.test", kTypeA).build(),
                     std::nullopt,
                     {}},
        // Requests of other kinds are not resolved.
        notImpRow("Iquery", 1), notImpRow("Status", 2), notImpRow("Notify", 4), notImpRow("Update", 5),
        notImpRow("Opcode15", 15),
        // Both servers of silent.test are asked until the question's deadline.
        DatagramCase{"NameUnderADeadZone", query("www.silent.test", kTypeA, 0x0D01),
                     MessageBuilder().id(0x0D01).flags(0x8182).question("www.silent.test", kTypeA).build(),
                     {{"queries_total", 1}, {"queries_timeout", 1}, {"cache_misses", 1}}}),
    [](const ::testing::TestParamInfo<DatagramCase>& info) { return info.param.label; });

// Many lookups under the dead zone, more than the daemon has threads:
// cached names are still answered before any of them ends, every one of them
// ends with SERVFAIL by its deadline, and SHUTDOWN while they hang completes
// within that deadline too.
TEST_F(RecursorUnderDeadZonesTest, CachedNamesAreAnsweredAtOnceWhileLookupsHang) {
  auto daemon = startDaemon();
  UdpClient cached(port_);
  ASSERT_TRUE(cached.ask(query("www.example.test", kTypeA, 1)).has_value()) << daemon->err();

  UdpClient hanging(port_);
  constexpr std::size_t kHanging = 40;
  for (std::size_t i = 0; i < kHanging; ++i) {
    hanging.send(query("n" + std::to_string(i) + ".dead.test", kTypeA, static_cast<std::uint16_t>(0xD000 + i)));
  }
  ASSERT_TRUE(dead_->waitForQueries(kHanging, kReplyWaitMs)) << "every lookup hangs";
  const auto hang_started = std::chrono::steady_clock::now();

  std::vector<double> latencies_ms;
  for (std::uint16_t i = 0; i < 20; ++i) {
    const auto asked = std::chrono::steady_clock::now();
    auto reply = cached.ask(query("www.example.test", kTypeA, static_cast<std::uint16_t>(0x100 + i)));
    ASSERT_TRUE(reply.has_value());
    latencies_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count());
    EXPECT_EQ(test::readU16At(*reply, 6), 1) << "the cached answer";
  }
  EXPECT_FALSE(hanging.receive(0).has_value()) << "the cached names were answered before any hanging lookup ended";
  std::sort(latencies_ms.begin(), latencies_ms.end());
  std::cout << "cached-name latency while " << kHanging << " lookups hang: median " << latencies_ms[10]
            << " ms, max " << latencies_ms.back() << " ms\n";

  std::set<std::uint16_t> failed;
  while (failed.size() < kHanging) {
    auto reply = hanging.receive(static_cast<int>(kQuestionDeadlineMs) + 3000);
    ASSERT_TRUE(reply.has_value()) << failed.size() << " of " << kHanging << " ended";
    EXPECT_EQ((*reply)[3] & 0x0F, 2) << "SERVFAIL";
    failed.insert(test::readU16At(*reply, 0));
  }
  const double servfail_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - hang_started).count();
  std::cout << "time to the last SERVFAIL: " << servfail_s << " s\n";
  EXPECT_LT(servfail_s, kQuestionDeadlineMs / 1000.0 + 3) << "each ends by its deadline";

  // SHUTDOWN while new lookups hang: the daemon waits for them, but only
  // until their deadline.
  for (std::size_t i = 0; i < kHanging; ++i) {
    hanging.send(query("m" + std::to_string(i) + ".dead.test", kTypeA, static_cast<std::uint16_t>(0xE000 + i)));
  }
  ASSERT_TRUE(dead_->waitForQueries(2 * kHanging, kReplyWaitMs));
  const auto shutdown_at = std::chrono::steady_clock::now();
  EXPECT_EQ(controlCommand(control_, "SHUTDOWN"), "OK\n");
  const auto status = daemon->waitExit(static_cast<int>(kQuestionDeadlineMs) + 6000);
  ASSERT_TRUE(status.has_value()) << "still running after SHUTDOWN";
  EXPECT_EQ(*status, 0) << daemon->err();
  std::cout << "SHUTDOWN with " << kHanging << " lookups hanging took "
            << std::chrono::duration<double>(std::chrono::steady_clock::now() - shutdown_at).count() << " s\n";
}

// The same question asked again and again while its lookup hangs, and right
// after it failed, costs one upstream query.
TEST_F(RecursorUnderDeadZonesTest, RepeatedQuestionIsResolvedOnceAndItsFailureRemembered) {
  auto daemon = startDaemon();
  UdpClient client(port_);
  for (std::uint16_t id = 1; id <= 3; ++id) {
    client.send(query("www.dead.test", kTypeA, id));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  std::set<std::uint16_t> answered;
  while (answered.size() < 3) {
    auto reply = client.receive(static_cast<int>(kQuestionDeadlineMs) + 3000);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ((*reply)[3] & 0x0F, 2);
    answered.insert(test::readU16At(*reply, 0));
  }
  auto again = client.ask(query("www.dead.test", kTypeA, 4));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)[3] & 0x0F, 2) << "the remembered failure";
  EXPECT_EQ(net_.queriesBelow("dead.test.", kDead), 1u) << "one upstream query for four clients";
}

// A flood of names that do not exist: once the caches are full, resident
// memory stays where it is however many more names come.
// AddressSanitizer keeps freed blocks in a quarantine of up to 256 MiB and
// never returns them, so resident memory says nothing about the cache there.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kFreedMemoryIsHeld = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kFreedMemoryIsHeld = true;
#else
constexpr bool kFreedMemoryIsHeld = false;
#endif
#else
constexpr bool kFreedMemoryIsHeld = false;
#endif

TEST_F(RecursorUnderDeadZonesTest, ResidentMemoryStaysFlatUnderARandomNameFlood) {
  if (kFreedMemoryIsHeld) GTEST_SKIP() << "AddressSanitizer's quarantine holds freed memory";
  auto daemon = startDaemon({{"VEXA_TEST_CACHE_MAX_MB", "4"}});
  constexpr std::size_t kRound = 25000;
  ASSERT_EQ(askNames(port_, "r", "example.test", 0, kRound), kRound);
  const std::size_t filled_kib = residentKib(daemon->pid());
  ASSERT_EQ(askNames(port_, "r", "example.test", kRound, 2 * kRound), 2 * kRound);
  const std::size_t after_kib = residentKib(daemon->pid());
  std::cout << "resident memory after " << kRound << " names: " << filled_kib / 1024 << " MiB, after "
            << 3 * kRound << ": " << after_kib / 1024 << " MiB\n";
  ASSERT_GT(filled_kib, 0u);
  // A generous bound: the cache itself stays within 4 MiB; what may still
  // move is the allocator's own bookkeeping.
  EXPECT_LT(after_kib, filled_kib + 8 * 1024) << "memory kept growing";
  EXPECT_EQ(controlCommand(control_, "SHUTDOWN"), "OK\n");
  EXPECT_EQ(daemon->waitExit(5000), std::optional<int>(0));
}

// ---------------------------------------------------------------------------
// Validation on the signed lab: dig +dnssec against the program, whose anchor
// is the lab's root key.

class DnssecLabServingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    lab_ = std::make_unique<test::SignedLab>(std::string(TEST_SOURCE_DIR) + "/../scripts/make-signed-lab.sh");
  }
  static void TearDownTestSuite() { lab_.reset(); }

  void SetUp() override { ASSERT_EQ(lab_->error(), ""); }

  std::unique_ptr<RecursorProcess> startDaemon(std::vector<std::string> extra) {
    std::vector<std::string> args = {"--listen", loopback(0)};
    args.insert(args.end(), extra.begin(), extra.end());
    auto process = startOnHierarchy(lab_->port(), args, {{"VEXA_TEST_ROOT_KSK", lab_->rootKskText()}});
    const test::ProcessSockets sockets = test::waitForSockets(process->pid(), 1, 0);
    EXPECT_EQ(sockets.udp.size(), 1u) << process->err();
    if (sockets.udp.size() == 1) port_ = test::portOf(sockets.udp[0]);
    EXPECT_TRUE(answersOn(port_)) << process->err();
    return process;
  }

  // "NOERROR ad", "NOERROR" or "SERVFAIL" for one question asked with +dnssec.
  std::string verdict(const std::string& name) { return verdictAt("127.0.0.1", port_, name, "A"); }

  static std::string verdictAt(const std::string& server, std::uint16_t port, const std::string& name,
                               const std::string& type) {
    const DigAnswer answer = digAt(server, port, name, type, "+dnssec");
    return answer.status + (answer.flags.contains("ad") ? " ad" : "");
  }

  static inline std::unique_ptr<test::SignedLab> lab_;
  std::uint16_t port_ = 0;
};

struct LabVerdict {
  const char* name;
  const char* validating;  // the program's verdict with validation on
};

const LabVerdict kLabVerdicts[] = {
    {"www.alg8.test", "NOERROR ad"},     {"www.alg10.test", "NOERROR ad"},
    {"www.alg13.test", "NOERROR ad"},    {"www.alg14.test", "NOERROR ad"},
    {"www.alg15.test", "NOERROR ad"},    {"cname.alg13.test", "NOERROR ad"},
    {"new-name.wild.test", "NOERROR"},   {"www.ed448.test", "NOERROR"},
    {"www.unsigned.test", "NOERROR"},    {"alias.unsigned.test", "NOERROR"},
    {"www.inner.nocut.test", "NOERROR"},
    {"www.badsig.test", "SERVFAIL"},     {"www.expired.test", "SERVFAIL"},
    {"www.nokey.test", "SERVFAIL"},
};

TEST_F(DnssecLabServingTest, AdExactlyOnSecureAnswers) {
  auto process = startDaemon({});
  for (const LabVerdict& c : kLabVerdicts) EXPECT_EQ(verdict(c.name), c.validating) << c.name;
  // A cached answer keeps its verdict.
  EXPECT_EQ(verdict("www.alg15.test"), "NOERROR ad");
  EXPECT_EQ(verdict("www.badsig.test"), "SERVFAIL") << "a bogus answer is never cached";
}

// A client that validates every signature itself: Debian's Unbound, forwarding
// to the program with the lab's anchor. Every answer the program proves must
// prove there too, CNAME chains across zones included; and so must the
// negative answer to a DS question for a name that owns a CNAME, whose chain
// goes out with its signatures as well.
TEST_F(DnssecLabServingTest, ValidatingForwarderDownstreamProvesEverySecureAnswer) {
  auto process = startDaemon({});
  std::string error;
  auto unbound = test::UnboundForwarder::start({.address = test::SignedLab::kFrontAddress,
                                                .port = lab_->port(),
                                                .upstream_address = "127.0.0.1",
                                                .upstream_port = port_,
                                                .trust_anchor_file = lab_->dir() + "/root.anchor"},
                                               error);
  ASSERT_NE(unbound, nullptr) << error;
  for (const LabVerdict& c : kLabVerdicts) {
    if (std::string_view(c.validating) != "NOERROR ad") continue;
    EXPECT_EQ(verdictAt(test::SignedLab::kFrontAddress, lab_->port(), c.name, "A"), "NOERROR ad")
        << c.name << "\n" << unbound->log();
  }
  EXPECT_EQ(verdictAt(test::SignedLab::kFrontAddress, lab_->port(), "cname.alg13.test", "DS"), "NOERROR ad")
      << unbound->log();
}

// RFC 6840 5.1: the NSEC of alpha.case.test. names MiXeD.case.test. as it was
// written and signed; it verifies only with the next name's case kept.
TEST_F(DnssecLabServingTest, NsecWithAMixedCaseNextNameValidates) {
  auto process = startDaemon({});
  EXPECT_EQ(verdictAt("127.0.0.1", port_, "alpha.case.test", "NSEC"), "NOERROR ad");
  const DigAnswer any = dig(port_, "alpha.case.test", "ANY", "+dnssec +notcp");  // dig asks ANY over TCP otherwise
  EXPECT_EQ(any.status + (any.flags.contains("ad") ? " ad" : ""), "NOERROR ad") << any.text;
}

// A question of type RRSIG gets the signatures as NSD serves them, without
// AD: no signature covers signatures.
TEST_F(DnssecLabServingTest, RrsigQuestionIsAnsweredWithoutAd) {
  auto process = startDaemon({});
  const DigAnswer answer = dig(port_, "www.alg13.test", "RRSIG", "+dnssec");
  EXPECT_EQ(answer.status, "NOERROR") << answer.text;
  EXPECT_FALSE(answer.flags.contains("ad")) << answer.text;
  ASSERT_FALSE(answer.answer.empty()) << answer.text;
  for (const std::string& record : answer.answer) EXPECT_EQ(record.substr(0, 21), "www.alg13.test. RRSIG") << answer.text;
}

// Ten signed CNAMEs: a client without EDNS gets the whole chain within 512
// bytes, as before the chain carried its signatures; a client that sets DO
// gets every CNAME with its RRSIG.
TEST_F(DnssecLabServingTest, SignedChainOfTenCnamesCarriesItsSignaturesOnlyWithDo) {
  auto process = startDaemon({});
  for (int round = 0; round < 2; ++round) {  // resolved, then from the cache
    const DigAnswer plain = dig(port_, "c1.chain.test", "A", "+noedns");
    EXPECT_EQ(plain.status, "NOERROR") << plain.text;
    EXPECT_FALSE(plain.flags.contains("tc")) << plain.text;
    EXPECT_LE(plain.size, 512) << plain.text;
    // The CNAMEs, then the final answer with its own RRSIG.
    ASSERT_EQ(plain.answer.size(), 12u) << plain.text;
    EXPECT_EQ(plain.answer[9], "c10.chain.test. CNAME www.chain.test.");
    EXPECT_EQ(plain.answer[10].substr(0, 18), "www.chain.test. A ");
    EXPECT_EQ(plain.answer[11].substr(0, 24), "www.chain.test. RRSIG A ");

    const DigAnswer signed_chain = dig(port_, "c1.chain.test", "A", "+dnssec +bufsize=4096");
    EXPECT_EQ(signed_chain.status, "NOERROR") << signed_chain.text;
    EXPECT_TRUE(signed_chain.flags.contains("ad")) << signed_chain.text;
    ASSERT_EQ(signed_chain.answer.size(), 22u) << signed_chain.text;
    for (std::size_t i = 0; i < 20; i += 2) {
      EXPECT_EQ(signed_chain.answer[i + 1].substr(0, signed_chain.answer[i].find(' ') + 12),
                signed_chain.answer[i].substr(0, signed_chain.answer[i].find(' ')) + " RRSIG CNAME")
          << signed_chain.text;
    }
  }
}

TEST_F(DnssecLabServingTest, DisabledValidationTurnsEveryVerdictOff) {
  auto process = startDaemon({"--disable-dnssec"});
  for (const LabVerdict& c : kLabVerdicts) EXPECT_EQ(verdict(c.name), "NOERROR") << c.name;
}

}  // namespace
}  // namespace dns
