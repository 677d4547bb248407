// Codec throughput: names decoded from a heavily compressed packet, and
// ten-record messages built with name compression.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bench_names.hpp"
#include "codec/reader.hpp"
#include "codec/writer.hpp"

namespace {

using bench::nameOf;
using dns::DnsName;

void appendU16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// Header, then "mail.zone.example.com" at 12, then names that are a new label
// plus a pointer into an earlier name, every third one a bare pointer to the
// name before it (a chain of pointers). Returns the packet and the name count.
std::pair<std::vector<std::uint8_t>, std::size_t> compressedPacket(std::size_t count) {
  std::vector<std::uint8_t> packet(12, 0);
  const DnsName first = nameOf("mail.zone.example.com");
  packet.insert(packet.end(), first.wireBytes().begin(), first.wireBytes().end());
  std::vector<std::size_t> starts{12};
  for (std::size_t i = 1; i < count; ++i) {
    starts.push_back(packet.size());
    if (i % 3 == 0) {
      appendU16(packet, static_cast<std::uint16_t>(0xC000 | starts[i - 1]));
      continue;
    }
    const std::string label = "host" + std::to_string(i);
    packet.push_back(static_cast<std::uint8_t>(label.size()));
    packet.insert(packet.end(), label.begin(), label.end());
    appendU16(packet, static_cast<std::uint16_t>(0xC000 | (starts[i - 1])));
  }
  return {packet, count};
}

void BM_DecodeCompressedNames(benchmark::State& state) {
  // Chains are capped at 16 pointers by the decoder; keep names short of the cap
  // by restarting the chain every 12 names.
  std::vector<std::uint8_t> packet;
  std::size_t names = 0;
  for (int block = 0; block < 20; ++block) {
    auto [part, count] = compressedPacket(12);
    if (block == 0) {
      packet = part;
    } else {
      // Relocate the block's pointers by the current packet end (minus its 12 filler bytes).
      const std::size_t shift = packet.size() - 12;
      std::vector<std::uint8_t> moved(part.begin() + 12, part.end());
      for (std::size_t i = 0; i + 1 < moved.size();) {
        const std::uint8_t b = moved[i];
        if (b >= 0xC0) {
          const std::size_t target = ((std::size_t{b} & 0x3F) << 8 | moved[i + 1]) + shift;
          moved[i] = static_cast<std::uint8_t>(0xC0 | (target >> 8));
          moved[i + 1] = static_cast<std::uint8_t>(target);
          i += 2;
        } else if (b == 0) {
          i += 1;
        } else {
          i += std::size_t{b} + 1;
        }
      }
      packet.insert(packet.end(), moved.begin(), moved.end());
    }
    names += count;
  }
  std::size_t decoded = 0;
  for (auto _ : state) {
    dns::PacketReader reader(packet, 12, 12);
    for (std::size_t i = 0; i < names; ++i) {
      auto name = reader.readName();
      if (!name) state.SkipWithError("decode failed");
      benchmark::DoNotOptimize(name);
    }
    decoded += names;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(decoded));
  state.counters["packet_bytes"] = static_cast<double>(packet.size());
}
BENCHMARK(BM_DecodeCompressedNames);

void BM_BuildTenRecordMessage(benchmark::State& state) {
  const DnsName qname = nameOf("www.example.com");
  std::vector<DnsName> owners;
  std::vector<DnsName> targets;
  for (int i = 0; i < 10; ++i) {
    owners.push_back(i < 5 ? qname : nameOf("host" + std::to_string(i) + ".example.com"));
    targets.push_back(nameOf("ns" + std::to_string(i % 3) + ".provider.example.net"));
  }
  const std::uint8_t address[4] = {192, 0, 2, 1};
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto writer = dns::PacketWriter::init(qname, dns::QType::a, dns::QClass::in);
    writer->getHeader().setId(0x4242);
    for (int i = 0; i < 10; ++i) {
      if (i % 2 == 0) {
        (void)writer->startRecord(owners[i], dns::QType::a, dns::QClass::in, 300, dns::Section::answer);
        (void)writer->writeIPv4(address);
      } else {
        (void)writer->startRecord(owners[i], dns::QType::ns, dns::QClass::in, 300, dns::Section::answer);
        (void)writer->writeName(targets[i], true);
      }
    }
    auto message = writer->finish();
    bytes = message->size();
    benchmark::DoNotOptimize(message);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["message_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_BuildTenRecordMessage);

}  // namespace
