#include "support/process_sockets.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace dns::test {
namespace {

constexpr std::string_view kListenState = "0A";  // TCP_LISTEN in /proc/net/tcp

// The inodes of the sockets among the process's open descriptors.
std::set<std::string> socketInodes(pid_t pid) {
  std::set<std::string> inodes;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  return inodes;
}

// "0100007F:14E9" (the address as the kernel stores it, the port in host
// order, both in hexadecimal) as "127.0.0.1:5353".
std::string addressText(const std::string& hex) {
  const std::size_t colon = hex.find(':');
  in_addr address{};
  address.s_addr = static_cast<std::uint32_t>(std::stoul(hex.substr(0, colon), nullptr, 16));
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address, text, sizeof(text));
  return std::string(text) + ":" + std::to_string(std::stoul(hex.substr(colon + 1), nullptr, 16));
}

// Local addresses of the table's sockets that belong to `inodes`, in the
// state `state` (any when empty).
std::vector<std::string> tableEntries(pid_t pid, const std::string& table, const std::set<std::string>& inodes,
                                      std::string_view state) {
  std::vector<std::string> out;
  std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table);
  std::string line;
  std::getline(in, line);  // column titles
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, st, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> st >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (inodes.contains(inode) && (state.empty() || st == state)) out.push_back(addressText(local));
  }
  return out;
}

}  // namespace

ProcessSockets socketsOf(pid_t pid) {
  const std::set<std::string> inodes = socketInodes(pid);
  const std::vector<std::string> udp = tableEntries(pid, "udp", inodes, "");
  ProcessSockets sockets{.udp = {}, .tcp_listening = tableEntries(pid, "tcp", inodes, kListenState),
                         .udp_sockets = udp.size()};
  for (const std::string& address : udp) {
    if (std::find(sockets.udp.begin(), sockets.udp.end(), address) == sockets.udp.end()) sockets.udp.push_back(address);
  }
  return sockets;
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

UdpQueues udpQueuesAt(const std::string& address) {
  UdpQueues queues;
  std::ifstream in("/proc/net/udp");
  std::string line;
  std::getline(in, line);  // column titles
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, st, tx_rx, timer, retransmits, uid, timeout, inode, ref, pointer;
    std::uint64_t drops = 0;
    fields >> slot >> local >> remote >> st >> tx_rx >> timer >> retransmits >> uid >> timeout >> inode >> ref >>
        pointer >> drops;
    if (addressText(local) != address) continue;
    queues.unread_bytes += std::stoul(tx_rx.substr(tx_rx.find(':') + 1), nullptr, 16);
    queues.drops += drops;
  }
  return queues;
}

std::uint16_t portOf(const std::string& address) {
  return static_cast<std::uint16_t>(std::stoul(address.substr(address.rfind(':') + 1)));
}

}  // namespace dns::test
