// Test-side wire helpers for record data and message tests, independent of the
// library's writer and text parser, so that expected bytes never come from the
// encoder under test.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "codec/name.hpp"
#include "codec/rdata.hpp"
#include "support/wire_builder.hpp"

namespace dns::rdtest {

using Bytes = std::vector<std::uint8_t>;

Bytes cat(std::initializer_list<Bytes> parts);
Bytes repeat(std::size_t count, std::uint8_t byte);

// A 12-byte header: ID 0, flags 0, the four counts.
Bytes header(std::uint16_t qd, std::uint16_t an, std::uint16_t ns, std::uint16_t ar);

// Reads RDATA of `type` at `offset` of `packet` (pointers may target offsets
// from 12 on) and reports how many bytes the reader consumed.
struct ReadOutcome {
  Result<RData> rdata;
  std::size_t consumed = 0;
};
ReadOutcome readRdata(QType type, std::span<const std::uint8_t> packet, std::size_t offset, std::uint16_t rdlength);

// Writes `rdata` as the data of one answer record (root owner, class IN, TTL 0)
// into a message whose question name is `qname`, and returns the RDATA bytes
// the writer produced (pointers are relative to that message: the question
// name starts at offset 12). Errors from writeTo and commit pass through.
Result<Bytes> encodeRdata(const RData& rdata, const DnsName& qname = DnsName::root());

// A message holding `qname` as question and, when given, an answer with this
// rdata: the writer's buffer size before and after a failed writeTo, for
// "appends nothing" checks.
struct WriteAttempt {
  VoidResult result;
  std::size_t size_before = 0;
  std::size_t size_after = 0;
};
WriteAttempt attemptWrite(const RData& rdata);

}  // namespace dns::rdtest

namespace dns {
// Readable failure messages: the type code and the RDATA as the writer encodes it.
void PrintTo(const RData& rdata, std::ostream* out);
}  // namespace dns

namespace dns::rdtest {

// One row of a record-data table: a message of a 12-byte header, `prefix`
// (earlier names that pointers may target), the RDATA and `trailer` (bytes
// after the RDATA); RDATA of `type` with RDLENGTH `rdlength` (default: the
// RDATA's size) is read at its offset.
struct RdataCase {
  const char* label;
  QType type;
  Bytes rdata;
  std::variant<RData, Error> expected;
  std::optional<std::uint16_t> rdlength = std::nullopt;
  Bytes prefix = {};
  Bytes trailer = {};
  // Bytes the reader must consume (default: RDLENGTH).
  std::optional<std::size_t> consumed = std::nullopt;
  // What writeTo must produce for the decoded value, alone in a message
  // (default: the consumed RDATA bytes unchanged).
  std::optional<Bytes> encoded = std::nullopt;

  RdataCase withRdlength(std::uint16_t n) const { return with(&RdataCase::rdlength, n); }
  RdataCase withPrefix(Bytes bytes) const { return with(&RdataCase::prefix, std::move(bytes)); }
  RdataCase withTrailer(Bytes bytes) const { return with(&RdataCase::trailer, std::move(bytes)); }
  RdataCase consuming(std::size_t n) const { return with(&RdataCase::consumed, n); }
  RdataCase encodedAs(Bytes bytes) const { return with(&RdataCase::encoded, std::move(bytes)); }

 private:
  template <class Field, class Value>
  RdataCase with(Field RdataCase::*field, Value value) const {
    RdataCase c = *this;
    c.*field = std::move(value);
    return c;
  }
};

// Checks decoding (value or error, bytes consumed) and, for decoded values,
// that writing the value back gives the expected bytes.
void checkRdataCase(const RdataCase& c);

}  // namespace dns::rdtest

namespace dns::rdtest {
// An owned copy of `bytes` (so table rows need no storage of their own).
ByteSlice owned(const Bytes& bytes);
// gtest parameter names from case labels: letters and digits kept, the rest '_'.
std::string caseName(const char* label);
}  // namespace dns::rdtest

namespace dns::rdtest {
inline void PrintTo(const RdataCase& c, std::ostream* out) { *out << c.label; }
}  // namespace dns::rdtest
