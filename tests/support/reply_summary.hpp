// A DNS reply taken apart for test expectations: header bytes, each section as
// "owner ttl type data" lines, and the OPT record's fields.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace dns::test {

struct OptSummary {
  std::uint16_t payload_size = 0;
  std::uint8_t ext_rcode = 0;
  std::uint8_t version = 0;
  bool dnssec_ok = false;
  std::vector<std::uint8_t> options;  // the raw option list
};

struct ReplySummary {
  std::uint16_t id = 0;
  std::uint8_t flags_byte2 = 0;  // QR, opcode, AA, TC, RD
  std::uint8_t flags_byte3 = 0;  // RA, Z, AD, CD, RCODE
  std::uint16_t qdcount = 0;
  std::string question;  // "owner type class" or empty
  // "owner ttl type data": data for A, AAAA, NS, CNAME, MX ("pref exchange"),
  // SOA ("mname rname serial"), TXT (its strings quoted); other types none.
  std::vector<std::string> answer, authority, additional;
  std::optional<OptSummary> opt;

  std::uint8_t rcode() const { return flags_byte3 & 0x0F; }
};

// Fails the current test and returns an empty summary when `reply` does not
// decode.
ReplySummary summarize(std::span<const std::uint8_t> reply);

}  // namespace dns::test
