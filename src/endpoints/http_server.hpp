// A small HTTP/1.1 server through which operators read a server's counters:
// "/metrics" (Prometheus text), "/stats" (JSON), "/health" and "/zones".
//
// Each accepted connection gets one detached thread, sends one request head
// within one second and 4096 bytes, gets exactly one answer and is closed.
// HttpServer is generic over its owner, which hands it a metrics getter and an
// optional zone lister; both are called on connection threads, concurrently.
//
//   HttpServer<Daemon> http(&Daemon::metricsOf, nullptr, daemon, io, address, {.max_connections = 50});
//   DNS_RETURN_IF_ERROR(http.start());
//   ...
//   http.stop();
#pragma once

#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "base/endpoint.hpp"
#include "base/error.hpp"
#include "base/io.hpp"
#include "endpoints/http_response.hpp"
#include "endpoints/metrics.hpp"

namespace dns {

// The socket work of HttpServer; the owner-specific callbacks are the virtual
// functions that HttpServer<Context> supplies.
class HttpServerBase : public StreamEndpoint {
 public:
  struct Config {
    std::uint32_t max_connections = 50;
  };

  // Opens the listener (SO_REUSEADDR only, backlog 128), starts the accept
  // thread and logs the bound address. Errors: AddressInUse, BindFailed,
  // ListenFailed, SocketCreateFailed, SystemResources, OutOfMemory, Unexpected,
  // AlreadyStarted.
  VoidResult start() noexcept;
  // Stops accepting and waits for every connection thread. Safe to repeat and
  // on a server that never started.
  void stop() noexcept { stopAccepting(); }

  // The address the listener is bound to (the system's port when 0 was asked),
  // from a successful start on.
  std::optional<SocketAddress> boundAddress() const noexcept { return bound_address_; }

 protected:
  HttpServerBase(IoContext io, SocketAddress address, Config config) noexcept;

  virtual const Metrics& metrics() noexcept = 0;
  virtual bool hasZonesLister() const noexcept = 0;
  virtual Result<std::string> listZones() noexcept = 0;

 private:
  void serve(Fd connection, const SocketAddress& peer) noexcept override;
  void answer(StreamWriter& writer, std::string_view request) noexcept;

  SocketAddress address_;
  std::optional<SocketAddress> bound_address_;
};

template <typename Context>
class HttpServer final : public HttpServerBase {
 public:
  // Returns the owner's counters; must be safe to call from any thread.
  using MetricsGetter = const Metrics& (*)(Context& ctx);
  // Renders the "/zones" body; may be null (the page then answers 501).
  using ZonesLister = Result<std::string> (*)(Context& ctx);

  HttpServer(MetricsGetter metrics_getter, ZonesLister zones_lister, Context& handler_ctx,
             IoContext io, SocketAddress address, Config config = {}) noexcept
      : HttpServerBase(io, address, config),
        metrics_getter_(metrics_getter),
        zones_lister_(zones_lister),
        handler_ctx_(&handler_ctx) {}

  ~HttpServer() override { stop(); }

 private:
  const Metrics& metrics() noexcept override { return metrics_getter_(*handler_ctx_); }
  bool hasZonesLister() const noexcept override { return zones_lister_ != nullptr; }
  Result<std::string> listZones() noexcept override {
    try {
      return zones_lister_(*handler_ctx_);
    } catch (const std::bad_alloc&) {
      return std::unexpected(Error::OutOfMemory);
    } catch (...) {
      return std::unexpected(Error::Unexpected);
    }
  }

  MetricsGetter metrics_getter_;
  ZonesLister zones_lister_;
  Context* handler_ctx_;
};

}  // namespace dns
