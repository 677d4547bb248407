#include "daemon/version.hpp"

#include <unistd.h>

#include <algorithm>
#include <string>

#include "base/io.hpp"

namespace dns::version {

bool requested(std::span<const std::string_view> args) {
  return std::ranges::any_of(args, [](std::string_view arg) { return arg == "--version" || arg == "-V"; });
}

VoidResult printTo(std::string_view version_name) {
  std::string line;
  try {
    line.append(version_name).append(" ").append(kVersion).append("\n");
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  return writeAll(STDOUT_FILENO, line);
}

}  // namespace dns::version
