#include "support/process_sockets.hpp"

#include <linux/sock_diag.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <thread>

#include "base/io.hpp"
#include "base/socket.hpp"

namespace dns::test {
namespace {

// One IPv4 socket of a process, looked at through a duplicate of its
// descriptor.
struct HeldSocket {
  Fd fd;
  int type = 0;  // SOCK_DGRAM, SOCK_STREAM
  bool listening = false;
  std::string local;  // "127.0.0.1:5353"
};

int intOption(int fd, int option) {
  int value = 0;
  socklen_t length = sizeof(value);
  return ::getsockopt(fd, SOL_SOCKET, option, &value, &length) == 0 ? value : -1;
}

std::string localAddressText(int fd) {
  const auto address = localAddress(fd);
  return address ? address->toString() : "";
}

// The IPv4 sockets among the process's open descriptors, each duplicated
// into this process (pidfd_getfd) and asked directly. Unlike the kernel's
// socket tables (/proc/net/udp, which a reader walks in pieces while other
// programs open and close sockets, so that entries can be skipped), a
// process's descriptors change only by what the process itself does.
std::vector<HeldSocket> socketsHeldBy(pid_t pid) {
  std::vector<HeldSocket> sockets;
  const Fd process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!process) return sockets;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    if (!std::filesystem::read_symlink(entry.path(), error).string().starts_with("socket:[")) continue;
    const int target = std::stoi(entry.path().filename().string());
    Fd fd(static_cast<int>(::syscall(SYS_pidfd_getfd, process.get(), target, 0)));
    if (!fd || intOption(fd.get(), SO_DOMAIN) != AF_INET) continue;
    const int type = intOption(fd.get(), SO_TYPE);
    const bool listening = intOption(fd.get(), SO_ACCEPTCONN) == 1;
    std::string local = localAddressText(fd.get());
    // Caught between socket() and bind(): no port yet, nobody can reach it.
    if (local.empty() || local.ends_with(":0")) continue;
    sockets.push_back({.fd = std::move(fd), .type = type, .listening = listening, .local = std::move(local)});
  }
  return sockets;
}

}  // namespace

ProcessSockets socketsOf(pid_t pid) {
  ProcessSockets out;
  for (const HeldSocket& socket : socketsHeldBy(pid)) {
    if (socket.type == SOCK_STREAM && socket.listening) out.tcp_listening.push_back(socket.local);
    if (socket.type != SOCK_DGRAM) continue;
    ++out.udp_sockets;
    if (std::find(out.udp.begin(), out.udp.end(), socket.local) == out.udp.end()) out.udp.push_back(socket.local);
  }
  return out;
}

ProcessSockets waitForSockets(pid_t pid, std::size_t udp, std::size_t tcp_listening, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  ProcessSockets sockets = socketsOf(pid);
  while ((sockets.udp.size() < udp || sockets.tcp_listening.size() < tcp_listening) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    sockets = socketsOf(pid);
  }
  return sockets;
}

UdpQueues udpQueuesOf(pid_t pid, const std::string& address) {
  UdpQueues queues;
  for (const HeldSocket& socket : socketsHeldBy(pid)) {
    if (socket.type != SOCK_DGRAM || socket.local != address) continue;
    int next_datagram = 0;  // FIONREAD: the size of the first unread datagram
    if (::ioctl(socket.fd.get(), FIONREAD, &next_datagram) == 0 && next_datagram > 0) queues.unread = true;
    std::array<std::uint32_t, SK_MEMINFO_VARS> memory{};
    socklen_t length = sizeof(memory);
    if (::getsockopt(socket.fd.get(), SOL_SOCKET, SO_MEMINFO, memory.data(), &length) == 0) {
      queues.drops += memory[SK_MEMINFO_DROPS];
    }
  }
  return queues;
}

std::uint16_t portOf(const std::string& address) {
  return static_cast<std::uint16_t>(std::stoul(address.substr(address.rfind(':') + 1)));
}

}  // namespace dns::test
