#include "support/rdata_wire.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <utility>

#include "codec/reader.hpp"
#include "codec/writer.hpp"

namespace dns::rdtest {

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Bytes repeat(std::size_t count, std::uint8_t byte) { return Bytes(count, byte); }

Bytes header(std::uint16_t qd, std::uint16_t an, std::uint16_t ns, std::uint16_t ar) {
  auto hi = [](std::uint16_t v) { return static_cast<std::uint8_t>(v >> 8); };
  auto lo = [](std::uint16_t v) { return static_cast<std::uint8_t>(v); };
  return {0, 0, 0, 0, hi(qd), lo(qd), hi(an), lo(an), hi(ns), lo(ns), hi(ar), lo(ar)};
}

ReadOutcome readRdata(QType type, std::span<const std::uint8_t> packet, std::size_t offset, std::uint16_t rdlength) {
  PacketReader reader(packet, offset, 12);
  ReadOutcome outcome{RData::readFrom(type, reader, rdlength), 0};
  outcome.consumed = reader.pos() - offset;
  return outcome;
}

Result<Bytes> encodeRdata(const RData& rdata, const DnsName& qname) {
  DNS_ASSIGN_OR_RETURN(PacketWriter pw, PacketWriter::init(qname, QType::a, QClass::in));
  DNS_RETURN_IF_ERROR(pw.startRecord(DnsName::root(), rdata.rtype(), QClass::in, 0, Section::answer));
  const std::size_t rdata_start = pw.size();
  DNS_RETURN_IF_ERROR(rdata.writeTo(pw));
  DNS_ASSIGN_OR_RETURN(Bytes message, pw.finish());
  return Bytes(message.begin() + static_cast<std::ptrdiff_t>(rdata_start), message.end());
}

WriteAttempt attemptWrite(const RData& rdata) {
  WriteAttempt attempt;
  auto pw = PacketWriter::init(DnsName::root(), QType::a, QClass::in);
  if (!pw) return {std::unexpected(pw.error()), 0, 0};
  if (auto started = pw->startRecord(DnsName::root(), rdata.rtype(), QClass::in, 0, Section::answer); !started) {
    return {started, 0, 0};
  }
  attempt.size_before = pw->size();
  attempt.result = rdata.writeTo(*pw);
  attempt.size_after = pw->size();
  return attempt;
}

}  // namespace dns::rdtest

namespace dns {

void PrintTo(const RData& rdata, std::ostream* out) {
  *out << "RData{type " << std::to_underlying(rdata.rtype()) << ", alternative " << rdata.value.index();
  if (auto bytes = rdtest::encodeRdata(rdata)) {
    *out << ", wire";
    char hex[4];
    for (std::uint8_t b : *bytes) {
      std::snprintf(hex, sizeof hex, " %02x", b);
      *out << hex;
    }
  }
  *out << "}";
}

}  // namespace dns

namespace dns::rdtest {

void checkRdataCase(const RdataCase& c) {
  SCOPED_TRACE(c.label);
  const Bytes packet = cat({header(0, 0, 0, 0), c.prefix, c.rdata, c.trailer});
  const std::size_t offset = 12 + c.prefix.size();
  const std::uint16_t rdlength = c.rdlength.value_or(static_cast<std::uint16_t>(c.rdata.size()));
  const ReadOutcome got = readRdata(c.type, packet, offset, rdlength);

  if (const Error* error = std::get_if<Error>(&c.expected)) {
    ASSERT_FALSE(got.rdata.has_value()) << "decoded instead of failing";
    EXPECT_EQ(errorName(got.rdata.error()), errorName(*error));
    return;
  }
  ASSERT_TRUE(got.rdata.has_value()) << errorName(got.rdata.error());
  EXPECT_EQ(*got.rdata, std::get<RData>(c.expected));
  EXPECT_EQ(std::to_underlying(got.rdata->rtype()), std::to_underlying(c.type));
  const std::size_t consumed = c.consumed.value_or(rdlength);
  EXPECT_EQ(got.consumed, consumed);

  const Bytes encoded = c.encoded.value_or(
      Bytes(c.rdata.begin(), c.rdata.begin() + static_cast<std::ptrdiff_t>(std::min(consumed, c.rdata.size()))));
  const Result<Bytes> written = encodeRdata(*got.rdata);
  ASSERT_TRUE(written.has_value()) << errorName(written.error());
  EXPECT_EQ(*written, encoded);
}

}  // namespace dns::rdtest

namespace dns::rdtest {

ByteSlice owned(const Bytes& bytes) { return ByteSlice::copyOwned(bytes).value(); }

std::string caseName(const char* label) {
  std::string name(label);
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

}  // namespace dns::rdtest
