// A local administration endpoint on a Unix-domain stream socket.
//
// Only a peer running under the daemon's effective user ID is served (checked
// with SO_PEERCRED; there is no exception for the superuser). It sends one
// command line of at most 4096 bytes; the line is trimmed, split at runs of
// spaces into a command word and at most 64 arguments and handed to the owner's
// handler, whose text goes back followed by "\n". Every connection gets its own
// detached thread; the handler runs on it, concurrently with the owner.
//
//   auto control = ControlSocket<Daemon>::initWithConfig(io, path, &controlHandler, daemon, config);
//   DNS_RETURN_IF_ERROR((*control)->start());
//   ...
//   (*control)->stop();   // also removes the socket file
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>

#include "base/endpoint.hpp"
#include "base/error.hpp"
#include "base/io.hpp"

namespace dns {

// The socket work of ControlSocket; the owner's handler is the virtual function
// that ControlSocket<Context> supplies.
class ControlSocketBase : public StreamEndpoint {
 public:
  struct Config {
    std::uint32_t max_connections = 10;
    std::uint32_t socket_mode = 0600;
    // Allowed for the command line to arrive, from the start of the connection thread.
    std::uint32_t read_timeout_ms = 1000;
    // Allowed for the socket to become writable before the reply is flushed.
    std::uint32_t write_timeout_ms = 1000;
  };

  // Longest path a Unix-domain socket address holds (sun_path, no terminator).
  static constexpr std::size_t kMaxPathLength = 108;
  static constexpr std::size_t kMaxLineLength = 4096;
  static constexpr std::size_t kMaxArguments = 64;

  // Replaces a stale socket file at the path (a socket that still accepts
  // connections, or any other kind of file, gives PathInUse), binds and listens, applies socket_mode, starts the accept thread
  // and logs the path. Errors: PathInUse, PathTooLong, AccessDenied,
  // FileNotFound, AddressInUse, SocketCreateFailed, BindFailed, ListenFailed,
  // SystemResources, OutOfMemory, Unexpected, AlreadyStarted.
  VoidResult start() noexcept;
  // Stops accepting, waits for every connection thread, then removes the socket
  // file this object created if the path still names a socket. Safe to repeat.
  void stop() noexcept;

  // Sends `text` and "\n" through a 256-byte buffer; the last part is sent only
  // if the socket becomes writable within write_timeout_ms, else it is dropped.
  void sendResponse(int stream, std::string_view text) const noexcept;

  const std::string& socketPath() const noexcept { return socket_path_; }

 protected:
  ControlSocketBase(IoContext io, std::string socket_path, Config config) noexcept;

  // The command word and its arguments are views into the connection's read
  // buffer, valid during the call only.
  virtual Result<std::string> handle(std::string_view command,
                                     std::span<const std::string_view> args) noexcept = 0;

 private:
  bool admit(int connection) noexcept override;
  void serve(Fd connection, const SocketAddress& peer) noexcept override;
  void dispatchCommand(int stream, std::string_view line) noexcept;

  std::string socket_path_;
  Config config_;
  // Set once bind created the socket file, so that stop never removes a socket
  // some other process put at the path.
  bool created_socket_file_ = false;
};

template <typename Context>
class ControlSocket final : public ControlSocketBase {
 public:
  // Answers one command; its text is sent followed by "\n". Runs on connection
  // threads, concurrently.
  using Handler = Result<std::string> (*)(Context& ctx, std::string_view command,
                                          std::span<const std::string_view> args);

  // Copies the path; no socket is opened yet. Fails only with OutOfMemory.
  static Result<std::unique_ptr<ControlSocket>> initWithConfig(IoContext io,
                                                               std::string_view socket_path,
                                                               Handler handler,
                                                               Context& handler_ctx,
                                                               Config config) noexcept {
    try {
      return std::unique_ptr<ControlSocket>(
          new ControlSocket(io, std::string(socket_path), handler, handler_ctx, config));
    } catch (const std::bad_alloc&) {
      return std::unexpected(Error::OutOfMemory);
    }
  }

  ~ControlSocket() override { stop(); }

 private:
  ControlSocket(IoContext io, std::string socket_path, Handler handler, Context& handler_ctx,
                Config config) noexcept
      : ControlSocketBase(io, std::move(socket_path), config),
        handler_(handler),
        handler_ctx_(&handler_ctx) {}

  Result<std::string> handle(std::string_view command,
                             std::span<const std::string_view> args) noexcept override {
    try {
      return handler_(*handler_ctx_, command, args);
    } catch (const std::bad_alloc&) {
      return std::unexpected(Error::OutOfMemory);
    } catch (...) {
      return std::unexpected(Error::Unexpected);
    }
  }

  Handler handler_;
  Context* handler_ctx_;
};

}  // namespace dns
