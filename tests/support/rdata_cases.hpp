// Test-side wire builders and shared checks for record data.
//
// Expected wire bytes are built here by hand, independently of PacketWriter and
// the RDATA encoders, so that an encoder fault cannot hide behind a decoder
// fault. The checks take one case of a per-type table each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "constants.hpp"
#include "error.hpp"
#include "name.hpp"
#include "rdata.hpp"

namespace dns::test {

using Bytes = std::vector<std::uint8_t>;

// Appends wire fields one at a time: Wire().u16(10).name("kx.example.net").bytes().
class Wire {
 public:
  Wire& u8(std::uint8_t value);
  Wire& u16(std::uint16_t value);
  Wire& u32(std::uint32_t value);
  Wire& raw(std::initializer_list<std::uint8_t> bytes);
  Wire& raw(std::span<const std::uint8_t> bytes);
  Wire& text(std::string_view text);        // the characters, no length byte
  Wire& charString(std::string_view text);  // length byte and characters
  Wire& name(std::string_view dotted);      // uncompressed labels; "." is the root
  Wire& pointer(std::uint16_t offset);      // a compression pointer

  [[nodiscard]] const Bytes& bytes() const { return bytes_; }
  operator Bytes() const { return bytes_; }

 private:
  Bytes bytes_;
};

// The name with these dot-separated labels ("." or "" is the root).
DnsName nameOf(std::string_view dotted);

// A borrowed view of `text` (a literal or other storage that outlives the use).
ByteSlice sliceOf(std::string_view text);
ByteSlice sliceOf(std::span<const std::uint8_t> bytes);

std::string hex(std::span<const std::uint8_t> bytes);

struct Decoded {
  Result<RData> rdata;
  std::size_t consumed = 0;
};

// Reads RDATA of type `rtype` at the start of `wire` with the given RDLENGTH.
Decoded decodeRdata(QType rtype, std::span<const std::uint8_t> wire, std::uint16_t rdlength);

// The RDATA `value` produces as the only record (root owner) of a fresh message
// whose question name is `question` (none by default), so that names of the
// RDATA can be compressed only against the question.
Result<Bytes> encodeRdata(const RData& value, const DnsName& question = DnsName{});

// A response without a question holding one answer record owned by the root:
// type `rtype`, class IN, TTL 0 and the given RDLENGTH, followed by `tail` (the
// RDATA and whatever the message holds after it) up to the message end.
Bytes singleRecordMessage(QType rtype, std::uint16_t rdlength, std::span<const std::uint8_t> tail);

// Well-formed RDATA and the value it decodes to; the value writes it back.
struct RdataCase {
  std::string label;
  Bytes wire;
  RData value;
};
void PrintTo(const RdataCase& c, std::ostream* os);
void expectDecodes(const RdataCase& c);
// `question`: a name written before the record (see encodeRdata).
void expectEncodes(const RdataCase& c, const DnsName& question = DnsName{});

// A record whose data the message decoder must reject with `error`.
struct MalformedCase {
  std::string label;
  QType rtype{};
  std::uint16_t rdlength = 0;
  Bytes tail;  // RDATA and anything behind it, up to the message end
  Error error{};
};
void PrintTo(const MalformedCase& c, std::ostream* os);
void expectRejected(const MalformedCase& c);

// A value with an oversize field: writeTo fails with FieldTooLong and leaves
// the open record as it was.
struct OversizeCase {
  std::string label;
  RData value;
};
void PrintTo(const OversizeCase& c, std::ostream* os);
void expectFieldTooLong(const OversizeCase& c);

// Names the cases of a table in test output.
inline constexpr auto kCaseLabel = [](const auto& info) { return info.param.label; };

}  // namespace dns::test
