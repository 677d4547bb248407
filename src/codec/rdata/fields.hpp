// Field codecs from which the RDATA reader and writer of every record type are
// composed.
//
// A record type describes its wire layout once, as a Layout: its fields in wire
// order and its length rules. The generic functions at the end of this file read,
// write and compare a value and visit its byte slices from that description, so
// a new type lists its fields instead of hand-writing a reader and a writer. A
// type with an unusual field adds a small field codec of its own (the IPSECKEY
// gateway in rdata/common.hpp is one).
//
// A field codec is a small constant object naming one member of the payload type
// T. It provides
//   VoidResult read(T&, ReadContext&) const          reads the field
//   VoidResult write(const T&, PacketWriter&) const  appends the field
//   bool equal(const T&, const T&) const             same content (names byte for byte)
// and, where they apply,
//   VoidResult check(const T&) const    FieldTooLong; run for every field before
//                                       anything of the record data is written
//   void forEachBytes(T&, F&) const     calls F on every ByteSlice the field holds
//
// Read rules shared by every type: fixed-width fields, names and length-prefixed
// fields are bounded by the end of the message, not by RDLENGTH (PacketTooShort);
// names may use compression pointers; a trailing "rest of the RDATA" field takes
// RDLENGTH minus what was consumed before it. Whether fewer bytes than RDLENGTH
// may be consumed is the message decoder's business, unless the layout demands
// an exact length.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/error.hpp"
#include "codec/name.hpp"
#include "codec/rdata/byte_slice.hpp"
#include "codec/reader.hpp"
#include "codec/writer.hpp"

namespace dns::rdata {

// The reader of one RDATA, where that RDATA starts and how long it claims to be.
struct ReadContext {
  PacketReader& reader;
  std::size_t start;
  std::uint16_t rdlength;

  [[nodiscard]] std::size_t consumed() const noexcept { return reader.pos() - start; }
  // RDLENGTH minus the bytes consumed so far; `overrun` when more than RDLENGTH
  // has been consumed already.
  [[nodiscard]] Result<std::size_t> rest(Error overrun) const noexcept {
    if (consumed() > rdlength) return std::unexpected(overrun);
    return rdlength - consumed();
  }
};

enum class Compression : bool { off = false, on = true };

// Names compare byte for byte here (letter case included): a value read back
// from its own encoding must be identical, not merely equivalent.
[[nodiscard]] inline bool sameName(const DnsName& a, const DnsName& b) noexcept {
  return std::ranges::equal(a.wireBytes(), b.wireBytes());
}

// An unsigned integer of 1, 2 or 4 bytes, big-endian.
template <class T, class Int>
struct IntField {
  static_assert(sizeof(Int) == 1 || sizeof(Int) == 2 || sizeof(Int) == 4);
  Int T::*member;

  VoidResult read(T& value, ReadContext& ctx) const noexcept {
    if constexpr (sizeof(Int) == 1) {
      DNS_ASSIGN_OR_RETURN(value.*member, ctx.reader.readU8());
    } else if constexpr (sizeof(Int) == 2) {
      DNS_ASSIGN_OR_RETURN(value.*member, ctx.reader.readU16());
    } else {
      DNS_ASSIGN_OR_RETURN(value.*member, ctx.reader.readU32());
    }
    return {};
  }
  VoidResult write(const T& value, PacketWriter& pw) const noexcept {
    if constexpr (sizeof(Int) == 1) return pw.writeU8(value.*member);
    else if constexpr (sizeof(Int) == 2) return pw.writeU16(value.*member);
    else return pw.writeU32(value.*member);
  }
  bool equal(const T& a, const T& b) const noexcept { return a.*member == b.*member; }
};

// A fixed number of bytes held by value (IPv4 and IPv6 addresses).
template <class T, std::size_t N>
struct ArrayField {
  std::array<std::uint8_t, N> T::*member;

  VoidResult read(T& value, ReadContext& ctx) const noexcept {
    DNS_ASSIGN_OR_RETURN(auto bytes, ctx.reader.readBlob(N));
    std::ranges::copy(bytes, (value.*member).begin());
    return {};
  }
  VoidResult write(const T& value, PacketWriter& pw) const noexcept {
    return pw.writeBlob(value.*member);
  }
  bool equal(const T& a, const T& b) const noexcept { return a.*member == b.*member; }
};

// A domain name; written compressed only where the type allows it.
template <class T>
struct NameField {
  DnsName T::*member;
  Compression compression;

