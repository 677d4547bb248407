// ResolutionPool: the client questions that missed the answer cache, resolved
// by threads of their own.
//
// Workers answer what the cache holds and hand every miss to the pool, then
// take the next datagram at once: a resolution waiting on a dead server never
// holds a worker, so cached names are answered while any number of
// resolutions hang. A resolution holds its thread while it waits on the
// network, so the pool is elastic: a question that finds no idle thread
// starts one, up to `Sizing::max_threads` threads (the resolutions in flight
// at once); further questions wait in its queue, oldest first. A thread that
// has found nothing to do for `Sizing::idle_ms` ends, down to
// `Sizing::kept_threads`, so a steady load reuses its threads instead of
// starting one per miss, and a burst's threads do not outlive it for long.
// Pool threads run with the batch scheduling policy (yieldOnWakeup), so the
// serving threads are not preempted each time a pool thread is woken.
// Each resolution ends by the deadline its question was given on arrival, so
// the queue moves on even when every server is silent. When no further thread
// can be started (the system's thread or memory limits), the question waits
// for one of the running threads instead.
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
// Threads and locks: one mutex guards the flights, the queue, the counts and
// both thread lists; one condition variable wakes the pool threads. The
// resolution itself, the delivery of its result, starting a thread and
// joining one run without the lock. A thread that ends while idle moves its
// own handle to the retired list and joins the threads retired before it, so
// at most one ended thread waits to be joined (by the next one, or by stop).
// Once stopping, no thread moves a handle: stop takes both lists.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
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

  // How many threads the pool runs.
  struct Sizing {
    std::size_t kept_threads = 1;  // started at once and never ended while idle (at least 1)
    std::size_t max_threads = 1;   // most threads at once (at least kept_threads)
    std::int64_t idle_ms = 10000;  // how long a thread beyond kept_threads waits for work before it ends
  };

  ResolutionPool(Resolve resolve, Deliver deliver, std::size_t max_askers);
  ResolutionPool(const ResolutionPool&) = delete;
  ResolutionPool& operator=(const ResolutionPool&) = delete;
  ~ResolutionPool() { stop(); }

  // Starts the kept threads; more start on demand up to max_threads. On
  // failure the threads that did start are stopped again. Errors: those of
  // startThread.
  [[nodiscard]] VoidResult start(Sizing sizing) noexcept;
  // Resolves every flight still queued or running, delivers its results, then
  // joins the threads. Harmless to repeat; submit is not called meanwhile.
  void stop() noexcept;

  // Adds `asker` to the flight of (name, qtype), starting one with `deadline_ms`
  // when there is none. Takes the asker's contents unless refused.
  [[nodiscard]] Admission submit(const DnsName& name, QType qtype, std::int64_t deadline_ms, Asker& asker) noexcept;

  // Threads running (or being started).
  [[nodiscard]] std::size_t threadCount() noexcept;
  // Most threads that ran at once since start.
  [[nodiscard]] std::size_t peakThreadCount() noexcept;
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

  using ThreadList = std::list<std::thread>;

  // Thread body; `self` is the thread's own node in threads_.
  void threadLoop(ThreadList::iterator self) noexcept;
  // Takes the oldest queued flight, waiting for one; none once stopping and
  // idle, or once the thread has been idle for idle_ms and is not needed (it
  // has then moved itself to retired_ and handed over `to_join`). `starting`
  // is true on the thread's first call, which ends its count as starting.
  std::shared_ptr<Flight> takeFlight(ThreadList::iterator self, ThreadList& to_join, bool& starting) noexcept;
  // Whether the thread of `self` may end now, idle: beyond the kept threads,
  // nothing queued, not stopping, and its handle set. Called with the lock.
  bool mayRetire(ThreadList::iterator self) const noexcept;
  // A node for one more thread, counted as starting. Called with the lock.
  // Error: OutOfMemory.
  Result<ThreadList::iterator> reserveThread() noexcept;
  // Starts the thread of a reserved node; on failure the node is released.
  // Called without the lock. Errors: those of startThread.
  VoidResult launch(ThreadList::iterator node) noexcept;
  static void joinAll(ThreadList& threads) noexcept;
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
  std::size_t idle_ = 0;                                                 // threads waiting for a flight
  std::size_t starting_ = 0;                                             // threads not yet running their loop
  std::size_t peak_threads_ = 0;
  Sizing sizing_{};
  bool stopping_ = false;
  ThreadList threads_;  // running or being started (a handle is set once started)
  ThreadList retired_;  // ended while idle, not yet joined
};

}  // namespace dns
