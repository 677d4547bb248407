// A program run by a test as a child process, with its standard output and
// error in files; killed when the object goes.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace dns::test {

class ChildProcess {
 public:
  struct Options {
    std::string program;
    std::vector<std::string> args{};           // after the program name
    std::map<std::string, std::string> env{};  // added to the test's environment
    std::string cpus{};                        // taskset CPU list; empty: unrestricted
    std::string drop_env_prefix{};             // variables of the test's environment left out
    std::size_t open_files = 0;                // soft and hard open-file limit (prlimit); 0: inherited
  };

  explicit ChildProcess(const Options& options);
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  // The exit status once the process has ended within `timeout_ms` (128 plus
  // the signal number when a signal ended it).
  std::optional<int> waitExit(int timeout_ms);
  // SIGTERM, then waits up to 5 s.
  void terminate();

  pid_t pid() const { return pid_; }
  std::string out() const;
  std::string err() const;
  // Threads of the running process.
  std::size_t threadCount() const;

 private:
  std::filesystem::path outPath() const { return dir_.path() / "stdout"; }
  std::filesystem::path errPath() const { return dir_.path() / "stderr"; }

  TempDir dir_;
  pid_t pid_ = -1;
  std::optional<int> exit_status_;
};

struct Finished {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the program to its end (at most 5 s).
Finished runToEnd(const ChildProcess::Options& options);

// Threads of the running process `pid`.
std::size_t threadsOf(pid_t pid);

}  // namespace dns::test
