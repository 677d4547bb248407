#include "support/nsd_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

namespace dns::testing {
namespace {

// A minimal SOA query for `zone` built by hand, so that the readiness probe does
// not depend on the codec under test.
std::vector<std::uint8_t> soaQuery(const std::string& zone) {
  std::vector<std::uint8_t> q = {0x4e, 0x53, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  std::string_view rest = zone;
  while (!rest.empty() && rest != ".") {
    auto dot = rest.find('.');
    auto label = rest.substr(0, dot);
    q.push_back(static_cast<std::uint8_t>(label.size()));
    q.insert(q.end(), label.begin(), label.end());
    rest = dot == std::string_view::npos ? std::string_view{} : rest.substr(dot + 1);
  }
  q.insert(q.end(), {0, 0, 6, 0, 1});
  return q;
}

// Probes address:port until the server answers or `gone` says it never will.
// The probes go out on one connected socket, a new one every kProbeEveryMs,
// and a reply to any of them counts: on a busy machine the server may answer
// later than the next probe goes out, and its reply is still seen.
bool answersBefore(const std::string& address, std::uint16_t port, const std::vector<std::uint8_t>& probe,
                   const std::function<bool()>& gone) {
  constexpr int kProbeEveryMs = 50;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
  bool ok = false;
  // Connected: only the server's own reply counts, never another program's.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0) {
    while (!ok && !gone()) {
      // Refused while the server has not bound its port yet: probed again.
      (void)::send(fd, probe.data(), probe.size(), 0);
      pollfd p{fd, POLLIN, 0};
      std::array<std::uint8_t, 4096> buf{};
      while (!ok && ::poll(&p, 1, kProbeEveryMs) == 1) {
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
        ok = n >= 12 && buf[0] == probe[0] && buf[1] == probe[1];
      }
    }
  }
  ::close(fd);
  return ok;
}

std::string configText(const NsdServer::Options& options, const std::string& dir) {
  std::ostringstream conf;
  conf << "server:\n";
  for (const auto& address : options.addresses) conf << "  ip-address: " << address << "\n";
  conf << "  port: " << options.port << "\n"
       << "  username: \"\"\n"
       << "  chroot: \"\"\n"
       << "  database: \"\"\n"
       << "  zonesdir: \"" << options.zone_dir << "\"\n"
       << "  pidfile: \"" << dir << "/nsd.pid\"\n"
       << "  xfrdfile: \"" << dir << "/xfrd.state\"\n"
       << "  zonelistfile: \"" << dir << "/zone.list\"\n"
       << "  logfile: \"" << dir << "/nsd.log\"\n"
       << "  server-count: 1\n"
       << "  verbosity: 1\n"
       << "remote-control:\n"
       << "  control-enable: no\n";
  for (const auto& zone : options.zones) {
    conf << "zone:\n  name: \"" << zone.name << "\"\n  zonefile: \"" << zone.file << "\"\n";
  }
  return conf.str();
}

// The direct children of `parent`, read from /proc.
std::vector<pid_t> childrenOf(pid_t parent) {
  std::vector<pid_t> children;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // Fields after the parenthesised command: state, then the parent's pid.
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    if (rest >> state >> ppid && ppid == parent) children.push_back(std::stoi(name));
  }
  return children;
}

// Every process below `root`: NSD's start-up process forks the main server
// process, which forks the serving processes.
std::vector<pid_t> descendantsOf(pid_t root) {
  std::vector<pid_t> all = childrenOf(root);
  for (std::size_t i = 0; i < all.size(); ++i) {
    for (pid_t child : childrenOf(all[i])) all.push_back(child);
  }
  return all;
}

// Waits for `pid` (a child, or an orphan handed to this subreaper) to end, for
// at most about two seconds, then kills it. A process that is not ours to wait
// for is only waited for until it has gone.
void reap(pid_t pid) {
  int status = 0;
  for (int i = 0; i < 200; ++i) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && ::kill(pid, 0) != 0)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
}

}  // namespace

std::string NsdServer::binaryPath() {
  for (const char* path : {"/usr/sbin/nsd", "/usr/local/sbin/nsd"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return {};
}

std::unique_ptr<NsdServer> NsdServer::start(const Options& options, std::string& error) {
  std::string nsd = binaryPath();
  if (nsd.empty()) {
    error = "nsd is not installed";
    return nullptr;
  }
  std::unique_ptr<NsdServer> server(new NsdServer());
  char pattern[] = "/tmp/vexa-nsd-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    error = "cannot create a temporary directory";
    return nullptr;
  }
  server->dir_ = pattern;
  const std::string conf = server->dir_ + "/nsd.conf";
  std::ofstream(conf) << configText(options, server->dir_);

  std::vector<std::string> args = {nsd, "-d", "-c", conf};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // NSD's serving processes outlive its main process by a moment; as their
  // subreaper this process can collect them instead of leaving zombies behind.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  server->pid_ = ::fork();
  if (server->pid_ == 0) {
    // Child: take NSD down with the test process should the test die early.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  if (server->pid_ < 0) {
    error = "cannot start nsd";
    return nullptr;
  }

  const auto probe = soaQuery(options.zones.empty() ? "." : options.zones.front().name);
  // NSD's start is waited for, however long a busy machine makes it take,
  // until it answers or exits; only a server that runs and never answers is
  // given up on, long after any start.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  bool exited = false;
  const auto gone = [&] {
    int status = 0;
    exited = exited || ::waitpid(server->pid_, &status, WNOHANG) == server->pid_;
    return exited || std::chrono::steady_clock::now() > give_up;
  };
  for (const auto& address : options.addresses) {
    if (answersBefore(address, options.port, probe, gone)) continue;
    if (exited) {
      server->pid_ = -1;
      error = "nsd exited during start-up: " + server->log();
    } else {
      error = "nsd does not answer on " + address + ": " + server->log();
    }
    return nullptr;
  }
  return server;
}

NsdServer::~NsdServer() {
  stop();
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

void NsdServer::stop() {
  if (pid_ <= 0) return;
  const std::vector<pid_t> workers = descendantsOf(pid_);
  ::kill(pid_, SIGTERM);
  reap(pid_);
  for (pid_t worker : workers) reap(worker);
  pid_ = -1;
}

std::string NsdServer::log() const {
  std::ifstream in(dir_ + "/nsd.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace dns::testing
