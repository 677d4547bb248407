// Answer-cache hits per second (getAnswerCopy) from 1, 2 and 8 threads: over
// many distinct names (spread over the 16 shards) and on one hot name (every
// thread on one shard lock).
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

}  // namespace

BENCHMARK(BM_HitDistinctNames)->Threads(1)->Threads(2)->Threads(8)->UseRealTime();
BENCHMARK(BM_HitOneHotName)->Threads(1)->Threads(2)->Threads(8)->UseRealTime();
