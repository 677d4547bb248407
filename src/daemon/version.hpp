// The version check both programs run before anything else: "--version" or
// "-V" anywhere on the command line prints "<name> <version>" and nothing more.
#pragma once

#include <span>
#include <string_view>

#include "base/error.hpp"

namespace dns::version {

// One version for the whole toolkit.
inline constexpr std::string_view kVersion = "0.1.11";

// Version names printed by the two programs.
inline constexpr std::string_view kRecursorName = "vexa-recursor";
inline constexpr std::string_view kZonedemoName = "vexa-zonedemo";

// True when any argument, argument 0 included, is exactly "--version" or "-V".
[[nodiscard]] bool requested(std::span<const std::string_view> args);

// Writes "<name> <version>\n" to standard output; returns the write error.
[[nodiscard]] VoidResult printTo(std::string_view version_name);

}  // namespace dns::version
