#include "daemon/program.hpp"

#include <csignal>

#include "base/log.hpp"

namespace dns::program {

void ignoreBrokenPipe() noexcept { std::signal(SIGPIPE, SIG_IGN); }

int exitStatus(const VoidResult& status) noexcept {
  if (status) return 0;
  log::error(errorName(status.error()));
  return 1;
}

}  // namespace dns::program
