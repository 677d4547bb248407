// The platform layer ("I/O context"): clocks, sleeping, random bytes, CPU count,
// owned file descriptors and socket addresses. Everything above this module
// reaches the operating system's clocks and random source only through an
// IoContext, so tests can substitute a clock they drive themselves.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace dns {

// Source of time. The system clock is the default; tests derive their own.
class Clock {
 public:
  virtual ~Clock() = default;
  // Wall clock, whole seconds since the epoch.
  virtual std::int64_t wallSeconds() const;
  // Wall clock, microseconds since the epoch.
  virtual std::int64_t wallMicros() const;
  // Monotonic clock in milliseconds (network deadlines).
  virtual std::int64_t monotonicMs() const;
  virtual void sleepMs(std::uint64_t ms) const;
};

Clock& systemClock();

// The heap's free memory, given back to the system. The system's heap is the
// default; tests derive their own to see when, and on which thread, it is
// asked to give memory back.
class Heap {
 public:
  virtual ~Heap() = default;
  // Gives the free memory of every heap arena back to the system, pages in
  // the middle of an arena included (malloc_trim), so that what a burst
  // allocated and freed no longer counts as resident. Takes each arena's
  // lock in turn, for as long as it walks that arena's free chunks (tens of
  // milliseconds for a heap of hundreds of MiB): for a thread with nothing
  // else to do, and one at a time, since two at once wait on each other's
  // locks.
  virtual void releaseFreeMemory() const;
};

Heap& systemHeap();

// Pages mapped for the process's own use (the fiber stacks). The system's
// calls are the default; tests derive their own to count them.
class PageMemory {
 public:
  virtual ~PageMemory() = default;
  [[nodiscard]] virtual std::size_t pageSize() const noexcept;
  // `bytes` (whole pages) of private memory, readable and writable, with no
  // memory reserved: only the pages touched are ever backed. Error:
  // OutOfMemory.
  [[nodiscard]] virtual Result<std::uint8_t*> map(std::size_t bytes) const noexcept;
  virtual void unmap(std::uint8_t* start, std::size_t bytes) const noexcept;
  // Makes the pages fault when touched (a guard page), for as long as they
  // are mapped: giving them back (release) keeps them guarded. Where the
  // system can, without splitting the mapping they lie in. False when
  // refused.
  [[nodiscard]] virtual bool guard(std::uint8_t* start, std::size_t bytes) const noexcept;
  // Gives the memory of the pages in [start, start + bytes) back to the
  // system; they read as zeros when touched again. The range may span guard
  // pages. Each call makes every CPU that runs one of the process's threads
  // flush its address cache once (Linux 6.18 batches the flush over the
  // range), so pages are given back in few calls. A call within one mapping
  // locks only that mapping on the kernels we run on (Linux 6.18; older
  // ones lock the process's map for every call); one that spans mappings
  // holds the process's map of its memory for all of its length, and a
  // thread that maps, unmaps or protects memory meanwhile (the heap growing,
  // a stack mapped on its own) waits for it: so a call should cover a
  // bounded range.
  virtual void release(std::uint8_t* start, std::size_t bytes) const noexcept;
  // The pages of [start, start + bytes) backed by memory now; none when that
  // cannot be told.
  [[nodiscard]] virtual std::size_t residentPages(const std::uint8_t* start, std::size_t bytes) const noexcept;
};

PageMemory& systemPageMemory();

class IoContext {
 public:
  explicit IoContext(const Clock& clock = systemClock(), const Heap& heap = systemHeap())
      : clock_(&clock), heap_(&heap) {}

  std::int64_t wallSeconds() const { return clock_->wallSeconds(); }
  std::int64_t wallMicros() const { return clock_->wallMicros(); }
  std::int64_t monotonicMs() const { return clock_->monotonicMs(); }
  void sleepMs(std::uint64_t ms) const { clock_->sleepMs(ms); }
  void releaseFreeHeapMemory() const { heap_->releaseFreeMemory(); }

