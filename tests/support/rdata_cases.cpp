#include "support/rdata_cases.hpp"

#include <gtest/gtest.h>

#include <cstdio>

#include "reader.hpp"
#include "record.hpp"
#include "writer.hpp"

namespace dns::test {

Wire& Wire::u8(std::uint8_t value) {
  bytes_.push_back(value);
  return *this;
}

Wire& Wire::u16(std::uint16_t value) {
  return u8(static_cast<std::uint8_t>(value >> 8)).u8(static_cast<std::uint8_t>(value));
}

Wire& Wire::u32(std::uint32_t value) {
  return u16(static_cast<std::uint16_t>(value >> 16)).u16(static_cast<std::uint16_t>(value));
}

Wire& Wire::raw(std::initializer_list<std::uint8_t> bytes) {
  bytes_.insert(bytes_.end(), bytes);
  return *this;
}

Wire& Wire::raw(std::span<const std::uint8_t> bytes) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return *this;
}

Wire& Wire::text(std::string_view text) {
  bytes_.insert(bytes_.end(), text.begin(), text.end());
  return *this;
}

Wire& Wire::charString(std::string_view text) { return u8(static_cast<std::uint8_t>(text.size())).text(text); }

Wire& Wire::name(std::string_view dotted) {
  while (!dotted.empty() && dotted != ".") {
    const std::size_t dot = dotted.find('.');
    charString(dotted.substr(0, dot));
    dotted = dot == std::string_view::npos ? std::string_view{} : dotted.substr(dot + 1);
  }
  return u8(0);
}

Wire& Wire::pointer(std::uint16_t offset) { return u16(static_cast<std::uint16_t>(0xC000 | offset)); }

DnsName nameOf(std::string_view dotted) {
  const Bytes wire = Wire().name(dotted);
  DnsName name;
  std::copy(wire.begin(), wire.end(), name.storage.begin());
  name.len = static_cast<std::uint8_t>(wire.size());
  return name;
}

ByteSlice sliceOf(std::string_view text) {
  return ByteSlice(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

ByteSlice sliceOf(std::span<const std::uint8_t> bytes) { return ByteSlice(bytes); }

std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (std::uint8_t b : bytes) {
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02x", b);
    out += digits;
  }
  return out;
}

Decoded decodeRdata(QType rtype, std::span<const std::uint8_t> wire, std::uint16_t rdlength) {
  PacketReader reader(wire);
  Decoded decoded{RData::readFrom(rtype, reader, rdlength), 0};
  decoded.consumed = reader.pos();
  return decoded;
}

Result<Bytes> encodeRdata(const RData& value, const DnsName& question) {
  DNS_ASSIGN_OR_RETURN(PacketWriter pw, PacketWriter::init(question, value.rtype(), QClass::in));
  DNS_RETURN_IF_ERROR(pw.startRecord(DnsName::root(), value.rtype(), QClass::in, 0, Section::answer));
  const std::size_t rdata_start = pw.size();
  DNS_RETURN_IF_ERROR(value.writeTo(pw));
  DNS_ASSIGN_OR_RETURN(Bytes message, pw.finish());
  // RDLENGTH, patched by the commit, sits just before the RDATA.
  const std::size_t rdlength = (std::size_t{message[rdata_start - 2]} << 8) | message[rdata_start - 1];
  EXPECT_EQ(rdlength, message.size() - rdata_start);
  return Bytes(message.begin() + static_cast<std::ptrdiff_t>(rdata_start), message.end());
}

Bytes singleRecordMessage(QType rtype, std::uint16_t rdlength, std::span<const std::uint8_t> tail) {
  return Wire()
      .raw({0x12, 0x34})  // ID
      .raw({0x81, 0x80})  // QR, RD, RA; NOERROR
      .u16(0)             // QDCOUNT
      .u16(1)             // ANCOUNT
      .u16(0)             // NSCOUNT
      .u16(0)             // ARCOUNT
      .name(".")          // owner
      .u16(std::to_underlying(rtype))
      .u16(std::to_underlying(QClass::in))
      .u32(0)  // TTL
      .u16(rdlength)
      .raw(tail);
}

void PrintTo(const RdataCase& c, std::ostream* os) { *os << c.label << " [" << hex(c.wire) << "]"; }

void expectDecodes(const RdataCase& c) {
  const Decoded decoded = decodeRdata(c.value.rtype(), c.wire, static_cast<std::uint16_t>(c.wire.size()));
  ASSERT_TRUE(decoded.rdata) << errorName(decoded.rdata.error());
  EXPECT_EQ(decoded.consumed, c.wire.size());
  EXPECT_EQ(decoded.rdata->value.index(), c.value.value.index());
  EXPECT_TRUE(*decoded.rdata == c.value);

  // The same RDATA inside a whole message decodes to the same value.
  const Bytes message = singleRecordMessage(c.value.rtype(), static_cast<std::uint16_t>(c.wire.size()), c.wire);
  auto parsed = DnsMessage::parse(message);
  ASSERT_TRUE(parsed) << errorName(parsed.error());
  ASSERT_EQ(parsed->records.size(), 1u);
  EXPECT_TRUE(parsed->records[0].rdata == c.value);
}

void expectEncodes(const RdataCase& c, const DnsName& question) {
  const Result<Bytes> wire = encodeRdata(c.value, question);
  ASSERT_TRUE(wire) << errorName(wire.error());
  EXPECT_EQ(hex(*wire), hex(c.wire));
}

void PrintTo(const MalformedCase& c, std::ostream* os) {
  *os << c.label << " rdlength " << c.rdlength << " [" << hex(c.tail) << "]";
}

void expectRejected(const MalformedCase& c) {
  const Bytes message = singleRecordMessage(c.rtype, c.rdlength, c.tail);
  const auto parsed = DnsMessage::parse(message);
  ASSERT_FALSE(parsed) << "decoded a malformed record";
  EXPECT_EQ(errorName(parsed.error()), errorName(c.error));
}

void PrintTo(const OversizeCase& c, std::ostream* os) { *os << c.label; }

void expectFieldTooLong(const OversizeCase& c) {
  auto pw = PacketWriter::init(DnsName{}, c.value.rtype(), QClass::in);
  ASSERT_TRUE(pw);
  ASSERT_TRUE(pw->startRecord(DnsName::root(), c.value.rtype(), QClass::in, 0, Section::answer));
  const Bytes before(pw->bytes().begin(), pw->bytes().end());
  const VoidResult written = c.value.writeTo(*pw);
  ASSERT_FALSE(written);
  EXPECT_EQ(errorName(written.error()), errorName(Error::FieldTooLong));
  EXPECT_EQ(hex(pw->bytes()), hex(before)) << "bytes appended before the failure";
}

}  // namespace dns::test
