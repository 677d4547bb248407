// Base64 and hex text of test vectors (RFC 4648), decoded without the library.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace dns::test {

// Blanks and padding are skipped; any other character outside the alphabet
// is a test bug and aborts.
std::vector<std::uint8_t> fromBase64(std::string_view text);
// Two hex digits per byte, blanks skipped.
std::vector<std::uint8_t> fromHex(std::string_view text);

}  // namespace dns::test