  VoidResult read(T& value, ReadContext& ctx) const noexcept {
    DNS_ASSIGN_OR_RETURN(value.*member, ctx.reader.readName());
    return {};
  }
  VoidResult write(const T& value, PacketWriter& pw) const noexcept {
    return pw.writeName(value.*member, compression == Compression::on);
  }
  bool equal(const T& a, const T& b) const noexcept { return sameName(a.*member, b.*member); }
};

// A character-string (RFC 1035 3.3): one length byte, then that many bytes.
template <class T>
struct CharStringField {
  ByteSlice T::*member;

  VoidResult read(T& value, ReadContext& ctx) const noexcept {
    DNS_ASSIGN_OR_RETURN(std::uint8_t length, ctx.reader.readU8());
    DNS_ASSIGN_OR_RETURN(value.*member, ctx.reader.readBlob(length));
    return {};
  }
  VoidResult check(const T& value) const noexcept {
    if ((value.*member).size() > 255) return std::unexpected(Error::FieldTooLong);
    return {};
  }
  VoidResult write(const T& value, PacketWriter& pw) const noexcept {
    const ByteSlice& bytes = value.*member;
    DNS_RETURN_IF_ERROR(pw.writeU8(static_cast<std::uint8_t>(bytes.size())));
    return pw.writeBlob(bytes);
  }
  bool equal(const T& a, const T& b) const noexcept { return a.*member == b.*member; }
  template <class F>
  void forEachBytes(T& value, F& f) const {
    f(value.*member);
  }
};

// The rest of the RDATA: RDLENGTH minus the bytes consumed before it. When more
// than RDLENGTH was consumed already the read fails with `overrun`.
template <class T>
struct RestField {
  ByteSlice T::*member;
  Error overrun;

  VoidResult read(T& value, ReadContext& ctx) const noexcept {
    DNS_ASSIGN_OR_RETURN(std::size_t length, ctx.rest(overrun));
    DNS_ASSIGN_OR_RETURN(value.*member, ctx.reader.readBlob(length));
    return {};
  }
  VoidResult write(const T& value, PacketWriter& pw) const noexcept {
    return pw.writeBlob(value.*member);
  }
  bool equal(const T& a, const T& b) const noexcept { return a.*member == b.*member; }
  template <class F>
  void forEachBytes(T& value, F& f) const {
    f(value.*member);
  }
};

template <class T>
constexpr IntField<T, std::uint8_t> u8(std::uint8_t T::*member) { return {member}; }
template <class T>
constexpr IntField<T, std::uint16_t> u16(std::uint16_t T::*member) { return {member}; }
template <class T>
constexpr IntField<T, std::uint32_t> u32(std::uint32_t T::*member) { return {member}; }
template <class T, std::size_t N>
constexpr ArrayField<T, N> bytes(std::array<std::uint8_t, N> T::*member) { return {member}; }
template <class T>
constexpr NameField<T> name(DnsName T::*member, Compression compression) { return {member, compression}; }
template <class T>
constexpr CharStringField<T> charString(ByteSlice T::*member) { return {member}; }
template <class T>
constexpr RestField<T> rest(ByteSlice T::*member, Error overrun = Error::PacketTooShort) {
  return {member, overrun};
}

// The wire layout of one payload type T: its fields in wire order, plus
//   minLength(n)      RDLENGTH below n fails with PacketTooShort before anything is read;
//   exactLength(e)    the fields must consume exactly RDLENGTH bytes, else error e
//                     (trailing bytes are rejected instead of skipped).
template <class T, class... Fields>
struct Layout {
  using Payload = T;

  std::tuple<Fields...> fields;
  std::uint16_t min_rdlength = 0;
  bool exact = false;
  Error exact_error = Error::RdataLengthMismatch;

  constexpr Layout minLength(std::uint16_t n) const {
    Layout copy = *this;
    copy.min_rdlength = n;
    return copy;
  }
  constexpr Layout exactLength(Error error) const {
    Layout copy = *this;
    copy.exact = true;
    copy.exact_error = error;
    return copy;
  }

