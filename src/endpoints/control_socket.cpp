#include "endpoints/control_socket.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstring>
#include <optional>

#include "base/log.hpp"
#include "base/socket.hpp"

namespace dns {
namespace {

constexpr std::string_view kPermissionDenied = "ERROR: Permission denied";
constexpr std::string_view kCommandTooLong = "ERROR: Command too long (max 4096 bytes)";
constexpr std::string_view kEmptyCommand = "ERROR: Empty command";
constexpr std::string_view kTooManyArguments = "ERROR: Too many arguments (max 64)";
constexpr std::string_view kReadError = "Control socket read error: ";

// The path fills sun_path completely when it is 108 bytes long; Linux takes
// such an address without a terminating zero.
SocketAddress unixAddress(std::string_view path) noexcept {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  return SocketAddress::fromSockaddr(reinterpret_cast<const sockaddr*>(&address), length);
}

// Whether something accepts connections on the Unix socket at `address`.
bool isListening(const SocketAddress& address) noexcept {
  auto probe = openSocket(AF_UNIX, SOCK_STREAM);
  return probe && connectTo(probe->get(), address).has_value();
}

// ASCII white space: space, tab, line feed, carriage return, vertical tab, form feed.
std::string_view trimWhitespace(std::string_view text) noexcept {
  constexpr std::string_view kBlanks = " \t\n\r\v\f";
  const std::size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// What waiting for the command line produced.
struct CommandLine {
  enum class Outcome { line, too_long, closed } outcome = Outcome::closed;
  std::string_view line;
};

}  // namespace

ControlSocketBase::ControlSocketBase(IoContext io, std::string socket_path, Config config) noexcept
    : StreamEndpoint(io, config.max_connections,
                     {.accept_error = "Control socket accept error: ",
                      .limit_reached = "Control socket connection limit reached (",
                      .spawn_failed = "Failed to spawn client handler thread: "},
                     {.throttle_resource_failures = true}),
      socket_path_(std::move(socket_path)),
      config_(config) {}

VoidResult ControlSocketBase::start() noexcept {
  if (hasListener()) return std::unexpected(Error::AlreadyStarted);

  DNS_ASSIGN_OR_RETURN(const PathKind kind, examinePath(socket_path_));
  if (kind == PathKind::other) return std::unexpected(Error::PathInUse);
  if (socket_path_.size() > kMaxPathLength) return std::unexpected(Error::PathTooLong);

  const SocketAddress address = unixAddress(socket_path_);
  if (kind == PathKind::socket) {
    // A socket that still accepts connections belongs to a running daemon;
    // only a stale one, left by an earlier run, is replaced.
    if (isListening(address)) return std::unexpected(Error::PathInUse);
    (void)removePath(socket_path_);
  }
  DNS_ASSIGN_OR_RETURN(Fd listener, openSocket(AF_UNIX, SOCK_STREAM));
  DNS_RETURN_IF_ERROR(bindSocket(listener.get(), address));
  created_socket_file_ = true;
  DNS_RETURN_IF_ERROR(listenOn(listener.get(), 128));
  DNS_RETURN_IF_ERROR(setFileMode(socket_path_, config_.socket_mode));
  DNS_RETURN_IF_ERROR(startAccepting(std::move(listener), address));
  log::info("Control socket listening on ", socket_path_);
  return {};
}

void ControlSocketBase::stop() noexcept {
  stopAccepting();
  if (!created_socket_file_) return;
  created_socket_file_ = false;
  // Another kind of file that has taken the socket's place is left alone.
  if (auto kind = examinePath(socket_path_); kind && *kind == PathKind::socket) {
    (void)removePath(socket_path_);
  }
}

void ControlSocketBase::sendResponse(int stream, std::string_view text) const noexcept {
  std::array<char, 256> buffer;
  StreamWriter writer(stream, buffer);
  writer.write(text);
  writer.write("\n");
  const auto writable = pollFor(stream, POLLOUT, config_.write_timeout_ms);
  if (writable && *writable) {
    writer.flush();
  } else {
    writer.discard();
  }
}

bool ControlSocketBase::admit(int connection) noexcept {
  const auto peer = peerUserId(connection);
  if (peer && *peer == effectiveUserId()) return true;
  sendResponse(connection, kPermissionDenied);
  return false;
}

void ControlSocketBase::serve(Fd connection, const SocketAddress& /*peer*/) noexcept {
  const int fd = connection.get();
  const std::int64_t started = io().monotonicMs();
  std::array<char, kMaxLineLength> buffer;
  std::size_t used = 0;
  std::size_t newline = std::string_view::npos;
  bool ended = false;
  std::optional<Error> failure;

  // Wait for a command line: until a "\n" arrives, the buffer is full, the
  // stream ends or the read timeout passes.
  while (newline == std::string_view::npos && used < buffer.size()) {
    const std::int64_t left = config_.read_timeout_ms - (io().monotonicMs() - started);
    if (left <= 0) return log::warning(kReadError, errorName(Error::Timeout));
    const auto readable = pollFor(fd, POLLIN, left);
    if (!readable) return log::warning(kReadError, errorName(Error::NetworkError));
    if (!*readable) return log::warning(kReadError, errorName(Error::Timeout));
    const auto n = receiveSome(fd, std::span(buffer).subspan(used), Error::ReadFailed);
    if (!n) {
      failure = n.error();
      break;
    }
    if (*n == 0) {
      ended = true;
      break;
    }
    const std::string_view fresh(buffer.data() + used, *n);
    if (auto at = fresh.find('\n'); at != std::string_view::npos) newline = used + at;
    used += *n;
  }

  std::string_view line;
  if (newline != std::string_view::npos) {
    line = std::string_view(buffer.data(), newline);
  } else if (failure) {
    return log::warning(kReadError, errorName(*failure));
  } else if (ended) {
    if (used == 0) return;  // the peer hung up without a word
    line = std::string_view(buffer.data(), used);
  } else {
    return sendResponse(fd, kCommandTooLong);
  }
  dispatchCommand(fd, trimWhitespace(line));
}

void ControlSocketBase::dispatchCommand(int stream, std::string_view line) noexcept {
  const std::string_view command = takeWord(line);
  if (command.empty()) return sendResponse(stream, kEmptyCommand);
  std::array<std::string_view, kMaxArguments> args;
  std::size_t count = 0;
  for (std::string_view word = takeWord(line); !word.empty(); word = takeWord(line)) {
    if (count == args.size()) return sendResponse(stream, kTooManyArguments);
    args[count++] = word;
  }

  const auto reply = handle(command, std::span(args.data(), count));
  if (reply) return sendResponse(stream, *reply);
  // "ERROR: " and the handler's error name, formatted in a 128-byte buffer.
  constexpr std::string_view kPrefix = "ERROR: ";
  const std::string_view name = errorName(reply.error());
  std::array<char, 128> text;
  if (kPrefix.size() + name.size() > text.size()) {
    return sendResponse(stream, "ERROR: Internal error");
  }
  std::memcpy(text.data(), kPrefix.data(), kPrefix.size());
  std::memcpy(text.data() + kPrefix.size(), name.data(), name.size());
  sendResponse(stream, std::string_view(text.data(), kPrefix.size() + name.size()));
}

}  // namespace dns
