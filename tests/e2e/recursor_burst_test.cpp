// The running `recursor` under a burst of cache misses into a zone whose name
// servers never answer: the loopback recursor program as a child process
// (optionally under a low open-file limit), a scripted hierarchy on loopback
// ("dead.test" delegated to silent servers, "example.test" answering at once),
// and the test as the client over UDP, HTTP and the control socket.
//
// What is asserted holds whatever the machine's speed: every datagram of the
// burst gets exactly one reply (a SERVFAIL: nothing can be learnt from a
// silent server), the probes asked meanwhile (a cached name, or new names of
// the healthy zone) are answered correctly while misses still wait, and the
// HTTP endpoint and the control socket answer. How fast is for
// scripts/burst.sh to measure. So that the kernel never drops a datagram
// before the program could read it (which says something about the machine,
// not the program), the burst is sent in chunks, each once the server's
// listening sockets hold nothing unread; the misses still wait together, as a
// silent server keeps each of them for seconds.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/io.hpp"
#include "support/child_process.hpp"
#include "support/mini_authority.hpp"
#include "support/process_sockets.hpp"
#include "support/stream_client.hpp"
#include "support/temp_dir.hpp"
#include "support/test_hierarchy.hpp"
#include "support/test_packets.hpp"
#include "support/udp_client.hpp"

namespace dns {
namespace {

using test::Bytes;
using test::MessageBuilder;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kTypeA = 1;
constexpr std::uint8_t kNoError = 0;
constexpr std::uint8_t kServfail = 2;
// Generous bounds on waits that end far sooner: the program answers every
// question within about 4 s of reading it.
constexpr int kReplyWaitMs = 20000;
constexpr int kProbeWaitMs = 10000;
// Client sockets a burst is spread over: each holds at most its share of the
// replies in its default receive buffer, however late the test reads them.
constexpr std::size_t kBurstSockets = 100;
// Datagrams sent at a time before the server's listening sockets must be
// empty again: far fewer than one default receive buffer holds.
constexpr std::size_t kChunk = 64;
// Lines the program may log during a burst: a few for what it meets, none
// for each datagram, resolution or failed accept.
constexpr std::size_t kMaxLogLines = 100;

Bytes query(std::string_view name, std::uint16_t id) {
  return MessageBuilder().id(id).flags(test::kFlagRd).question(name, kTypeA).build();
}

// The question section of `query`, which a reply echoes.
Bytes questionOf(const Bytes& query) { return Bytes(query.begin() + 12, query.end()); }

// True when `reply` answers a query with `question`: QR set and the question
// echoed after the header.
bool answersQuestion(const Bytes& reply, const Bytes& question) {
  return reply.size() >= 12 + question.size() && (reply[2] & 0x80) != 0 &&
         std::equal(question.begin(), question.end(), reply.begin() + 12);
}

std::size_t logLines(const test::ChildProcess& process) {
  const std::string log = process.err();
  return static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n'));
}

// Line `n` (from 0) of what the process logged.
std::string logLine(const test::ChildProcess& process, std::size_t n) {
  std::istringstream log(process.err());
  std::string line;
  for (std::size_t k = 0; k <= n && std::getline(log, line); ++k) {
  }
  return line;
}

std::uint8_t rcodeOf(const Bytes& reply) { return reply[3] & 0x0F; }

// The burst: query i asks "m<i>.dead.test" A from socket i % kBurstSockets
// with ID i / kBurstSockets; every reply is matched by socket and ID. The
// sockets are connected to the server, so what they read is the server's.
class Burst {
 public:
  // `listen`: the address of the server (process `pid`), "127.0.0.1:5353".
  Burst(pid_t pid, const std::string& listen, std::size_t count) : pid_(pid), listen_(listen), replies_(count, 0) {
    const SocketAddress server = *SocketAddress::fromIp(listen.substr(0, listen.rfind(':')), test::portOf(listen));
    for (std::size_t s = 0; s < std::min(count, kBurstSockets); ++s) {
      sockets_.push_back(test::connectedUdpSocket(server));
      EXPECT_TRUE(sockets_.back()) << "client socket " << s;
    }
    for (std::size_t i = 0; i < count; ++i) {
      const auto id = static_cast<std::uint16_t>(i / sockets_.size());
      queries_.push_back(query("m" + std::to_string(i) + ".dead.test", id));
    }
  }

