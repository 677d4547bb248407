// EDNS(0): reading and writing the OPT pseudo-record (RFC 6891).
//
// On receipt the OPT record of a decoded message becomes an EdnsInfo; when
// sending, addOpt appends an OPT record to a message being built. Every OPT
// record written advertises a payload size clamped to 512..4096 bytes. The
// meaning of individual options and the version policy belong to the servers.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "base/error.hpp"
#include "codec/record.hpp"
#include "codec/writer.hpp"

namespace dns {

// 512 for sizes up to 512, 4096 for sizes from 4096, else the size itself.
[[nodiscard]] constexpr std::uint16_t clampUdpPayloadSize(std::uint16_t size) noexcept {
  if (size <= 512) return 512;
  if (size >= 4096) return 4096;
  return size;
}

// The EDNS information of a received message, taken from its OPT record.
struct EdnsInfo {
  std::uint16_t udp_payload_size = 0;  // the OPT CLASS, as received (not clamped)
  std::uint8_t ext_rcode = 0;          // TTL bits 31..24: upper bits of the extended RCODE
  std::uint8_t version = 0;            // TTL bits 23..16
  bool dnssec_ok = false;              // TTL bit 15 (DO)
  // The whole OPT RDATA, undecoded: options as code u16, length u16, data.
  // A view into the received packet.
  std::span<const std::uint8_t> options_data = {};

  // None when the message has no OPT record. MalformedEdns when an OPT record
  // is outside the additional section, is not owned by the root, or is not the
  // first one. Neither the version nor the options are checked.
  [[nodiscard]] static Result<std::optional<EdnsInfo>> parseEdnsInfo(const DnsMessage& message) noexcept;
  // For a received query: MalformedEdns is the caller's cue to answer FORMERR.
  [[nodiscard]] static Result<std::optional<EdnsInfo>> fromQuery(const DnsMessage& message) noexcept;
  // For replying to a message that may be malformed: a malformed OPT record
  // counts as none, so the reply carries no OPT record.
  [[nodiscard]] static std::optional<EdnsInfo> fromResponse(const DnsMessage& message) noexcept;
};

// One option to write.
struct EdnsOption {
  std::uint16_t code = 0;
  std::span<const std::uint8_t> data = {};
};

// What addOpt writes besides the payload size.
struct AddOptOptions {
  std::span<const EdnsOption> options = {};  // written in order
  std::uint8_t ext_rcode = 0;
  std::uint8_t version = 0;
  bool dnssec_ok = false;
};

// Appends one OPT record (owner root, CLASS the clamped payload size) to the
// additional section of `pw`. Errors: OutOfMemory, RdataTooLong (an option of
// 65536 bytes or more, or options over 65535 bytes in all). Any failure after
// the record was opened rolls it back, so the message is as before the call.
[[nodiscard]] VoidResult addOpt(PacketWriter& pw, std::uint16_t udp_payload_size,
                                const AddOptOptions& opts = {}) noexcept;

}  // namespace dns
