// Zone records and the zone-file parser.
//
// ZoneRecord is the one record type of the authoritative server: what the
// parser produces, what the backend stores and returns from lookups, and what
// the answer builders write into replies. A record keeps the text of its data
// as the zone file gave it and, for A, NS, CNAME, SOA, PTR, MX, TXT, AAAA and
// SRV, the typed RData built from that text at load.
//
// Ownership: the text (and the TXT data buffer) are immutable shared bytes
// (ByteSlice). A record is a plain value: copies (the backend's owner lists, a
// zone's SOA) share the bytes of the record they were copied from, and the
// bytes are freed with the last copy. Nothing in a record changes after the
// parser built it, so any number of threads may read one at once.
//
// zone::parse reads master-file text (RFC 1035 5): lines split at "\n" only
// (a carriage return is an ordinary character), blanks are space and tab,
// ";" comments outside quoted text, parentheses (outside quoted text, nested
// by depth) joining lines, the directives $ORIGIN and $TTL, owners blank (the
// previous owner), "@", relative or absolute, TTL (units s, m, h, d, w), class
// IN and type in any order within the three tokens after the owner. Quoted
// text begins with a double quote only at the start of a token (a quote inside
// a bare token is text) and ends at the next one on the same line; inside open
// parentheses a line that ends within quoted text is InvalidRecord. A ")" with
// no group open is InvalidRecord. There are no escape sequences and no
// $INCLUDE: a backslash is an ordinary character, read together with the
// character after it when comments, quotes and parentheses are looked for
// ("\\;" is two backslashes, then a comment), and a backslash before "(", ")",
// ";" or a double quote, the characters an escape would protect, is
// InvalidRecord. Record data longer than 65535 bytes once written is
// InvalidRdata.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "codec/constants.hpp"
#include "codec/name.hpp"
#include "codec/rdata.hpp"
#include "codec/rdata/byte_slice.hpp"
#include "codec/writer.hpp"

namespace dns {

struct ZoneRecord {
  // The data text only: every type the parser does not type.
  struct Text {
    ByteSlice text;
  };
  // The text and a typed value that owns no bytes of its own.
  struct TypedBorrowed {
    ByteSlice text;
    RData data;
  };
  // The text and a typed value holding owned byte fields (TXT from a zone file).
  struct TypedOwned {
    ByteSlice text;
    RData data;
  };
  using Payload = std::variant<Text, TypedBorrowed, TypedOwned>;

  DnsName name;  // owner, absolute
  QType rtype{};
  QClass rclass = QClass::in;
  std::uint32_t ttl = 0;
  Payload payload;

  // A record holding `text` (an owned slice, see ByteSlice::copyOwned): without
  // typed data the payload is Text; with typed data TypedBorrowed, or
  // TypedOwned when the data holds owned bytes.
  [[nodiscard]] static ZoneRecord initOwnedText(const DnsName& name, std::uint32_t ttl, QClass rclass, QType rtype,
                                                ByteSlice text, std::optional<RData> typed) noexcept;

  // Drops this record's share of its bytes and leaves the payload empty text.
  void deinit() noexcept;

  // The data text, whatever the payload form.
  [[nodiscard]] std::string_view text() const noexcept;
  // The typed value; null for the Text form.
  [[nodiscard]] const RData* typed() const noexcept;

  // Appends the record to `pw` in `section` as one writer transaction: either
  // the record is complete and counted, or the message is exactly as before
  // and the error is returned. Errors: InvalidRdata (a text form that cannot
  // be written), FieldTooLong, RdataTooLong, OutOfMemory; InvalidQuestion for
  // the question section.
  [[nodiscard]] VoidResult writeTo(PacketWriter& pw, Section section) const noexcept;
};

// The records of one zone file, in file order.
struct ZoneFile {
  std::vector<ZoneRecord> records;

  // Releases every record.
  void deinit() noexcept;
  // Hands the records to a new owner and leaves this file empty.
  [[nodiscard]] std::vector<ZoneRecord> release() noexcept;
};

namespace zone {

// The whole text of a zone file; `initial_origin` and `default_ttl` hold until
// the first $ORIGIN and $TTL. The text is not referenced afterwards. The first
// failing record or directive ends the parse and nothing is returned but its
// error: InvalidDirective, InvalidRecord, InvalidTtl, InvalidRdata,
// InvalidName, LabelTooLong, NameTooLong, OutOfMemory.
[[nodiscard]] Result<ZoneFile> parse(std::string_view text, const DnsName& initial_origin,
                                     std::uint32_t default_ttl) noexcept;

// A TTL: a decimal number, or a number and one unit letter s, m, h, d or w in
// either case ("1h" is 3600; "1h30m" fails). Error: InvalidTtl.
[[nodiscard]] Result<std::uint32_t> parseTtl(std::string_view text) noexcept;

// Writes the RDATA of `rtype` from its data text into the record open in `pw`,
// reading the text as the parser does but with absolute names (no origin).
// Errors: InvalidRdata (unreadable text, or a type outside the nine typed
// ones), OutOfMemory, FieldTooLong.
[[nodiscard]] VoidResult writeTextRdata(PacketWriter& pw, QType rtype, std::string_view text) noexcept;

}  // namespace zone
}  // namespace dns