  // Sends every query, a chunk at a time, each once the server has read the
  // ones before; false when it stops reading for kReplyWaitMs.
  bool send() {
    for (std::size_t i = 0; i < queries_.size(); ++i) {
      const Bytes& q = queries_[i];
      (void)::send(sockets_[i % sockets_.size()].get(), q.data(), q.size(), 0);
      const bool chunk_sent = (i + 1) % kChunk == 0 || i + 1 == queries_.size();
      const auto read_by_server = [&] {
        readAll();
        return !test::udpQueuesOf(pid_, listen_).unread;
      };
      if (chunk_sent && !test::waitFor(read_by_server, kReplyWaitMs)) return false;
    }
    return true;
  }

  // Reads every reply that has arrived.
  void readAll() {
    Bytes buffer(4096);
    for (std::size_t s = 0; s < sockets_.size(); ++s) {
      for (;;) {
        const ssize_t n = ::recv(sockets_[s].get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n < 0) break;
        count(s, Bytes(buffer.begin(), buffer.begin() + n));
      }
    }
  }

  // Waits up to `timeout_ms` for replies, and reads them.
  void await(int timeout_ms) {
    std::vector<pollfd> entries;
    for (const Fd& fd : sockets_) entries.push_back({fd.get(), POLLIN, 0});
    if (::poll(entries.data(), entries.size(), timeout_ms) > 0) readAll();
  }

  std::size_t size() const { return queries_.size(); }
  std::size_t answered() const { return answered_; }
  bool waiting() const { return answered_ < size(); }

  // What went wrong, by the names of the queries; empty when every query
  // had exactly one SERVFAIL.
  std::string faults() const {
    std::map<std::string, std::vector<std::string>> by_kind;
    for (std::size_t i = 0; i < size(); ++i) {
      const std::string name = "m" + std::to_string(i);
      if (replies_[i] == 0) by_kind["no reply"].push_back(name);
      if (replies_[i] > 1) by_kind["more than one reply"].push_back(name + " (" + std::to_string(replies_[i]) + ")");
    }
    if (other_rcodes_ > 0) by_kind["a reply other than SERVFAIL"].push_back(std::to_string(other_rcodes_) + " replies");
    if (strays_ > 0) by_kind["a reply matching no query"].push_back(std::to_string(strays_) + " replies");
    std::string text;
    for (const auto& [kind, names] : by_kind) {
      text += kind + ": " + std::to_string(names.size()) + " of " + std::to_string(size()) + ", e.g.";
      for (std::size_t k = 0; k < std::min<std::size_t>(names.size(), 5); ++k) text += " " + names[k];
      text += "\n";
    }
    return text;
  }

 private:
  void count(std::size_t socket, const Bytes& reply) {
    const std::size_t i = reply.size() < 12 ? size() : test::readU16At(reply, 0) * sockets_.size() + socket;
    if (i >= size() || !answersQuestion(reply, questionOf(queries_[i]))) {
      ++strays_;
      return;
    }
    if (replies_[i]++ > 0) return;
    ++answered_;
    if (rcodeOf(reply) != kServfail) ++other_rcodes_;
  }

  pid_t pid_;
  std::string listen_;
  std::vector<Fd> sockets_;
  std::vector<Bytes> queries_;
  std::vector<int> replies_;
  std::size_t answered_ = 0;
  std::size_t other_rcodes_ = 0;
  std::size_t strays_ = 0;
};

enum class Probe { cached_name, new_healthy_names };

struct BurstCase {
  std::string label;
  std::size_t silent_servers;  // of dead.test
  std::size_t misses;
  std::size_t open_files;  // the program's limit; 0: the test's own
  Probe probe;
};

void PrintTo(const BurstCase& c, std::ostream* out) { *out << c.label; }

class RecursorBurstTest : public ::testing::TestWithParam<BurstCase> {
 protected:
  void SetUp() override {
    const BurstCase& c = GetParam();
    test::MiniAuthority root;
    root.zone(".").ns("test.", "ns.nic.test.").a("ns.nic.test.", "127.53.1.1");
    test::MiniAuthority tld;
    tld.zone("test.").ns("example.test.", "ns.example.test.").a("ns.example.test.", "127.53.2.1");
    const test::Handler silent = [](const test::Query&) { return std::optional<Bytes>(); };
    for (std::size_t s = 1; s <= c.silent_servers; ++s) {
      const std::string server = "ns" + std::to_string(s) + ".dead.test.";
      const std::string address = "127.53.9." + std::to_string(s);
      tld.ns("dead.test.", server).a(server, address);
      silent_.push_back(net_.serve(address, silent));
    }
    net_.serveRoots(root);
    net_.serve("127.53.1.1", tld);
    test::MiniAuthority example;
    example.zone("example.test.").a("www.example.test.", "192.0.2.80").a("new.example.test.", "192.0.2.81");
    // Every name below new.example.test exists, so each probe is a new name
    // the healthy zone answers with an address.
    net_.serve("127.53.2.1", [example = example.handler()](const test::Query& q) -> std::optional<Bytes> {
      const auto decoded = q.decoded();
      if (decoded && decoded->qtype == kTypeA &&
          test::MiniAuthority::isAtOrBelow(test::MiniAuthority::canonical(test::nameText(decoded->qname)),
                                           "new.example.test.")) {
        return test::replyTo(q.bytes, test::kFlagAa)
            .answer(test::record(test::nameText(decoded->qname), kTypeA, 60, test::rdataA("192.0.2.81")))
            .build();
      }
      return example(q);
    });
  }

