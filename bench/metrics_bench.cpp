// Cost of counting a query (the query path's only statistics work) alone and
// with several threads hitting the same counters, and of producing the JSON
// statistics that "/stats" and "STATS" serve.
#include <benchmark/benchmark.h>

#include "endpoints/authoritative_format.hpp"
#include "endpoints/metrics.hpp"

namespace dns {
namespace {

Metrics& sharedMetrics() {
  static Metrics metrics{IoContext()};
  return metrics;
}

void BM_RecordQuery(benchmark::State& state) {
  Metrics& metrics = sharedMetrics();
  for (auto _ : state) metrics.recordQuery(RCode::no_error);
}
BENCHMARK(BM_RecordQuery)->Threads(1)->Threads(4);

void BM_SnapshotAndRenderStatsJson(benchmark::State& state) {
  Metrics& metrics = sharedMetrics();
  for (auto _ : state) {
    auto json = renderStatsJson(metrics.snapshot());
    benchmark::DoNotOptimize(json);
  }
}
BENCHMARK(BM_SnapshotAndRenderStatsJson);

}  // namespace
}  // namespace dns
