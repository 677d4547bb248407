// Agreement with another zone-file reader: for zone files inside the syntax our
// parser accepts, the records we load equal those BIND's named-compilezone
// writes in its canonical output, owner, type, TTL and RDATA alike. BIND's
// output is read here by a small test-side reader, independent of the
// library's text forms. Where the two differ by design, and where our parser
// refuses text it cannot store as intended, a second table pins what each side
// does.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "auth/zone.hpp"
#include "support/record_text.hpp"
#include "support/stream_client.hpp"
#include "support/temp_dir.hpp"
#include "support/wire_builder.hpp"

namespace dns {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

const char* const kCompileZone = "/usr/bin/named-compilezone";
const fs::path kFixtures = fs::path(TEST_SOURCE_DIR) / "data" / "zone" / "bind";

std::string hex(const Bytes& bytes) {
  std::string out;
  char buf[3];
  for (std::uint8_t b : bytes) {
    std::snprintf(buf, sizeof(buf), "%02x", b);
    out += buf;
  }
  return out;
}

void putU16(Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void putU32(Bytes& out, std::uint32_t v) {
  putU16(out, v >> 16);
  putU16(out, v & 0xFFFF);
}
void putName(Bytes& out, const DnsName& name) {
  for (std::uint8_t b : name.wireBytes()) out.push_back(dnsToLower(b));
}

// A name as BIND writes it (RFC 1035 5.1: "\." and "\DDD" inside labels).
DnsName bindName(std::string_view text) {
  Bytes wire;
  Bytes label;
  const auto endLabel = [&] {
    wire.push_back(static_cast<std::uint8_t>(label.size()));
    wire.insert(wire.end(), label.begin(), label.end());
    label.clear();
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '.') {
      if (i + 1 < text.size() || !label.empty()) endLabel();
    } else if (text[i] == '\\' && i + 3 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1]))) {
      label.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i + 1, 3)))));
      i += 3;
    } else if (text[i] == '\\' && i + 1 < text.size()) {
      label.push_back(static_cast<std::uint8_t>(text[++i]));
    } else {
      label.push_back(static_cast<std::uint8_t>(text[i]));
    }
  }
  if (!label.empty()) endLabel();
  wire.push_back(0);
  return test::nameFromWire(wire);
}
void putName(Bytes& out, std::string_view bind_text) { putName(out, bindName(bind_text)); }

// Labels joined by dots, a '.' or a backslash inside a label written with a
// backslash, so that label boundaries are never ambiguous; lower case.
std::string ownerText(const DnsName& name) {
  std::string out;
  for (std::size_t p = 0; name.storage[p] != 0; p += std::size_t{name.storage[p]} + 1) {
    for (std::size_t i = 0; i < name.storage[p]; ++i) {
      const char c = static_cast<char>(dnsToLower(name.storage[p + 1 + i]));
      if (c == '.' || c == '\\') out += '\\';
      out += c;
    }
    out += '.';
  }
  return out.empty() ? "." : out;
}

// One record as "owner ttl type rdata-hex": RDATA uncompressed with names in
// lower case (RFC 4034 6.2 canonical form).
std::string line(const DnsName& owner, std::uint32_t ttl, std::string_view type, const Bytes& rdata) {
  return ownerText(owner) + " " + std::to_string(ttl) + " " + std::string(type) + " " + hex(rdata);
}

// ---- our side: the typed values the parser built ----

std::string_view mnemonic(QType rtype) {
  static const std::map<QType, std::string_view> names = {
      {QType::a, "A"},     {QType::ns, "NS"},   {QType::cname, "CNAME"}, {QType::soa, "SOA"}, {QType::ptr, "PTR"},
      {QType::mx, "MX"},   {QType::txt, "TXT"}, {QType::aaaa, "AAAA"},   {QType::srv, "SRV"},
  };
  const auto it = names.find(rtype);
  return it == names.end() ? "OTHER" : it->second;
}

