// A real NSD authoritative server run by a test as an ordinary child process.
//
// Each instance gets its own temporary directory with its configuration, pid
// file, transfer state and log; the zone files are read from a source folder.
// The server is stopped (SIGTERM, then reaped) when the object is destroyed.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace dns::testing {

class NsdServer {
 public:
  struct Zone {
    std::string name;  // "example.test." or "." for the root
    std::string file;  // file name inside the zone folder
  };

  struct Options {
    std::vector<std::string> addresses;  // IPv4 loopback addresses to serve on
    std::uint16_t port = 0;
    std::string zone_dir;  // absolute folder holding the zone files
    std::vector<Zone> zones;
  };

  // Path of the nsd program, or empty when it is not installed.
  static std::string binaryPath();

  // Starts the server and waits until it answers an SOA query for its first
  // zone on every address, however long a busy machine makes its start take.
  // Null when it exits first (or runs for two minutes without answering);
  // the reason is in `error`.
  static std::unique_ptr<NsdServer> start(const Options& options, std::string& error);

  NsdServer(const NsdServer&) = delete;
  NsdServer& operator=(const NsdServer&) = delete;
  ~NsdServer();

  // The server's own log (useful in failure messages).
  std::string log() const;

 private:
  NsdServer() = default;
  void stop();

  pid_t pid_ = -1;
  std::string dir_;
};

}  // namespace dns::testing
