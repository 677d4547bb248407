#include "support/endpoint_child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <thread>
#include <vector>

#include "support/child_process.hpp"
#include "support/stream_client.hpp"

namespace dns::test {
namespace {

constexpr int kReplyTimeoutMs = 30000;

// Requests of the test, one byte each; the child answers '+' or '-'.
constexpr char kExhaust = 'x';
constexpr char kFree = 'f';
constexpr char kStop = 's';

bool sendByte(int fd, char byte) { return ::send(fd, &byte, 1, MSG_NOSIGNAL) == 1; }

// The next byte from `fd`, or none when nothing came within `timeout_ms`.
std::optional<char> receiveByte(int fd, int timeout_ms) {
  pollfd entry{fd, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&entry, 1, timeout_ms);
  } while (ready < 0 && errno == EINTR);
  char byte = 0;
  if (ready <= 0 || ::recv(fd, &byte, 1, 0) != 1) return std::nullopt;
  return byte;
}

// Opens descriptors until the limit refuses one; false when something else
// stopped it.
bool useUpDescriptors(std::vector<int>& held) {
  for (;;) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == EMFILE;
    held.push_back(fd);
  }
}

[[noreturn]] void runChild(const std::function<EndpointChild::Started()>& start, int channel) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(2);
  limit.rlim_cur = std::min<rlim_t>(limit.rlim_cur, EndpointChild::kDescriptorLimit);
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(2);

  // Once started and stopped, so that the stop path has run before the
  // descriptors run out (see the header on sanitizers).
  if (EndpointChild::Started once = start(); once.stop) once.stop();
  EndpointChild::Started started = start();
  const std::string hello = started.stop ? "+" + started.address + "\n" : "-\n";
  if (::send(channel, hello.data(), hello.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(hello.size())) {
    ::_exit(3);
  }
  if (!started.stop) ::_exit(3);

  std::vector<int> held;
  held.reserve(EndpointChild::kDescriptorLimit);
  for (;;) {
    const auto command = receiveByte(channel, -1);
    if (!command) ::_exit(4);  // the test has gone
    bool done = true;
    switch (*command) {
      case kExhaust:
        done = useUpDescriptors(held);
        break;
      case kFree:
        for (int fd : held) ::close(fd);
        held.clear();
        break;
      case kStop:
        started.stop();
        ::_exit(0);
      default:
        ::_exit(5);
    }
    if (!sendByte(channel, done ? '+' : '-')) ::_exit(6);
  }
}

}  // namespace

EndpointChild::EndpointChild(const std::function<Started()>& start) {
  int channel[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(channel[0]);
    runChild(start, channel[1]);
  }
  ::close(channel[1]);
  channel_ = Fd(channel[0]);
  if (pid_ < 0) return;

  std::string hello;
  while (auto byte = receiveByte(channel_.get(), kReplyTimeoutMs)) {
    if (*byte == '\n') break;
    hello.push_back(*byte);
  }
  if (hello.starts_with('+')) address_ = hello.substr(1);
}

EndpointChild::~EndpointChild() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

bool EndpointChild::request(char command) {
  if (pid_ <= 0 || !sendByte(channel_.get(), command)) return false;
  return receiveByte(channel_.get(), kReplyTimeoutMs) == '+';
}

bool EndpointChild::exhaustDescriptors() { return request(kExhaust); }

bool EndpointChild::freeDescriptors() { return request(kFree); }

