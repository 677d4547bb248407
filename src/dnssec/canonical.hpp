// Canonical form and order of an RRset (RFC 4034 section 6) and the data an
// RRSIG signs (RFC 4034 section 3.1.8.1).
//
// Pure computation on decoded records: names are lower-cased where the
// canonical form asks for it, written uncompressed, and the RRset is ordered by
// its canonical RDATA. The signed data is streamed into a sink (a hash state or
// a byte buffer), never assembled unless the sink is a buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "codec/name.hpp"
#include "codec/record.hpp"

namespace dns {

// RRSIG RDATA up to the signer name: type covered, algorithm, labels, original
// TTL, expiration, inception, key tag (RFC 4034 section 3.1).
inline constexpr std::size_t kRrsigFixedBytes = 18;

// The name with ASCII letters folded to lower case (RFC 4034 section 6.2).
[[nodiscard]] DnsName canonicalName(const DnsName& name) noexcept;

// The canonical RDATA of one record (RFC 4034 section 6.2): names uncompressed,
// lower-cased for the types section 6.2 lists (RFC 3597 types keep their
// bytes). Error: OutOfMemory.
[[nodiscard]] Result<std::vector<std::uint8_t>> serializeRData(const DnsRecord& record) noexcept;

// Whether an RRSIG with this labels field over an RRset owned by `owner`
// signs a wildcard expansion (RFC 4035 section 5.3.4): the field counts fewer
// labels than the owner has (root not counted). Such a signature proves the
// wildcard's data, not that `owner` has no data of its own.
[[nodiscard]] bool isWildcardExpansion(std::uint8_t rrsig_labels, const DnsName& owner) noexcept;

// Receives the signed data piece by piece.
class SignedDataSink {
 public:
  virtual ~SignedDataSink() = default;
  // Error: OutOfMemory (or the sink's own failure, reported as such).
  [[nodiscard]] virtual VoidResult update(std::span<const std::uint8_t> bytes) noexcept = 0;
};

// A sink that collects the signed data in one buffer (Ed25519 signs the data
// itself, RFC 8080 section 4).
class ByteBufferSink final : public SignedDataSink {
 public:
  [[nodiscard]] VoidResult update(std::span<const std::uint8_t> bytes) noexcept override;
  [[nodiscard]] std::span<const std::uint8_t> bytes() const noexcept { return buffer_; }

 private:
  std::vector<std::uint8_t> buffer_;
};

// An RRset checked and put into canonical order. It borrows the records, which
// must outlive it; the order and the canonical RDATA are its own.
class CanonicalRRset {
 public:
  // RRsets of at most this many A or AAAA records are ordered by comparing
  // their addresses directly.
  static constexpr std::size_t kFastPathRecords = 8;

  // Errors: EmptyRRset; MixedNames, MixedTypes or MixedClasses at the first
  // record that differs from the first one (owner compared first, ignoring
  // ASCII case); OutOfMemory.
  [[nodiscard]] static Result<CanonicalRRset> init(std::span<const DnsRecord> records) noexcept;
  // Releases the order and the canonical RDATA (also done by the destructor).
  void deinit() noexcept;

  [[nodiscard]] std::span<const DnsRecord> records() const noexcept { return records_; }
  // order()[k] is the index in records() of the k-th record in canonical order.
  [[nodiscard]] std::span<const std::size_t> order() const noexcept { return order_; }
  // The canonical RDATA of records()[i].
  [[nodiscard]] std::span<const std::uint8_t> rdataWire(std::size_t i) const noexcept {
    return rdata_wire_[i];
  }

  // RFC 4034 section 6.3: unsigned bytes over the common length; a string
  // that is a prefix of the other sorts first.
  [[nodiscard]] static bool rdataLess(std::span<const std::uint8_t> a,
                                      std::span<const std::uint8_t> b) noexcept;

 private:
  VoidResult serializeAll() noexcept;
  void orderByAddress() noexcept;
  void orderByRdata() noexcept;

  std::span<const DnsRecord> records_;
  std::vector<std::size_t> order_;
  std::vector<std::vector<std::uint8_t>> rdata_wire_;
};

// Feeds the signed data of one RRSIG over `rrset` into `sink`: the RRSIG part
// (serializeRRSIG, up to the end of the signer name), then every record in
// canonical order as owner, type, class, the RRSIG's original TTL, RDATA
// length and canonical RDATA (RFC 4034 section 3.1.8.1).
//
// The owner is the records' owner lower-cased, except for an RRset expanded
// from a wildcard (RFC 4035 section 5.3.2): when the RRSIG's labels field is
// below the owner's label count (root not counted), the owner signed is "*."
// followed by the owner's rightmost labels-field labels.
//
// Errors: InvalidRRSIG (a part shorter than 19 bytes, a signer label over 63
// bytes or past the end, a labels field above the owner's label count, or a
// canonical RDATA longer than 65535 bytes); OutOfMemory.
[[nodiscard]] VoidResult rrsetDigest(std::span<const std::uint8_t> rrsig_part,
                                     const CanonicalRRset& rrset, SignedDataSink& sink) noexcept;

}  // namespace dns
