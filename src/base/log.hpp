// Log lines on standard error.
//
// Each line is the level word ("error", "warning" or "info"), ": " and the
// message. Lines from different threads never interleave: a line is assembled
// first and written with one write under one process-wide mutex. The level word
// is coloured when standard error is a terminal.
//
//   log::warning("HTTP accept error: ", errorName(e));
//   log::info("Control socket listening on ", path);
//
// The variadic forms concatenate their arguments: anything convertible to
// std::string_view, and integers in decimal.
#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace dns::log {

enum class Level { error, warning, info };

// "error", "warning" or "info".
std::string_view levelWord(Level level) noexcept;

// Writes one line; never fails (a line that cannot be written is dropped).
void write(Level level, std::string_view message) noexcept;

namespace detail {

inline void appendPart(std::string& out, std::string_view text) { out.append(text); }

template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>)
void appendPart(std::string& out, T value) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof(digits), value).ptr;
  out.append(digits, end);
}

template <typename... Parts>
void writeParts(Level level, const Parts&... parts) noexcept {
  try {
    std::string message;
    (appendPart(message, parts), ...);
    write(level, message);
  } catch (...) {
    // Out of memory while formatting: the line is lost, the caller goes on.
  }
}

}  // namespace detail

template <typename... Parts>
void error(const Parts&... parts) noexcept {
  detail::writeParts(Level::error, parts...);
}

template <typename... Parts>
void warning(const Parts&... parts) noexcept {
  detail::writeParts(Level::warning, parts...);
}

template <typename... Parts>
void info(const Parts&... parts) noexcept {
  detail::writeParts(Level::info, parts...);
}

// Lets at most one line through per interval and counts the lines it held
// back, for a failure that can repeat many times a second (a log that grows by
// thousands of identical lines hides everything else and fills the disk).
// Used by one thread; the caller passes the time, from a monotonic clock.
class Throttle {
 public:
  explicit Throttle(std::int64_t interval_ms) noexcept : interval_ms_(interval_ms) {}

  // None: hold this line back. Otherwise the line may be written, and the value
  // is the number of lines held back since the last one let through.
  std::optional<std::uint64_t> admit(std::int64_t now_ms) noexcept;

 private:
  std::int64_t interval_ms_;
  std::optional<std::int64_t> last_written_ms_;
  std::uint64_t held_back_ = 0;
};

}  // namespace dns::log
