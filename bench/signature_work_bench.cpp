// The thread CPU of one client question whose answer is a signature trap
// (tests/support/signature_traps), resolved through the engine's upstream
// seam: canned name servers, a manual clock, no sockets, so that the figure
// is the validator's work (the chain's lookups included) and nothing else.
// Each iteration is one question with a fresh budget, as resolveQuestion
// gives it; the delegations stay cached between iterations, as in a daemon.
// The CPU column is the benchmark thread's CPU time per question.
//
//   build/dev/bench/signature_work_bench --benchmark_filter=Trap
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "engine/recursor.hpp"
#include "engine/resolution_budget.hpp"
#include "support/canned_upstream.hpp"
#include "support/manual_clock.hpp"
#include "support/signature_traps.hpp"
#include "support/test_names.hpp"

namespace {

using dns::test::TrapShape;

constexpr std::int64_t kNow = 1'700'000'000;
constexpr dns::UpstreamEngine kUpstream{.timeout_ms = 1000, .attempts = 1, .tcp_fallback = true};

struct NamedShape {
  const char* name;
  TrapShape shape;
};

// The shapes as filed, and the signed answer beside them.
const std::vector<NamedShape>& shapes() {
  static const std::vector<NamedShape> all{
      {"p256_100_keys_x_50_rrsigs", {.zone = "collide.", .keys = 100, .rrsigs = 50}},
      {"p256_700_keys_x_60_rrsigs_dnskey_58k", {.zone = "big.", .keys = 700, .rrsigs = 60}},
      // The DNSKEY RRset itself asked: every check hashes its 58 KB.
      {"p256_700_keys_x_60_rrsigs_over_the_dnskey_58k", {.zone = "big.", .keys = 700, .rrsigs = 60, .qtype = 48}},
      {"rsa3072_exp3071_80_keys_x_150_rrsigs",
       {.zone = "bigexp.", .algorithm = 8, .keys = 80, .rrsigs = 150, .modulus_bits = 3072, .exponent_bits = 3071}},
      {"rsa16384_80_keys_x_150_rrsigs",
       {.zone = "huge.", .algorithm = 8, .keys = 80, .rrsigs = 150, .modulus_bits = 16384}},
      {"p256_48_keys_x_38_rrsigs_40_glueless", {.zone = "glue.", .keys = 48, .rrsigs = 38, .glueless = 40}},
      // 1,000 DS records, each for another key of a 1,001-key DNSKEY RRset
      // (its own key tag each), the genuine key's DS last; the question
      // follows 3 CNAMEs in the zone.
      {"ds_1000_for_1001_keys_3_cnames", {.zone = "dsflood.", .ds_flood = 1000, .cnames = 3}},
  };
  return all;
}

struct Lab {
  std::unique_ptr<dns::test::TrapHierarchy> traps;
  dns::test::ManualClock clock{kNow};
  dns::test::CannedUpstream upstream{clock};
  dns::Recursor recursor;
  std::optional<dns::DNSKEY> anchor;

  explicit Lab(const TrapShape& shape) {
    traps = std::make_unique<dns::test::TrapHierarchy>(std::span(&shape, 1), "192.0.2.2", kNow);
    upstream.serve("192.0.2.1", traps->root());
    upstream.serve("192.0.2.2", traps->zones());
    static constexpr std::string_view kHints[] = {"192.0.2.1"};
    anchor = traps->anchor();
    if (!recursor.init(dns::IoContext(clock),
                       {.root_hints = kHints, .nameserver_port = 53, .root_ksk = anchor, .exchange = &upstream},
                       true)) {
      std::abort();
    }
  }
  ~Lab() { recursor.deinit(); }

  // One question; the checks it cost.
  std::uint32_t ask(const std::string& name, dns::QType qtype) {
    dns::ResolutionBudget budget;
    auto result = recursor.resolveFromNetworkWithPolicy(kUpstream, dns::test::dnsName(name), qtype, 0,
                                                        dns::ResolutionPolicy{}, &budget);
    benchmark::DoNotOptimize(result);
    return budget.verificationsUsed();
  }
};

void BM_Trap(benchmark::State& state, const TrapShape& shape) {
  Lab lab(shape);
  const dns::QType qtype = shape.qtype == 48 ? dns::QType::dnskey : dns::QType::a;
  std::uint32_t checks = 0;
  for (auto _ : state) checks = lab.ask(shape.question(), qtype);
  state.counters["checks"] = checks;
}

// A signed answer of the same hierarchy, for the normal path's cost.
void BM_SignedAnswer(benchmark::State& state) {
  Lab lab(shapes().front().shape);
  std::uint32_t checks = 0;
  for (auto _ : state) checks = lab.ask(dns::test::TrapHierarchy::kGoodName, dns::QType::a);
  state.counters["checks"] = checks;
}
BENCHMARK(BM_SignedAnswer)->Unit(benchmark::kMillisecond);

const bool kRegistered = [] {
  for (const NamedShape& named : shapes()) {
    benchmark::RegisterBenchmark((std::string("BM_Trap/") + named.name).c_str(), BM_Trap, named.shape)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(named.shape.algorithm == 8 || named.shape.qtype == 48 ? 5 : 3);
  }
  return true;
}();

}  // namespace
