// Runs arbitrary text through the text forms of names and record data. The
// first byte chooses the reader, the rest is the text. Every reader either
// fails with its documented errors or gives a value that survives a round
// trip: names through toStr, addresses through their dotted or hexadecimal
// form, TXT data as well-formed character-strings, numbers and TTLs against a
// plain reference computation.
#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "auth/zone.hpp"
#include "codec/constants.hpp"
#include "codec/name.hpp"
#include "codec/text.hpp"
#include "fuzz_check.hpp"

namespace {

using dns::Error;

bool isNameError(Error e) {
  return e == Error::InvalidName || e == Error::LabelTooLong || e == Error::NameTooLong;
}

// Digits with optional '+', underscores between digits, and "-0..." as zero,
// computed without the library.
std::optional<std::uint64_t> referenceNumber(std::string_view text, std::uint64_t max) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.front() == '_' || text.back() == '_') return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c == '_') continue;
    if (c < '0' || c > '9' || (negative && c != '0')) return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > max) return std::nullopt;
  }
  return value;
}

void checkName(std::string_view text) {
  const auto name = dns::DnsName::fromStr(text);
  if (!name) {
    FUZZ_CHECK(isNameError(name.error()));
    return;
  }
  std::array<char, dns::kNameTextBufferSize> buffer;
  const auto back = name->toStr(buffer);
  FUZZ_CHECK(back.has_value());
  // fromStr never puts a dot inside a label, so the text reads back exactly.
  const auto again = dns::DnsName::fromStr(*back);
  FUZZ_CHECK(again.has_value() && again->len == name->len && again->storage == name->storage);
  const dns::DnsName origin = *dns::DnsName::fromStr("example.test");
  const auto completed = dns::text::parseNameAt(text, origin);
  FUZZ_CHECK(completed.has_value() || isNameError(completed.error()));
  if (completed && text != "@" && !text.ends_with('.')) FUZZ_CHECK(completed->isPartOf(origin));
}

void checkA(std::string_view text) {
  const auto a = dns::text::parseA(text);
  if (!a) return;
  const std::string dotted = std::to_string(a->addr[0]) + "." + std::to_string(a->addr[1]) + "." +
                             std::to_string(a->addr[2]) + "." + std::to_string(a->addr[3]);
  const auto again = dns::text::parseA(dotted);
  FUZZ_CHECK(again && again->addr == a->addr);
}

void checkAAAA(std::string_view text) {
  const auto aaaa = dns::text::parseAAAA(text);
  if (!aaaa) return;
  FUZZ_CHECK(text.find('%') == std::string_view::npos);
  char full[40];
  const auto& b = aaaa->addr;
  std::snprintf(full, sizeof(full), "%x:%x:%x:%x:%x:%x:%x:%x", b[0] << 8 | b[1], b[2] << 8 | b[3], b[4] << 8 | b[5],
                b[6] << 8 | b[7], b[8] << 8 | b[9], b[10] << 8 | b[11], b[12] << 8 | b[13], b[14] << 8 | b[15]);
  const auto again = dns::text::parseAAAA(full);
  FUZZ_CHECK(again && again->addr == aaaa->addr);
}

void checkMxSrv(std::string_view text) {
  const dns::DnsName origin = *dns::DnsName::fromStr("example.test");
  for (const dns::text::NameRule rule : {dns::text::NameRule{}, dns::text::NameRule{&origin}}) {
    const auto mx = dns::text::parseMX(text, rule);
    if (!mx) {
      const Error e = mx.error();
      FUZZ_CHECK(e == Error::InvalidFormat || e == Error::InvalidNumber || isNameError(e));
    }
    const auto srv = dns::text::parseSRV(text, rule);
    if (!srv) {
      const Error e = srv.error();
      FUZZ_CHECK(e == Error::InvalidFormat || e == Error::InvalidNumber || isNameError(e));
    }
  }
}

void checkTxt(std::string_view text) {
  const auto txt = dns::text::parseTXT(text);
  if (!txt) {
    FUZZ_CHECK(txt.error() == Error::InvalidFormat);
    return;
  }
  // Character-strings back to back, at least one, covering the data exactly.
  const auto data = txt->data.view();
  FUZZ_CHECK(!data.empty() && data.size() <= text.size() + 1);
  std::size_t p = 0;
  while (p < data.size()) p += std::size_t{data[p]} + 1;
  FUZZ_CHECK(p == data.size());
}

void checkNumbers(std::string_view text) {
  const auto u16 = dns::text::parseIntOrError<std::uint16_t>(text);
  const auto u32 = dns::text::parseIntOrError<std::uint32_t>(text);
  const auto r16 = referenceNumber(text, 0xFFFF);
  const auto r32 = referenceNumber(text, 0xFFFFFFFF);
  FUZZ_CHECK(u16.has_value() == r16.has_value() && (!u16 || *u16 == *r16));
  FUZZ_CHECK(u32.has_value() == r32.has_value() && (!u32 || *u32 == *r32));
  FUZZ_CHECK(u16 || u16.error() == Error::InvalidNumber);

  const auto ttl = dns::zone::parseTtl(text);
  FUZZ_CHECK(ttl || ttl.error() == Error::InvalidTtl);
  if (ttl && !text.empty() && text.back() >= '0' && text.back() <= '9') FUZZ_CHECK(*ttl == *u32);

  if (const auto type = dns::qtypeFromStr(text)) FUZZ_CHECK(text.size() <= 16);
  if (const auto rclass = dns::qclassFromStr(text)) FUZZ_CHECK(text.size() <= 8);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 6) {
    case 0: checkName(text); break;
    case 1: checkA(text); break;
    case 2: checkAAAA(text); break;
    case 3: checkMxSrv(text); break;
    case 4: checkTxt(text); break;
    case 5: checkNumbers(text); break;
  }
  return 0;
}
