// Presentation (text) forms of record data, as zone files write them.
//
// Every reader is pure and allocation-free, except readTxt, which builds its
// wire bytes in a buffer of its own. There are no escape sequences anywhere: a
// backslash is an ordinary character, and the only quoting is the double quote
// of the TXT form. Blanks inside record data are single spaces (the zone parser
// joins the tokens of a record with one space).
//
// Name fields (the MX exchange, the SRV target, SOA mname and rname, the one
// name of NS, CNAME and PTR) are read by a NameRule: without an origin a name is
// absolute (DnsName::fromStr, final dot optional); with one it follows the
// owner rule of zone files (RFC 1035 5.1): "@" is the origin, a name ending in
// a dot is absolute, any other name is completed with the origin.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "codec/name.hpp"
#include "codec/rdata/common.hpp"

namespace dns::text {

// Decimal number: an optional '+', then digits; '_' may stand between digits
// (not first, not last, not right after the sign); '-' followed only by zeros
// and underscores reads as 0. Error: InvalidNumber (empty text, any other
// character, a value above the width's maximum, '-' before another digit).
template <class T>
  requires std::same_as<T, std::uint16_t> || std::same_as<T, std::uint32_t>
[[nodiscard]] Result<T> parseIntOrError(std::string_view text) noexcept;

// DnsName::fromStr, with its errors.
[[nodiscard]] Result<DnsName> parseName(std::string_view text) noexcept;

// The owner rule: "@" is `origin`, text ending in '.' is absolute, anything
// else is followed by the labels of `origin`. Errors: those of
// DnsName::fromStr and DnsName::appendRawLabel.
[[nodiscard]] Result<DnsName> parseNameAt(std::string_view text, const DnsName& origin) noexcept;

// How the name fields of record data are read.
struct NameRule {
  const DnsName* origin = nullptr;  // none: absolute names

  // One name field. A field that is empty or holds a blank (a missing or a
  // stray extra token) fails with InvalidFormat instead of reading as the
  // root or as a label with a blank. Errors otherwise: those of parseName or
  // parseNameAt.
  [[nodiscard]] Result<DnsName> read(std::string_view field) const noexcept;
};

// Dotted-quad IPv4: exactly four decimal octets (leading zeros allowed, at most
// 255) separated by single dots; none for anything else.
[[nodiscard]] std::optional<A> parseA(std::string_view text) noexcept;

// IPv6 text of RFC 4291 2.2, "::" and a dotted IPv4 tail included; none for
// anything else, a zone index ("%eth0") included.
[[nodiscard]] std::optional<AAAA> parseAAAA(std::string_view text) noexcept;

// "preference exchange", cut at the first blank. Errors: InvalidFormat (no
// blank, or a blank first or last), InvalidNumber, the name errors of `rule`.
[[nodiscard]] Result<MX> parseMX(std::string_view text, NameRule rule = {}) noexcept;

// "priority weight port target", exactly four fields split at single blanks.
// Errors: InvalidFormat (another field count, checked first), InvalidNumber
// (the first bad number), the name errors of `rule`.
[[nodiscard]] Result<SRV> parseSRV(std::string_view text, NameRule rule = {}) noexcept;

// TXT data: items separated by spaces, each a double-quoted run (spaces kept,
// quotes removed) or a bare run up to the next space; each item becomes one
// RFC 1035 character-string. The result owns its bytes. Errors: InvalidFormat
// (no item, an item over 255 bytes, an unclosed quote), OutOfMemory.
[[nodiscard]] Result<TXT> parseTXT(std::string_view text) noexcept;

}  // namespace dns::text
