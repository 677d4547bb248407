#include "base/io.hpp"

#include <arpa/inet.h>
#include <sched.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>
#include <utility>

namespace dns {

std::int64_t Clock::wallSeconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::int64_t Clock::wallMicros() const {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::int64_t Clock::monotonicMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void Clock::sleepMs(std::uint64_t ms) const {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

Clock& systemClock() {
  static Clock clock;
  return clock;
}

namespace {

void fillFromSystem(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    ssize_t n = getrandom(out.data() + filled, out.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // getrandom cannot fail on a running Linux kernel once the pool is ready;
      // fall back to the urandom device rather than hand out predictable IDs.
      int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
      if (fd < 0) std::abort();
      while (filled < out.size()) {
        ssize_t r = ::read(fd, out.data() + filled, out.size() - filled);
        if (r <= 0) std::abort();
        filled += static_cast<std::size_t>(r);
      }
      ::close(fd);
      return;
    }
    filled += static_cast<std::size_t>(n);
  }
}

// Random bytes fetched from the system a block at a time and handed out once
// each: every upstream exchange asks for a few (its query ID), and a system
// call for each would cost about as much as the exchange's own work.
struct RandomReserve {
  std::array<std::uint8_t, 256> bytes{};
  std::size_t used = 256;
};
thread_local RandomReserve t_random_reserve;

}  // namespace

void IoContext::randomBytes(std::span<std::uint8_t> out) const {
  RandomReserve& reserve = t_random_reserve;
  if (out.size() > reserve.bytes.size() / 4) {
    fillFromSystem(out);
    return;
  }
  for (std::uint8_t& byte : out) {
    if (reserve.used == reserve.bytes.size()) {
      fillFromSystem(reserve.bytes);
      reserve.used = 0;
    }
    byte = std::exchange(reserve.bytes[reserve.used++], 0);  // never handed out twice
  }
}

std::optional<unsigned> IoContext::cpuCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return std::nullopt;
  int count = CPU_COUNT(&set);
  if (count <= 0) return std::nullopt;
  return static_cast<unsigned>(count);
}

std::optional<std::uint64_t> raiseOpenFileLimit() noexcept {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
  // The kernel refuses more than fs.nr_open, whose default this is.
  constexpr rlim_t kUnlimitedTarget = rlim_t{1} << 20;
  const rlim_t target = limit.rlim_max == RLIM_INFINITY ? kUnlimitedTarget : limit.rlim_max;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < target) {
    rlimit raised{.rlim_cur = target, .rlim_max = limit.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit.rlim_cur = target;
  }
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<SocketAddress> SocketAddress::fromIp(std::string_view host, std::uint16_t port) {
  char text[INET6_ADDRSTRLEN + 1];
  if (host.empty() || host.size() >= sizeof(text)) return std::unexpected(Error::InvalidAddress);
  std::memcpy(text, host.data(), host.size());
  text[host.size()] = '\0';

  SocketAddress out;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out.storage);
  if (inet_pton(AF_INET, text, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    out.length = sizeof(sockaddr_in);
    return out;
  }
  out.storage = {};
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
  if (inet_pton(AF_INET6, text, &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    out.length = sizeof(sockaddr_in6);
    return out;
  }
  return std::unexpected(Error::InvalidAddress);
}

SocketAddress SocketAddress::fromSockaddr(const sockaddr* addr, socklen_t len) {
  SocketAddress out;
  if (len > sizeof(out.storage)) len = sizeof(out.storage);
  std::memcpy(&out.storage, addr, len);
  out.length = len;
  return out;
}

std::uint16_t SocketAddress::port() const {
  if (family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
  if (family() == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
  return 0;
}

std::string SocketAddress::toString() const {
  char text[INET6_ADDRSTRLEN] = {};
  if (family() == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr, text, sizeof(text));
    return std::string(text) + ":" + std::to_string(port());
  }
  if (family() == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr, text, sizeof(text));
    std::string out = "[";
    out += text;
    out += "]:";
    out += std::to_string(port());
    return out;
  }
  return "?";
}

bool SocketAddress::sameEndpoint(const SocketAddress& other) const {
  if (family() != other.family()) return false;
  if (family() == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&storage);
    auto* b = reinterpret_cast<const sockaddr_in*>(&other.storage);
    return a->sin_port == b->sin_port && a->sin_addr.s_addr == b->sin_addr.s_addr;
  }
  if (family() == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&storage);
    auto* b = reinterpret_cast<const sockaddr_in6*>(&other.storage);
    return a->sin6_port == b->sin6_port &&
           std::memcmp(&a->sin6_addr, &b->sin6_addr, sizeof(a->sin6_addr)) == 0;
  }
  return false;
}

Error systemError(int err, Error otherwise) noexcept {
  switch (err) {
    case EADDRINUSE:
      return Error::AddressInUse;
    case EADDRNOTAVAIL:
      return Error::AddressUnavailable;
    case EACCES:
    case EPERM:
      return Error::AccessDenied;
    case ENOENT:
    case ENOTDIR:
      return Error::FileNotFound;
    case ENAMETOOLONG:
      return Error::PathTooLong;
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case ENOBUFS:
      return Error::SystemResources;
    case EPIPE:
    case ECONNRESET:
    case ECONNABORTED:
      return Error::ConnectionClosed;
    case ETIMEDOUT:
      return Error::Timeout;
    case ECANCELED:
      return Error::Canceled;
    default:
      return otherwise;
  }
}

namespace {

// Reads until end of file or until more than `max_bytes` have arrived.
Result<std::string> readAtMost(int fd, std::size_t max_bytes) {
  std::string text;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    text.reserve(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), max_bytes) + 1);
  }
  char chunk[65536];
  while (text.size() <= max_bytes) {
    ssize_t n = ::read(fd, chunk, sizeof(chunk));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(systemError(errno, Error::ReadFailed));
    }
    if (n == 0) return text;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  return std::unexpected(Error::StreamTooLong);
}

}  // namespace

