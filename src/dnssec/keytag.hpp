// Key tags of DNSKEY records (RFC 4034 Appendix B), used to pair RRSIG and DS
// records with the key they name.
#pragma once

#include <cstdint>
#include <span>

namespace dns {

// Key tag over the RDATA of a DNSKEY in wire form: flags, protocol, algorithm
// and public key, summed as big-endian 16-bit words. The special rule of
// Appendix B.1 for algorithm 1 is not applied: that algorithm is not supported.
std::uint16_t computeKeytag(std::span<const std::uint8_t> dnskey_rdata);

}  // namespace dns
