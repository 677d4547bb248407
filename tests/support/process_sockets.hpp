// The IPv4 sockets a process holds, asked through its descriptors: which
// addresses a program started with port 0 (or its defaults) really bound.
// Other programs' sockets, however fast they come and go, change nothing here.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace dns::test {

struct ProcessSockets {
  // Local addresses of the bound UDP sockets, "127.0.0.1:5353", each once
  // however many sockets share it.
  std::vector<std::string> udp;
  std::vector<std::string> tcp_listening;  // listening TCP sockets
  std::size_t udp_sockets = 0;             // UDP sockets, shared addresses counted each time
};

ProcessSockets socketsOf(pid_t pid);

// Waits until `pid` holds at least `udp` UDP addresses and `tcp_listening`
// listening TCP sockets, for at most `timeout_ms`; what it holds by then.
ProcessSockets waitForSockets(pid_t pid, std::size_t udp, std::size_t tcp_listening, int timeout_ms = 5000);

// What the kernel holds for the UDP sockets of `pid` bound to `address`
// ("127.0.0.1:5353"; all that share it): whether any has a datagram not yet
// read, and the datagrams dropped because a receive buffer was full.
struct UdpQueues {
  bool unread = false;
  std::uint64_t drops = 0;
};
UdpQueues udpQueuesOf(pid_t pid, const std::string& address);

// The port of "host:port".
std::uint16_t portOf(const std::string& address);

}  // namespace dns::test
