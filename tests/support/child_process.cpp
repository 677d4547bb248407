#include "support/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>

extern char** environ;

namespace dns::test {
namespace {

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

ChildProcess::ChildProcess(const Options& options) {
  std::vector<std::string> argv;
  if (options.open_files > 0) {
    const std::string limit = std::to_string(options.open_files);
    argv = {"/usr/bin/prlimit", "--nofile=" + limit + ":" + limit};
  }
  if (!options.cpus.empty()) argv.insert(argv.end(), {"/usr/bin/taskset", "-c", options.cpus});
  argv.push_back(options.program);
  argv.insert(argv.end(), options.args.begin(), options.args.end());

  std::vector<std::string> envv;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (options.drop_env_prefix.empty() || !std::string_view(*entry).starts_with(options.drop_env_prefix)) {
      envv.emplace_back(*entry);
    }
  }
  for (const auto& [name, value] : options.env) envv.push_back(name + "=" + value);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  auto argp = pointers(argv);
  auto envp = pointers(envv);
  if (posix_spawn(&pid_, argp[0], &actions, nullptr, argp.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !exit_status_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::optional<int> ChildProcess::waitExit(int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!exit_status_) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    } else if (std::chrono::steady_clock::now() > deadline) {
      return std::nullopt;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return exit_status_;
}

void ChildProcess::terminate() {
  if (pid_ > 0 && !exit_status_) ::kill(pid_, SIGTERM);
  (void)waitExit(5000);
}

std::string ChildProcess::out() const { return readFile(outPath()); }
std::string ChildProcess::err() const { return readFile(errPath()); }

std::size_t ChildProcess::threadCount() const { return threadsOf(pid_); }

std::size_t threadsOf(pid_t pid) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    ++count;
  }
  return count;
}

Finished runToEnd(const ChildProcess::Options& options) {
  ChildProcess process(options);
  auto status = process.waitExit(5000);
  return {status.value_or(-1), process.out(), process.err()};
}

}  // namespace dns::test