Bytes canonicalRdata(const RData& data) {
  Bytes out;
  if (const auto* a = data.get<A>()) out.assign(a->addr.begin(), a->addr.end());
  if (const auto* aaaa = data.get<AAAA>()) out.assign(aaaa->addr.begin(), aaaa->addr.end());
  if (const auto* ns = data.get<NS>()) putName(out, ns->nsdname);
  if (const auto* cname = data.get<CNAME>()) putName(out, cname->target);
  if (const auto* ptr = data.get<PTR>()) putName(out, ptr->target);
  if (const auto* mx = data.get<MX>()) {
    putU16(out, mx->preference);
    putName(out, mx->exchange);
  }
  if (const auto* srv = data.get<SRV>()) {
    putU16(out, srv->priority);
    putU16(out, srv->weight);
    putU16(out, srv->port);
    putName(out, srv->target);
  }
  if (const auto* soa = data.get<SOA>()) {
    putName(out, soa->mname);
    putName(out, soa->rname);
    for (std::uint32_t v : {soa->serial, soa->refresh, soa->retry, soa->expire, soa->minimum}) putU32(out, v);
  }
  if (const auto* txt = data.get<TXT>()) out.assign(txt->data.begin(), txt->data.end());
  return out;
}

// Our records, or the parser's error.
std::variant<std::vector<std::string>, Error> ourRecords(const std::string& text, const DnsName& origin) {
  auto file = zone::parse(text, origin, 3600);
  if (!file) return file.error();
  std::vector<std::string> out;
  for (const ZoneRecord& record : file->records) {
    const RData* data = record.typed();
    out.push_back(line(record.name, record.ttl, mnemonic(record.rtype),
                       data != nullptr ? canonicalRdata(*data) : Bytes{}));
  }
  std::ranges::sort(out);
  return out;
}

// ---- BIND's side: its canonical output, read by the test ----

// Splits a line of named-compilezone output at blanks; a double-quoted run is
// one token, kept with its quotes.
std::vector<std::string> outputTokens(std::string_view text) {
  std::vector<std::string> tokens;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ' || text[i] == '\t') {
      ++i;
      continue;
    }
    std::string token;
    if (text[i] == '"') {
      token += text[i++];
      while (i < text.size() && text[i] != '"') {
        if (text[i] == '\\' && i + 1 < text.size()) token += text[i++];
        token += text[i++];
      }
      if (i < text.size()) token += text[i++];
    } else {
      while (i < text.size() && text[i] != ' ' && text[i] != '\t') token += text[i++];
    }
    tokens.push_back(token);
  }
  return tokens;
}

