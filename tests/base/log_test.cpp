#include "base/log.hpp"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "support/fd_capture.hpp"

namespace dns {
namespace {

TEST(LogTest, WritesLevelWordAndMessageOneLineEach) {
  test::FdCapture capture(STDERR_FILENO);
  log::error("error.", errorName(Error::InvalidArgs));
  log::warning("HTTP connection limit reached (", 50u, "/", 50, "), rejecting connection");
  log::info("Control socket listening on ", std::string("/run/x.sock"));
  log::write(log::Level::info, "");
  EXPECT_EQ(capture.text(),
            "error: error.InvalidArgs\n"
            "warning: HTTP connection limit reached (50/50), rejecting connection\n"
            "info: Control socket listening on /run/x.sock\n"
            "info: \n");
}

TEST(LogTest, NumbersAreWrittenInDecimal) {
  test::FdCapture capture(STDERR_FILENO);
  log::info(-7, " ", std::uint64_t{18446744073709551615u}, " ", std::int64_t{0});
  EXPECT_EQ(capture.text(), "info: -7 18446744073709551615 0\n");
}

// Lines written by many threads at once arrive whole: no line is cut into or
// mixed with another.
TEST(LogTest, LinesFromManyThreadsNeverInterleave) {
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  std::string text;
  {
    test::FdCapture capture(STDERR_FILENO);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        const std::string body(300, static_cast<char>('a' + t));
        for (int i = 0; i < kLines; ++i) log::warning(t, " ", i, " ", body);
      });
    }
    for (auto& thread : threads) thread.join();
    text = capture.text();
  }
  std::istringstream lines(text);
  std::string line;
  std::set<std::string> seen;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string level, body;
    int t = -1, i = -1;
    fields >> level >> t >> i >> body;
    ASSERT_EQ(level, "warning:") << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    ASSERT_EQ(body, std::string(300, static_cast<char>('a' + t))) << line;
    seen.insert(std::to_string(t) + "/" + std::to_string(i));
  }
  EXPECT_EQ(seen.size(), std::size_t{kThreads * kLines});
}

// On a terminal the level word is coloured, and only the level word.
TEST(LogTest, ColoursTheLevelWordOnATerminal) {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);

  const int saved = ::dup(STDERR_FILENO);
  ::dup2(terminal, STDERR_FILENO);
  log::warning("disk ", 3);
  log::error("bad");
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(terminal);

  std::string shown;
  char chunk[256];
  pollfd entry{master, POLLIN, 0};
  while (::poll(&entry, 1, 200) > 0) {
    ssize_t n = ::read(master, chunk, sizeof(chunk));
    if (n <= 0) break;
    shown.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(master);
  // The terminal turns "\n" into "\r\n".
  EXPECT_EQ(shown,
            "\x1b[33mwarning\x1b[0m: disk 3\r\n"
            "\x1b[31merror\x1b[0m: bad\r\n");
}

// One line per interval, whatever the rate of attempts; each line let through
// tells how many were held back since the one before.
TEST(LogTest, ThrottleLetsOneLineThroughPerInterval) {
  struct Attempt {
    std::int64_t now_ms;
    std::optional<std::uint64_t> admitted;  // none: held back
  };
  const Attempt attempts[] = {
      {5000, 0},             // the first line always passes
      {5000, std::nullopt},  // same instant
      {5999, std::nullopt},  // one millisecond short of the interval
      {6000, 2},             // a full interval later: the two held back
      {6100, std::nullopt},
      {9000, 1},             // a long quiet spell passes a line at once
      {10000, 0},
  };
  log::Throttle throttle(1000);
  for (const Attempt& attempt : attempts) {
    EXPECT_EQ(throttle.admit(attempt.now_ms), attempt.admitted) << "at " << attempt.now_ms << " ms";
  }
}

}  // namespace
}  // namespace dns
