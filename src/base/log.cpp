#include "base/log.hpp"

#include <unistd.h>

#include <mutex>
#include <utility>

#include "base/io.hpp"

namespace dns::log {
namespace {

std::mutex& lineMutex() {
  static std::mutex mutex;
  return mutex;
}

std::string_view colourOf(Level level) {
  switch (level) {
    case Level::error:
      return "\x1b[31m";  // red
    case Level::warning:
      return "\x1b[33m";  // yellow
    case Level::info:
      return "\x1b[32m";  // green
  }
  return "";
}

constexpr std::string_view kResetColour = "\x1b[0m";

}  // namespace

std::string_view levelWord(Level level) noexcept {
  switch (level) {
    case Level::error:
      return "error";
    case Level::warning:
      return "warning";
    case Level::info:
      return "info";
  }
  return "info";
}

void write(Level level, std::string_view message) noexcept {
  try {
    // Asked per line: standard error may be redirected while the process runs.
    const bool terminal = ::isatty(STDERR_FILENO) == 1;
    std::string line;
    line.reserve(message.size() + 24);
    if (terminal) line.append(colourOf(level));
    line.append(levelWord(level));
    if (terminal) line.append(kResetColour);
    line.append(": ");
    line.append(message);
    line.push_back('\n');

    std::lock_guard lock(lineMutex());
    (void)writeAll(STDERR_FILENO, line);  // a log line that cannot be written is dropped
  } catch (...) {
    // Out of memory: the line is dropped.
  }
}

std::optional<std::uint64_t> Throttle::admit(std::int64_t now_ms) noexcept {
  if (last_written_ms_ && now_ms - *last_written_ms_ < interval_ms_) {
    ++held_back_;
    return std::nullopt;
  }
  last_written_ms_ = now_ms;
  return std::exchange(held_back_, 0);
}

}  // namespace dns::log
