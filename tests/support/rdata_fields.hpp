// Field-level helpers for record-data tables: text as wire bytes (alone, or as
// an RFC 1035 character-string), and the checks every type with length-prefixed
// fields shares.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "codec/rdata.hpp"
#include "support/rdata_wire.hpp"

namespace dns::test {

inline std::vector<std::uint8_t> text(std::string_view chars) {
  return std::vector<std::uint8_t>(chars.begin(), chars.end());
}

// Up to 255 characters (the length byte is the size taken modulo 256).
inline std::vector<std::uint8_t> charString(std::string_view chars) {
  std::vector<std::uint8_t> out(chars.size() + 1);
  out[0] = static_cast<std::uint8_t>(chars.size());
  std::copy(chars.begin(), chars.end(), out.begin() + 1);
  return out;
}

// The value sits at alternative `tag` of RData::Value and is written as type `code`.
inline void expectTagAndCode(const RData& rdata, std::size_t tag, std::uint16_t code) {
  EXPECT_EQ(rdata.value.index(), tag) << "type " << code;
  EXPECT_EQ(std::to_underlying(rdata.rtype()), code);
}

// Writing `rdata` fails with FieldTooLong and appends nothing to the open record.
inline void expectFieldTooLong(const RData& rdata) {
  const rdtest::WriteAttempt attempt = rdtest::attemptWrite(rdata);
  ASSERT_FALSE(attempt.result.has_value()) << "type " << std::to_underlying(rdata.rtype());
  EXPECT_EQ(errorName(attempt.result.error()), errorName(Error::FieldTooLong));
  EXPECT_EQ(attempt.size_after, attempt.size_before);
}

}  // namespace dns::test
