// The zone-file parser and zone records.
#include "auth/zone.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "codec/header.hpp"
#include "codec/writer.hpp"
#include "support/rdata_wire.hpp"
#include "support/result_error.hpp"
#include "support/wire_builder.hpp"
#include "support/zone_records.hpp"

namespace dns {
namespace {

using rdtest::Bytes;
using test::ExpectedRecord;
using test::makeName;
using test::txtOf;

const DnsName kOrigin = makeName("example.test");
// TTL given to zone::parse for records that carry no TTL of their own while no $TTL line has set
// one; every expected record below with 300 gets its TTL from here.
constexpr std::uint32_t kDefaultTtl = 300;

RData aOf(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) { return RData{A{{a, b, c, d}}}; }

// `count` bare TXT items of `length` letters, each after a blank.
std::string txtItems(std::size_t count, std::size_t length) {
  // Each item is preceded by a blank, so the result starts with a blank and can be appended
  // straight after "big TXT"; txtItems(2, 3) gives " xxx xxx".
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += " " + std::string(length, 'x');
  return text;
}

// The TXT value of `count` items of `length` letters and one of `last` letters.
RData txtWire(std::size_t count, std::size_t length, std::size_t last) {
  // Built as wire data: a length byte, then that many 'x', for each item; `length` and `last` must
  // each be at most 255 for the length byte to hold them.
  Bytes wire;
  // The loop runs count + 1 times; only the last pass uses `last`. txtWire(255, 255, 254) gives
  // 255 × 256 + 255 = 65535 bytes, the largest RDATA that fits RDLENGTH.
  for (std::size_t i = 0; i <= count; ++i) {
    const std::size_t size = i < count ? length : last;
    wire.push_back(static_cast<std::uint8_t>(size));
    wire.insert(wire.end(), size, 'x');
  }
  return RData{TXT{rdtest::owned(wire)}};
}

// One table row: a zone text and either the records it must give, in file order, or the single
// error the parse must end with.
struct ParseCase {
  const char* label;
  std::string zone;
  std::variant<std::vector<ExpectedRecord>, Error> expected;
};

// Lets gtest print a failing row by its label instead of dumping the struct's bytes.
void PrintTo(const ParseCase& c, std::ostream* out) { *out << c.label; }

// Shared by the three parse tables: every row is parsed with kOrigin and kDefaultTtl, then checked
// against exactly one of the two expected forms.
void checkParse(const ParseCase& c) {
  auto file = zone::parse(c.zone, kOrigin, kDefaultTtl);
  if (const auto* error = std::get_if<Error>(&c.expected)) {
    // When a failure was expected but the parse succeeded, the message reports how many records
    // were loaded, which shows how far the parser got.
    EXPECT_EQ(test::errorOf(file), *error) << (file ? "parsed " + std::to_string(file->records.size()) : "");
    return;
  }
  // A parse that fails where records were expected stops the row here and names the error, so
  // expectRecords never runs on an empty result.
  ASSERT_TRUE(file.has_value()) << errorName(file.error());
  test::expectRecords(file->records, std::get<std::vector<ExpectedRecord>>(c.expected));
}

// ---- the parser's rules ----

class ZoneParseRules : public testing::TestWithParam<ParseCase> {};

// Each row of the table below runs once through checkParse.
TEST_P(ZoneParseRules, GiveTheseRecords) { checkParse(GetParam()); }

// Some values the rows derive: "2W" is 2 × 604800 = 1209600 seconds, and the SOA intervals 1h,
// 15m, 1w and 1d become 3600, 900, 604800 and 86400. The owner that is too long has labels of 63,
// 63, 63 and 50 letters. In wire form these take 64 + 64 + 64 + 51 = 243 bytes, and with example
// (8), test (5) and the root (1) the name reaches 257 bytes, over the 255 a name may take, hence
// NameTooLong.
INSTANTIATE_TEST_SUITE_P(
    Table, ZoneParseRules,
    testing::Values(
        ParseCase{"only_comments_and_blanks", "; nothing\n\n   \n\t; more\n", std::vector<ExpectedRecord>{}},
        ParseCase{"empty_text", "", std::vector<ExpectedRecord>{}},
        ParseCase{"last_line_without_newline", "www A 192.0.2.1",
                  std::vector<ExpectedRecord>{{"www.example.test.", 300, QType::a, "192.0.2.1", aOf(192, 0, 2, 1)}}},
        ParseCase{"blank_owner_before_any_owner_is_origin", "  A 192.0.2.1\n",
                  std::vector<ExpectedRecord>{{"example.test.", 300, QType::a, "192.0.2.1", aOf(192, 0, 2, 1)}}},
        ParseCase{"blank_owner_after_origin_change_keeps_previous_owner",
                  "www A 192.0.2.1\n$ORIGIN other.test.\n\tA 192.0.2.2\nmail A 192.0.2.3\n",
                  std::vector<ExpectedRecord>{
                      {"www.example.test.", 300, QType::a, "192.0.2.1", aOf(192, 0, 2, 1)},
                      {"www.example.test.", 300, QType::a, "192.0.2.2", aOf(192, 0, 2, 2)},
                      {"mail.other.test.", 300, QType::a, "192.0.2.3", aOf(192, 0, 2, 3)}}},
        ParseCase{"at_sign_and_absolute_owners",
                  "@ A 192.0.2.1\nhost.elsewhere. A 192.0.2.2\nWWW.Sub A 192.0.2.3\n",
                  std::vector<ExpectedRecord>{
                      {"example.test.", 300, QType::a, "192.0.2.1", aOf(192, 0, 2, 1)},
                      {"host.elsewhere.", 300, QType::a, "192.0.2.2", aOf(192, 0, 2, 2)},
                      {"WWW.Sub.example.test.", 300, QType::a, "192.0.2.3", aOf(192, 0, 2, 3)}}},
        ParseCase{"origin_without_final_dot_is_absolute", "$ORIGIN other.test\nwww A 192.0.2.1\n",
                  std::vector<ExpectedRecord>{{"www.other.test.", 300, QType::a, "192.0.2.1", aOf(192, 0, 2, 1)}}},
        ParseCase{"relative_owner_too_long",
                  std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                      std::string(50, 'd') + " A 192.0.2.1\n",
                  Error::NameTooLong},
        ParseCase{"owner_with_empty_label", "a..b A 192.0.2.1\n", Error::InvalidName},
        ParseCase{"owner_label_too_long", std::string(64, 'x') + " A 192.0.2.1\n", Error::LabelTooLong},
        ParseCase{"ttl_and_class_in_either_order_or_neither",
                  "a 60 IN A 192.0.2.1\nb IN 1h A 192.0.2.2\nc A 192.0.2.3\nd in 2W a 192.0.2.4\n",
                  std::vector<ExpectedRecord>{
                      {"a.example.test.", 60, QType::a, "192.0.2.1", aOf(192, 0, 2, 1)},
                      {"b.example.test.", 3600, QType::a, "192.0.2.2", aOf(192, 0, 2, 2)},
                      {"c.example.test.", 300, QType::a, "192.0.2.3", aOf(192, 0, 2, 3)},
                      {"d.example.test.", 1209600, QType::a, "192.0.2.4", aOf(192, 0, 2, 4)}}},
        ParseCase{"last_of_two_ttls_wins", "a 60 120 A 192.0.2.1\n",
                  std::vector<ExpectedRecord>{{"a.example.test.", 120, QType::a, "192.0.2.1", aOf(192, 0, 2, 1)}}},
        ParseCase{"type_after_three_prefix_tokens", "a 60 IN 60 A 192.0.2.1\n", Error::InvalidRecord},
        ParseCase{"owner_only", "lonely\n", Error::InvalidRecord},
        ParseCase{"no_type", "a 60 IN\n", Error::InvalidRecord},
        ParseCase{"unknown_token", "a 60 BOGUS 192.0.2.1\n", Error::InvalidRecord},
        ParseCase{"class_ch", "a CH A 192.0.2.1\n", Error::InvalidRecord},
        ParseCase{"class_chaos", "a CHAOS TXT x\n", Error::InvalidRecord},
        ParseCase{"class_none", "a NONE A 192.0.2.1\n", Error::InvalidRecord},
        ParseCase{"class_any", "a ANY A 192.0.2.1\n", Error::InvalidRecord},
        ParseCase{"type_any_reads_as_class", "a ANY\n", Error::InvalidRecord},
        ParseCase{"class_hs_is_no_token", "a HS A 192.0.2.1\n", Error::InvalidRecord},
        ParseCase{"generic_type_of_a_typed_type", "a TYPE1 192.0.2.1\n",
                  std::vector<ExpectedRecord>{{"a.example.test.", 300, QType::a, "192.0.2.1", aOf(192, 0, 2, 1)}}},
        ParseCase{"generic_type_checks_the_data", "a TYPE1 not-an-address\n", Error::InvalidRdata},
        ParseCase{"generic_type_outside_the_nine_stays_text", "a TYPE99 \"v=spf1 -all\"\n",
                  std::vector<ExpectedRecord>{{"a.example.test.", 300, QType::spf, "\"v=spf1 -all\"", {}}}},
        ParseCase{"other_type_with_empty_text", "a HINFO\n",
                  std::vector<ExpectedRecord>{{"a.example.test.", 300, QType::hinfo, "", {}}}},
        ParseCase{"semicolon_inside_quotes", "t TXT \"a;b\" ; comment\n",
                  std::vector<ExpectedRecord>{{"t.example.test.", 300, QType::txt, "\"a;b\"", txtOf({"a;b"})}}},
        ParseCase{"dollar_ttl_with_unit", "$TTL 1h\na A 192.0.2.1\n",
                  std::vector<ExpectedRecord>{{"a.example.test.", 3600, QType::a, "192.0.2.1", aOf(192, 0, 2, 1)}}},
        ParseCase{"dollar_ttl_with_two_units", "$TTL 1h30m\n", Error::InvalidTtl},
        ParseCase{"dollar_ttl_alone", "$TTL\n", Error::InvalidDirective},
        ParseCase{"dollar_ttl_lower_case", "$ttl 60\n", Error::InvalidDirective},
        ParseCase{"dollar_include", "$INCLUDE other.zone\n", Error::InvalidDirective},
        ParseCase{"dollar_origin_bad_name", "$ORIGIN a..b\n", Error::InvalidName},
        ParseCase{"directive_extra_tokens_ignored", "$TTL 60 extra\na A 192.0.2.1\n",
                  std::vector<ExpectedRecord>{{"a.example.test.", 60, QType::a, "192.0.2.1", aOf(192, 0, 2, 1)}}},
        ParseCase{"parentheses_give_the_one_line_record",
                  "@ IN SOA ns1 hostmaster (\n  2024010100 ; serial\n  1h 15m\n  1w\n  1d )\n"
                  "@ IN SOA ns1 hostmaster 2024010100 1h 15m 1w 1d\n",
                  std::vector<ExpectedRecord>{
                      {"example.test.", 300, QType::soa, "ns1 hostmaster 2024010100 1h 15m 1w 1d",
                       RData{SOA{makeName("ns1.example.test"), makeName("hostmaster.example.test"), 2024010100, 3600,
                                 900, 604800, 86400}}},
                      {"example.test.", 300, QType::soa, "ns1 hostmaster 2024010100 1h 15m 1w 1d",
                       RData{SOA{makeName("ns1.example.test"), makeName("hostmaster.example.test"), 2024010100, 3600,
                                 900, 604800, 86400}}}}},
        ParseCase{"text_after_closing_parenthesis_on_the_same_line", "t TXT ( a ) b\n",
                  std::vector<ExpectedRecord>{{"t.example.test.", 300, QType::txt, "a b", txtOf({"a", "b"})}}},
        ParseCase{"closing_parenthesis_without_group", "t TXT a )\n", Error::InvalidRecord},
        ParseCase{"blank_lines_and_comments_inside_parentheses", "t TXT (\n\n ; only a comment\n a\n )\n",
                  std::vector<ExpectedRecord>{{"t.example.test.", 300, QType::txt, "a", txtOf({"a"})}}},
        ParseCase{"carriage_return_kept_in_ttl", "$TTL 300\r\n", Error::InvalidTtl},
        ParseCase{"carriage_return_kept_in_a_data", "a A 192.0.2.1\r\n", Error::InvalidRdata},
        ParseCase{"carriage_return_kept_in_txt", "t TXT abc\r\n",
                  std::vector<ExpectedRecord>{{"t.example.test.", 300, QType::txt, "abc\r", txtOf({"abc\r"})}}},
        ParseCase{"blank_runs_joined_even_inside_quotes", "t TXT \"a  \t b\"   c\n",
                  std::vector<ExpectedRecord>{{"t.example.test.", 300, QType::txt, "\"a b\" c", txtOf({"a b", "c"})}}},
        ParseCase{"tabs_are_blanks", "a\t60\tIN\tA\t192.0.2.1\n\tAAAA\t::1\n",
                  std::vector<ExpectedRecord>{
                      {"a.example.test.", 60, QType::a, "192.0.2.1", aOf(192, 0, 2, 1)},
                      {"a.example.test.", 300, QType::aaaa, "::1",
                       RData{AAAA{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}}}}},
        ParseCase{"names_in_data_completed_with_the_origin",
                  "n NS ns1\nc CNAME www\np PTR host.\nm MX 10 mail\ns SRV 1 2 3 sip\n",
                  std::vector<ExpectedRecord>{
                      {"n.example.test.", 300, QType::ns, "ns1", RData{NS{makeName("ns1.example.test")}}},
                      {"c.example.test.", 300, QType::cname, "www", RData{CNAME{makeName("www.example.test")}}},
                      {"p.example.test.", 300, QType::ptr, "host.", RData{PTR{makeName("host")}}},
                      {"m.example.test.", 300, QType::mx, "10 mail", RData{MX{10, makeName("mail.example.test")}}},
                      {"s.example.test.", 300, QType::srv, "1 2 3 sip",
                       RData{SRV{1, 2, 3, makeName("sip.example.test")}}}}},
        ParseCase{"bad_a", "a A 256.0.0.1\n", Error::InvalidRdata},
        ParseCase{"bad_aaaa", "a AAAA 1::2::3\n", Error::InvalidRdata},
        ParseCase{"bad_mx_number", "m MX x mail\n", Error::InvalidRdata},
        ParseCase{"bad_srv_field_count", "s SRV 1 2 sip\n", Error::InvalidRdata},
        ParseCase{"bad_txt_unclosed_quote", "t TXT \"abc\n", Error::InvalidRdata},
        ParseCase{"bad_name_in_data", "n NS a..b\n", Error::InvalidRdata},
        ParseCase{"soa_six_fields", "@ SOA ns1 hm 1 2 3 4\n", Error::InvalidRdata},
        ParseCase{"soa_eight_fields", "@ SOA ns1 hm 1 2 3 4 5 6\n", Error::InvalidRdata},
        ParseCase{"soa_serial_takes_no_unit", "@ SOA ns1 hm 1h 2 3 4 5\n", Error::InvalidRdata},
        ParseCase{"soa_interval_with_two_units", "@ SOA ns1 hm 1 1h30m 3 4 5\n", Error::InvalidRdata},
        ParseCase{"duplicates_and_out_of_zone_owners_kept",
                  "a A 192.0.2.1\na A 192.0.2.1\nhost.other. A 192.0.2.9\n",
                  std::vector<ExpectedRecord>{
                      {"a.example.test.", 300, QType::a, "192.0.2.1", aOf(192, 0, 2, 1)},
                      {"a.example.test.", 300, QType::a, "192.0.2.1", aOf(192, 0, 2, 1)},
                      {"host.other.", 300, QType::a, "192.0.2.9", aOf(192, 0, 2, 9)}}},
        ParseCase{"first_failure_ends_the_parse", "a A 192.0.2.1\nb A bad\nc A 192.0.2.3\n", Error::InvalidRdata}),
    [](const auto& info) { return std::string(info.param.label); });

// ---- records never lost, altered or misplaced without an error ----
//
// Ordinary zone files that a literal reading of the parentheses and name-field
// rules would load with records dropped, strings altered or owners wrong.

class ZoneFileSafety : public testing::TestWithParam<ParseCase> {};

// Same check as ZoneParseRules: each row gives its records or its error.
TEST_P(ZoneFileSafety, GivesTheIntendedRecordsOrAnError) { checkParse(GetParam()); }

// The TXT size rows count 256 bytes per full item: 257 items give 65792 and 256 give 65536, both
// refused. 255 full items and one of 254 letters give 65535 and load. Their expected text drops
// the leading blank txtItems adds.
INSTANTIATE_TEST_SUITE_P(
    Table, ZoneFileSafety,
    testing::Values(
        ParseCase{"parentheses_inside_quotes_are_text", "paren TXT \"(x)\"\n",
                  std::vector<ExpectedRecord>{{"paren.example.test.", 300, QType::txt, "\"(x)\"", txtOf({"(x)"})}}},
        ParseCase{"quoted_open_parenthesis_keeps_later_records", "sad TXT \"sad :-(\"\nnext A 192.0.2.1\n",
                  std::vector<ExpectedRecord>{
                      {"sad.example.test.", 300, QType::txt, "\"sad :-(\"", txtOf({"sad :-("})},
                      {"next.example.test.", 300, QType::a, "192.0.2.1", aOf(192, 0, 2, 1)}}},
        ParseCase{"unclosed_parenthesis_is_an_error", "open TXT ( \"one\"\nnext A 192.0.2.1\n",
                  Error::InvalidRecord},
        ParseCase{"tokens_after_a_later_closing_parenthesis_belong_to_the_record",
                  "notes TXT ( \"one\"\n\"two\" ) \"three\"\n",
                  std::vector<ExpectedRecord>{{"notes.example.test.", 300, QType::txt, "\"one\" \"two\" \"three\"",
                                               txtOf({"one", "two", "three"})}}},
        ParseCase{"indented_record_with_parentheses_takes_the_previous_owner",
                  "www A 192.0.2.1\n    IN MX ( 10 mail )\n    IN TXT \"x\"\n",
                  std::vector<ExpectedRecord>{
                      {"www.example.test.", 300, QType::a, "192.0.2.1", aOf(192, 0, 2, 1)},
                      {"www.example.test.", 300, QType::mx, "10 mail", RData{MX{10, makeName("mail.example.test")}}},
                      {"www.example.test.", 300, QType::txt, "\"x\"", txtOf({"x"})}}},
        ParseCase{"empty_group_is_a_record_without_tokens", "( )\n", Error::InvalidRecord},
        ParseCase{"missing_cname_target", "x CNAME\n", Error::InvalidRdata},
        ParseCase{"missing_ns_name", "x NS\n", Error::InvalidRdata},
        ParseCase{"missing_ptr_name", "x PTR\n", Error::InvalidRdata},
        ParseCase{"missing_mx_exchange", "x MX 10\n", Error::InvalidRdata},
        ParseCase{"missing_srv_target", "x SRV 1 2 3\n", Error::InvalidRdata},
        ParseCase{"stray_token_in_mx_exchange", "mx MX 10 mail host\n", Error::InvalidRdata},
        ParseCase{"stray_token_in_ns_name", "ns NS ns1 ns2\n", Error::InvalidRdata},
        ParseCase{"deliberate_rules_still_hold",
                  "$ORIGIN other.test\n"           // absolute without the final dot
                  "bs TXT \"a\\059b\" x\\ y p\\\\q\n"  // no escapes
                  "a\\.b A 192.0.2.3\n"               // a backslash is label text
                  "q\"n A 192.0.2.4\n"                 // so is a double quote
                  "cr TXT \"x\"\r\n"                // a carriage return is an ordinary character
                  "sp TXT \"a    b\"\n"            // blank runs joined
                  "dup A 192.0.2.1\ndup A 192.0.2.1\n"  // duplicates kept
                  "host.elsewhere. A 192.0.2.2\n",      // out-of-zone owner kept
                  std::vector<ExpectedRecord>{
                      {"bs.other.test.", 300, QType::txt, "\"a\\059b\" x\\ y p\\\\q",
                       txtOf({"a\\059b", "x\\", "y", "p\\\\q"})},
                      {"a\\.b.other.test.", 300, QType::a, "192.0.2.3", aOf(192, 0, 2, 3)},
                      {"q\"n.other.test.", 300, QType::a, "192.0.2.4", aOf(192, 0, 2, 4)},
                      {"cr.other.test.", 300, QType::txt, "\"x\"\r", txtOf({"x", "\r"})},
                      {"sp.other.test.", 300, QType::txt, "\"a b\"", txtOf({"a b"})},
                      {"dup.other.test.", 300, QType::a, "192.0.2.1", aOf(192, 0, 2, 1)},
                      {"dup.other.test.", 300, QType::a, "192.0.2.1", aOf(192, 0, 2, 1)},
                      {"host.elsewhere.", 300, QType::a, "192.0.2.2", aOf(192, 0, 2, 2)}}},
        // Other readers take a backslash before "(", ")", ";" or a double quote
        // as an escape; without escapes the intended text cannot be stored.
        ParseCase{"backslash_before_open_parenthesis",
                  "a TXT frown\\(\nb A 192.0.2.2\nc TXT x\\)\nd A 192.0.2.4\n", Error::InvalidRecord},
        ParseCase{"backslash_before_open_parenthesis_in_a_line", "a TXT frown\\( x )\n", Error::InvalidRecord},
        ParseCase{"backslash_before_close_parenthesis", "c TXT ( x\\)\nd A 192.0.2.4\n", Error::InvalidRecord},
        ParseCase{"backslash_before_semicolon", "sel._domainkey TXT v=DKIM1\\; k=rsa\\; p=MIGf\n",
                  Error::InvalidRecord},
        ParseCase{"backslash_before_quote_in_quoted_text",
                  "a TXT ( \"x\\\" ; y\" )\nb A 192.0.2.2\nc A 192.0.2.3 )\n", Error::InvalidRecord},
        ParseCase{"backslash_before_semicolon_in_quoted_text", "a TXT \"x\\;y\"\n", Error::InvalidRecord},
        ParseCase{"backslash_before_quote_in_a_bare_token", "a TXT x\\\"y\n", Error::InvalidRecord},
        ParseCase{"third_backslash_before_parenthesis", "a TXT x\\\\\\(\n", Error::InvalidRecord},
        ParseCase{"two_backslashes_hide_nothing",
                  "a TXT x\\\\;comment\n"
                  "b TXT ( y\\\\( z ) w )\n"
                  "c TXT \"v\\\\\"\n",
                  std::vector<ExpectedRecord>{
                      {"a.example.test.", 300, QType::txt, "x\\\\", txtOf({"x\\\\"})},
                      {"b.example.test.", 300, QType::txt, "y\\\\ z w", txtOf({"y\\\\", "z", "w"})},
                      {"c.example.test.", 300, QType::txt, "\"v\\\\\"", txtOf({"v\\\\"})}}},
        ParseCase{"backslash_in_a_comment_is_comment", "a TXT x ; \\( \\\"\nb A 192.0.2.2\n",
                  std::vector<ExpectedRecord>{{"a.example.test.", 300, QType::txt, "x", txtOf({"x"})},
                                              {"b.example.test.", 300, QType::a, "192.0.2.2", aOf(192, 0, 2, 2)}}},
        // Other readers refuse a ")" that closes no group.
        ParseCase{"closing_parenthesis_after_the_group_closed", "a TXT ( smile:) )\n", Error::InvalidRecord},
        ParseCase{"closing_parenthesis_in_the_owner", "x) A ( 192.0.2.1 )\n", Error::InvalidRecord},
        ParseCase{"closing_parenthesis_on_a_directive_line", "$TTL 60 )\n", Error::InvalidRecord},
        // RDLENGTH has 16 bits: longer data could never be served.
        ParseCase{"txt_of_65792_bytes", "big TXT" + txtItems(257, 255) + "\n", Error::InvalidRdata},
        ParseCase{"txt_of_65536_bytes", "big TXT" + txtItems(255, 255) + txtItems(1, 255) + "\n",
                  Error::InvalidRdata},
        ParseCase{"txt_of_65535_bytes", "big TXT" + txtItems(255, 255) + txtItems(1, 254) + "\n",
                  std::vector<ExpectedRecord>{{"big.example.test.", 300, QType::txt,
                                               (txtItems(255, 255) + txtItems(1, 254)).substr(1),
                                               txtWire(255, 255, 254)}}}),
    [](const auto& info) { return std::string(info.param.label); });

// ---- quoted text never swallows a record ----
//
// A double quote opens quoted text only where a token begins, exactly where
// the TXT reader takes a quoted item; quoted text ends at the next quote and
// never runs on to the next line.

class ZoneQuotedText : public testing::TestWithParam<ParseCase> {};

// Same check as the other tables, applied to rows where a double quote could run a record's text
// into later lines.
TEST_P(ZoneQuotedText, GivesTheIntendedRecordsOrAnError) { checkParse(GetParam()); }

// Each row pairs quoted text with a record after it, so a quote that swallowed text would show up
// as a missing or altered later record rather than only as a changed string.
INSTANTIATE_TEST_SUITE_P(
    Table, ZoneQuotedText,
    testing::Values(
        ParseCase{"quote_inside_a_bare_token_is_text",
                  "a TXT ( it\"s )\nb A 192.0.2.2\nc TXT \"smile:)\"\nd A 192.0.2.4\n",
                  std::vector<ExpectedRecord>{
                      {"a.example.test.", 300, QType::txt, "it\"s", txtOf({"it\"s"})},
                      {"b.example.test.", 300, QType::a, "192.0.2.2", aOf(192, 0, 2, 2)},
                      {"c.example.test.", 300, QType::txt, "\"smile:)\"", txtOf({"smile:)"})},
                      {"d.example.test.", 300, QType::a, "192.0.2.4", aOf(192, 0, 2, 4)}}},
        ParseCase{"comment_after_a_quote_inside_a_bare_token", "e TXT it\"s ; a comment\n",
                  std::vector<ExpectedRecord>{{"e.example.test.", 300, QType::txt, "it\"s", txtOf({"it\"s"})}}},
        ParseCase{"quoted_text_open_at_the_end_of_a_grouped_line",
                  "a TXT ( \"abc\n def\" )\nb A 192.0.2.2\nc A 192.0.2.3 )\n", Error::InvalidRecord},
        ParseCase{"closing_parenthesis_in_quoted_text_over_two_lines", "a TXT ( \"abc\n def ) ghi\"\n",
                  Error::InvalidRecord},
        ParseCase{"quoted_parentheses_are_text_and_groups_nest",
                  "n TXT ( \"a)\" ( b\n  c ) \"(d\" )\nm A 192.0.2.9\n",
                  std::vector<ExpectedRecord>{
                      {"n.example.test.", 300, QType::txt, "\"a)\" b c \"(d\"", txtOf({"a)", "b", "c", "(d"})},
                      {"m.example.test.", 300, QType::a, "192.0.2.9", aOf(192, 0, 2, 9)}}},
        ParseCase{"quote_after_a_closing_parenthesis_or_quote_opens_quoted_text",
                  "f TXT ( x )\"y;z\"\ng TXT \"a;b\"\"c;d\"\n",
                  std::vector<ExpectedRecord>{
                      {"f.example.test.", 300, QType::txt, "x \"y;z\"", txtOf({"x", "y;z"})},
                      {"g.example.test.", 300, QType::txt, "\"a;b\"\"c;d\"", txtOf({"a;b", "c;d"})}}}),
    [](const auto& info) { return std::string(info.param.label); });

// ---- TTLs ----

TEST(ZoneParseTtl, Table) {
  // `seconds` empty means the text must be refused; any refusal must carry InvalidTtl.
  struct Case {
    const char* text;
    std::optional<std::uint32_t> seconds;
  };
  // Limits come from the 32-bit result: 4294967295 is its largest value, so 4294967296 and
  // 4294967295m overflow. 7102w is 7102 × 604800 = 4295289600, just over the limit, while
  // 4294967295s still fits. "+1_0m" reads as 10 minutes, 600; "-0" is accepted as 0 but "-1" is
  // refused.
  const Case cases[] = {
      {"0", 0},
      {"3600", 3600},
      {"4294967295", 4294967295U},
      {"4294967296", {}},
      {"30s", 30},
      {"2m", 120},
      {"1h", 3600},
      {"1H", 3600},
      {"1d", 86400},
      {"1w", 604800},
      {"1W", 604800},
      {"+1_0m", 600},
      {"4294967295s", 4294967295U},
      {"4294967295m", {}},
      {"7102w", {}},
      {"-0", 0},
      {"1h30m", {}},
      {"h", {}},
      {"1x", {}},
      {"1 h", {}},
      {"", {}},
      {"-1", {}},
  };
  // Both the value and, on failure, the kind of error are checked for every case, so a wrong error
  // code fails even when the refusal is expected.
  for (const auto& c : cases) {
    const auto ttl = zone::parseTtl(c.text);
    // The result is turned into an optional so a success and a failure can be compared with the
    // expected value in one expression.
    EXPECT_EQ(ttl ? std::optional<std::uint32_t>(*ttl) : std::nullopt, c.seconds) << c.text;
    EXPECT_TRUE(ttl || ttl.error() == Error::InvalidTtl) << c.text;
  }
}

// ---- ZoneFile ownership ----

TEST(ZoneFile, ReleaseHandsTheRecordsOver) {
  // Two records of different payload forms, so release has to hand over both an A and a TXT
  // record.
  auto file = zone::parse("a A 192.0.2.1\nb TXT x\n", kOrigin, kDefaultTtl);
  ASSERT_TRUE(file.has_value());
  // After release the file holds no records; the returned vector owns them.
  std::vector<ZoneRecord> records = file->release();
  EXPECT_TRUE(file->records.empty());
  // deinit on a file whose records were released must leave the released records usable:
  // records[1] is read only after this call.
  file->deinit();  // releases nothing more
  ASSERT_EQ(records.size(), 2U);
  EXPECT_EQ(records[1].text(), "x");
}

// A copy of a record must stay readable after the file it came from is deinitialised, both as text
// and as a typed value.
TEST(ZoneRecord, CopiesOutliveTheOwningArray) {
  auto file = zone::parse("t TXT \"abc\" def\n", kOrigin, kDefaultTtl);
  ASSERT_TRUE(file.has_value());
  const ZoneRecord copy = file->records.front();
  file->deinit();
  EXPECT_EQ(copy.text(), "\"abc\" def");
  ASSERT_NE(copy.typed(), nullptr);
  // The copy's typed TXT holds the two items "abc" and "def", not the text with its quotes.
  EXPECT_EQ(*copy.typed(), txtOf({"abc", "def"}));
}

// Which payload form the parser picks depends on the type: the A record, the TXT record and the
// HINFO record each land in a different alternative.
TEST(ZoneRecord, PayloadForms) {
  auto file = zone::parse("a A 192.0.2.1\nt TXT x\nh HINFO cpu os\n", kOrigin, kDefaultTtl);
  ASSERT_TRUE(file.has_value());
  const auto& records = file->records;
  EXPECT_TRUE(std::holds_alternative<ZoneRecord::TypedBorrowed>(records[0].payload));
  EXPECT_TRUE(std::holds_alternative<ZoneRecord::TypedOwned>(records[1].payload));
  EXPECT_TRUE(std::holds_alternative<ZoneRecord::Text>(records[2].payload));
  // A type outside the typed set keeps only its text: typed() is null while text() still gives the
  // data "cpu os".
  EXPECT_EQ(records[2].typed(), nullptr);
  EXPECT_EQ(records[2].text(), "cpu os");
}

// ---- wire form ----

// The message `pw` holds after the question for the root: RDATA of its only
// record, owned by `owner`.
Bytes onlyRdata(std::span<const std::uint8_t> message, const DnsName& owner) {
  // Skips the header, the root question (one name byte, then type and class), the owner name at
  // owner.len bytes, then type, class and TTL. This assumes the owner is written out in full. The
  // two bytes found there are RDLENGTH.
  const std::size_t at = kHeaderSize + 1 + 4 + owner.len + 8;  // question, owner, type, class, TTL
  // RDLENGTH is big-endian: high byte first.
  const std::size_t length = std::size_t{message[at]} << 8 | message[at + 1];
  // Copies exactly RDLENGTH bytes after the length field, so extra bytes after the record would
  // not be counted.
  return Bytes(message.begin() + static_cast<std::ptrdiff_t>(at + 2),
               message.begin() + static_cast<std::ptrdiff_t>(at + 2 + length));
}

// One wire row: a zone line and the RDATA bytes both write paths must produce for its first
// record.
struct WireCase {
  const char* label;
  std::string line;
  Bytes rdata;
};

// Prints a failing wire row by its label.
void PrintTo(const WireCase& c, std::ostream* out) { *out << c.label; }

class ZoneRecordWire : public testing::TestWithParam<WireCase> {};

// Each row is written twice, once from the parsed record and once from its text alone, and both
// RDATA byte strings must equal the row's bytes.
TEST_P(ZoneRecordWire, WritesTheRdata) {
  const auto& c = GetParam();
  auto file = zone::parse(c.line, kOrigin, kDefaultTtl);
  ASSERT_TRUE(file.has_value()) << errorName(file.error());
  const ZoneRecord& record = file->records.at(0);
  // A writer with a question for the root, so onlyRdata can find the record after a one-byte
  // question name.
  auto pw = PacketWriter::init(DnsName::root(), QType::a, QClass::in);
  ASSERT_TRUE(pw.has_value());
  ASSERT_TRUE(record.writeTo(*pw, Section::answer));
  const auto message = pw->finish();
  ASSERT_TRUE(message.has_value());
  // The answer count shows that writeTo added exactly one record.
  EXPECT_EQ(Header::fromSlice(*message).anCount(), 1);
  EXPECT_EQ(onlyRdata(*message, record.name), c.rdata);

  // The same text written without an origin, from the text alone.
  auto text_pw = PacketWriter::init(DnsName::root(), QType::a, QClass::in);
  ASSERT_TRUE(text_pw.has_value());
  // The record is opened by hand and writeTextRdata then supplies its data. The TTL is 0 here
  // because only RDATA is compared.
  ASSERT_TRUE(text_pw->startRecord(record.name, record.rtype, QClass::in, 0, Section::answer));
  // writeTextRdata has no origin, so relative names would be taken as absolute. Every name in the
  // rows below therefore ends with a dot, which makes both paths read the same name.
  ASSERT_TRUE(zone::writeTextRdata(*text_pw, record.rtype, record.text()));
  const auto text_message = text_pw->finish();
  ASSERT_TRUE(text_message.has_value());
  EXPECT_EQ(onlyRdata(*text_message, record.name), c.rdata);
}

// Row names come from the labels; the byte strings are the expected RDATA in wire order.
INSTANTIATE_TEST_SUITE_P(
    Table, ZoneRecordWire,
    testing::Values(
        WireCase{"a", "a A 192.0.2.1\n", Bytes{192, 0, 2, 1}},
        WireCase{"aaaa", "a AAAA 2001:db8::1\n", Bytes{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
        WireCase{"txt_one_item", "t TXT \"abc\"\n", Bytes{3, 'a', 'b', 'c'}},
        WireCase{"ptr_absolute", "p PTR host.other.\n", test::wireName("host.other")},
        WireCase{"cname_absolute", "c CNAME other.\n", test::wireName("other")},
        WireCase{"soa_absolute", "@ SOA ns. hm. 1 2 3 4 5\n",
                 rdtest::cat({test::wireName("ns"), test::wireName("hm"), Bytes{0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3,
                                                                               0, 0, 0, 4, 0, 0, 0, 5}})},
        WireCase{"srv", "s SRV 1 2 3 sip.\n", rdtest::cat({Bytes{0, 1, 0, 2, 0, 3}, test::wireName("sip")})}),
    [](const auto& info) { return std::string(info.param.label); });

// writeTo either adds a complete record or leaves the message as it was.
void expectWriteFails(const ZoneRecord& record, Error error) {
  // A record that writes correctly goes in first, so the check below sees a non-empty message
  // whose bytes must survive the failure.
  auto pw = PacketWriter::init(DnsName::root(), QType::a, QClass::in);
  ASSERT_TRUE(pw.has_value());
  const ZoneRecord first = zone::parse("a A 192.0.2.1\n", kOrigin, kDefaultTtl)->records.front();
  ASSERT_TRUE(first.writeTo(*pw, Section::answer));
  // A snapshot of the bytes written so far; the failing write must leave them unchanged byte for
  // byte.
  const Bytes before(pw->bytes().begin(), pw->bytes().end());
  const auto result = record.writeTo(*pw, Section::answer);
  EXPECT_EQ(test::errorOf(result), error);
  EXPECT_EQ(Bytes(pw->bytes().begin(), pw->bytes().end()), before);
  // finish must still succeed after the failed write, and the answer count must stay 1, so the
  // failure left no counted partial record.
  const auto message = pw->finish();
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(Header::fromSlice(*message).anCount(), 1);
}

// HINFO is stored as text only (see PayloadForms). writeTo cannot turn that text into RDATA and
// reports InvalidRdata, matching the HINFO row of ZoneWriteTextRdata.
TEST(ZoneRecordWrite, TextFormOfAnotherTypeFailsAndLeavesTheMessage) {
  auto file = zone::parse("h HINFO cpu os\n", kOrigin, kDefaultTtl);
  ASSERT_TRUE(file.has_value());
  expectWriteFails(file->records.front(), Error::InvalidRdata);
}

// The loader refuses such data; a record built otherwise still never leaves
// part of itself in the message.
TEST(ZoneRecordWrite, OversizedRdataFailsAndLeavesTheMessage) {
  // Built directly instead of through the parser: text "x" with typed TXT data of 300 full items,
  // 300 × 256 = 76800 bytes, more than RDLENGTH can hold.
  const ZoneRecord big = ZoneRecord::initOwnedText(makeName("big.example.test"), kDefaultTtl, QClass::in, QType::txt,
                                                   rdtest::owned(Bytes{'x'}), txtWire(299, 255, 255));
  // The write must fail with RdataTooLong and leave the message as it was before.
  expectWriteFails(big, Error::RdataTooLong);
}

TEST(ZoneWriteTextRdata, Table) {
  struct Case {
    QType rtype;
    const char* text;
    // Empty means writeTextRdata must fail with InvalidRdata.
    std::optional<Bytes> rdata;  // none: InvalidRdata
  };
  // "5 ." gives preference 0 5 and the root name, one zero byte. "5 a b" has a stray token after
  // the exchange. Empty PTR and TXT text is refused, and HINFO and SPF have no text writer.
  const Case cases[] = {
      {QType::a, "10.0.0.1", Bytes{10, 0, 0, 1}},
      {QType::a, "10.0.0", std::nullopt},
      {QType::ptr, "host", test::wireName("host")},  // absolute without an origin
      {QType::ptr, "", std::nullopt},
      {QType::mx, "5 .", Bytes{0, 5, 0}},
      {QType::mx, "5 a b", std::nullopt},
      {QType::txt, "a \"b c\"", Bytes{1, 'a', 3, 'b', ' ', 'c'}},
      {QType::txt, "", std::nullopt},
      {QType::hinfo, "cpu os", std::nullopt},
      {QType::spf, "\"v=spf1\"", std::nullopt},
  };
  for (const auto& c : cases) {
    // A fresh writer per case, so a failed case leaves nothing behind for the next.
    auto pw = PacketWriter::init(DnsName::root(), QType::a, QClass::in);
    ASSERT_TRUE(pw.has_value());
    // The record is opened at the root before its data is written, the same order as in
    // WritesTheRdata.
    ASSERT_TRUE(pw->startRecord(DnsName::root(), c.rtype, QClass::in, 0, Section::answer));
    const auto written = zone::writeTextRdata(*pw, c.rtype, c.text);
    // Failing cases only check the error kind; the unfinished message is dropped.
    if (!c.rdata) {
      EXPECT_EQ(test::errorOf(written), Error::InvalidRdata) << c.text;
      continue;
    }
    ASSERT_TRUE(written) << c.text;
    const auto message = pw->finish();
    ASSERT_TRUE(message.has_value());
    // The owner is the root, so onlyRdata skips a one-byte owner.
    EXPECT_EQ(onlyRdata(*message, DnsName::root()), *c.rdata) << c.text;
  }
}

}  // namespace
}  // namespace dns
