// What both programs do around their start-up: broken pipes are ignored (a
// peer that hangs up early only makes a write fail), and the result of the
// start-up becomes the exit status.
#pragma once

#include <new>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/io.hpp"

namespace dns::program {

// 0 for success; 1 after the line "error: " and the error's name.
[[nodiscard]] int exitStatus(const VoidResult& status) noexcept;

// Runs `run(args)` over the command line (argument 0 included) with broken
// pipes ignored and returns the exit status; running out of memory for the
// argument list counts as OutOfMemory.
template <class Run>
[[nodiscard]] int runMain(int argc, char** argv, Run&& run) noexcept {
  ignoreBrokenPipe();
  VoidResult status;
  try {
    const std::vector<std::string_view> args(argv, argv + argc);
    status = run(std::span<const std::string_view>(args));
  } catch (const std::bad_alloc&) {
    status = std::unexpected(Error::OutOfMemory);
  }
  return exitStatus(status);
}

}  // namespace dns::program
