#include "codec/text.hpp"

#include <array>
#include <cstddef>
#include <limits>
#include <new>
#include <vector>

namespace dns::text {
namespace {

constexpr bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }
constexpr bool isBlank(char c) noexcept { return c == ' ' || c == '\t'; }

std::optional<unsigned> hexValue(char c) noexcept {
  if (isDigit(c)) return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  return std::nullopt;
}

// Splits `text` at every `separator`; empty fields are kept.
template <std::size_t N>
std::optional<std::size_t> splitFields(std::string_view text, char separator,
                                       std::array<std::string_view, N>& fields) noexcept {
  std::size_t count = 0;
  for (;;) {
    const std::size_t at = text.find(separator);
    if (count == N) return std::nullopt;
    fields[count++] = text.substr(0, at);
    if (at == std::string_view::npos) return count;
    text.remove_prefix(at + 1);
  }
}

// One hexadecimal piece of an IPv6 address: 1 to 4 digits.
std::optional<std::uint16_t> parseHexPiece(std::string_view piece) noexcept {
  if (piece.empty() || piece.size() > 4) return std::nullopt;
  unsigned value = 0;
  for (char c : piece) {
    const auto digit = hexValue(c);
    if (!digit) return std::nullopt;
    value = value * 16 + *digit;
  }
  return static_cast<std::uint16_t>(value);
}

// The colon-separated pieces of one side of an IPv6 address (RFC 4291 2.2),
// appended to `out` as 16-bit values. A dotted IPv4 address may stand as the
// last piece when `ipv4_tail` is set (form 3 of RFC 4291 2.2) and counts as two.
bool parseIpv6Pieces(std::string_view text, bool ipv4_tail, std::array<std::uint16_t, 8>& out,
                     std::size_t& count) noexcept {
  if (text.empty()) return true;
  for (;;) {
    const std::size_t colon = text.find(':');
    const std::string_view piece = text.substr(0, colon);
    const bool last = colon == std::string_view::npos;
    if (last && ipv4_tail && piece.find('.') != std::string_view::npos) {
      const auto v4 = parseA(piece);
      if (!v4 || count + 2 > out.size()) return false;
      out[count++] = static_cast<std::uint16_t>(v4->addr[0] << 8 | v4->addr[1]);
      out[count++] = static_cast<std::uint16_t>(v4->addr[2] << 8 | v4->addr[3]);
      return true;
    }
    const auto value = parseHexPiece(piece);
    if (!value || count == out.size()) return false;
    out[count++] = *value;
    if (last) return true;
    text.remove_prefix(colon + 1);
  }
}

}  // namespace

template <class T>
  requires std::same_as<T, std::uint16_t> || std::same_as<T, std::uint32_t>
Result<T> parseIntOrError(std::string_view text) noexcept {
  const auto invalid = std::unexpected(Error::InvalidNumber);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.front() == '_' || text.back() == '_') return invalid;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c == '_') continue;
    if (!isDigit(c)) return invalid;
    // Below zero only -0 fits an unsigned width.
    if (negative && c != '0') return invalid;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > std::numeric_limits<T>::max()) return invalid;
  }
  return static_cast<T>(value);
}

template Result<std::uint16_t> parseIntOrError<std::uint16_t>(std::string_view) noexcept;
template Result<std::uint32_t> parseIntOrError<std::uint32_t>(std::string_view) noexcept;

Result<DnsName> parseName(std::string_view text) noexcept { return DnsName::fromStr(text); }

Result<DnsName> parseNameAt(std::string_view text, const DnsName& origin) noexcept {
  if (text == "@") return origin;
  DNS_ASSIGN_OR_RETURN(DnsName name, DnsName::fromStr(text));
  if (text.ends_with('.')) return name;
  // Relative: the origin's labels follow, leftmost first.
  for (std::size_t p = 0; p + 1 < origin.len && origin.storage[p] != 0; p += std::size_t{origin.storage[p]} + 1) {
    DNS_RETURN_IF_ERROR(name.appendRawLabel(origin.wireBytes().subspan(p + 1, origin.storage[p])));
  }
  return name;
}

Result<DnsName> NameRule::read(std::string_view field) const noexcept {
  if (field.empty()) return std::unexpected(Error::InvalidFormat);
  for (char c : field) {
    if (isBlank(c)) return std::unexpected(Error::InvalidFormat);
  }
  return origin != nullptr ? parseNameAt(field, *origin) : parseName(field);
}

