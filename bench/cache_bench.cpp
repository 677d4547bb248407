// Answer-cache hits per second (getAnswerCopy) from 1, 2 and 8 threads: over
// many distinct names (spread over the 16 shards) and on one hot name (every
// thread on one shard lock). And stores of new names into a cache at its
// budget, as under a stream of misses: every store in time makes the cache
// evict.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/recursor_cache.hpp"

namespace {

constexpr int kNames = 10'000;
constexpr std::size_t kPacketSize = 128;  // a typical small answer

dns::DnsName nameOf(int i) {
  const std::string label = "host" + std::to_string(i);
  dns::DnsName name;
  std::size_t pos = 0;
  for (std::string_view part : {std::string_view(label), std::string_view("example"), std::string_view("com")}) {
    name.storage[pos++] = static_cast<std::uint8_t>(part.size());
    for (char c : part) name.storage[pos++] = static_cast<std::uint8_t>(c);
  }
  name.storage[pos++] = 0;
  name.len = static_cast<std::uint8_t>(pos);
  return name;
}

struct Fixture {
  dns::Cache cache;
  std::vector<dns::DnsName> names;

  Fixture() {
    if (!cache.init(dns::IoContext())) std::abort();
    const std::vector<std::uint8_t> packet(kPacketSize, 0x5A);
    for (int i = 0; i < kNames; ++i) {
      names.push_back(nameOf(i));
      if (!cache.putAnswer(names.back(), dns::QType::a, packet, {.answer_count = 1}, 86'400)) std::abort();
    }
  }
};

Fixture& fixture() {
  static Fixture shared;  // built once, before any thread of the run uses it
  return shared;
}

void lookUp(benchmark::State& state, dns::Cache& cache, const dns::DnsName& name) {
  auto hit = cache.getAnswerCopy(name, dns::QType::a);
  if (!hit || !*hit) state.SkipWithError("cache miss");
  benchmark::DoNotOptimize(hit);
}

void BM_HitDistinctNames(benchmark::State& state) {
  Fixture& f = fixture();
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 977;
  for (auto _ : state) {
    lookUp(state, f.cache, f.names[i % kNames]);
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_HitOneHotName(benchmark::State& state) {
  Fixture& f = fixture();
  const dns::DnsName hot = f.names[42];
  for (auto _ : state) lookUp(state, f.cache, hot);
  state.SetItemsProcessed(state.iterations());
}

// New names into a 1 MiB cache that is full: the stores and the evictions
// they cause, per store. The TTLs spread over a thousand seconds, so that
// evictions choose among many expiries.
void BM_StoreAtBudget(benchmark::State& state) {
  constexpr int kStoreNames = 100'000;  // many times what the budget holds
  static const std::vector<dns::DnsName> names = [] {
    std::vector<dns::DnsName> all;
    for (int i = 0; i < kStoreNames; ++i) all.push_back(nameOf(i));
    return all;
  }();
  dns::Cache cache;
  if (!cache.init(dns::IoContext(), std::size_t{1} << 20)) std::abort();
  const std::vector<std::uint8_t> packet(kPacketSize, 0x5A);
  std::size_t i = 0;
  const auto store = [&] {
    const auto ttl = static_cast<std::uint32_t>(3'600 + i * 7919 % 1'000);
    if (!cache.putAnswer(names[i % kStoreNames], dns::QType::a, packet, {.answer_count = 1}, ttl)) std::abort();
    ++i;
  };
  while (i < 20'000) store();  // several times what the budget holds: full
  for (auto _ : state) store();
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_StoreAtBudget);
BENCHMARK(BM_HitDistinctNames)->Threads(1)->Threads(2)->Threads(8)->UseRealTime();
BENCHMARK(BM_HitOneHotName)->Threads(1)->Threads(2)->Threads(8)->UseRealTime();
