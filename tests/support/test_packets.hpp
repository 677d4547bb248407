// Test-side DNS packet builder and question decoder.
//
// Deliberately independent of the library's PacketWriter and parser, so tests
// can state expected wire bytes without trusting the encoder under test. Names
// are written exactly as given (no compression unless the test spells out a
// pointer with `pointer()`).
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/name.hpp"
#include "support/test_names.hpp"    // dnsName()
#include "support/wire_builder.hpp"  // wireName()

namespace dns::test {

using Bytes = std::vector<std::uint8_t>;

// Header flag bits as they sit in bytes 2-3 read as one big-endian u16.
inline constexpr std::uint16_t kFlagQr = 0x8000;
inline constexpr std::uint16_t kFlagAa = 0x0400;
inline constexpr std::uint16_t kFlagTc = 0x0200;
inline constexpr std::uint16_t kFlagRd = 0x0100;
inline constexpr std::uint16_t kFlagRa = 0x0080;
inline constexpr std::uint16_t kFlagAd = 0x0020;
inline constexpr std::uint16_t kFlagCd = 0x0010;

// Labels without the terminating zero byte, to be followed by `pointer()`.
Bytes wireLabels(std::string_view dotted);
// A two-byte compression pointer to `offset`.
Bytes pointer(std::uint16_t offset);
Bytes concat(std::initializer_list<Bytes> parts);

// RDATA helpers.
Bytes rdataA(std::string_view dotted_quad);
Bytes rdataAaaa(std::string_view text);
Bytes rdataName(std::string_view dotted);  // NS, CNAME, PTR (uncompressed)
Bytes rdataSoa(std::string_view mname, std::string_view rname, std::uint32_t serial,
               std::uint32_t refresh, std::uint32_t retry, std::uint32_t expire,
               std::uint32_t minimum);
Bytes rdataTxt(std::initializer_list<std::string_view> strings);

void appendU16(Bytes& out, std::uint16_t value);
void appendU32(Bytes& out, std::uint32_t value);
std::uint16_t readU16At(const Bytes& bytes, std::size_t offset);

struct TestRecord {
  Bytes owner;  // wire form, may end in a pointer
  std::uint16_t type = 1;
  std::uint16_t cls = 1;
  std::uint32_t ttl = 0;
  Bytes rdata;
};

// Builds a message field by field. Counts follow the sections unless
// `overrideCounts` sets them explicitly (for malformed packets).
class MessageBuilder {
 public:
  MessageBuilder& id(std::uint16_t id);
  MessageBuilder& flags(std::uint16_t flags);  // bytes 2-3 as one u16
  MessageBuilder& rcode(std::uint8_t rcode);   // low four bits of byte 3
  MessageBuilder& question(const Bytes& name, std::uint16_t type, std::uint16_t cls = 1);
  MessageBuilder& question(std::string_view name, std::uint16_t type, std::uint16_t cls = 1);
  MessageBuilder& answer(TestRecord record);
  MessageBuilder& authority(TestRecord record);
  MessageBuilder& additional(TestRecord record);
  // An OPT record in the additional section: root owner, CLASS = payload size.
  MessageBuilder& opt(std::uint16_t payload_size, bool dnssec_ok, Bytes options = {});
  MessageBuilder& overrideCounts(std::uint16_t qd, std::uint16_t an, std::uint16_t ns,
                                 std::uint16_t ar);
  Bytes build() const;

 private:
  std::uint16_t id_ = 0;
  std::uint16_t flags_ = 0;
  std::optional<Bytes> question_;
  std::vector<TestRecord> answer_, authority_, additional_;
  std::optional<std::array<std::uint16_t, 4>> counts_;
};

// Convenience for records with a dotted owner.
TestRecord record(std::string_view owner, std::uint16_t type, std::uint32_t ttl, Bytes rdata);

// The parts of a received query that tests check. Decodes the question and
// every additional-section OPT record of an uncompressed query.
struct DecodedQuery {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::uint16_t qdcount = 0, ancount = 0, nscount = 0, arcount = 0;
  Bytes qname;  // wire form exactly as received
  std::uint16_t qtype = 0;
  std::uint16_t qclass = 0;
  bool has_opt = false;
  std::uint16_t opt_payload_size = 0;
  std::uint32_t opt_ttl = 0;
  Bytes opt_owner;
  Bytes opt_rdata;
};
std::optional<DecodedQuery> decodeQuery(const Bytes& packet);

// Dotted text of an uncompressed wire name ("www.Example.com."), case kept.
std::string nameText(const Bytes& wire);

// A response to `query` (its ID, QR set, its question echoed), ready for records.
MessageBuilder replyTo(const Bytes& query, std::uint16_t extra_flags = 0);

}  // namespace dns::test