std::optional<A> parseA(std::string_view text) noexcept {
  std::array<std::string_view, 4> octets;
  const auto count = splitFields(text, '.', octets);
  if (!count || *count != 4) return std::nullopt;
  A a;
  for (std::size_t i = 0; i < 4; ++i) {
    if (octets[i].empty()) return std::nullopt;
    unsigned value = 0;
    for (char c : octets[i]) {
      if (!isDigit(c)) return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
      if (value > 255) return std::nullopt;
    }
    a.addr[i] = static_cast<std::uint8_t>(value);
  }
  return a;
}

std::optional<AAAA> parseAAAA(std::string_view text) noexcept {
  std::array<std::uint16_t, 8> head{};
  std::array<std::uint16_t, 8> tail{};
  std::size_t head_count = 0;
  std::size_t tail_count = 0;
  const std::size_t gap = text.find("::");
  if (gap == std::string_view::npos) {
    if (!parseIpv6Pieces(text, true, head, head_count) || head_count != 8) return std::nullopt;
  } else {
    // At most one "::", standing for one or more zero pieces.
    if (text.find("::", gap + 1) != std::string_view::npos) return std::nullopt;
    if (!parseIpv6Pieces(text.substr(0, gap), false, head, head_count) ||
        !parseIpv6Pieces(text.substr(gap + 2), true, tail, tail_count) || head_count + tail_count > 7) {
      return std::nullopt;
    }
  }
  AAAA aaaa;
  const auto put = [&aaaa](std::size_t index, std::uint16_t value) {
    aaaa.addr[2 * index] = static_cast<std::uint8_t>(value >> 8);
    aaaa.addr[2 * index + 1] = static_cast<std::uint8_t>(value);
  };
  for (std::size_t i = 0; i < head_count; ++i) put(i, head[i]);
  for (std::size_t i = 0; i < tail_count; ++i) put(8 - tail_count + i, tail[i]);
  return aaaa;
}

Result<MX> parseMX(std::string_view text, NameRule rule) noexcept {
  const std::size_t blank = text.find(' ');
  if (blank == std::string_view::npos || blank == 0 || blank + 1 == text.size()) {
    return std::unexpected(Error::InvalidFormat);
  }
  MX mx;
  DNS_ASSIGN_OR_RETURN(mx.preference, parseIntOrError<std::uint16_t>(text.substr(0, blank)));
  DNS_ASSIGN_OR_RETURN(mx.exchange, rule.read(text.substr(blank + 1)));
  return mx;
}

Result<SRV> parseSRV(std::string_view text, NameRule rule) noexcept {
  std::array<std::string_view, 4> fields;
  const auto count = splitFields(text, ' ', fields);
  if (!count || *count != 4) return std::unexpected(Error::InvalidFormat);
  SRV srv;
  DNS_ASSIGN_OR_RETURN(srv.priority, parseIntOrError<std::uint16_t>(fields[0]));
  DNS_ASSIGN_OR_RETURN(srv.weight, parseIntOrError<std::uint16_t>(fields[1]));
  DNS_ASSIGN_OR_RETURN(srv.port, parseIntOrError<std::uint16_t>(fields[2]));
  DNS_ASSIGN_OR_RETURN(srv.target, rule.read(fields[3]));
  return srv;
}

Result<TXT> parseTXT(std::string_view text) noexcept {
  constexpr std::size_t kMaxString = 255;
  try {
    std::vector<std::uint8_t> wire;
    wire.reserve(text.size() + 1);  // each item's length byte replaces a quote or a blank, but the first
    std::size_t pos = 0;
    while (pos < text.size()) {
      if (text[pos] == ' ') {
        ++pos;
        continue;
      }
      std::string_view item;
      if (text[pos] == '"') {
        const std::size_t close = text.find('"', pos + 1);
        if (close == std::string_view::npos) return std::unexpected(Error::InvalidFormat);
        item = text.substr(pos + 1, close - pos - 1);
        pos = close + 1;
      } else {
        item = text.substr(pos, text.find(' ', pos) - pos);
        pos += item.size();
      }
      if (item.size() > kMaxString) return std::unexpected(Error::InvalidFormat);
      wire.push_back(static_cast<std::uint8_t>(item.size()));
      wire.insert(wire.end(), item.begin(), item.end());
    }
    if (wire.empty()) return std::unexpected(Error::InvalidFormat);
    TXT txt;
    DNS_ASSIGN_OR_RETURN(txt.data, ByteSlice::copyOwned(wire));
    return txt;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

}  // namespace dns::text
