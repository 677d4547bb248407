// Whole-message decoding throughput: a typical referral (13 NS records with
// A and AAAA glue) and a signed answer (an A RRset with its RRSIGs, and a
// DNSKEY RRset with its RRSIG), both with an OPT record.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory_resource>
#include <string>
#include <vector>

#include "bench_names.hpp"
#include "codec/edns.hpp"
#include "codec/rdata.hpp"
#include "codec/record.hpp"
#include "codec/writer.hpp"

namespace {

using bench::nameOf;
using dns::DnsName;
using dns::RData;

void add(dns::PacketWriter& pw, const DnsName& owner, std::uint32_t ttl, dns::Section section, const RData& rdata) {
  if (!pw.startRecord(owner, rdata.rtype(), dns::QClass::in, ttl, section) || !rdata.writeTo(pw) || !pw.commit()) {
    std::abort();
  }
}

std::vector<std::uint8_t> finish(dns::PacketWriter& pw) {
  if (!dns::addOpt(pw, 1232, {.dnssec_ok = true})) std::abort();
  auto bytes = pw.finish();
  if (!bytes) std::abort();
  return std::move(*bytes);
}

std::vector<std::uint8_t> referral() {
  auto pw = dns::PacketWriter::init(nameOf("www.example.com"), dns::QType::a, dns::QClass::in);
  if (!pw) std::abort();
  const DnsName com = nameOf("com");
  const std::string letters = "abcdefghijklm";
  for (char c : letters) {
    add(*pw, com, 172800, dns::Section::authority, RData{dns::NS{nameOf(std::string(1, c) + ".gtld-servers.net")}});
  }
  for (std::size_t i = 0; i < letters.size(); ++i) {
    const DnsName server = nameOf(std::string(1, letters[i]) + ".gtld-servers.net");
    const auto n = static_cast<std::uint8_t>(i + 1);
    add(*pw, server, 172800, dns::Section::additional, RData{dns::A{{192, 0, 2, n}}});
    add(*pw, server, 172800, dns::Section::additional,
        RData{dns::AAAA{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, n}}});
  }
  return finish(*pw);
}

std::vector<std::uint8_t> signedAnswer() {
  static const std::vector<std::uint8_t> signature(256, 0xa5);  // RSA/SHA-256, 2048 bits
  static const std::vector<std::uint8_t> key(260, 0x03);
  const DnsName zone = nameOf("example.com");
  auto pw = dns::PacketWriter::init(zone, dns::QType::a, dns::QClass::in);
  if (!pw) std::abort();
  auto rrsig = [&](dns::QType covered, std::uint16_t keytag) {
    return RData{dns::RRSIG{static_cast<std::uint16_t>(covered), 8, 2, 300, 1798761600, 1796083200, keytag, zone,
                            dns::ByteSlice(signature)}};
  };
  for (std::uint8_t i = 1; i <= 4; ++i) add(*pw, zone, 300, dns::Section::answer, RData{dns::A{{192, 0, 2, i}}});
  add(*pw, zone, 300, dns::Section::answer, rrsig(dns::QType::a, 12345));
  add(*pw, zone, 300, dns::Section::answer, rrsig(dns::QType::a, 54321));
  add(*pw, zone, 3600, dns::Section::answer, RData{dns::DNSKEY{257, 3, 8, dns::ByteSlice(key)}});
  add(*pw, zone, 3600, dns::Section::answer, RData{dns::DNSKEY{256, 3, 8, dns::ByteSlice(key)}});
  add(*pw, zone, 3600, dns::Section::answer, rrsig(dns::QType::dnskey, 20326));
  return finish(*pw);
}

void parseLoop(benchmark::State& state, const std::vector<std::uint8_t>& packet) {
  // One arena per message, as the servers parse.
  std::vector<std::byte> buffer(256 * 1024);
  std::size_t records = 0;
  for (auto _ : state) {
    std::pmr::monotonic_buffer_resource arena(buffer.data(), buffer.size(), std::pmr::null_memory_resource());
    auto message = dns::DnsMessage::parse(packet, &arena);
    if (!message) std::abort();
    records = message->records.size();
    benchmark::DoNotOptimize(message->records.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * packet.size()));
  state.counters["records"] = static_cast<double>(records);
  state.counters["bytes"] = static_cast<double>(packet.size());
}

void BM_ParseReferral(benchmark::State& state) { parseLoop(state, referral()); }
void BM_ParseSignedAnswer(benchmark::State& state) { parseLoop(state, signedAnswer()); }

// The same with the general-purpose allocator (one heap allocation per message).
void BM_ParseReferralHeap(benchmark::State& state) {
  const auto packet = referral();
  for (auto _ : state) {
    auto message = dns::DnsMessage::parse(packet);
    if (!message) std::abort();
    benchmark::DoNotOptimize(message->records.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

BENCHMARK(BM_ParseReferral);
BENCHMARK(BM_ParseSignedAnswer);
BENCHMARK(BM_ParseReferralHeap);

}  // namespace