  // The program with an HTTP endpoint and a control socket, answering the
  // cached name; empty (and a test failure) when it does not come up.
  std::unique_ptr<test::ChildProcess> startDaemon(std::size_t open_files) {
    std::string hints;
    for (std::string_view hint : test::kLoopbackRootHints) hints += (hints.empty() ? "" : ",") + std::string(hint);
    control_ = (dir_.path() / "control.sock").string();
    auto process = std::make_unique<test::ChildProcess>(test::ChildProcess::Options{
        .program = LOOPBACK_RECURSOR_PATH,
        .args = {"--listen", "127.0.0.1:0", "--http-listen", "127.0.0.1:0", "--control-socket", control_},
        .env = {{"VEXA_TEST_ROOT_HINTS", hints}, {"VEXA_TEST_NAMESERVER_PORT", std::to_string(net_.port())}},
        .drop_env_prefix = "DNS_",
        .open_files = open_files});
    const test::ProcessSockets sockets = test::waitForSockets(process->pid(), 1, 1);
    if (sockets.udp.size() != 1 || sockets.tcp_listening.size() != 1) {
      ADD_FAILURE() << "the program did not listen: " << process->err();
      return nullptr;
    }
    listen_ = sockets.udp[0];
    port_ = test::portOf(listen_);
    http_ = *SocketAddress::fromIp("127.0.0.1", test::portOf(sockets.tcp_listening[0]));
    test::UdpClient client(port_);
    if (!test::waitFor([&] { return client.ask(query("www.example.test", 1), 500).has_value(); }, kReplyWaitMs)) {
      ADD_FAILURE() << "the program did not answer: " << process->err();
      return nullptr;
    }
    return process;
  }

  // Asks the probe's n-th name from `client` and waits for its reply, reading
  // the burst's meanwhile; a fault, or empty when it was answered as it should
  // be.
  static std::string askProbe(const test::UdpClient& client, Probe probe, std::size_t n, Burst& burst) {
    const std::string name =
        probe == Probe::cached_name ? "www.example.test" : "p" + std::to_string(n) + ".new.example.test";
    const Bytes q = query(name, static_cast<std::uint16_t>(n));
    client.send(q);
    const auto until = Clock::now() + std::chrono::milliseconds(kProbeWaitMs);
    while (Clock::now() < until) {
      burst.readAll();
      const auto reply = client.receive(5);
      if (!reply || reply->size() < 12 || test::readU16At(*reply, 0) != test::readU16At(q, 0)) continue;
      if (!answersQuestion(*reply, questionOf(q))) return name + ": a reply to another question";
      if (rcodeOf(*reply) != kNoError) return name + ": RCODE " + std::to_string(rcodeOf(*reply));
      if (test::readU16At(*reply, 6) != 1) return name + ": no address";
      return "";
    }
    return name + ": no reply";
  }

