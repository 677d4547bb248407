// Domain names for tests, built from dotted text without the library's own
// text parser.
#pragma once

#include <string_view>

#include "codec/name.hpp"

namespace dns::test {

// "www.Example.com" (final dot optional) in uncompressed wire form, letters
// kept as written; "." or "" gives the root. Labels must be 1 to 63 bytes.
DnsName dnsName(std::string_view dotted);

}  // namespace dns::test
