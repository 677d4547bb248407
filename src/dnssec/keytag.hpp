// Key tags of DNSKEY records (RFC 4034 Appendix B), used to pair RRSIG and DS
// records with the key they name.
#pragma once

#include <cstdint>
#include <span>

#include "codec/rdata/dnssec.hpp"

namespace dns {

// Flags, protocol, algorithm and public key summed as big-endian 16-bit words;
// an odd last byte is the high byte of a final word. The special rule of
// Appendix B.1 for algorithm 1 is not applied: that algorithm is not supported.
std::uint16_t computeKeytag(const DNSKEY& key);

// The same over the RDATA of a DNSKEY in wire form.
std::uint16_t computeKeytag(std::span<const std::uint8_t> dnskey_rdata);

}  // namespace dns