// A quoted character-string of BIND's output (\DDD and \X escapes), with its
// length byte.
Bytes characterString(std::string_view quoted) {
  Bytes body;
  for (std::size_t i = 1; i + 1 < quoted.size(); ++i) {
    if (quoted[i] != '\\') {
      body.push_back(static_cast<std::uint8_t>(quoted[i]));
    } else if (i + 3 < quoted.size() && std::isdigit(static_cast<unsigned char>(quoted[i + 1]))) {
      body.push_back(static_cast<std::uint8_t>(std::stoi(std::string(quoted.substr(i + 1, 3)))));
      i += 3;
    } else {
      body.push_back(static_cast<std::uint8_t>(quoted[++i]));
    }
  }
  Bytes out{static_cast<std::uint8_t>(body.size())};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes bindRdata(const std::string& type, const std::vector<std::string>& f) {
  Bytes out;
  if (type == "A" || type == "AAAA") {
    out.resize(type == "A" ? 4 : 16);
    EXPECT_EQ(inet_pton(type == "A" ? AF_INET : AF_INET6, f.at(0).c_str(), out.data()), 1) << f.at(0);
  } else if (type == "NS" || type == "CNAME" || type == "PTR") {
    putName(out, f.at(0));
  } else if (type == "MX") {
    putU16(out, static_cast<std::uint32_t>(std::stoul(f.at(0))));
    putName(out, f.at(1));
  } else if (type == "SRV") {
    for (int i = 0; i < 3; ++i) putU16(out, static_cast<std::uint32_t>(std::stoul(f.at(i))));
    putName(out, f.at(3));
  } else if (type == "SOA") {
    putName(out, f.at(0));
    putName(out, f.at(1));
    for (int i = 2; i < 7; ++i) putU32(out, static_cast<std::uint32_t>(std::stoul(f.at(i))));
  } else if (type == "TXT") {
    for (const auto& item : f) {
      const Bytes s = characterString(item);
      out.insert(out.end(), s.begin(), s.end());
    }
  }
  return out;
}

// BIND's records, or none when it refused the file.
std::optional<std::vector<std::string>> bindRecords(const std::string& path, std::string_view origin,
                                                    std::string* log) {
  test::TempDir dir;
  const std::string out = (dir.path() / "out.zone").string();
  // Only the file's own syntax is checked: no checks of names, glue or
  // delegations, which are no business of a zone-file reader.
  const std::string command = std::string(kCompileZone) +
                              " -i none -k ignore -n ignore -m ignore -r ignore -M ignore -S ignore -W ignore"
                              " -s full -o " +
                              test::shellQuote(out) + " " + test::shellQuote(origin) + " " + test::shellQuote(path) +
                              " 2>&1";
  const auto result = test::runCommand(command);
  if (log != nullptr) *log = result.output;
  if (result.exit_status != 0) return std::nullopt;
  std::ifstream in(out);
  std::vector<std::string> records;
  for (std::string text; std::getline(in, text);) {
    const auto t = outputTokens(text);
    if (t.size() < 4) continue;
    // owner, TTL, class, type, data
    const std::vector<std::string> data(t.begin() + 4, t.end());
    records.push_back(line(bindName(t[0]), static_cast<std::uint32_t>(std::stoul(t[1])), t[3], bindRdata(t[3], data)));
  }
  std::ranges::sort(records);
  return records;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += "\n  " + l;
  return out;
}

bool haveCompileZone() { return ::access(kCompileZone, X_OK) == 0; }

// ---- the same records ----

std::vector<std::string> fixtureNames() {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(kFixtures)) names.push_back(entry.path().filename().string());
  std::ranges::sort(names);
  return names;
}

class ZoneAgainstBind : public testing::TestWithParam<std::string> {};

