// Text forms of names, class and type mnemonics and record data.
#include "codec/text.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <variant>
#include <vector>

#include "codec/constants.hpp"
#include "codec/name.hpp"
#include "support/rdata_wire.hpp"
#include "support/result_error.hpp"
#include "support/wire_builder.hpp"

namespace dns {
namespace {

using rdtest::Bytes;
using test::makeName;

std::string labelOf(std::size_t n, char c = 'a') { return std::string(n, c); }

// Four labels whose wire form, root byte included, is 3 * (1 + 63) + (1 + last)
// + 1 bytes.
std::string dottedOfWireLength(std::size_t wire_length) {
  return labelOf(63) + "." + labelOf(63, 'b') + "." + labelOf(63, 'c') + "." + labelOf(wire_length - 194, 'd');
}

// ---- DnsName::fromStr ----

struct FromStrCase {
  const char* label;
  std::string text;
  std::variant<Bytes, Error> expected;  // wire form, or the error
};

void PrintTo(const FromStrCase& c, std::ostream* out) { *out << c.label; }

class NameFromStr : public testing::TestWithParam<FromStrCase> {};

TEST_P(NameFromStr, GivesWireFormOrError) {
  const auto& c = GetParam();
  const auto name = DnsName::fromStr(c.text);
  if (const auto* error = std::get_if<Error>(&c.expected)) {
    ASSERT_FALSE(name.has_value());
    EXPECT_EQ(name.error(), *error);
  } else {
    ASSERT_TRUE(name.has_value()) << errorName(name.error());
    const auto wire = name->wireBytes();
    EXPECT_EQ(Bytes(wire.begin(), wire.end()), std::get<Bytes>(c.expected));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, NameFromStr,
    testing::Values(
        FromStrCase{"empty_is_root", "", Bytes{0}}, FromStrCase{"dot_is_root", ".", Bytes{0}},
        FromStrCase{"one_label", "abc", test::wireName("abc")},
        FromStrCase{"final_dot_optional", "www.example.", test::wireName("www.example")},
        FromStrCase{"case_kept", "WwW.Example", test::wireName("WwW.Example")},
        FromStrCase{"blank_is_label_content", "a b.c", test::wireName("a b.c")},
        FromStrCase{"backslash_is_label_content", "a\\.b", test::wireName("a\\.b")},
        FromStrCase{"carriage_return_is_content", "a\r", Bytes{2, 'a', '\r', 0}},
        FromStrCase{"two_dots", "a..b", Error::InvalidName}, FromStrCase{"leading_dot", ".a", Error::InvalidName},
        FromStrCase{"two_final_dots", "a..", Error::InvalidName}, FromStrCase{"only_dots", "..", Error::InvalidName},
        FromStrCase{"label_of_63", labelOf(63), test::wireName(labelOf(63))},
        FromStrCase{"label_of_64", labelOf(64), Error::LabelTooLong},
        FromStrCase{"label_of_64_last", "a." + labelOf(64), Error::LabelTooLong},
        FromStrCase{"wire_255", dottedOfWireLength(255), test::wireName(dottedOfWireLength(255))},
        FromStrCase{"wire_255_final_dot", dottedOfWireLength(255) + ".", test::wireName(dottedOfWireLength(255))},
        FromStrCase{"wire_256", dottedOfWireLength(256), Error::NameTooLong},
        FromStrCase{"wire_256_final_dot", dottedOfWireLength(256) + ".", Error::NameTooLong}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(NameFromStr, CaseDiffersInBytesButNamesAreEqual) {
  const auto upper = DnsName::fromStr("WWW.EXAMPLE");
  const auto lower = DnsName::fromStr("www.example");
  ASSERT_TRUE(upper && lower);
  EXPECT_NE(upper->storage, lower->storage);
  EXPECT_TRUE(upper->eql(*lower));
}

// ---- DnsName::toStr ----

TEST(NameToStr, Table) {
  struct Case {
    DnsName name;
    std::string text;
  };
  const Case cases[] = {
      {DnsName{}, ""},
      {DnsName::root(), "."},
      {makeName("abc"), "abc."},
      {makeName("Www.Example.com"), "Www.Example.com."},
      {makeName(dottedOfWireLength(255)), dottedOfWireLength(255) + "."},
      // No escaping: a dot inside a label prints like a label boundary.
      {test::nameFromWire(Bytes{3, 'a', '.', 'b', 0}), "a.b."},
  };
  for (const auto& c : cases) {
    std::array<char, kNameTextBufferSize> buffer;
    const auto text = c.name.toStr(buffer);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, c.text);
  }
}

TEST(NameToStr, RoundTripsThroughFromStr) {
  for (const std::string& text : std::vector<std::string>{"a.", "Mixed.Case.Example.", dottedOfWireLength(255) + "."}) {
    const auto name = DnsName::fromStr(text);
    ASSERT_TRUE(name.has_value());
    std::array<char, kNameTextBufferSize> buffer;
    EXPECT_EQ(name->toStr(buffer).value(), text);
  }
}

// ---- DnsName::appendRawLabel ----

TEST(NameAppendRawLabel, AddsTheRightmostLabel) {
  DnsName name = makeName("www");
  ASSERT_TRUE(name.appendRawLabel("example"));
  ASSERT_TRUE(name.appendRawLabel("test"));
  EXPECT_EQ(Bytes(name.wireBytes().begin(), name.wireBytes().end()), test::wireName("www.example.test"));

  DnsName root = DnsName::root();
  ASSERT_TRUE(root.appendRawLabel("a"));
  EXPECT_TRUE(root.eql(makeName("a")));

  DnsName empty;
  ASSERT_TRUE(empty.appendRawLabel("x"));
  EXPECT_EQ(Bytes(empty.wireBytes().begin(), empty.wireBytes().end()), test::wireName("x"));
}

TEST(NameAppendRawLabel, ErrorsLeaveTheNameUnchanged) {
  struct Case {
    const char* what;
    DnsName name;
    std::string label;
    Error error;
  };
  const Case cases[] = {
      {"label of 64", makeName("a"), labelOf(64), Error::LabelTooLong},
      {"wire 256", makeName(dottedOfWireLength(254)), "x", Error::NameTooLong},
      {"empty label", makeName("a"), "", Error::InvalidName},
  };
  for (const auto& c : cases) {
    DnsName name = c.name;
    const auto result = name.appendRawLabel(c.label);
    ASSERT_FALSE(result.has_value()) << c.what;
    EXPECT_EQ(result.error(), c.error) << c.what;
    EXPECT_EQ(name.len, c.name.len) << c.what;
    EXPECT_EQ(name.storage, c.name.storage) << c.what;
  }
  // One byte less fits exactly: 253 + 2 = 255.
  DnsName fits = makeName(dottedOfWireLength(253));
  EXPECT_TRUE(fits.appendRawLabel("x"));
  EXPECT_EQ(fits.len, 255);
}

// ---- class and type mnemonics ----

TEST(QClassFromStr, Table) {
  struct Case {
    const char* text;
    std::optional<QClass> expected;
  };
  const Case cases[] = {
      {"IN", QClass::in},       {"in", QClass::in},         {"iN", QClass::in},      {"CH", QClass::chaos},
      {"chaos", QClass::chaos}, {"NONE", QClass::none},     {"Any", QClass::any},    {"HS", std::nullopt},
      {"", std::nullopt},       {"INTERNET", std::nullopt}, {"CHAOSCHA", std::nullopt},
      {"CHAOSCHAO", std::nullopt},  // nine bytes: never a class
  };
  for (const auto& c : cases) EXPECT_EQ(qclassFromStr(c.text), c.expected) << c.text;
}

TEST(QTypeFromStr, Table) {
  struct Case {
    std::string text;
    std::optional<std::uint16_t> expected;
  };
  const Case cases[] = {
      {"AAAA", 28},          {"aaaa", 28},          {"aAaA", 28},         {"TYPE28", 28},
      {"type28", 28},        {"Type1", 1},          {"TYPE0", 0},         {"TYPE65535", 65535},
      {"TYPE65536", {}},     {"TYPE", {}},          {"TYPEA", {}},        {"TYPE-1", {}},
      {"ENT", {}},           {"ent", {}},           {"HS", {}},           {"", {}},
      {"nsec3param", 51},    {"dlv", 32769},        {"LUA", 65402},       {"TYPE00000000000001", {}},
      {"TYPE000000000001", 1},  // 16 bytes: still read
  };
  for (const auto& c : cases) {
    const auto type = qtypeFromStr(c.text);
    EXPECT_EQ(type.has_value(), c.expected.has_value()) << c.text;
    if (type && c.expected) {
      EXPECT_EQ(static_cast<std::uint16_t>(*type), *c.expected) << c.text;
    }
  }
}

TEST(QTypeNames, SixtyFiveMnemonicsInAscendingOrderRoundTrip) {
  ASSERT_EQ(kQTypeNames.size(), 65U);
  EXPECT_EQ(kQTypeNames.front().name, "A");
  EXPECT_EQ(kQTypeNames.back().name, "LUA");
  for (std::size_t i = 0; i < kQTypeNames.size(); ++i) {
    const auto& entry = kQTypeNames[i];
    if (i > 0) {
      EXPECT_LT(kQTypeNames[i - 1].qtype, entry.qtype) << entry.name;
    }
    EXPECT_NE(entry.qtype, QType::ent);
    EXPECT_EQ(qtypeFromStr(entry.name), entry.qtype) << entry.name;
    EXPECT_EQ(qtypeFromStr("TYPE" + std::to_string(static_cast<int>(entry.qtype))), entry.qtype) << entry.name;
  }
}

// ---- numbers ----

TEST(ParseIntOrError, Table) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> u16;
    std::optional<std::uint32_t> u32;
  };
  const Case cases[] = {
      {"0", 0, 0},
      {"65535", 65535, 65535},
      {"65536", {}, 65536},
      {"4294967295", {}, 4294967295U},
      {"4294967296", {}, {}},
      {"99999999999999999999", {}, {}},
      {"+5", 5, 5},
      {"1_000", 1000, 1000},
      {"1__0", 10, 10},
      {"007", 7, 7},
      {"-0", 0, 0},
      {"-0_0", 0, 0},
      {"-1", {}, {}},
      {"-01", {}, {}},
      {"_1", {}, {}},
      {"1_", {}, {}},
      {"+_1", {}, {}},
      {"-_0", {}, {}},
      {"", {}, {}},
      {"+", {}, {}},
      {"-", {}, {}},
      {"1a", {}, {}},
      {" 1", {}, {}},
      {"1 ", {}, {}},
      {"0x10", {}, {}},
  };
  for (const auto& c : cases) {
    const auto u16 = text::parseIntOrError<std::uint16_t>(c.text);
    const auto u32 = text::parseIntOrError<std::uint32_t>(c.text);
    EXPECT_EQ(u16 ? std::optional<std::uint32_t>(*u16) : std::nullopt, c.u16) << c.text;
    EXPECT_EQ(u32 ? std::optional<std::uint32_t>(*u32) : std::nullopt, c.u32) << c.text;
    EXPECT_TRUE(u16 || u16.error() == Error::InvalidNumber) << c.text;
    EXPECT_TRUE(u32 || u32.error() == Error::InvalidNumber) << c.text;
  }
}

// ---- A and AAAA ----

TEST(ParseA, Table) {
  struct Case {
    const char* text;
    std::optional<std::array<std::uint8_t, 4>> addr;
  };
  const Case cases[] = {
      {"192.0.2.1", {{192, 0, 2, 1}}},
      {"010.001.000.001", {{10, 1, 0, 1}}},
      {"0255.0.0.0", {{255, 0, 0, 0}}},
      {"255.255.255.255", {{255, 255, 255, 255}}},
      {"256.0.0.1", {}},
      {"2550.0.0.1", {}},
      {"1.2.3", {}},
      {"1.2.3.4.5", {}},
      {"1.2.3.4.", {}},
      {".1.2.3", {}},
      {"1..3.4", {}},
      {"1.2.3.a", {}},
      {"1.2.3.-4", {}},
      {"1.2.3. 4", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    const auto a = text::parseA(c.text);
    EXPECT_EQ(a.has_value(), c.addr.has_value()) << c.text;
    if (a && c.addr) {
      EXPECT_EQ(a->addr, *c.addr) << c.text;
    }
  }
}

std::array<std::uint8_t, 16> v6(std::initializer_list<std::uint16_t> pieces) {
  std::array<std::uint8_t, 16> out{};
  std::size_t i = 0;
  for (std::uint16_t p : pieces) {
    out[i++] = static_cast<std::uint8_t>(p >> 8);
    out[i++] = static_cast<std::uint8_t>(p);
  }
  return out;
}

TEST(ParseAAAA, Table) {
  struct Case {
    const char* text;
    std::optional<std::array<std::uint8_t, 16>> addr;
  };
  const Case cases[] = {
      {"::", v6({0, 0, 0, 0, 0, 0, 0, 0})},
      {"::1", v6({0, 0, 0, 0, 0, 0, 0, 1})},
      {"1::", v6({1, 0, 0, 0, 0, 0, 0, 0})},
      {"2001:db8::1", v6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1})},
      {"2001:DB8:0:0:8:800:200C:417A", v6({0x2001, 0xdb8, 0, 0, 8, 0x800, 0x200c, 0x417a})},
      {"1:2:3:4:5:6:7::", v6({1, 2, 3, 4, 5, 6, 7, 0})},
      {"::2:3:4:5:6:7:8", v6({0, 2, 3, 4, 5, 6, 7, 8})},
      {"0001:02:003:0004::", v6({1, 2, 3, 4, 0, 0, 0, 0})},
      {"::ffff:192.0.2.1", v6({0, 0, 0, 0, 0, 0xffff, 0xc000, 0x0201})},
      {"::192.0.2.1", v6({0, 0, 0, 0, 0, 0, 0xc000, 0x0201})},
      {"1:2:3:4:5:6:1.2.3.4", v6({1, 2, 3, 4, 5, 6, 0x0102, 0x0304})},
      {"1::6:1.2.3.4", v6({1, 0, 0, 0, 0, 6, 0x0102, 0x0304})},
      {"1:2:3:4:5:6:7", {}},
      {"1:2:3:4:5:6:7:8:9", {}},
      {"1::2:3:4:5:6:7:8", {}},  // "::" must stand for at least one piece
      {"1:2:3:4:5:6:7:1.2.3.4", {}},
      {"1::2::3", {}},
      {":::", {}},
      {":1::", {}},
      {"1::2:", {}},
      {"12345::", {}},
      {"g::", {}},
      {"fe80::1%eth0", {}},
      {"1.2.3.4::", {}},
      {"1.2.3.4", {}},
      {"::1.2.3", {}},
      {"::256.1.1.1", {}},
      {"::1.2.3.4:5", {}},
      {" ::1", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    const auto aaaa = text::parseAAAA(c.text);
    EXPECT_EQ(aaaa.has_value(), c.addr.has_value()) << c.text;
    if (aaaa && c.addr) {
      EXPECT_EQ(aaaa->addr, *c.addr) << c.text;
    }
  }
}

// ---- names in record data ----

TEST(ParseNameAt, OwnerRule) {
  const DnsName origin = makeName("example.test");
  struct Case {
    const char* text;
    std::variant<DnsName, Error> expected;
  };
  const Case cases[] = {
      {"@", origin},
      {"www", makeName("www.example.test")},
      {"a.b", makeName("a.b.example.test")},
      {"www.other.", makeName("www.other")},
      {".", DnsName::root()},
      {"a..b", Error::InvalidName},
  };
  for (const auto& c : cases) {
    const auto name = text::parseNameAt(c.text, origin);
    if (const auto* error = std::get_if<Error>(&c.expected)) {
      EXPECT_EQ(test::errorOf(name), *error) << c.text;
    } else {
      ASSERT_TRUE(name.has_value()) << c.text;
      EXPECT_EQ(name->wireBytes().size(), std::get<DnsName>(c.expected).len) << c.text;
      EXPECT_TRUE(name->eql(std::get<DnsName>(c.expected))) << c.text;
    }
  }
  EXPECT_TRUE(text::parseNameAt("www", DnsName::root())->eql(makeName("www")));
  // Completion past 255 bytes.
  EXPECT_EQ(test::errorOf(text::parseNameAt(dottedOfWireLength(250), origin)), Error::NameTooLong);
}

TEST(NameRule, RefusesAnEmptyFieldOrAStrayToken) {
  const DnsName origin = makeName("example.test");
  for (const text::NameRule rule : {text::NameRule{}, text::NameRule{&origin}}) {
    EXPECT_EQ(test::errorOf(rule.read("")), Error::InvalidFormat);
    EXPECT_EQ(test::errorOf(rule.read("mail host")), Error::InvalidFormat);
    EXPECT_EQ(test::errorOf(rule.read("mail\thost")), Error::InvalidFormat);
  }
  EXPECT_TRUE(text::NameRule{}.read("mail")->eql(makeName("mail")));
  EXPECT_TRUE(text::NameRule{&origin}.read("mail")->eql(makeName("mail.example.test")));
  EXPECT_TRUE(text::NameRule{&origin}.read(".")->isRoot());
}

// A reader's value (compared as RData) or its error.
template <class T>
void expectValueOrError(const Result<T>& actual, const std::variant<T, Error>& expected, std::string_view text) {
  if (const auto* error = std::get_if<Error>(&expected)) {
    EXPECT_EQ(test::errorOf(actual), *error) << text;
    return;
  }
  ASSERT_TRUE(actual.has_value()) << text;
  EXPECT_EQ(RData{*actual}, RData{std::get<T>(expected)}) << text;
}

TEST(ParseMX, Table) {
  const DnsName origin = makeName("example.test");
  struct Case {
    const char* text;
    bool with_origin;
    std::variant<MX, Error> expected;
  };
  const Case cases[] = {
      {"10 mail.example.", false, MX{10, makeName("mail.example")}},
      {"10 mail", false, MX{10, makeName("mail")}},
      {"0 .", false, MX{0, DnsName::root()}},
      {"10 mail", true, MX{10, makeName("mail.example.test")}},
      {"10 mail.", true, MX{10, makeName("mail")}},
      {"65535 @", true, MX{65535, origin}},
      {"10", false, Error::InvalidFormat},
      {" 10 mail", false, Error::InvalidFormat},
      {"10 ", false, Error::InvalidFormat},
      {"", false, Error::InvalidFormat},
      {"ab mail", false, Error::InvalidNumber},
      {"65536 mail", false, Error::InvalidNumber},
      {"10 mail host", true, Error::InvalidFormat},
      {"10 a..b", false, Error::InvalidName},
  };
  for (const auto& c : cases) {
    const auto rule = c.with_origin ? text::NameRule{&origin} : text::NameRule{};
    expectValueOrError(text::parseMX(c.text, rule), c.expected, c.text);
  }
}

TEST(ParseSRV, Table) {
  const DnsName origin = makeName("example.test");
  struct Case {
    const char* text;
    bool with_origin;
    std::variant<SRV, Error> expected;
  };
  const Case cases[] = {
      {"1 2 3 target.example.", false, SRV{1, 2, 3, makeName("target.example")}},
      {"0 0 65535 .", false, SRV{0, 0, 65535, DnsName::root()}},
      {"10 20 5060 sip", true, SRV{10, 20, 5060, makeName("sip.example.test")}},
      {"1 2 target", false, Error::InvalidFormat},
      {"1 2 3 4 target", false, Error::InvalidFormat},
      {"1  2 3 target", false, Error::InvalidFormat},  // two blanks make an empty field
      {"1 2 3 ", false, Error::InvalidFormat},
      {"x 2 3 target", false, Error::InvalidNumber},
      {"1 2 70000 target", false, Error::InvalidNumber},
      {"1 x y target", false, Error::InvalidNumber},
  };
  for (const auto& c : cases) {
    const auto rule = c.with_origin ? text::NameRule{&origin} : text::NameRule{};
    expectValueOrError(text::parseSRV(c.text, rule), c.expected, c.text);
  }
}

// ---- TXT ----

struct TxtCase {
  const char* label;
  std::string text;
  std::optional<Bytes> wire;  // none: InvalidFormat
};

void PrintTo(const TxtCase& c, std::ostream* out) { *out << c.label; }

class ParseTXT : public testing::TestWithParam<TxtCase> {};

TEST_P(ParseTXT, GivesCharacterStrings) {
  const auto& c = GetParam();
  const auto txt = text::parseTXT(c.text);
  if (!c.wire) {
    EXPECT_EQ(test::errorOf(txt), Error::InvalidFormat);
    return;
  }
  ASSERT_TRUE(txt.has_value());
  EXPECT_TRUE(txt->data.isOwned() || txt->data.empty());
  EXPECT_EQ(Bytes(txt->data.begin(), txt->data.end()), *c.wire);
}

Bytes charString(std::string_view s) {
  Bytes out{static_cast<std::uint8_t>(s.size())};
  out.insert(out.end(), s.begin(), s.end());
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParseTXT,
    testing::Values(
        TxtCase{"quoted_and_bare", "\"abc\" def", Bytes{3, 'a', 'b', 'c', 3, 'd', 'e', 'f'}},
        TxtCase{"empty_quoted", "\"\"", Bytes{0}},
        TxtCase{"blank_inside_quotes", "\"a b\"", charString("a b")},
        TxtCase{"spaces_between_items", "a   b", rdtest::cat({charString("a"), charString("b")})},
        TxtCase{"quote_ends_item", "\"a\"b", rdtest::cat({charString("a"), charString("b")})},
        TxtCase{"quote_inside_bare_item", "a\"b", charString("a\"b")},
        TxtCase{"backslash_is_ordinary", "\"a\\\" b\"", rdtest::cat({charString("a\\"), charString("b\"")})},
        TxtCase{"parentheses_are_text", "\"(x)\" )", rdtest::cat({charString("(x)"), charString(")")})},
        TxtCase{"item_of_255", "\"" + labelOf(255) + "\"", charString(labelOf(255))},
        TxtCase{"item_of_256", "\"" + labelOf(256) + "\"", std::nullopt},
        TxtCase{"bare_item_of_256", labelOf(256), std::nullopt},
        TxtCase{"unclosed_quote", "ok \"abc", std::nullopt},
        TxtCase{"empty", "", std::nullopt},
        TxtCase{"only_spaces", "   ", std::nullopt}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace dns
