// The daemon's cache-hit path without sockets: from the bytes of a received
// query to the bytes of its reply, as a serving thread runs it for every
// datagram (read the question, answer-cache lookup, ID/RD/question stamping
// into the thread's reply buffer, counting). items_per_second of a one-thread
// run is queries per second per core; the runs with more threads show what
// the threads share (the cache's shard locks, on one hot name above all, and
// the counters). BM_HitGeneralRoad is the road every query took before hits
// had their own (handleQuery: the whole parse, copies on the heap).
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench_names.hpp"
#include "codec/writer.hpp"
#include "daemon/recursor_server.hpp"

namespace {

constexpr int kNames = 10'000;
constexpr std::uint32_t kTtl = 86'400;

std::string hostName(int i) { return "h" + std::to_string(i) + ".bench"; }

// An answer as the engine stores it: QR and RA, the question, one A record
// whose owner points at the question.
std::vector<std::uint8_t> storedAnswer(const dns::DnsName& name, int i) {
  auto writer = dns::PacketWriter::init(name, dns::QType::a, dns::QClass::in);
  if (!writer) std::abort();
  writer->getHeader().setQr();
  writer->getHeader().setRa();
  const std::uint8_t address[4] = {192, 0, 2, static_cast<std::uint8_t>(i)};
  if (!writer->startRecord(name, dns::QType::a, dns::QClass::in, kTtl, dns::Section::answer) ||
      !writer->writeIPv4(address)) {
    std::abort();
  }
  auto packet = writer->finish();
  if (!packet) std::abort();
  return *packet;
}

// A client query with RD set, with an EDNS OPT record advertising 1232 bytes
// when `edns` (as dig sends it) or without one (as dnsperf sends it).
std::vector<std::uint8_t> clientQuery(const dns::DnsName& name, std::uint16_t id, bool edns) {
  auto writer = dns::PacketWriter::init(name, dns::QType::a, dns::QClass::in);
  if (!writer) std::abort();
  writer->getHeader().setId(id);
  writer->getHeader().setRd(true);
  if (edns && !writer->startRecord(dns::DnsName::root(), dns::QType::opt, static_cast<dns::QClass>(1232), 0,
                                   dns::Section::additional)) {
    std::abort();
  }
  auto packet = writer->finish();
  if (!packet) std::abort();
  return *packet;
}

struct Fixture {
  std::unique_ptr<dns::RecursorServer> server;
  std::vector<std::vector<std::uint8_t>> plain_queries;
  std::vector<std::vector<std::uint8_t>> edns_queries;

  Fixture() {
    auto made = dns::RecursorServer::init(dns::IoContext(), {.enable_dnssec = false});
    if (!made) std::abort();
    server = std::move(*made);
    for (int i = 0; i < kNames; ++i) {
      const dns::DnsName name = bench::nameOf(hostName(i));
      if (!server->recursor().cache.putAnswer(name, dns::QType::a, storedAnswer(name, i), {.answer_count = 1}, kTtl)) {
        std::abort();
      }
      plain_queries.push_back(clientQuery(name, static_cast<std::uint16_t>(i), false));
      edns_queries.push_back(clientQuery(name, static_cast<std::uint16_t>(i), true));
    }
  }
};

Fixture& fixture() {
  static Fixture shared;  // built once, before any thread of the run uses it
  return shared;
}

enum class Road { hit_path, general };

void answer(benchmark::State& state, const std::vector<std::uint8_t>& query, Road road,
            std::array<std::uint8_t, dns::RecursorServer::kReceiveBufferSize>& reply) {
  dns::RecursorServer& server = *fixture().server;
  if (road == Road::hit_path) {
    const auto length = server.answerFromCache(query, reply);
    if (!length || *length <= query.size()) state.SkipWithError("no answer");
    benchmark::DoNotOptimize(reply.data());
    return;
  }
  auto built = server.handleQuery(query);
  if (!built || built->size() <= query.size()) state.SkipWithError("no answer");
  benchmark::DoNotOptimize(built);
}

void hits(benchmark::State& state, const std::vector<std::vector<std::uint8_t>>& queries, bool one_name,
          Road road = Road::hit_path) {
  std::array<std::uint8_t, dns::RecursorServer::kReceiveBufferSize> reply;
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 977;
  for (auto _ : state) {
    answer(state, queries[one_name ? 42 : i % kNames], road, reply);
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_HitPlainQuery(benchmark::State& state) { hits(state, fixture().plain_queries, false); }
void BM_HitEdnsQuery(benchmark::State& state) { hits(state, fixture().edns_queries, false); }
void BM_HitOneHotName(benchmark::State& state) { hits(state, fixture().plain_queries, true); }
void BM_HitGeneralRoad(benchmark::State& state) {
  hits(state, fixture().plain_queries, false, Road::general);
}

}  // namespace

BENCHMARK(BM_HitPlainQuery)->Threads(1)->Threads(2)->Threads(8)->UseRealTime();
BENCHMARK(BM_HitEdnsQuery)->Threads(1)->UseRealTime();
BENCHMARK(BM_HitOneHotName)->Threads(1)->Threads(2)->Threads(8)->UseRealTime();
BENCHMARK(BM_HitGeneralRoad)->Threads(1)->UseRealTime();
