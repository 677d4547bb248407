// Expectations on zone records: what a parsed record must hold, compared field
// by field, and a readable form for failure messages.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "auth/zone.hpp"
#include "codec/constants.hpp"
#include "codec/rdata.hpp"

namespace dns::test {

// One expected record: owner as dotted text with a final dot, TTL, type, the
// data text and, for the typed types, the typed value (none: the Text form).
struct ExpectedRecord {
  std::string owner;
  std::uint32_t ttl = 0;
  QType rtype{};
  std::string text;
  std::optional<RData> typed;
};

// "owner ttl type [text]" and the typed value's kind, for messages.
std::string describe(const ZoneRecord& record);
std::string describe(const ExpectedRecord& record);

// Compares owner (exact bytes), class IN, TTL, type, text and typed value of
// each record; reports every difference as a test failure.
void expectRecords(std::span<const ZoneRecord> actual, const std::vector<ExpectedRecord>& expected);

// A TXT value owning the character-strings of `items`.
RData txtOf(std::initializer_list<std::string_view> items);

}  // namespace dns::test
