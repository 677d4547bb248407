// Text forms of decoded names and records for test expectations, written
// without the library's own presentation code.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "codec/constants.hpp"
#include "codec/name.hpp"
#include "codec/record.hpp"

namespace dns::test {

// "www.example.test." ("." for the root), letters as held.
std::string text(const DnsName& name);

// "owner type data": the data of A, AAAA (numeric addresses), CNAME and NS
// records, and the type an RRSIG covers; other types show owner and type only.
std::string describe(const DnsRecord& record);

// "owner TTL type data": describe with the TTL after the owner.
std::string describeWithTtl(const DnsRecord& record);

// The records of one section of a wire message, described; a message that
// cannot be decoded fails the current test and gives none.
std::vector<std::string> sectionOf(std::span<const std::uint8_t> packet, Section section);
// The same with TTLs (describeWithTtl).
std::vector<std::string> sectionWithTtlsOf(std::span<const std::uint8_t> packet, Section section);

}  // namespace dns::test
