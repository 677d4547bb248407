#include "support/unbound_forwarder.hpp"

#include <unistd.h>

#include <chrono>
#include <sstream>

#include "base/io.hpp"
#include "support/test_packets.hpp"
#include "support/udp_client.hpp"

namespace dns::test {
namespace {

std::string configText(const UnboundForwarder::Options& options, const std::string& dir) {
  std::ostringstream conf;
  conf << "server:\n"
       << "  interface: " << options.address << "\n"
       << "  port: " << options.port << "\n"
       << "  do-ip6: no\n"
       // The upstream resolver serves UDP only.
       << "  do-tcp: no\n"
       << "  edns-buffer-size: 4096\n"
       << "  outgoing-interface: 127.0.0.1\n"
       << "  do-not-query-localhost: no\n"
       << "  access-control: 127.0.0.0/8 allow\n"
       << "  num-threads: 1\n"
       << "  so-reuseport: no\n"
       << "  username: \"\"\n"
       << "  chroot: \"\"\n"
       << "  directory: \"" << dir << "\"\n"
       << "  pidfile: \"" << dir << "/unbound.pid\"\n"
       << "  use-syslog: no\n"
       << "  logfile: \"\"\n"
       << "  verbosity: 1\n"
       // Every validation failure is logged with its reason.
       << "  val-log-level: 2\n"
       << "  module-config: \"validator iterator\"\n"
       << "  trust-anchor-file: \"" << options.trust_anchor_file << "\"\n"
       // Unbound answers names under test. itself (RFC 6761) unless told not to.
       << "  local-zone: \"test.\" nodefault\n"
       << "  qname-minimisation: no\n"
       << "  aggressive-nsec: no\n"
       << "  prefetch: no\n"
       << "remote-control:\n"
       << "  control-enable: no\n"
       << "forward-zone:\n"
       << "  name: \".\"\n"
       << "  forward-addr: " << options.upstream_address << "@" << options.upstream_port << "\n";
  return conf.str();
}

}  // namespace

std::string UnboundForwarder::binaryPath() {
  for (const char* path : {"/usr/sbin/unbound", "/usr/local/sbin/unbound"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return {};
}

std::unique_ptr<UnboundForwarder> UnboundForwarder::start(const Options& options, std::string& error) {
  const std::string unbound = binaryPath();
  if (unbound.empty()) {
    error = "unbound is not installed (Debian package unbound)";
    return nullptr;
  }
  std::unique_ptr<UnboundForwarder> forwarder(new UnboundForwarder());
  const std::string dir = forwarder->dir_.path().string();
  const std::string conf = forwarder->dir_.writeFile("unbound.conf", configText(options, dir));
  // -d: in the foreground, logging to standard error.
  forwarder->process_ =
      std::make_unique<ChildProcess>(ChildProcess::Options{.program = unbound, .args = {"-d", "-c", conf}});

  // A question-less query is answered (FORMERR) without any resolution.
  UdpClient client(*SocketAddress::fromIp(options.address, options.port));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!client.ask(MessageBuilder().id(0x0BAD).build(), 50)) {
    if (forwarder->process_->waitExit(0)) {
      error = "unbound exited during start-up: " + forwarder->log();
      return nullptr;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      error = "unbound does not answer on " + options.address + ": " + forwarder->log();
      return nullptr;
    }
  }
  // Late answers to the probes are not left for the test's own questions:
  // the client and its socket go with this function.
  return forwarder;
}

}  // namespace dns::test
