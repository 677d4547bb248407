// RData: the typed form of the RDATA of one resource record.
//
// A tagged union (std::variant) with one alternative per record type the codec
// knows by name and RData::Unknown (type code and opaque bytes) for every other
// type, OPT included (RFC 3597). The message decoder turns every record's RDATA
// into an RData with readFrom; everything that builds messages writes it back
// with writeTo, inside a record opened with PacketWriter::startRecord.
//
// Ownership: a decoded value borrows. Its byte slices point into the message
// buffer, which must outlive it; names are held by value. A value built to
// outlive a message holds owned slices (ByteSlice::copyOwned): copies share the
// bytes, deinitOwned drops this value's share, the last holder frees them.
// Copying an RData is cheap (no byte copies) and thread-safe to read.
//
// Adding a record type (one place maps type codes to alternatives: each
// alternative's kType):
//   1. In its module header under rdata/, declare the payload struct with
//        static constexpr QType kType = QType::<mnemonic>;
//      and its fields (u8/u16/u32 integers, std::array<std::uint8_t, N>,
//      DnsName, ByteSlice).
//   2. Describe its wire layout below the struct, in namespace dns::rdata:
//        template <> inline constexpr auto kLayout<HINFO> =
//            layout<HINFO>(charString(&HINFO::cpu), charString(&HINFO::os)).minLength(2);
//      with the field codecs of rdata/fields.hpp (u8, u16, u32, bytes, name with
//      Compression::on/off, charString, rest) and the layout rules minLength(n)
//      and exactLength(error). A field the generic codecs cannot express gets a
//      small codec struct of its own (see IpseckeyGatewayField in
//      rdata/common.hpp). A type that shares another's payload derives from it
//      (struct SMIMEA : TLSA { static constexpr QType kType = QType::smimea; };)
//      and reuses its layout (kLayout<SMIMEA> = kLayout<TLSA>). A type that
//      needs a hand-written codec provides the members listed at HasOwnCodec in
//      rdata/fields.hpp instead of a layout.
//   3. Include the module header below and insert the type into RData::Value at
//      its tag position (the order of the list is the tag order; Unknown stays
//      last). readFrom, writeTo, deinitOwned, rtype() and operator== pick it up;
//      a duplicate type code fails to compile.
#pragma once

#include <cstdint>
#include <variant>

#include "codec/constants.hpp"
#include "base/error.hpp"
#include "codec/rdata/byte_slice.hpp"
#include "codec/rdata/common.hpp"
#include "codec/rdata/dnssec.hpp"
#include "codec/rdata/extra.hpp"
#include "codec/rdata/fields.hpp"
#include "codec/rdata/misc.hpp"
#include "codec/rdata/obsolete.hpp"
#include "codec/rdata/tsig.hpp"
#include "codec/reader.hpp"
#include "codec/writer.hpp"

namespace dns {

struct RData {
  // Any type without an alternative of its own, OPT included: the whole RDATA
  // exactly as received and the type code, so that it can be written back.
  struct Unknown {
    QType rtype{};
    ByteSlice data;
  };

  using Value = std::variant<
      // tags 0 to 20
      A, AAAA, NS, CNAME, PTR, MX, SOA, SRV, LOC, CERT, IPSECKEY, APL, CSYNC, ZONEMD, TXT, DNSKEY, CDNSKEY, DS, CDS,
      RRSIG, NSEC,
      // tags 21 to 40
      CAA, TLSA, SSHFP, HINFO, NSEC3, NSEC3PARAM, DNAME, RP, AFSDB, KX, NAPTR, URI, OPENPGPKEY, DHCID, SMIMEA, MB,
      MG, MR, MINFO, SVCB,
      // tags 41 to 51
      HTTPS, TSIG, ALIAS, LUA, ENT, SIG, KEY, A6, DLV, SPF, Unknown>;

  Value value;

  // Decodes RDATA of type `rtype` with the reader at its first byte. The reader
  // ends behind the bytes the type consumed, which may be fewer than RDLENGTH
  // (the message decoder skips the rest) or, for malformed data, more. Errors:
  // PacketTooShort, RdataLengthMismatch, LengthMismatch, UnsupportedVersion,
  // InvalidGatewayType and the name errors (NameTooLong, InvalidLabelType,
  // InvalidCompressionPointer, CompressionLoop). Allocates nothing.
  [[nodiscard]] static Result<RData> readFrom(QType rtype, PacketReader& reader, std::uint16_t rdlength) noexcept;
  // The same, decoding into `out` in place (the message decoder's path, which
  // saves copying names). On error `out` holds an unspecified value.
  [[nodiscard]] static VoidResult readInto(RData& out, QType rtype, PacketReader& reader,
                                           std::uint16_t rdlength) noexcept;

  // Appends the RDATA to the record open in `pw`. Errors: FieldTooLong (before
  // anything is appended) and OutOfMemory; RDATA over 65535 bytes is caught by
  // PacketWriter::commit. On error the caller rolls the record back.
  [[nodiscard]] VoidResult writeTo(PacketWriter& pw) const noexcept;

  // Releases every owned byte slice of the value (see the header comment);
  // borrowed slices are simply cleared.
  void deinitOwned() noexcept;

  // A deep copy whose every byte slice owns its bytes, so that it outlives the
  // message this value borrows from. Error: OutOfMemory.
  [[nodiscard]] Result<RData> copyOwned() const noexcept;

  // The record type this value is written as.
  [[nodiscard]] QType rtype() const noexcept;

  // The alternative T, or null when the value holds another.
  template <class T>
  [[nodiscard]] const T* get() const noexcept {
    return std::get_if<T>(&value);
  }
  template <class T>
  [[nodiscard]] bool is() const noexcept {
    return std::holds_alternative<T>(value);
  }

  // Same alternative with the same content; names compare byte for byte.
  friend bool operator==(const RData& a, const RData& b) noexcept;
};

// Record data that owns all its bytes: only copyOwned makes one, so a value of
// this type never borrows from a message buffer.
class OwnedRData {
 public:
  OwnedRData() noexcept = default;
  [[nodiscard]] static Result<OwnedRData> copyOf(const RData& borrowed) noexcept;

  [[nodiscard]] const RData& get() const noexcept { return rdata_; }
  [[nodiscard]] QType rtype() const noexcept { return rdata_.rtype(); }
  [[nodiscard]] VoidResult writeTo(PacketWriter& pw) const noexcept { return rdata_.writeTo(pw); }
  friend bool operator==(const OwnedRData& a, const OwnedRData& b) noexcept { return a.rdata_ == b.rdata_; }

 private:
  explicit OwnedRData(RData owned) noexcept : rdata_(std::move(owned)) {}
  RData rdata_;
};

namespace rdata {
template <> inline constexpr auto kLayout<RData::Unknown> = layout<RData::Unknown>(rest(&RData::Unknown::data));
}  // namespace rdata

}  // namespace dns