  // Asks the HTTP endpoint and the control socket; a fault, or empty when both
  // answered.
  std::string askEndpoints() const {
    std::string faults;
    const auto health = test::exchange(http_, "GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    if (!health.bytes.starts_with("HTTP/1.1 200")) faults += "HTTP /health: \"" + health.bytes + "\"\n";
    const auto ping = test::exchangeUnix(control_, "PING\n");
    if (ping.bytes != "OK\n") faults += "control socket PING: \"" + ping.bytes + "\"\n";
    return faults;
  }

  // How many servers of dead.test have been asked anything.
  std::size_t silentServersAsked() const {
    return static_cast<std::size_t>(std::count_if(silent_.begin(), silent_.end(),
                                                  [](const test::ScriptedServer* s) { return s->queryCount() > 0; }));
  }

  test::TestHierarchy net_;
  std::vector<test::ScriptedServer*> silent_;
  test::TempDir dir_;
  std::string control_;
  SocketAddress http_;
  std::string listen_;  // the program's UDP address as /proc shows it
  std::uint16_t port_ = 0;
};

TEST_P(RecursorBurstTest, EveryDatagramOneReplyWhileProbesAndEndpointsAreServed) {
  const BurstCase& c = GetParam();
  auto daemon = startDaemon(c.open_files);
  ASSERT_NE(daemon, nullptr);

  // The delegation to the silent servers is learnt once one of them is asked.
  test::UdpClient warm(port_);
  warm.send(query("warm.dead.test", 1));
  ASSERT_TRUE(test::waitFor([&] { return silentServersAsked() > 0; }, kReplyWaitMs)) << daemon->err();

  Burst burst(daemon->pid(), listen_, c.misses);
  const std::size_t lines_before = logLines(*daemon);
  const std::uint64_t drops_before = test::udpQueuesOf(daemon->pid(), listen_).drops;
  ASSERT_TRUE(burst.send()) << "the program stopped reading its socket; " << burst.answered() << " of "
                            << burst.size() << " answered\n" << daemon->err();

  // While the misses wait (a silent server keeps each for seconds): probes,
  // one at a time, until the last miss is answered, and the endpoints every
  // quarter of a second.
  const test::UdpClient prober(port_);
  std::vector<std::string> probe_faults, endpoint_faults;
  std::size_t probes = 0, probes_while_misses_waited = 0, endpoint_checks = 0;
  const auto until = Clock::now() + std::chrono::milliseconds(kReplyWaitMs);
  auto next_endpoint_check = Clock::now();
  while (burst.waiting() && Clock::now() < until) {
    std::string fault = askProbe(prober, c.probe, probes++, burst);
    if (!fault.empty()) probe_faults.push_back(std::move(fault));
    if (burst.waiting()) ++probes_while_misses_waited;
    if (Clock::now() >= next_endpoint_check) {
      ++endpoint_checks;
      if (std::string faults = askEndpoints(); !faults.empty()) endpoint_faults.push_back(std::move(faults));
      next_endpoint_check = Clock::now() + std::chrono::milliseconds(250);
    }
    burst.await(c.probe == Probe::cached_name ? 10 : 50);
  }
  // A second reply to a datagram would come soon after its first.
  burst.await(1000);
  burst.readAll();
  const std::uint64_t drops = test::udpQueuesOf(daemon->pid(), listen_).drops - drops_before;

  const std::size_t lines = logLines(*daemon) - lines_before;
  std::cout << c.label << ": " << burst.answered() << " of " << burst.size() << " misses answered, " << probes
            << " probes (" << probes_while_misses_waited << " while misses waited), " << endpoint_checks
            << " endpoint checks, " << drops << " datagrams dropped at the program's sockets, "
            << lines << " lines logged\n";
  EXPECT_EQ(burst.faults(), "") << drops << " datagrams dropped at the program's sockets";
  EXPECT_TRUE(probe_faults.empty()) << probe_faults.size() << " of " << probes << " probes failed, first "
                                    << probe_faults.front();
  EXPECT_GT(probes_while_misses_waited, 0u) << "no probe was answered while misses waited";
  EXPECT_LT(lines, kMaxLogLines) << "lines logged during the burst, the first: " << logLine(*daemon, lines_before);
  EXPECT_TRUE(endpoint_faults.empty()) << endpoint_faults.size() << " of " << endpoint_checks
                                       << " endpoint checks failed, first:\n" << endpoint_faults.front();
}

INSTANTIATE_TEST_SUITE_P(
    Bursts, RecursorBurstTest,
    ::testing::Values(
        // A cached name stays a cache hit however many misses wait.
        BurstCase{"OneSilentServer", 1, 5000, 0, Probe::cached_name},
        // Each miss may ask all 13 servers at once, and descriptors are
        // scarce: new names of a healthy zone still resolve.
        BurstCase{"ThirteenSilentServersFewDescriptors", 13, 2000, 1024, Probe::new_healthy_names}),
    [](const ::testing::TestParamInfo<BurstCase>& info) { return info.param.label; });

}  // namespace
}  // namespace dns
