// Redirects a process-wide descriptor (standard output or error) for the
// lifetime of the object, so tests can see exactly what a function wrote.
#pragma once

#include <string>

namespace dns::test {

class FdCapture {
 public:
  // Sends `fd` into a fresh temporary file, or into `device` (for example
  // "/dev/full" to make every write fail) when one is given.
  explicit FdCapture(int fd, const char* device = nullptr);
  FdCapture(const FdCapture&) = delete;
  FdCapture& operator=(const FdCapture&) = delete;
  ~FdCapture();

  // Everything written to the descriptor so far (temporary-file mode).
  std::string text() const;

 private:
  int fd_;
  int saved_;
  int target_;
};

}  // namespace dns::test
