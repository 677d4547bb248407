// The IPv4 sockets a process holds, read from /proc: which addresses a
// program started with port 0 (or its defaults) really bound.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace dns::test {

struct ProcessSockets {
  std::vector<std::string> udp;            // bound UDP sockets, "127.0.0.1:5353"
  std::vector<std::string> tcp_listening;  // listening TCP sockets
};

ProcessSockets socketsOf(pid_t pid);

// Waits until `pid` holds at least `udp` UDP sockets and `tcp_listening`
// listening TCP sockets, for at most `timeout_ms`; what it holds by then.
ProcessSockets waitForSockets(pid_t pid, std::size_t udp, std::size_t tcp_listening, int timeout_ms = 5000);

// The port of "host:port".
std::uint16_t portOf(const std::string& address);

}  // namespace dns::test
