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

}  // namespace dns::log
