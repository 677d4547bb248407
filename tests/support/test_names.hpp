// Domain names for tests, built from dotted text without the library's own
// text parser.
#pragma once

#include <string>
#include <string_view>

#include "codec/name.hpp"

namespace dns::test {

// "www.Example.com" (final dot optional) in uncompressed wire form, letters
// kept as written; "." or "" gives the root. Labels must be 1 to 63 bytes.
DnsName dnsName(std::string_view dotted);

// prefix + decimal number + suffix, e.g. numbered("n", 7, ".example") is
// "n7.example". Built by appending: GCC 12 warns falsely (-Wrestrict) on
// "literal" + std::string at -O3.
inline std::string numbered(std::string_view prefix, long number, std::string_view suffix) {
  std::string out(prefix);
  out += std::to_string(number);
  out += suffix;
  return out;
}

}  // namespace dns::test
