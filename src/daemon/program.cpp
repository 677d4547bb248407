#include "daemon/program.hpp"

#include "base/log.hpp"

namespace dns::program {

int exitStatus(const VoidResult& status) noexcept {
  if (status) return 0;
  log::error(errorName(status.error()));
  return 1;
}

}  // namespace dns::program
