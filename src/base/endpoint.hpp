// What the two operations endpoints (HTTP and control socket) share: a
// listening socket served by one accept thread, one detached thread per
// accepted connection under a connection limit, buffered replies, and the
// stop protocol that wakes the blocked accept and waits for the connection
// threads.
//
// Threads: the owner calls startAccepting/stopAccepting; the accept thread runs
// admit(); every connection thread runs serve(). The connection count is changed
// only by compare-and-swap (taking a slot) and atomic decrement (giving it back,
// the last thing a connection thread does with the endpoint), so stopAccepting
// returns only when no thread refers to the endpoint any more.
#pragma once

#include <atomic>
#include <cstdint>
#include <new>
#include <span>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "base/error.hpp"
#include "base/io.hpp"
#include "base/log.hpp"
#include "base/socket.hpp"

namespace dns {

// Waits until `fd` reports one of `events` or `timeout_ms` has passed (negative
// means none left; capped at 2^31 - 1). True when ready, false on time-out,
// NetworkError when poll itself fails.
Result<bool> pollFor(int fd, short events, std::int64_t timeout_ms) noexcept;

// A listening TCP socket (backlog 128) with SO_REUSEADDR, and SO_REUSEPORT too
// when `reuse_port` is set; `bound` receives the address it is bound to (the
// system's port when port 0 was asked). Errors: SocketCreateFailed,
// AddressInUse, BindFailed, ListenFailed, SystemResources, Unexpected.
Result<Fd> listenTcp(const SocketAddress& address, bool reuse_port, SocketAddress& bound) noexcept;

// Removes and returns the next word of `text`, words being separated by runs
// of spaces (other blanks are ordinary characters); empty when none is left.
std::string_view takeWord(std::string_view& text) noexcept;

// Buffered writes to a connected stream socket. Bytes collect in the caller's
// buffer; a full buffer is sent at once. The first send failure latches: later
// writes and flushes do nothing. Sends never raise SIGPIPE.
class StreamWriter {
 public:
  StreamWriter(int fd, std::span<char> buffer) noexcept : fd_(fd), buffer_(buffer) {}

  void write(std::string_view bytes) noexcept;
  // Sends what is buffered; false once anything failed.
  bool flush() noexcept;
  // Drops what is buffered without sending it.
  void discard() noexcept { used_ = 0; }
  bool failed() const noexcept { return failed_; }

 private:
  int fd_;
  std::span<char> buffer_;
  std::size_t used_ = 0;
  bool failed_ = false;
};

// Starts a thread; failures become SystemResources (no thread available),
// OutOfMemory or Unexpected instead of exceptions.
template <typename F>
Result<std::thread> startThread(F&& body) noexcept {
  try {
    return std::thread(std::forward<F>(body));
  } catch (const std::system_error& e) {
    if (e.code() == std::errc::resource_unavailable_try_again) {
      return std::unexpected(Error::SystemResources);
    }
    return std::unexpected(Error::Unexpected);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  } catch (...) {
    return std::unexpected(Error::Unexpected);
  }
}

class StreamEndpoint {
 public:
  StreamEndpoint(const StreamEndpoint&) = delete;
  StreamEndpoint& operator=(const StreamEndpoint&) = delete;

  // Connection threads alive right now.
  std::uint32_t activeHandlers() const noexcept { return active_handlers_.load(); }

 protected:
  // The warnings of the accept loop, each followed by the details.
  struct Messages {
    std::string_view accept_error;   // + error name
    std::string_view limit_reached;  // + "n/max), rejecting connection"
    std::string_view spawn_failed;   // + error name
    // The limit warning ends with " from " and the peer's address and port.
    bool name_rejected_peer = false;
    // Logged at info level when the accept loop ends; empty: nothing.
    std::string_view loop_stopped = {};
  };

  // How the accept loop meets a failed accept (other than a listener that was
  // shut down); every failure is logged with Messages::accept_error.
  struct AcceptFailures {
    // The pause after any failed accept, so that a lasting failure does not
    // spin; 0: none.
    std::uint64_t pause_ms = 0;
    // Failures for lack of resources (SystemResources: no descriptor, buffer or
    // memory left) pause kResourcePauseMs and are logged at most once a
    // second, the line naming how many were not logged since the last one.
    bool throttle_resource_failures = false;
  };

  StreamEndpoint(IoContext io, std::uint32_t max_connections, Messages messages,
                 AcceptFailures accept_failures) noexcept
      : io_(io),
        max_connections_(max_connections),
        messages_(messages),
        accept_failures_(accept_failures) {}
  // Derived classes stop the endpoint in their own destructor, while their
  // overrides still exist; this one only makes sure.
  virtual ~StreamEndpoint();

  // Takes over a listening socket and starts the accept thread. `wake_address`
  // is where stopAccepting connects to wake a blocked accept (length 0: none).
  // On failure the socket is closed.
  VoidResult startAccepting(Fd listener, SocketAddress wake_address) noexcept;

  // Raises the stop flag, shuts the listener down and connects to it once, joins
  // the accept thread, closes the listener and waits (1, 2, 4 ... 128 ms between
  // looks, no limit) until no connection thread is left. Safe to repeat.
  void stopAccepting() noexcept;

  bool hasListener() const noexcept { return listener_.valid(); }
  const IoContext& io() const noexcept { return io_; }
  // Set by stopAccepting, cleared by startAccepting; connection threads look at
  // it between requests.
  bool stopRequested() const noexcept { return should_stop_.load(); }

  // Runs on the accept thread for each new connection before a slot is taken;
  // false rejects it (the caller closes it).
  virtual bool admit(int connection) noexcept;
  // Runs on the connection's own thread; the connection closes when it returns.
  virtual void serve(Fd connection, const SocketAddress& peer) noexcept = 0;

 private:
  void acceptLoop() noexcept;
  void acceptUntilStopped() noexcept;
  void onAcceptFailure(Error error) noexcept;
  bool reserveSlot(std::uint32_t& seen) noexcept;
  void spawnConnectionThread(Fd connection, const SocketAddress& peer) noexcept;
  void waitForConnectionThreads() const noexcept;

  // When an accept fails for lack of resources, the next one fails the same
  // way at once (Linux takes the descriptor before it waits for a
  // connection): without a pause the loop would spin and flood the log. The
  // pause leaves connection threads time to give descriptors back, yet is
  // short enough that queued clients are served soon after and that stop,
  // which joins this thread, stays prompt.
  static constexpr std::uint64_t kResourcePauseMs = 100;
  static constexpr std::int64_t kResourceLogIntervalMs = 1000;

  IoContext io_;
  std::uint32_t max_connections_;
  Messages messages_;
  AcceptFailures accept_failures_;
  log::Throttle resource_failure_log_{kResourceLogIntervalMs};
  Fd listener_;
  SocketAddress wake_address_;
  std::thread accept_thread_;
  std::atomic<std::uint32_t> active_handlers_{0};
  std::atomic<bool> should_stop_{false};
};

}  // namespace dns