Result<std::string> readWholeFile(std::string_view path, std::size_t max_bytes) {
  // A path with an embedded NUL would silently name a different file.
  if (path.find('\0') != std::string_view::npos) return std::unexpected(Error::FileNotFound);
  try {
    Fd fd(::open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::unexpected(systemError(errno, Error::IoError));
    return readAtMost(fd.get(), max_bytes);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

namespace {

// "<path>.<16 hex digits>": a fresh name beside `path`.
std::string siblingName(const std::string& path, const IoContext& io) {
  std::uint8_t random[8];
  io.randomBytes(random);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string name = path + ".";
  for (std::uint8_t b : random) {
    name += kDigits[b >> 4];
    name += kDigits[b & 15];
  }
  return name;
}

// A new file beside `path`, created exclusively (O_EXCL also refuses a
// symbolic link at the new name).
Result<std::pair<Fd, std::string>> createSibling(const std::string& path, const IoContext& io) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string name = siblingName(path, io);
    Fd fd(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (fd) return std::pair<Fd, std::string>(std::move(fd), std::move(name));
    if (errno != EEXIST) return std::unexpected(systemError(errno, Error::IoError));
  }
  return std::unexpected(Error::IoError);
}

// Whether the file being replaced may pass its permission bits on: a regular
// file of this process's own user with no other name. A file planted by
// someone else must not choose the mode (say world-writable) of what this
// process writes, and neither may a hard link that someone else planted to a
// file of this user: the mode was chosen for the file at the other name.
bool passesItsMode(const struct stat& existing) noexcept {
  return S_ISREG(existing.st_mode) && existing.st_uid == ::geteuid() && existing.st_nlink == 1;
}

// Fills the new file and renames it over `path`. The file keeps the
// permission bits of the file it replaces when that may pass them on; setuid,
// setgid and sticky bits are never carried over.
VoidResult fillAndRename(int fd, const std::string& name, const std::string& path, std::string_view bytes) {
  struct stat existing {};
  if (::lstat(path.c_str(), &existing) == 0 && passesItsMode(existing) && ::fchmod(fd, existing.st_mode & 0777) != 0) {
    return std::unexpected(systemError(errno, Error::IoError));
  }
  DNS_RETURN_IF_ERROR(writeAll(fd, bytes));
  if (::rename(name.c_str(), path.c_str()) != 0) return std::unexpected(systemError(errno, Error::IoError));
  return {};
}

}  // namespace

VoidResult replaceFile(std::string_view path, std::string_view bytes, const IoContext& io) {
  if (path.find('\0') != std::string_view::npos) return std::unexpected(Error::FileNotFound);
  try {
    const std::string target(path);
    DNS_ASSIGN_OR_RETURN(auto created, createSibling(target, io));
    auto& [fd, name] = created;
    auto filled = fillAndRename(fd.get(), name, target, bytes);
    if (!filled) ::unlink(name.c_str());
    return filled;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

VoidResult writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(systemError(errno, Error::IoError));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<PathKind> examinePath(const std::string& path) noexcept {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return PathKind::missing;
    return std::unexpected(systemError(errno, Error::Unexpected));
  }
  return S_ISSOCK(info.st_mode) ? PathKind::socket : PathKind::other;
}

VoidResult setFileMode(const std::string& path, std::uint32_t mode) noexcept {
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    return std::unexpected(systemError(errno, Error::Unexpected));
  }
  return {};
}

bool removePath(const std::string& path) noexcept { return ::unlink(path.c_str()) == 0; }

bool yieldOnWakeup() noexcept {
  const sched_param param{.sched_priority = 0};
  // Linux applies the policy of process 0 to the calling thread only.
  return ::sched_setscheduler(0, SCHED_BATCH, &param) == 0;
}

void ignoreBrokenPipe() noexcept { std::signal(SIGPIPE, SIG_IGN); }

void Heap::releaseFreeMemory() const { (void)::malloc_trim(0); }

Heap& systemHeap() {
  static Heap heap;
  return heap;
}

std::size_t PageMemory::pageSize() const noexcept {
  static const std::size_t size = [] {
    const long bytes = ::sysconf(_SC_PAGESIZE);
    return bytes > 0 ? static_cast<std::size_t>(bytes) : std::size_t{4096};
  }();
  return size;
}

Result<std::uint8_t*> PageMemory::map(std::size_t bytes) const noexcept {
  void* const start = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (start == MAP_FAILED) return std::unexpected(Error::OutOfMemory);
  return static_cast<std::uint8_t*>(start);
}

void PageMemory::unmap(std::uint8_t* start, std::size_t bytes) const noexcept { (void)::munmap(start, bytes); }

bool PageMemory::guard(std::uint8_t* start, std::size_t bytes) const noexcept {
  // A guard marked in the page tables (Linux 6.13 and later) leaves the
  // mapping whole, and giving pages back keeps the mark; where the system
  // has no such marks, mprotect makes the guard a mapping of its own.
#ifndef MADV_GUARD_INSTALL
  constexpr int MADV_GUARD_INSTALL = 102;  // Linux 6.13; headers may predate it
#endif
  if (::madvise(start, bytes, MADV_GUARD_INSTALL) == 0) return true;
  return ::mprotect(start, bytes, PROT_NONE) == 0;
}

void PageMemory::release(std::uint8_t* start, std::size_t bytes) const noexcept {
  // Private anonymous pages read back as zeros once dropped.
  (void)::madvise(start, bytes, MADV_DONTNEED);
}

std::size_t PageMemory::residentPages(const std::uint8_t* start, std::size_t bytes) const noexcept {
  const std::size_t page = pageSize();
  std::array<unsigned char, 256> flags{};  // a chunk at a time: no allocation
  std::size_t resident = 0;
  for (std::size_t done = 0; done < bytes;) {
    const std::size_t part = std::min(bytes - done, flags.size() * page);
    // mincore takes a non-const pointer but only reads the page tables.
    if (::mincore(const_cast<std::uint8_t*>(start) + done, part, flags.data()) != 0) return 0;
    for (std::size_t i = 0; i < part / page; ++i) resident += flags[i] & 1u;
    done += part;
  }
  return resident;
}

PageMemory& systemPageMemory() {
  static PageMemory memory;
  return memory;
}

}  // namespace dns
