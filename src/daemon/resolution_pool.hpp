// ResolutionPool: the client questions that missed the answer cache, resolved
// by threads of their own.
//
// Workers answer what the cache holds and hand every miss to the pool, then
// take the next datagram at once: a resolution waiting on a dead server never
// holds a worker, so cached names are answered while any number of
// resolutions hang. The pool runs up to its thread count of resolutions at a
// time; further questions wait in its queue, oldest first, and each
// resolution ends by the deadline its question was given on arrival, so the
// queue moves on even when every server is silent.
//
// Identical questions share one resolution: a question (its name ignoring
// ASCII case, and its type) that is queued or being resolved gets the new
// asker added to that flight, and when the resolution ends every asker of the
// flight gets its result. No thread waits for another one's resolution.
//
// The askers held (queued and in flight together) are bounded: when the pool
// holds `max_askers`, a further question is refused and the caller answers it
// at once (SERVFAIL) instead of waiting or dropping it.
//
// Threads and locks: one mutex guards the flights, the queue and the counts;
// one condition variable wakes the pool threads. The resolution itself and the
// delivery of its result run without the lock.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "base/io.hpp"
#include "base/open_map.hpp"
#include "codec/constants.hpp"
#include "codec/name.hpp"
#include "engine/recursor_cache.hpp"
#include "engine/recursor_result_builder.hpp"

namespace dns {

class ResolutionPool {
 public:
  // One client waiting for a resolution: its datagram and where the reply goes.
  struct Asker {
    std::vector<std::uint8_t> packet;
    SocketAddress client;
  };

  // Resolves (name, qtype) by the monotonic deadline; runs on a pool thread.
  using Resolve = std::function<Result<ResolveResult>(const DnsName& name, QType qtype, std::int64_t deadline_ms)>;
  // Answers one asker with the shared result; runs on a pool thread.
  using Deliver = std::function<void(Asker& asker, const Result<ResolveResult>& result)>;

  enum class Admission : std::uint8_t {
    started,  // a new flight, queued for a thread
    joined,   // the question was already queued or being resolved
    refused,  // the pool holds max_askers: the asker is left to the caller
  };

  ResolutionPool(Resolve resolve, Deliver deliver, std::size_t max_askers);
  ResolutionPool(const ResolutionPool&) = delete;
  ResolutionPool& operator=(const ResolutionPool&) = delete;
  ~ResolutionPool() { stop(); }

  // Starts `threads` pool threads (at least one). On failure the threads that
  // did start are stopped again. Errors: those of startThread.
  [[nodiscard]] VoidResult start(std::size_t threads) noexcept;
  // Resolves every flight still queued or running, delivers its results, then
  // joins the threads. Harmless to repeat; submit is not called meanwhile.
  void stop() noexcept;

  // Adds `asker` to the flight of (name, qtype), starting one with `deadline_ms`
  // when there is none. Takes the asker's contents unless refused.
  [[nodiscard]] Admission submit(const DnsName& name, QType qtype, std::int64_t deadline_ms, Asker& asker) noexcept;

  [[nodiscard]] std::size_t threadCount() const noexcept { return threads_.size(); }
  // Flights queued and not yet taken by a thread.
  [[nodiscard]] std::size_t queuedCount() noexcept;
  // Flights queued or being resolved.
  [[nodiscard]] std::size_t flightCount() noexcept;

 private:
  struct Flight {
    DnsName name;  // as the first asker spelled it
    QType qtype{};
    std::int64_t deadline_ms = 0;
    std::vector<Asker> askers;
  };

  void threadLoop() noexcept;
  // Takes the oldest queued flight, waiting for one; none once stopping and idle.
  std::shared_ptr<Flight> takeFlight() noexcept;
  // Removes `flight` from the table, so that later askers start a new one.
  void land(const Flight& flight) noexcept;

  Resolve resolve_;
  Deliver deliver_;
  const std::size_t max_askers_;

  std::mutex mutex_;
  std::condition_variable wake_;
  OpenMap<CacheKey, std::shared_ptr<Flight>, CacheKeyContext> flights_;  // queued or in flight
  std::deque<std::shared_ptr<Flight>> queue_;                            // not yet taken, oldest first
  std::size_t askers_ = 0;                                               // held by all flights
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace dns
