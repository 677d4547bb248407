#include "daemon/resolution_pool.hpp"

#include <algorithm>
#include <new>
#include <utility>

#include "base/endpoint.hpp"

namespace dns {
namespace {

CacheKey keyOf(const DnsName& name, QType qtype) { return CacheKey{static_cast<std::uint16_t>(qtype), name}; }

}  // namespace

ResolutionPool::ResolutionPool(Resolve resolve, Deliver deliver, std::size_t max_askers)
    : resolve_(std::move(resolve)), deliver_(std::move(deliver)), max_askers_(max_askers) {}

VoidResult ResolutionPool::start(std::size_t threads) noexcept {
  {
    std::lock_guard lock(mutex_);
    stopping_ = false;
  }
  try {
    threads_.reserve(std::max<std::size_t>(threads, 1));
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) {
    auto thread = startThread([this] { threadLoop(); });
    if (!thread) {
      stop();
      return std::unexpected(thread.error());
    }
    threads_.push_back(std::move(*thread));
  }
  return {};
}

void ResolutionPool::stop() noexcept {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
  }
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  std::vector<std::thread>().swap(threads_);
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
  lock.unlock();
  wake_.notify_one();
  return Admission::started;
}

std::shared_ptr<ResolutionPool::Flight> ResolutionPool::takeFlight() noexcept {
  std::unique_lock lock(mutex_);
  wake_.wait(lock, [this] { return !queue_.empty() || stopping_; });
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

void ResolutionPool::threadLoop() noexcept {
  while (std::shared_ptr<Flight> flight = takeFlight()) {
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