TEST_P(ZoneAgainstBind, SameRecords) {
  if (!haveCompileZone()) GTEST_SKIP() << "named-compilezone (bind9-utils) is not installed";
  const fs::path path = kFixtures / GetParam();
  const std::string origin = GetParam().substr(0, GetParam().size() - std::string_view(".zone").size()) + ".";
  std::string log;
  const auto theirs = bindRecords(path.string(), origin, &log);
  ASSERT_TRUE(theirs.has_value()) << log;
  const auto ours = ourRecords(readFile(path), *DnsName::fromStr(origin));
  ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(ours)) << errorName(std::get<Error>(ours));
  const auto& mine = std::get<std::vector<std::string>>(ours);
  EXPECT_GE(mine.size(), 5U);
  EXPECT_EQ(mine, *theirs) << "ours:" << joined(mine) << "\nBIND:" << joined(*theirs);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ZoneAgainstBind, testing::ValuesIn(fixtureNames()), [](const auto& info) {
  std::string name = info.param;
  std::ranges::replace_if(name, [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
  return name;
});

// ---- where we differ by design ----

// Every difference row is a few lines after this start (owner example.test).
constexpr std::string_view kBase = "$TTL 1h\n@ SOA ns hm 1 2 3 4 5\n@ NS ns.other.\n";

Bytes soaRdata() {
  Bytes out;
  putName(out, "ns.example.test");
  putName(out, "hm.example.test");
  for (std::uint32_t v : {1, 2, 3, 4, 5}) putU32(out, v);
  return out;
}

// A record of a difference row; the owner as BIND would write it.
std::string row(std::string_view owner, std::uint32_t ttl, std::string_view type, const Bytes& rdata) {
  return line(bindName(owner), ttl, type, rdata);
}

// The records of a difference row: the base SOA and NS and the given lines,
// sorted.
std::vector<std::string> withBase(std::vector<std::string> lines) {
  lines.push_back(row("example.test.", 3600, "SOA", soaRdata()));
  Bytes ns;
  putName(ns, "ns.other");
  lines.push_back(row("example.test.", 3600, "NS", ns));
  std::ranges::sort(lines);
  return lines;
}

Bytes a(std::string_view dotted) {
  Bytes out(4);
  EXPECT_EQ(inet_pton(AF_INET, std::string(dotted).c_str(), out.data()), 1);
  return out;
}

Bytes txt(std::initializer_list<std::string_view> items) {
  Bytes out;
  for (std::string_view item : items) {
    out.push_back(static_cast<std::uint8_t>(item.size()));
    out.insert(out.end(), item.begin(), item.end());
  }
  return out;
}

// `count` TXT items of 255 letters, each after a blank.
std::string fullItems(std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += " " + std::string(255, 'x');
  return text;
}

using Outcome = std::variant<std::vector<std::string>, Error>;  // our records, or our error
using BindOutcome = std::optional<std::vector<std::string>>;      // BIND's records; none: refused
const BindOutcome kRefused = std::nullopt;

struct DifferenceCase {
  const char* label;
  std::string lines;
  Outcome ours;
  BindOutcome bind;
};

void PrintTo(const DifferenceCase& c, std::ostream* out) { *out << c.label; }

class ZoneDiffersFromBind : public testing::TestWithParam<DifferenceCase> {};

TEST_P(ZoneDiffersFromBind, AsDesigned) {
  if (!haveCompileZone()) GTEST_SKIP() << "named-compilezone (bind9-utils) is not installed";
  const auto& c = GetParam();
  const std::string text = std::string(kBase) + c.lines;
  test::TempDir dir;
  std::string log;
  const auto theirs = bindRecords(dir.writeFile("d.zone", text), "example.test.", &log);
  if (!c.bind) {
    EXPECT_FALSE(theirs.has_value()) << "BIND:" << joined(theirs.value_or(std::vector<std::string>{}));
  } else {
    ASSERT_TRUE(theirs.has_value()) << log;
    EXPECT_EQ(*theirs, *c.bind) << "BIND:" << joined(*theirs);
  }
  const auto ours = ourRecords(text, test::makeName("example.test"));
  if (const auto* error = std::get_if<Error>(&c.ours)) {
    ASSERT_TRUE(std::holds_alternative<Error>(ours));
    EXPECT_EQ(std::get<Error>(ours), *error);
  } else {
    ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(ours)) << errorName(std::get<Error>(ours));
    EXPECT_EQ(std::get<std::vector<std::string>>(ours), std::get<std::vector<std::string>>(c.ours))
        << "ours:" << joined(std::get<std::vector<std::string>>(ours));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ZoneDiffersFromBind,
    testing::Values(
        // No escape sequences: a backslash is an ordinary character.
        DifferenceCase{"backslash_in_txt", "t TXT \"a\\059b\"\n",
                       withBase({row("t.example.test.", 3600, "TXT", txt({"a\\059b"}))}),
                       withBase({row("t.example.test.", 3600, "TXT", txt({"a;b"}))})},
        // ...so a backslash before a character an escape would protect asks
        // for text that cannot be stored.
        DifferenceCase{"backslash_before_quote", "t TXT \"a\\\"b\"\n", Error::InvalidRecord,
                       withBase({row("t.example.test.", 3600, "TXT", txt({"a\"b"}))})},
        DifferenceCase{"backslash_before_parenthesis", "t TXT frown\\(\nb A 192.0.2.2\n", Error::InvalidRecord,
                       withBase({row("t.example.test.", 3600, "TXT", txt({"frown("})),
                                 row("b.example.test.", 3600, "A", a("192.0.2.2"))})},
        DifferenceCase{"backslash_before_semicolon", "k TXT v=DKIM1\\; k=rsa\n", Error::InvalidRecord,
                       withBase({row("k.example.test.", 3600, "TXT", txt({"v=DKIM1;", "k=rsa"}))})},
        DifferenceCase{"backslash_in_owner", "a\\.b A 192.0.2.1\n",
                       withBase({line(test::nameFromWire(Bytes{2, 'a', '\\', 1, 'b', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e',
                                                                4, 't', 'e', 's', 't', 0}),
                                       3600, "A", a("192.0.2.1"))}),
                       withBase({row("a\\.b.example.test.", 3600, "A", a("192.0.2.1"))})},
        // A carriage return is part of the line.
        DifferenceCase{"carriage_return", "c A 192.0.2.1\r\n", Error::InvalidRdata,
                       withBase({row("c.example.test.", 3600, "A", a("192.0.2.1"))})},
        // The tokens of a record are joined with single spaces.
        DifferenceCase{"blank_run_in_quotes", "t TXT \"a  b\"\n",
                       withBase({row("t.example.test.", 3600, "TXT", txt({"a b"}))}),
                       withBase({row("t.example.test.", 3600, "TXT", txt({"a  b"}))})},
        // Records are kept as written: duplicates stay, TTLs are per record.
        DifferenceCase{"duplicate_record", "d A 192.0.2.1\nd A 192.0.2.1\n",
                       withBase({row("d.example.test.", 3600, "A", a("192.0.2.1")),
                                 row("d.example.test.", 3600, "A", a("192.0.2.1"))}),
                       withBase({row("d.example.test.", 3600, "A", a("192.0.2.1"))})},
        DifferenceCase{"ttls_within_one_rrset", "r 60 A 192.0.2.1\nr 120 A 192.0.2.2\n",
                       withBase({row("r.example.test.", 60, "A", a("192.0.2.1")),
                                 row("r.example.test.", 120, "A", a("192.0.2.2"))}),
                       withBase({row("r.example.test.", 60, "A", a("192.0.2.1")),
                                 row("r.example.test.", 60, "A", a("192.0.2.2"))})},
        DifferenceCase{"owner_outside_the_zone", "host.other. A 192.0.2.1\n",
                       withBase({row("host.other.", 3600, "A", a("192.0.2.1"))}), withBase({})},
        // $ORIGIN is absolute with or without its final dot.
        DifferenceCase{"origin_without_final_dot", "$ORIGIN sub.example.test\nx A 192.0.2.1\n",
                       withBase({row("x.sub.example.test.", 3600, "A", a("192.0.2.1"))}),
                       withBase({row("x.sub.example.test.example.test.", 3600, "A", a("192.0.2.1"))})},
        // One TTL unit only; numbers may carry a plus sign and underscores.
        DifferenceCase{"ttl_with_two_units", "t 1h30m A 192.0.2.1\n", Error::InvalidRecord,
                       withBase({row("t.example.test.", 5400, "A", a("192.0.2.1"))})},
        DifferenceCase{"ttl_with_plus_and_underscore", "t +1_0 A 192.0.2.1\n",
                       withBase({row("t.example.test.", 10, "A", a("192.0.2.1"))}), kRefused},
        // Leading zeros in dotted quads.
        DifferenceCase{"a_with_leading_zeros", "z A 010.001.000.001\n",
                       withBase({row("z.example.test.", 3600, "A", a("10.1.0.1"))}), kRefused},
        // A ')' with no group open: both refuse it.
        DifferenceCase{"stray_closing_parenthesis", "s TXT x )\n", Error::InvalidRecord, kRefused},
        DifferenceCase{"closing_parenthesis_in_the_owner", "x) A ( 192.0.2.1 )\n", Error::InvalidRecord, kRefused},
        // Data too long for one record: both refuse it.
        DifferenceCase{"txt_of_65792_bytes", "big TXT" + fullItems(257) + "\n", Error::InvalidRdata, kRefused},
        // Only $ORIGIN and $TTL; no RFC 3597 generic data.
        DifferenceCase{"generic_rdata", "g TYPE1 \\# 4 c0000201\n", Error::InvalidRdata,
                       withBase({row("g.example.test.", 3600, "A", a("192.0.2.1"))})}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace dns
