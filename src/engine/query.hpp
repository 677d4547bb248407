// Replies that hold only the question: the header flags a server chooses, the
// RCODE, and the question it was asked (no records, no OPT).
#pragma once

#include <cstdint>
#include <vector>

#include "codec/constants.hpp"
#include "base/error.hpp"
#include "codec/name.hpp"

namespace dns::query {

struct ResponseOptions {
  QClass qclass = QClass::in;
  bool authoritative = false;       // AA
  bool recursion_desired = false;   // RD, echoed from the query
  bool recursion_available = false; // RA
};

// QR, the flags of `options` and `rcode`; one question (`qname`, `qtype`,
// options.qclass) written uncompressed; all other counts 0. Error: OutOfMemory.
[[nodiscard]] Result<std::vector<std::uint8_t>> buildResponse(std::uint16_t id, const DnsName& qname, QType qtype,
                                                              RCode rcode, const ResponseOptions& options) noexcept;

}  // namespace dns::query
