#include "daemon/resolution_pool.hpp"

#include <algorithm>
#include <chrono>
#include <new>
#include <utility>

#include "base/endpoint.hpp"
#include "base/io.hpp"

namespace dns {
namespace {

CacheKey keyOf(const DnsName& name, QType qtype) { return CacheKey{static_cast<std::uint16_t>(qtype), name}; }

}  // namespace

ResolutionPool::ResolutionPool(Resolve resolve, Deliver deliver, std::size_t max_askers)
    : resolve_(std::move(resolve)), deliver_(std::move(deliver)), max_askers_(max_askers) {}

VoidResult ResolutionPool::start(Sizing sizing) noexcept {
  sizing.kept_threads = std::max<std::size_t>(sizing.kept_threads, 1);
  sizing.max_threads = std::max(sizing.max_threads, sizing.kept_threads);
  {
    std::lock_guard lock(mutex_);
    stopping_ = false;
    sizing_ = sizing;
    peak_threads_ = 0;
  }
  for (std::size_t i = 0; i < sizing.kept_threads; ++i) {
    Result<ThreadList::iterator> node = std::unexpected(Error::OutOfMemory);
    {
      std::lock_guard lock(mutex_);
      node = reserveThread();
    }
    VoidResult started = node ? launch(*node) : VoidResult(std::unexpected(node.error()));
    if (!started) {
      stop();
      return started;
    }
  }
  return {};
}

Result<ResolutionPool::ThreadList::iterator> ResolutionPool::reserveThread() noexcept {
  try {
    auto node = threads_.emplace(threads_.end());
    ++starting_;
    peak_threads_ = std::max(peak_threads_, threads_.size());
    return node;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

VoidResult ResolutionPool::launch(ThreadList::iterator node) noexcept {
  auto thread = startThread([this, node] { threadLoop(node); });
  std::lock_guard lock(mutex_);
  if (!thread) {
    --starting_;
    threads_.erase(node);
    return std::unexpected(thread.error());
  }
  *node = std::move(*thread);
  return {};
}

void ResolutionPool::joinAll(ThreadList& threads) noexcept {
  for (std::thread& thread : threads) {
    if (thread.joinable()) thread.join();
  }
  threads.clear();
}

void ResolutionPool::stop() noexcept {
  ThreadList threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    threads.splice(threads.end(), threads_);
    threads.splice(threads.end(), retired_);
    wake_.notify_all();
  }
  joinAll(threads);
}

ResolutionPool::Admission ResolutionPool::submit(const DnsName& name, QType qtype, std::int64_t deadline_ms,
                                                 Asker& asker) noexcept {
  const CacheKey key = keyOf(name, qtype);
  const std::uint64_t hash = CacheKeyContext::hash(key);
  std::unique_lock lock(mutex_);
  if (askers_ >= max_askers_) return Admission::refused;
  try {
    if (auto* slot = flights_.find(key, hash)) {
      slot->value->askers.push_back(std::move(asker));
      ++askers_;
      return Admission::joined;
    }
    auto flight = std::make_shared<Flight>(Flight{name, qtype, deadline_ms, {}});
    flight->askers.reserve(1);
    queue_.push_back(flight);
    try {
      flights_.findOrInsert(key, hash).first->value = flight;
    } catch (const std::bad_alloc&) {
      queue_.pop_back();
      throw;
    }
    flight->askers.push_back(std::move(asker));  // room reserved: cannot throw
    ++askers_;
  } catch (const std::bad_alloc&) {
    return Admission::refused;
  }
  // A flight that no idle or starting thread will take gets a thread of its
  // own while the pool may grow; otherwise it waits for the next free one.
  Result<ThreadList::iterator> node = std::unexpected(Error::Unexpected);
  if (queue_.size() > idle_ + starting_ && threads_.size() < sizing_.max_threads) node = reserveThread();
  lock.unlock();
  wake_.notify_one();
  if (node) (void)launch(*node);
  return Admission::started;
}

bool ResolutionPool::mayRetire(ThreadList::iterator self) const noexcept {
  return !stopping_ && queue_.empty() && threads_.size() > sizing_.kept_threads && self->joinable();
}

std::shared_ptr<ResolutionPool::Flight> ResolutionPool::takeFlight(ThreadList::iterator self,
                                                                   ThreadList& to_join, bool& starting) noexcept {
  std::unique_lock lock(mutex_);
  const auto ready = [this] { return !queue_.empty() || stopping_; };
  // Starting and idle change together, so that submit never sees a new
  // thread as neither and starts one more.
  if (starting) --starting_;
  starting = false;
  ++idle_;
  while (!wake_.wait_for(lock, std::chrono::milliseconds(sizing_.idle_ms), ready)) {
    if (mayRetire(self)) {
      --idle_;
      to_join.swap(retired_);
      retired_.splice(retired_.end(), threads_, self);
      return nullptr;
    }
  }
  --idle_;
  // Empty now means stopping: every queued flight has been taken.
  if (queue_.empty()) return nullptr;
  std::shared_ptr<Flight> flight = std::move(queue_.front());
  queue_.pop_front();
  return flight;
}

void ResolutionPool::land(const Flight& flight) noexcept {
  const CacheKey key = keyOf(flight.name, flight.qtype);
  auto* slot = flights_.find(key, CacheKeyContext::hash(key));
  if (slot != nullptr && slot->value.get() == &flight) flights_.erase(slot);
}

void ResolutionPool::threadLoop(ThreadList::iterator self) noexcept {
  // Woken for a new flight or a reply, a pool thread waits for the serving
  // thread on its CPU to finish its batch rather than preempting it: that
  // ping-pong cost some 16% more CPU per miss at 5,000 misses a second.
  (void)yieldOnWakeup();
  ThreadList to_join;
  bool starting = true;
  while (std::shared_ptr<Flight> flight = takeFlight(self, to_join, starting)) {
    const Result<ResolveResult> result = resolve_(flight->name, flight->qtype, flight->deadline_ms);
    std::vector<Asker> askers;
    {
      std::lock_guard lock(mutex_);
      land(*flight);
      askers.swap(flight->askers);
      askers_ -= askers.size();
    }
    for (Asker& asker : askers) deliver_(asker, result);
  }
  // The threads that ended before this one, which has taken their handles.
  joinAll(to_join);
}

std::size_t ResolutionPool::threadCount() noexcept {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

std::size_t ResolutionPool::peakThreadCount() noexcept {
  std::lock_guard lock(mutex_);
  return peak_threads_;
}

std::size_t ResolutionPool::queuedCount() noexcept {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

std::size_t ResolutionPool::flightCount() noexcept {
  std::lock_guard lock(mutex_);
  return flights_.size();
}

}  // namespace dns
