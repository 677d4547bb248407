#include "support/fd_capture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <stdexcept>

namespace dns::test {

FdCapture::FdCapture(int fd, const char* device) : fd_(fd), saved_(::dup(fd)) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  if (device != nullptr) {
    target_ = ::open(device, O_WRONLY | O_CLOEXEC);
  } else {
    char name[] = "/tmp/vexa-capture-XXXXXX";
    target_ = ::mkstemp(name);
    if (target_ >= 0) ::unlink(name);
  }
  if (saved_ < 0 || target_ < 0 || ::dup2(target_, fd_) < 0) {
    throw std::runtime_error("cannot redirect descriptor");
  }
}

FdCapture::~FdCapture() {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  ::dup2(saved_, fd_);
  ::close(saved_);
  ::close(target_);
}

std::string FdCapture::text() const {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::string out;
  char chunk[4096];
  off_t offset = 0;
  ssize_t n;
  while ((n = ::pread(target_, chunk, sizeof(chunk), offset)) > 0) {
    out.append(chunk, static_cast<std::size_t>(n));
    offset += n;
  }
  return out;
}

}  // namespace dns::test
