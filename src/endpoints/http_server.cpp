#include "endpoints/http_server.hpp"

#include <poll.h>

#include <array>
#include <charconv>

#include "base/log.hpp"
#include "base/socket.hpp"
#include "endpoints/authoritative_format.hpp"

namespace dns {
namespace {

constexpr std::size_t kHeadLimit = 4096;
constexpr std::int64_t kHeadDeadlineMs = 1000;

// Where the request head ends: after the first "\r\n\r\n", else after the first
// "\n\n".
std::optional<std::size_t> findHeadEnd(std::string_view bytes) noexcept {
  if (auto at = bytes.find("\r\n\r\n"); at != std::string_view::npos) return at + 4;
  if (auto at = bytes.find("\n\n"); at != std::string_view::npos) return at + 2;
  return std::nullopt;
}

struct HeadRead {
  enum class Outcome { request, too_large, drop } outcome = Outcome::drop;
  std::string_view request;
};

// Reads until the head is complete, the buffer is full, the peer ends its
// stream or the one-second deadline passes.
HeadRead readRequestHead(int fd, std::span<char> buffer, const IoContext& io) noexcept {
  const std::int64_t deadline = io.monotonicMs() + kHeadDeadlineMs;
  std::size_t used = 0;
  std::optional<std::size_t> head_end;
  while (used < buffer.size() && !head_end) {
    const std::int64_t left = deadline - io.monotonicMs();
    if (left <= 0) return {};
    auto ready = pollFor(fd, POLLIN, left);
    if (!ready || !*ready) return {};
    auto n = receiveSome(fd, buffer.subspan(used));
    if (!n) return {};
    if (*n == 0) break;  // end of stream: what arrived is the request
    used += *n;
    head_end = findHeadEnd(std::string_view(buffer.data(), used));
  }
  if (used == 0) return {};
  if (!head_end && used == buffer.size()) return {HeadRead::Outcome::too_large, {}};
  return {HeadRead::Outcome::request, std::string_view(buffer.data(), head_end.value_or(used))};
}

struct RequestLine {
  std::string_view method;
  std::string_view path;
};

// The first line, up to the first "\n" (a "\r" before it stays part of it),
// split at runs of spaces. Headers and body are never looked at.
std::optional<RequestLine> parseRequestLine(std::string_view request) noexcept {
  std::string_view line = request.substr(0, request.find('\n'));
  const std::string_view method = takeWord(line);
  std::string_view path = takeWord(line);
  if (path.empty()) return std::nullopt;
  path = path.substr(0, path.find('?'));
  return RequestLine{method, path};
}

}  // namespace

HttpServerBase::HttpServerBase(IoContext io, SocketAddress address, Config config) noexcept
    : StreamEndpoint(io, config.max_connections,
                     {.accept_error = "HTTP accept error: ",
                      .limit_reached = "HTTP connection limit reached (",
                      .spawn_failed = "Failed to spawn HTTP handler thread: "},
                     {.throttle_resource_failures = true}),
      address_(address) {}

VoidResult HttpServerBase::start() noexcept {
  if (hasListener()) return std::unexpected(Error::AlreadyStarted);
  SocketAddress bound;
  // SO_REUSEADDR only: without SO_REUSEPORT a second daemon on the same port
  // fails to start instead of sharing it.
  DNS_ASSIGN_OR_RETURN(Fd listener, listenTcp(address_, /*reuse_port=*/false, bound));
  DNS_RETURN_IF_ERROR(startAccepting(std::move(listener), bound));
  bound_address_ = bound;
  log::info("HTTP metrics server listening on ", bound.toString());
  return {};
}

void HttpServerBase::serve(Fd connection, const SocketAddress& /*peer*/) noexcept {
  std::array<char, kHeadLimit> in;
  std::array<char, 4096> out;
  StreamWriter writer(connection.get(), out);
  const HeadRead head = readRequestHead(connection.get(), in, io());
  switch (head.outcome) {
    case HeadRead::Outcome::drop:
      return;
    case HeadRead::Outcome::too_large:
      sendErrorResponse(writer, kPayloadTooLargeBody);
      return;
    case HeadRead::Outcome::request:
      answer(writer, head.request);
      return;
  }
}

void HttpServerBase::answer(StreamWriter& writer, std::string_view request) noexcept {
  const auto line = parseRequestLine(request);
  if (!line) return;  // malformed: closed without an answer
  if (line->method != "GET") return sendErrorResponse(writer, kMethodNotAllowedBody);
  if (line->path == "/metrics") return handleMetrics(writer, metrics());
  if (line->path == "/stats") return handleStats(writer, metrics());
  if (line->path == "/health") return handleHealth(writer);
  if (line->path == "/zones") {
    if (!hasZonesLister()) return handleZones(writer);
    return handleZones(writer, listZones());
  }
  sendErrorResponse(writer, kNotFoundBody);
}

}  // namespace dns
