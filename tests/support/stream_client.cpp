#include "support/stream_client.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <thread>

namespace dns::test {

Fd connectTcp(const SocketAddress& address) {
  Fd fd(::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd && ::connect(fd.get(), address.raw(), address.length) != 0) fd.reset();
  return fd;
}

Fd connectUnix(std::string_view path) {
  sockaddr_un address{};
  if (path.size() > sizeof(address.sun_path)) return Fd();
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  if (fd && ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0) fd.reset();
  return fd;
}

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

Received readUntilClosed(int fd, int timeout_ms) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  Received out;
  char chunk[4096];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return out;
    pollfd entry{fd, POLLIN, 0};
    int ready = ::poll(&entry, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return out;
    ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      out.closed = true;
      return out;
    }
    out.bytes.append(chunk, static_cast<std::size_t>(n));
  }
}

namespace {

Received exchangeOn(Fd fd, std::string_view request, bool end_sending) {
  if (!fd) return {};
  sendAll(fd.get(), request);
  if (end_sending) ::shutdown(fd.get(), SHUT_WR);
  return readUntilClosed(fd.get());
}

}  // namespace

Received exchange(const SocketAddress& address, std::string_view request, bool end_sending) {
  return exchangeOn(connectTcp(address), request, end_sending);
}

Received exchangeUnix(std::string_view path, std::string_view request, bool end_sending) {
  return exchangeOn(connectUnix(path), request, end_sending);
}

bool waitFor(const std::function<bool()>& condition, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    ::usleep(2000);
  }
  return true;
}

bool stopWaitsForHangUp(Fd client, const std::function<void()>& stop) {
  std::atomic<bool> hung_up{false};
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    hung_up.store(true);
    client.reset();
  });
  stop();
  const bool waited = hung_up.load();
  closer.join();
  return waited;
}

CommandOutput runCommand(const std::string& command) {
  CommandOutput out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char chunk[4096];
  std::size_t n;
  while ((n = std::fread(chunk, 1, sizeof(chunk), pipe)) > 0) out.output.append(chunk, n);
  const int status = ::pclose(pipe);
  out.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

std::string shellQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

}  // namespace dns::test
