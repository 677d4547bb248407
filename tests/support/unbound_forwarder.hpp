// Debian's Unbound run by a test as a validating forwarder: it listens on one
// address and port, forwards every question to one upstream resolver, and
// validates what it gets back from a trust-anchor file (DNSSEC as a client
// that checks every signature itself sees it). Stopped when the object goes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace dns::test {

class UnboundForwarder {
 public:
  struct Options {
    std::string address;  // IPv4 address to answer on
    std::uint16_t port = 0;
    std::string upstream_address;  // the resolver it forwards to, over UDP
    std::uint16_t upstream_port = 0;
    std::string trust_anchor_file;  // DNSKEY or DS records in zone-file form
  };

  // Path of the unbound program, or empty when it is not installed.
  static std::string binaryPath();

  // Starts Unbound and waits (at most a few seconds) until it answers on its
  // address. Null when that fails; the reason is in `error`.
  static std::unique_ptr<UnboundForwarder> start(const Options& options, std::string& error);

  // Unbound's own log: start-up, and the reason of every validation failure.
  std::string log() const { return process_ ? process_->err() : std::string(); }

 private:
  UnboundForwarder() = default;

  TempDir dir_;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace dns::test
