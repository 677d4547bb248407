// Decodes names from arbitrary bytes taken as a DNS message, checks the
// decoded values, writes them back through a PacketWriter (compressed and
// not, with some records rolled back) and decodes the result again.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "fuzz_check.hpp"
#include "codec/header.hpp"
#include "codec/name.hpp"
#include "codec/reader.hpp"
#include "codec/writer.hpp"

namespace {

using dns::DnsName;

constexpr std::size_t kMaxStarts = 512;
constexpr std::size_t kMaxNames = 96;

void checkValueOperations(const DnsName& name) {
  DnsName lower = name;
  lower.makeLowerCase();
  FUZZ_CHECK(lower.eql(name));
  FUZZ_CHECK(lower.hash() == name.hash());
  FUZZ_CHECK(name.isPartOf(DnsName::root()));
  FUZZ_CHECK(name.isPartOf(lower));

  DnsName parent = name;
  std::size_t steps = 0;
  while (parent.chopOff()) {
    checkWellFormedName(parent);
    FUZZ_CHECK(name.isPartOf(parent));
    FUZZ_CHECK(++steps <= 127);
  }
  FUZZ_CHECK(parent.isRoot());
}

// Decodes at many start offsets, with and without a header floor.
void decodeEverywhere(std::span<const std::uint8_t> packet, std::vector<DnsName>& names) {
  const std::size_t starts = std::min(packet.size(), kMaxStarts);
  for (std::size_t start = 0; start < starts; ++start) {
    for (std::size_t min_offset : {std::size_t{0}, dns::kHeaderSize}) {
      const auto decoded = DnsName::fromPacket(packet, start, min_offset);
      if (!decoded) continue;
      FUZZ_CHECK(decoded->consumed >= 1 && decoded->consumed <= packet.size() - start);
      // Without a pointer the name's own bytes are exactly its wire form.
      const std::size_t end = start + decoded->consumed;
      FUZZ_CHECK(decoded->consumed == decoded->name.len ||
                 (decoded->consumed >= 2 && packet[end - 2] >= 0xC0));
      checkWellFormedName(decoded->name);
      if (names.size() < kMaxNames && min_offset == 0) names.push_back(decoded->name);
    }
  }
}

// Reads names one after another as a parser would.
void readSequentially(std::span<const std::uint8_t> packet) {
  dns::PacketReader reader(packet, dns::kHeaderSize, dns::kHeaderSize);
  while (reader.remaining() > 0) {
    const std::size_t before = reader.pos();
    const auto name = reader.readName();
    if (!name) {
      FUZZ_CHECK(reader.pos() == before);
      if (!reader.skip(1)) break;
      continue;
    }
    FUZZ_CHECK(reader.pos() > before && reader.pos() <= packet.size());
    checkValueOperations(*name);
  }
}

struct Written {
  DnsName owner;
  DnsName target;
  dns::Section section;
};

// Writes every name as the owner and the RDATA of one record, compression
// chosen per record from the input, some records rolled back; then checks that
// the finished message decodes to the same names.
void writeAndReread(std::span<const std::uint8_t> packet, const std::vector<DnsName>& names) {
  if (names.empty()) return;
  auto writer = dns::PacketWriter::init(names[0], dns::QType::a, dns::QClass::in);
  FUZZ_CHECK(writer.has_value());
  std::vector<Written> kept;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::uint8_t control = packet[i % packet.size()];
    const auto section = static_cast<dns::Section>(1 + control % 3);
    const DnsName& target = names[(i * 7 + control) % names.size()];
    FUZZ_CHECK(writer->startRecord(names[i], dns::QType::cname, dns::QClass::in, control, section));
    FUZZ_CHECK(writer->writeName(target, (control & 0x10) != 0));
    if ((control & 0x60) == 0x60) {
      writer->rollback();
      continue;
    }
    kept.push_back({names[i], target, section});
  }
  const auto message = writer->finish();
  FUZZ_CHECK(message.has_value());

  const dns::Header header = dns::Header::fromSlice(*message);
  FUZZ_CHECK(header.qdCount() == 1);
  FUZZ_CHECK(header.totalRecordCount() == kept.size());
  dns::PacketReader reader(*message, dns::kHeaderSize, dns::kHeaderSize);
  const auto question = reader.readName();
  FUZZ_CHECK(question && question->eql(names[0]));
  FUZZ_CHECK(reader.skip(4));
  std::size_t per_section[4] = {};
  for (const auto& record : kept) {
    const auto owner = reader.readName();
    FUZZ_CHECK(owner && owner->eql(record.owner));
    const auto fixed = reader.readRecordHeader();
    FUZZ_CHECK(fixed.has_value());
    const std::size_t rdata_start = reader.pos();
    const auto target = reader.readName();
    FUZZ_CHECK(target && target->eql(record.target));
    FUZZ_CHECK(reader.pos() - rdata_start == fixed->rdlength);
    ++per_section[static_cast<int>(record.section)];
  }
  FUZZ_CHECK(reader.remaining() == 0);
  FUZZ_CHECK(header.anCount() == per_section[1]);
  FUZZ_CHECK(header.nsCount() == per_section[2]);
  FUZZ_CHECK(header.arCount() == per_section[3]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> packet(data, size);
  std::vector<DnsName> names;
  decodeEverywhere(packet, names);
  for (const DnsName& name : names) checkValueOperations(name);
  readSequentially(packet);
  writeAndReread(packet, names);
  return 0;
}
