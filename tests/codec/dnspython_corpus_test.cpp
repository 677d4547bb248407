// Agreement with another implementation: dnspython's responses in
// tests/data/dnspython (one message per record type, built by make_corpus.py)
// parse, every record decodes to the alternative of its type, and writing a
// decoded record on its own reproduces dnspython's uncompressed RDATA byte for
// byte (manifest.txt: file, answer index, type code, RDATA in hex).
#include <gtest/gtest.h>

#include <memory>

#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "codec/rdata.hpp"
#include "codec/record.hpp"
#include "support/rdata_wire.hpp"

namespace dns {
namespace {

using rdtest::Bytes;

const std::string kCorpusDir = std::string(TEST_SOURCE_DIR) + "/data/dnspython/";

// Alternative of RData::Value for each type the codec knows by name, by
// mnemonic (the corpus names its files after them). Every other type decodes
// to RData::Unknown.
const std::map<std::string, std::size_t> kTagByMnemonic = {
    {"A", 0},        {"AAAA", 1},       {"NS", 2},          {"CNAME", 3},       {"PTR", 4},      {"MX", 5},
    {"SOA", 6},      {"SRV", 7},        {"LOC", 8},         {"CERT", 9},        {"IPSECKEY", 10}, {"APL", 11},
    {"CSYNC", 12},   {"ZONEMD", 13},    {"TXT", 14},        {"DNSKEY", 15},     {"CDNSKEY", 16}, {"DS", 17},
    {"CDS", 18},     {"RRSIG", 19},     {"NSEC", 20},       {"CAA", 21},        {"TLSA", 22},    {"SSHFP", 23},
    {"HINFO", 24},   {"NSEC3", 25},     {"NSEC3PARAM", 26}, {"DNAME", 27},      {"RP", 28},      {"AFSDB", 29},
    {"KX", 30},      {"NAPTR", 31},     {"URI", 32},        {"OPENPGPKEY", 33}, {"DHCID", 34},   {"SMIMEA", 35},
    {"MB", 36},      {"MG", 37},        {"MR", 38},         {"MINFO", 39},      {"SVCB", 40},    {"HTTPS", 41},
    {"TSIG", 42},    {"ALIAS", 43},     {"LUA", 44},        {"ENT", 45},        {"SIG", 46},     {"KEY", 47},
    {"A6", 48},      {"DLV", 49},       {"SPF", 50},
};
constexpr std::size_t kUnknownTag = 51;

// dnspython compresses the name inside LP records (RFC 6742) against earlier
// names of the message, although RFC 3597 4 leaves compression to the types of
// RFC 1035. LP is opaque to the codec: its RDATA is kept and written back
// exactly as received, pointer included (l64-subnet1 + a pointer to
// example.com of the question at offset 16), not dnspython's uncompressed form.
const std::map<std::string, Bytes> kWrittenAsReceived = {
    {"LP", {0x00, 0x0a,                                                      // preference 10
            11, 'l', '6', '4', '-', 's', 'u', 'b', 'n', 'e', 't', '1',  // l64-subnet1
            0xc0, 0x10}},                                                    // pointer to offset 16
};

struct ManifestRecord {
  std::size_t index = 0;
  std::uint16_t type = 0;
  Bytes rdata;
};

// One message of the corpus and the manifest lines of its records.
struct CorpusMessage {
  std::string file;
  std::string mnemonic;  // the file name without ".bin"
  std::vector<ManifestRecord> records;
};

void PrintTo(const CorpusMessage& m, std::ostream* out) { *out << m.file; }

Bytes fromHex(const std::string& hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<CorpusMessage> loadManifest() {
  std::map<std::string, CorpusMessage> messages;
  std::ifstream manifest(kCorpusDir + "manifest.txt");
  std::string line;
  while (std::getline(manifest, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string file, hex;
    ManifestRecord record;
    fields >> file >> record.index >> record.type >> hex;  // hex is empty for empty RDATA
    record.rdata = fromHex(hex);
    CorpusMessage& message = messages[file];
    message.file = file;
    message.mnemonic = file.substr(0, file.find('.'));
    message.records.push_back(std::move(record));
  }
  std::vector<CorpusMessage> out;
  for (auto& [file, message] : messages) out.push_back(std::move(message));
  return out;
}

const std::vector<CorpusMessage>& corpus() {
  static const std::vector<CorpusMessage> messages = loadManifest();
  return messages;
}

std::size_t expectedTag(const std::string& mnemonic) {
  const auto it = kTagByMnemonic.find(mnemonic);
  return it == kTagByMnemonic.end() ? kUnknownTag : it->second;
}

class DnspythonCorpus : public testing::TestWithParam<CorpusMessage> {};

TEST_P(DnspythonCorpus, DecodesAndReencodesEveryRecord) {
  const CorpusMessage& expected = GetParam();
  const Bytes packet = readFile(kCorpusDir + expected.file);
  ASSERT_FALSE(packet.empty()) << "cannot read " << expected.file;
  const auto message = DnsMessage::parse(packet);
  ASSERT_TRUE(message.has_value()) << errorName(message.error());
  ASSERT_EQ(message->records.size(), expected.records.size());

  for (const ManifestRecord& want : expected.records) {
    SCOPED_TRACE("answer " + std::to_string(want.index));
    ASSERT_LT(want.index, message->records.size());
    const DnsRecord& record = message->records[want.index];
    EXPECT_EQ(record.section, Section::answer);
    EXPECT_EQ(std::to_underlying(record.rtype), want.type);
    EXPECT_EQ(std::to_underlying(record.rdata.rtype()), want.type);
    EXPECT_EQ(record.rdata.value.index(), expectedTag(expected.mnemonic));

    // Alone in a fresh message (empty question, root owner) nothing can be
    // compressed: the bytes are dnspython's uncompressed RDATA.
    const auto as_received = kWrittenAsReceived.find(expected.mnemonic);
    const auto written = rdtest::encodeRdata(record.rdata, DnsName{});
    ASSERT_TRUE(written.has_value()) << errorName(written.error());
    EXPECT_EQ(*written, as_received == kWrittenAsReceived.end() ? want.rdata : as_received->second);

    // dnspython's uncompressed form decodes to the same value as the
    // (possibly compressed) record of the message, and is written back unchanged.
    const Bytes standalone = rdtest::cat({rdtest::header(0, 0, 0, 0), want.rdata});
    const auto decoded =
        rdtest::readRdata(record.rtype, standalone, 12, static_cast<std::uint16_t>(want.rdata.size()));
    ASSERT_TRUE(decoded.rdata.has_value()) << errorName(decoded.rdata.error());
    EXPECT_EQ(decoded.consumed, want.rdata.size());
    if (as_received == kWrittenAsReceived.end()) {
      EXPECT_EQ(*decoded.rdata, record.rdata);
    }
    EXPECT_EQ(rdtest::encodeRdata(*decoded.rdata, DnsName{}), want.rdata);
  }
}

// Owned copies of every record (every type) keep their data after the message
// buffer is overwritten and freed: nothing in them still borrows from it.
TEST_P(DnspythonCorpus, OwnedCopiesOutliveTheMessage) {
  const CorpusMessage& expected = GetParam();
  auto packet = std::make_unique<Bytes>(readFile(kCorpusDir + expected.file));
  ASSERT_FALSE(packet->empty()) << "cannot read " << expected.file;
  std::vector<OwnedRecord> copies;
  {
    const auto message = DnsMessage::parse(*packet);
    ASSERT_TRUE(message.has_value()) << errorName(message.error());
    for (const DnsRecord& record : message->records) {
      auto copy = OwnedRecord::copyOf(record);
      ASSERT_TRUE(copy.has_value());
      copies.push_back(std::move(*copy));
    }
  }
  std::ranges::fill(*packet, 0xFF);
  packet.reset();

  ASSERT_EQ(copies.size(), expected.records.size());
  for (const ManifestRecord& want : expected.records) {
    SCOPED_TRACE("answer " + std::to_string(want.index));
    const OwnedRecord& copy = copies[want.index];
    EXPECT_EQ(std::to_underlying(copy.rtype), want.type);
    const auto written = rdtest::encodeRdata(copy.rdata.get(), DnsName{});
    ASSERT_TRUE(written.has_value());
    const auto as_received = kWrittenAsReceived.find(expected.mnemonic);
    EXPECT_EQ(*written, as_received == kWrittenAsReceived.end() ? want.rdata : as_received->second);
  }
}

INSTANTIATE_TEST_SUITE_P(Messages, DnspythonCorpus, testing::ValuesIn(corpus()),
                         [](const auto& info) { return info.param.mnemonic; });

// The corpus holds every type the codec knows by name and some it keeps opaque.
TEST(DnspythonCorpusCoverage, EveryNamedTypeAndSomeUnknownOnes) {
  std::set<std::size_t> tags;
  for (const CorpusMessage& message : corpus()) tags.insert(expectedTag(message.mnemonic));
  for (std::size_t tag = 0; tag <= kUnknownTag; ++tag) EXPECT_TRUE(tags.contains(tag)) << "no message for tag " << tag;
}

}  // namespace
}  // namespace dns
