// Loading a large zone file: our parser and in-memory backend against NSD's
// nsd-checkzone, which parses the same file into its own in-memory zone.
//
//   scripts/make-zone.py /tmp/bench.zone            (one million records)
//   VEXA_ZONE_FILE=/tmp/bench.zone build/bench/zone_bench
//
// Each load runs in a child process of its own, so that both sides are
// measured the same way: wall time of the load, and the child's peak resident
// memory per record. For our loader the heap bytes still held by the loaded
// zone per record are reported too. VEXA_ZONE_ORIGIN names the origin
// (default example.bench.).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>

#include "auth/backends/memory.hpp"

extern char** environ;

namespace {

// Heap bytes in use, counted by the replaced operator new and delete below.
std::atomic<std::int64_t> live_heap_bytes{0};

struct LoadFigures {
  double seconds = 0;
  std::uint64_t records = 0;
  std::int64_t held_heap_bytes = 0;  // after the load, text released
  std::int64_t peak_rss_bytes = 0;
};

const char* zoneFile() { return std::getenv("VEXA_ZONE_FILE"); }

std::string zoneOrigin() {
  const char* origin = std::getenv("VEXA_ZONE_ORIGIN");
  return origin != nullptr ? origin : "example.bench.";
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Loads the zone in a forked child; the child reports its figures through a pipe.
std::optional<LoadFigures> loadInChild() {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    LoadFigures figures;
    dns::MemoryBackend backend;
    backend.init(dns::IoContext{});
    const auto origin = dns::DnsName::fromStr(zoneOrigin());
    const auto start = std::chrono::steady_clock::now();
    if (!origin || !backend.loadZone(zoneFile(), *origin, 3600)) ::_exit(1);
    figures.seconds = secondsSince(start);
    figures.held_heap_bytes = live_heap_bytes.load();
    if (auto session = backend.openRead(*origin)) figures.records = session->zone()->zone_records.size();
    const bool sent = ::write(fds[1], &figures, sizeof(figures)) == static_cast<ssize_t>(sizeof(figures));
    ::_exit(sent ? 0 : 1);
  }
  ::close(fds[1]);
  LoadFigures figures;
  const bool received = pid > 0 && ::read(fds[0], &figures, sizeof(figures)) == static_cast<ssize_t>(sizeof(figures));
  ::close(fds[0]);
  int status = 0;
  rusage usage{};
  if (pid <= 0 || ::wait4(pid, &status, 0, &usage) != pid || !received || status != 0) return std::nullopt;
  figures.peak_rss_bytes = static_cast<std::int64_t>(usage.ru_maxrss) * 1024;
  return figures;
}

// Runs nsd-checkzone on the file; its peak memory and wall time.
std::optional<LoadFigures> nsdCheckzone() {
  const std::string origin = zoneOrigin();
  std::string file = zoneFile();
  char* argv[] = {const_cast<char*>("nsd-checkzone"), const_cast<char*>(origin.c_str()), file.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, "nsd-checkzone", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return std::nullopt;
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  LoadFigures figures;
  figures.seconds = secondsSince(start);
  figures.peak_rss_bytes = static_cast<std::int64_t>(usage.ru_maxrss) * 1024;
  return figures;
}

std::uint64_t recordCount() {
  static const std::uint64_t count = [] {
    const auto figures = loadInChild();
    return figures ? figures->records : 0;
  }();
  return count;
}

void report(benchmark::State& state, const LoadFigures& figures, std::uint64_t records) {
  state.SetIterationTime(figures.seconds);
  state.counters["records"] = static_cast<double>(records);
  state.counters["records_per_second"] = static_cast<double>(records) / figures.seconds;
  state.counters["peak_rss_bytes_per_record"] =
      static_cast<double>(figures.peak_rss_bytes) / static_cast<double>(records);
}

void BM_MemoryBackendLoad(benchmark::State& state) {
  if (zoneFile() == nullptr) return state.SkipWithError("set VEXA_ZONE_FILE to a zone from scripts/make-zone.py");
  for (auto _ : state) {
    const auto figures = loadInChild();
    if (!figures) return state.SkipWithError("the zone did not load");
    report(state, *figures, figures->records);
    state.counters["held_heap_bytes_per_record"] =
        static_cast<double>(figures->held_heap_bytes) / static_cast<double>(figures->records);
  }
}
BENCHMARK(BM_MemoryBackendLoad)->Iterations(3)->UseManualTime()->Unit(benchmark::kSecond);

void BM_NsdCheckzone(benchmark::State& state) {
  if (zoneFile() == nullptr) return state.SkipWithError("set VEXA_ZONE_FILE to a zone from scripts/make-zone.py");
  const std::uint64_t records = recordCount();
  if (records == 0) return state.SkipWithError("the zone did not load");
  for (auto _ : state) {
    const auto figures = nsdCheckzone();
    if (!figures) return state.SkipWithError("nsd-checkzone failed or is not installed");
    report(state, *figures, records);
  }
}
BENCHMARK(BM_NsdCheckzone)->Iterations(3)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

// Counting allocator: every heap allocation of the process goes through here.
// These replace the global operators, so malloc and free pair up as intended.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  live_heap_bytes += static_cast<std::int64_t>(malloc_usable_size(p));
  return p;
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return operator new(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  live_heap_bytes -= static_cast<std::int64_t>(malloc_usable_size(p));
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }
#pragma GCC diagnostic pop