std::optional<int> EndpointChild::stop() {
  if (pid_ <= 0 || !sendByte(channel_.get(), kStop)) return std::nullopt;
  // Bounds a wait that normally ends within a fraction of a second.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReplyTimeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

namespace {

// Connects clients that send nothing: each holds the endpoint's one spare
// descriptor in turn until its read time-out, while the accept of the next
// one fails.
bool connectSilentClients(const ChildClient& client, int count, std::vector<Fd>& clients) {
  for (int i = 0; i < count; ++i) {
    clients.push_back(client.connect());
    if (!clients.back()) return false;
  }
  return true;
}

// The endpoint's answer to one client with the request.
std::string exchangeWith(const ChildClient& client) {
  Fd fd = client.connect();
  if (!fd || !sendAll(fd.get(), client.request)) return "(not sent)";
  return readUntilClosed(fd.get()).bytes;
}

// Lets the endpoint serve one client and waits for the connection thread to
// end: the sanitizer has then met every type of a connection's life.
void serveOnce(const EndpointChild& child, const ChildClient& client) {
  const std::size_t threads = threadsOf(child.pid());
  ASSERT_EQ(exchangeWith(client), client.answer);
  ASSERT_TRUE(waitFor([&] { return threadsOf(child.pid()) == threads; }));
}

bool logHas(const FdCapture& log, const std::string& text) {
  return waitFor([&] { return log.text().find(text) != std::string::npos; });
}

// The log lines of an endpoint's accept failures for lack of resources: the
// warning `prefix` (such as "warning: HTTP accept error: ") and
// "SystemResources", optionally followed by " (N more not logged)".
struct ResourceFailureLines {
  std::uint64_t lines = 0;
  std::uint64_t not_logged = 0;  // the sum of the lines' N
  std::uint64_t malformed = 0;   // lines with the prefix and anything else behind it
};

ResourceFailureLines resourceFailureLines(std::string_view log, std::string_view prefix) {
  constexpr std::string_view kName = "SystemResources";
  constexpr std::string_view kCountStart = " (";
  constexpr std::string_view kCountEnd = " more not logged)";
  ResourceFailureLines found;
  while (!log.empty()) {
    const std::size_t end = std::min(log.find('\n'), log.size());
    std::string_view line = log.substr(0, end);
    log.remove_prefix(std::min(end + 1, log.size()));
    if (!line.starts_with(prefix)) continue;
    line.remove_prefix(prefix.size());
    if (line == kName) {
      ++found.lines;
      continue;
    }
    std::uint64_t count = 0;
    if (line.starts_with(kName) && line.ends_with(kCountEnd)) {
      std::string_view middle = line.substr(kName.size(), line.size() - kName.size() - kCountEnd.size());
      if (middle.starts_with(kCountStart)) {
        middle.remove_prefix(kCountStart.size());
        const char* digits_end = middle.data() + middle.size();
        const auto [stop, error] = std::from_chars(middle.data(), digits_end, count);
        if (error == std::errc{} && stop == digits_end && count > 0) {
          ++found.lines;
          found.not_logged += count;
          continue;
        }
      }
    }
    ++found.malformed;
  }
  return found;
}

}  // namespace

void expectAcceptOutlastsDescriptorExhaustion(EndpointChild& child, const ChildClient& client,
                                              const FdCapture& log) {
  // Four read time-outs in a row keep accept failing for seconds: longer
  // than the wait for the second line below.
  constexpr int kSilentClients = 4;
  constexpr int kWaitingClients = 4;
  ASSERT_NO_FATAL_FAILURE(serveOnce(child, client));
  using Clock = std::chrono::steady_clock;
  const auto began = Clock::now();
  ASSERT_TRUE(child.exhaustDescriptors());
  std::vector<Fd> silent;
  ASSERT_TRUE(connectSilentClients(client, kSilentClients, silent));
  std::vector<Fd> waiting;
  for (int i = 0; i < kWaitingClients; ++i) {
    waiting.push_back(client.connect());
    ASSERT_TRUE(waiting.back() && sendAll(waiting.back().get(), client.request));
  }
  // Until a line counts failures it did not log: a second of failures.
  ASSERT_TRUE(logHas(log, " more not logged)\n")) << log.text();
  ASSERT_TRUE(child.freeDescriptors());
  for (Fd& fd : waiting) EXPECT_EQ(readUntilClosed(fd.get()).bytes, client.answer);
  EXPECT_EQ(exchangeWith(client), client.answer);
  silent.clear();
  // The child has ended, so every failure and line lies within `starved_ms`.
  EXPECT_EQ(child.stop(), 0) << log.text();
  const auto starved_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count();

  const std::string text = log.text();
  const ResourceFailureLines failures = resourceFailureLines(text, client.accept_warning);
  EXPECT_EQ(failures.malformed, 0u) << text;
  EXPECT_GE(failures.lines, 2u) << text;
  const auto started_periods = [&](std::int64_t period_ms) {
    return static_cast<std::uint64_t>((starved_ms + period_ms - 1) / period_ms);
  };
  // Lines are at least a second apart and tries at least 100 ms apart; the
  // lines account for every try but those after the last line.
  EXPECT_LE(failures.lines, started_periods(1000) + 1) << starved_ms << " ms\n" << text;
  EXPECT_LE(failures.lines + failures.not_logged, started_periods(100) + 1) << starved_ms << " ms\n" << text;
}

void expectStopWhileOutOfDescriptors(EndpointChild& child, const ChildClient& client, const FdCapture& log) {
  ASSERT_NO_FATAL_FAILURE(serveOnce(child, client));
  ASSERT_TRUE(child.exhaustDescriptors());
  std::vector<Fd> silent;
  ASSERT_TRUE(connectSilentClients(client, 2, silent));
  ASSERT_TRUE(logHas(log, client.accept_warning + "SystemResources\n")) << log.text();
  EXPECT_EQ(child.stop(), 0) << log.text();
}

}  // namespace dns::test