  // Fills `out` from the kernel's random source.
  void randomBytes(std::span<std::uint8_t> out) const;

  // Number of CPUs in the process's affinity mask; none when it cannot be read.
  static std::optional<unsigned> cpuCount();

 private:
  const Clock* clock_;
  const Heap* heap_;
};

// An owned file descriptor, closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// An IPv4 or IPv6 address with a port, as the socket calls take it.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  // Numeric host text ("127.0.0.1", "::1", no brackets) and a port.
  static Result<SocketAddress> fromIp(std::string_view host, std::uint16_t port);
  static SocketAddress fromSockaddr(const sockaddr* addr, socklen_t len);

  int family() const { return storage.ss_family; }
  std::uint16_t port() const;
  const sockaddr* raw() const { return reinterpret_cast<const sockaddr*>(&storage); }
  sockaddr* raw() { return reinterpret_cast<sockaddr*>(&storage); }

  // "127.0.0.1:53" or "[::1]:53".
  std::string toString() const;

  // Same family, address and port.
  bool sameEndpoint(const SocketAddress& other) const;
};

// The name of a failed system call's error (errno), from the one table of the
// platform layer: AddressInUse, AddressUnavailable, AccessDenied,
// FileNotFound, PathTooLong, SystemResources, ConnectionClosed, Timeout and
// Canceled; `otherwise` for every errno the table does not name.
[[nodiscard]] Error systemError(int err, Error otherwise) noexcept;

// Reads the whole file at `path` (relative to the working directory). A file
// longer than `max_bytes` fails with StreamTooLong; open and read failures are
// named by systemError, otherwise IoError (open) and ReadFailed (read).
Result<std::string> readWholeFile(std::string_view path, std::size_t max_bytes);

// Writes every byte of `bytes` to `fd`, retrying short and interrupted writes.
// Failures: named by systemError, otherwise IoError.
VoidResult writeAll(int fd, std::string_view bytes);

// What is at a path: nothing, a Unix-domain socket, or anything else.
enum class PathKind { missing, socket, other };
// A status query that follows symbolic links. Failures other than a missing
// path: named by systemError, otherwise Unexpected.
[[nodiscard]] Result<PathKind> examinePath(const std::string& path) noexcept;
// Sets the permission bits of the file at `path`. Failures: named by
// systemError, otherwise Unexpected.
[[nodiscard]] VoidResult setFileMode(const std::string& path, std::uint32_t mode) noexcept;
// Removes the name `path`; false when that failed.
bool removePath(const std::string& path) noexcept;

// Raises the process's soft limit on open file descriptors to its hard limit
// (to 1,048,576 when the hard limit is unlimited) and returns the soft limit in
// force afterwards, raised or not; none when it cannot be read.
[[nodiscard]] std::optional<std::uint64_t> raiseOpenFileLimit() noexcept;

// Gives the calling thread the scheduler's batch policy (SCHED_BATCH): when it
// is woken it does not preempt the thread running on its CPU, but waits for
// that thread's time slice. False when the system refused.
bool yieldOnWakeup() noexcept;

// From now on a write to a peer that has hung up only fails (EPIPE) instead of
// ending the process with SIGPIPE.
void ignoreBrokenPipe() noexcept;

// Gives the file at `path` the content `bytes` without ever opening `path`
// itself for writing: a new file is created exclusively beside it (so nothing
// planted there, such as a symbolic link, is followed), written and renamed
// over `path`. A symbolic link at `path` is replaced, not followed. The file
// keeps the read, write and execute bits (never setuid, setgid or sticky) of
// a regular file it replaces when that file belongs to the process's
// effective user and has exactly one link; otherwise it gets mode 666 reduced
// by the process's file-mode mask. Errors: AccessDenied,
// FileNotFound (no such directory), PathTooLong, SystemResources, IoError.
VoidResult replaceFile(std::string_view path, std::string_view bytes, const IoContext& io);

}  // namespace dns
