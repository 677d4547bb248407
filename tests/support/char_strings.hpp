// Text as wire bytes for record-data tables: the characters alone, or as an
// RFC 1035 character-string (length byte first).
#pragma once

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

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

}  // namespace dns::test