  // Reads into `value`, which the caller has default-constructed; on error
  // its content is unspecified.
  VoidResult readInto(T& value, PacketReader& reader, std::uint16_t rdlength) const noexcept {
    if (rdlength < min_rdlength) return std::unexpected(Error::PacketTooShort);
    ReadContext ctx{reader, reader.pos(), rdlength};
    VoidResult status;
    std::apply([&](const auto&... f) { (void)(((status = f.read(value, ctx)).has_value()) && ...); }, fields);
    if (!status) return status;
    if (exact && ctx.consumed() != rdlength) return std::unexpected(exact_error);
    return {};
  }

  // Checks every field first, so that FieldTooLong leaves the record untouched;
  // a failure while appending leaves a partial record for the caller to roll back.
  VoidResult write(const T& value, PacketWriter& pw) const noexcept {
    VoidResult status;
    std::apply([&](const auto&... f) { (void)(((status = checkField(f, value)).has_value()) && ...); }, fields);
    if (!status) return status;
    std::apply([&](const auto&... f) { (void)(((status = f.write(value, pw)).has_value()) && ...); }, fields);
    return status;
  }

  bool equal(const T& a, const T& b) const noexcept {
    return std::apply([&](const auto&... f) { return (f.equal(a, b) && ...); }, fields);
  }

  template <class F>
  void forEachBytes(T& value, F& f) const {
    std::apply([&](const auto&... field) { (visitFieldBytes(field, value, f), ...); }, fields);
  }

 private:
  template <class Field>
  static VoidResult checkField(const Field& field, const T& value) noexcept {
    if constexpr (requires { field.check(value); }) return field.check(value);
    else return {};
  }
  template <class Field, class F>
  static void visitFieldBytes(const Field& field, T& value, F& f) {
    if constexpr (requires { field.forEachBytes(value, f); }) field.forEachBytes(value, f);
  }
};

template <class T, class... Fields>
constexpr Layout<T, Fields...> layout(Fields... fields) {
  return Layout<T, Fields...>{{fields...}};
}

// The layout of each payload type, specialised next to the type. A variant type
// that shares another's payload (CDNSKEY derives from DNSKEY) reuses its layout:
//   template <> inline constexpr auto kLayout<CDNSKEY> = kLayout<DNSKEY>;
template <class T>
inline constexpr auto kLayout = nullptr;

template <class T>
concept HasLayout = !std::is_null_pointer_v<std::remove_cvref_t<decltype(kLayout<T>)>>;

// A type may instead bring its own codec as members:
//   static Result<T> readFrom(PacketReader&, std::uint16_t rdlength);
//   VoidResult writeTo(PacketWriter&) const;     (FieldTooLong before appending anything)
//   void forEachBytes(F&);                       (every ByteSlice it holds)
//   friend bool operator==(const T&, const T&);  (names byte for byte)
template <class T>
concept HasOwnCodec = requires(PacketReader& reader, const T& value, PacketWriter& pw) {
  { T::readFrom(reader, std::uint16_t{}) } -> std::same_as<Result<T>>;
  { value.writeTo(pw) } -> std::same_as<VoidResult>;
};

// Reads RDATA into `value` (default-constructed by the caller), in place so
// that names are not copied around.
template <class T>
VoidResult readPayloadInto(T& value, PacketReader& reader, std::uint16_t rdlength) noexcept {
  if constexpr (HasOwnCodec<T>) {
    DNS_ASSIGN_OR_RETURN(value, T::readFrom(reader, rdlength));
    return {};
  } else {
    static_assert(HasLayout<T>, "a record data type needs a kLayout specialisation or its own codec");
    using Payload = typename std::remove_cvref_t<decltype(kLayout<T>)>::Payload;
    return kLayout<T>.readInto(static_cast<Payload&>(value), reader, rdlength);
  }
}

template <class T>
VoidResult writePayload(const T& value, PacketWriter& pw) noexcept {
  if constexpr (HasOwnCodec<T>) return value.writeTo(pw);
  else return kLayout<T>.write(value, pw);
}

template <class T>
bool samePayload(const T& a, const T& b) noexcept {
  if constexpr (HasOwnCodec<T>) return a == b;
  else return kLayout<T>.equal(a, b);
}

template <class T, class F>
void forEachPayloadBytes(T& value, F&& f) {
  if constexpr (HasOwnCodec<T>) value.forEachBytes(f);
  else kLayout<T>.forEachBytes(value, f);
}

}  // namespace dns::rdata
