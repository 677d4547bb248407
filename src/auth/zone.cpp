#include "auth/zone.hpp"

#include <array>
#include <cstddef>
#include <new>
#include <span>
#include <string>
#include <utility>

#include "codec/text.hpp"

namespace dns {
namespace {

constexpr bool isBlank(char c) noexcept { return c == ' ' || c == '\t'; }

std::string_view trimBlanks(std::string_view text) noexcept {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

// Calls `f` on each run of non-blank characters of `text`, in order, until it
// returns false.
template <class F>
void forEachToken(std::string_view text, F&& f) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && isBlank(text[pos])) ++pos;
    if (pos == text.size()) return;
    std::size_t end = pos;
    while (end < text.size() && !isBlank(text[end])) ++end;
    if (!f(text.substr(pos, end - pos))) return;
    pos = end;
  }
}

bool holdsOwnedBytes(RData& data) noexcept {
  bool owned = false;
  std::visit(
      [&owned](auto& payload) {
        rdata::forEachPayloadBytes(payload, [&owned](ByteSlice& bytes) { owned = owned || bytes.isOwned(); });
      },
      data.value);
  return owned;
}

// RFC 1035 3.3.13: MNAME RNAME SERIAL REFRESH RETRY EXPIRE MINIMUM; the four
// intervals take TTL units.
Result<SOA> parseZoneSoa(std::string_view text, text::NameRule rule) noexcept {
  std::array<std::string_view, 7> fields;
  std::size_t count = 0;
  bool too_many = false;
  forEachToken(text, [&](std::string_view token) {
    if (count == fields.size()) {
      too_many = true;
      return false;
    }
    fields[count++] = token;
    return true;
  });
  if (too_many || count != fields.size()) return std::unexpected(Error::InvalidFormat);
  SOA soa;
  DNS_ASSIGN_OR_RETURN(soa.mname, rule.read(fields[0]));
  DNS_ASSIGN_OR_RETURN(soa.rname, rule.read(fields[1]));
  DNS_ASSIGN_OR_RETURN(soa.serial, text::parseIntOrError<std::uint32_t>(fields[2]));
  DNS_ASSIGN_OR_RETURN(soa.refresh, zone::parseTtl(fields[3]));
  DNS_ASSIGN_OR_RETURN(soa.retry, zone::parseTtl(fields[4]));
  DNS_ASSIGN_OR_RETURN(soa.expire, zone::parseTtl(fields[5]));
  DNS_ASSIGN_OR_RETURN(soa.minimum, zone::parseTtl(fields[6]));
  return soa;
}

template <class T>
Result<std::optional<RData>> typed(Result<T> value) noexcept {
  if (!value) return std::unexpected(value.error());
  return std::optional<RData>(RData{std::move(*value)});
}

template <class T>
Result<std::optional<RData>> typed(std::optional<T> value) noexcept {
  if (!value) return std::unexpected(Error::InvalidFormat);
  return std::optional<RData>(RData{*value});
}

// NS, CNAME and PTR: the whole data text is the one name.
template <class T>
Result<std::optional<RData>> typedName(std::string_view text, text::NameRule rule) noexcept {
  DNS_ASSIGN_OR_RETURN(const DnsName name, rule.read(text));
  T value;
  if constexpr (std::is_same_v<T, NS>) value.nsdname = name;
  else value.target = name;
  return std::optional<RData>(RData{value});
}

// The typed value of the nine types read at load; none for every other type.
// Every failure but OutOfMemory is InvalidRdata.
Result<std::optional<RData>> parseTypedRData(QType rtype, std::string_view text, text::NameRule rule) noexcept {
  Result<std::optional<RData>> result = std::optional<RData>();
  switch (rtype) {
    case QType::a: result = typed(text::parseA(text)); break;
    case QType::aaaa: result = typed(text::parseAAAA(text)); break;
    case QType::ns: result = typedName<NS>(text, rule); break;
    case QType::cname: result = typedName<CNAME>(text, rule); break;
    case QType::ptr: result = typedName<PTR>(text, rule); break;
    case QType::soa: result = typed(parseZoneSoa(text, rule)); break;
    case QType::mx: result = typed(text::parseMX(text, rule)); break;
    case QType::txt: result = typed(text::parseTXT(text)); break;
    case QType::srv: result = typed(text::parseSRV(text, rule)); break;
    default: break;
  }
  if (!result && result.error() != Error::OutOfMemory) return std::unexpected(Error::InvalidRdata);
  return result;
}

// What precedes a record's data: TTL, class and type in any order within the
// first three tokens after the owner, the type last.
struct RecordHead {
  std::uint32_t ttl = 0;
  QType rtype{};
  std::size_t data_start = 0;  // index of the first data token
};

Result<RecordHead> readHead(std::span<const std::string_view> tokens, std::uint32_t default_ttl) noexcept {
  RecordHead head{.ttl = default_ttl};
  for (std::size_t i = 0; i < tokens.size() && i < 3; ++i) {
    if (const auto ttl = zone::parseTtl(tokens[i])) {
      head.ttl = *ttl;  // the last one wins
    } else if (const auto rclass = qclassFromStr(tokens[i])) {
      if (*rclass != QClass::in) return std::unexpected(Error::InvalidRecord);
    } else if (const auto rtype = qtypeFromStr(tokens[i])) {
      head.rtype = *rtype;
      head.data_start = i + 1;
      return head;
    } else {
      return std::unexpected(Error::InvalidRecord);
    }
  }
  return std::unexpected(Error::InvalidRecord);
}

// The state of one parse.
class Parser {
 public:
  Parser(const DnsName& origin, std::uint32_t default_ttl) noexcept
      : origin_(origin), default_ttl_(default_ttl), last_name_(origin) {}

  VoidResult line(std::string_view raw) noexcept;
  Result<ZoneFile> finish() noexcept;

 private:
  VoidResult directive(std::string_view line) noexcept;
  VoidResult record(std::string_view text, bool inherits_owner) noexcept;
  Result<bool> appendGrouped(std::string_view line) noexcept;
  VoidResult checkFitsOneRecord(const RData& data) noexcept;

  DnsName origin_;
  std::uint32_t default_ttl_;
  DnsName last_name_;
  // Text of the record being read, parentheses turned into blanks; while
  // `depth_` is above zero its parentheses are open and lines are joined.
  std::string pending_;
  bool pending_inherits_owner_ = false;
  std::size_t depth_ = 0;
  std::vector<std::string_view> tokens_;  // scratch: the tokens of one record
  std::string data_;                       // scratch: the joined data text of one record
  std::optional<PacketWriter> measure_;    // scratch: a message to measure typed data in
  std::vector<ZoneRecord> records_;
};

VoidResult Parser::line(std::string_view raw) noexcept {
  const bool starts_record = depth_ == 0;
  if (starts_record) {
    // RFC 1035 5.1: a line that begins with a blank has the previous owner,
    // whether or not its record goes on over more lines.
    pending_inherits_owner_ = !raw.empty() && isBlank(raw.front());
    pending_.clear();
  }
  DNS_ASSIGN_OR_RETURN(const bool opened_group, appendGrouped(raw));
  if (starts_record && !opened_group) {
    // No parenthesis was replaced: the pending text is the line itself.
    const std::string_view trimmed = trimBlanks(pending_);
    if (trimmed.empty()) return {};
    if (trimmed.front() == '$') return directive(trimmed);
  }
  if (depth_ > 0) return {};
  return record(pending_, pending_inherits_owner_);
}

// RFC 1035 5.1 writes \X for a character X that would otherwise be special.
// Zone text here has no escape sequences, so a backslash before one of these
// characters asks for a meaning that cannot be stored: the record would load
// with its text cut or its groups misread.
constexpr bool isEscapedSpecial(char c) noexcept { return c == '(' || c == ')' || c == ';' || c == '"'; }

// Appends `line`, up to its comment, to the pending record with each grouping
// parenthesis replaced by a blank; answers whether a group was opened.
//
// Quoted text (RFC 1035 5.1) begins with a double quote only where a token
// begins: at the start of the line, after a blank or a grouping parenthesis,
// or right after the closing quote of quoted text; that is exactly where the
// TXT reader takes a quoted item, so a quote inside a bare token (it"s) is
// plain text here too. Quoted text ends at the next double quote and never
// goes on to the next line. Inside it ';', '(' and ')' are text.
//
// A backslash and the character after it are one unit of this scan, copied
// as they are, so that "\\" never hides the character after it; a backslash
// before '(', ')', ';' or '"' fails with InvalidRecord, in quoted text too. So
// do a ')' with no group open, and a line that ends inside quoted text while a
// group is open: read on, the record would swallow the following lines.
Result<bool> Parser::appendGrouped(std::string_view line) noexcept {
  try {
    if (!pending_.empty()) pending_ += ' ';
    bool opened = false;
    bool quoted = false;
    bool token_start = true;
    for (std::size_t i = 0; i < line.size(); ++i) {
      char c = line[i];
      if (c == '\\' && i + 1 < line.size()) {
        const char next = line[++i];
        if (isEscapedSpecial(next)) return std::unexpected(Error::InvalidRecord);
        pending_ += c;
        pending_ += next;
        if (!quoted) token_start = isBlank(next);
        continue;
      }
      if (quoted) {
        quoted = c != '"';
        token_start = !quoted;
      } else if (c == ';') {
        break;
      } else {
        quoted = c == '"' && token_start;
        if (c == '(') {
          ++depth_;
          opened = true;
          c = ' ';
        } else if (c == ')') {
          if (depth_ == 0) return std::unexpected(Error::InvalidRecord);
          --depth_;
          c = ' ';
        }
        token_start = isBlank(c);
      }
      pending_ += c;
    }
    if (quoted && depth_ > 0) return std::unexpected(Error::InvalidRecord);
    return opened;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

VoidResult Parser::directive(std::string_view line) noexcept {
  std::array<std::string_view, 2> tokens;
  std::size_t count = 0;
  forEachToken(line, [&](std::string_view token) {
    tokens[count++] = token;
    return count < tokens.size();
  });
  if (count < 2) return std::unexpected(Error::InvalidDirective);
  if (tokens[0] == "$ORIGIN") {
    DNS_ASSIGN_OR_RETURN(origin_, DnsName::fromStr(tokens[1]));
    return {};
  }
  if (tokens[0] == "$TTL") {
    DNS_ASSIGN_OR_RETURN(default_ttl_, zone::parseTtl(tokens[1]));
    return {};
  }
  return std::unexpected(Error::InvalidDirective);
}

VoidResult Parser::record(std::string_view text, bool inherits_owner) noexcept {
  try {
    tokens_.clear();
    forEachToken(text, [this](std::string_view token) {
      tokens_.push_back(token);
      return true;
    });
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  std::size_t next = 0;
  if (!inherits_owner) {
    if (tokens_.empty()) return std::unexpected(Error::InvalidRecord);
    DNS_ASSIGN_OR_RETURN(last_name_, text::parseNameAt(tokens_[next++], origin_));
  }
  DNS_ASSIGN_OR_RETURN(const RecordHead head, readHead(std::span(tokens_).subspan(next), default_ttl_));
  // The data: every token after the type, joined with single spaces.
  try {
    data_.clear();
    for (std::size_t i = next + head.data_start; i < tokens_.size(); ++i) {
      if (!data_.empty()) data_ += ' ';
      data_ += tokens_[i];
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  DNS_ASSIGN_OR_RETURN(auto data, parseTypedRData(head.rtype, data_, text::NameRule{&origin_}));
  if (data) DNS_RETURN_IF_ERROR(checkFitsOneRecord(*data));
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(data_.data()), data_.size());
  DNS_ASSIGN_OR_RETURN(ByteSlice owned_text, ByteSlice::copyOwned(bytes));
  try {
    records_.push_back(ZoneRecord::initOwnedText(last_name_, head.ttl, QClass::in, head.rtype, std::move(owned_text),
                                                 std::move(data)));
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  return {};
}

// RDLENGTH has 16 bits (RFC 1035 3.2.1): longer data would load and then fail
// every answer that holds it, so it fails the load with InvalidRdata. The data
// is measured as the server writes it, in a scratch message that keeps no
// record.
VoidResult Parser::checkFitsOneRecord(const RData& data) noexcept {
  constexpr std::size_t kMaxRdataLength = 0xFFFF;
  if (!measure_) {
    DNS_ASSIGN_OR_RETURN(PacketWriter pw, PacketWriter::init(DnsName::root(), QType::a, QClass::in));
    measure_.emplace(std::move(pw));
  }
  PacketWriter& pw = *measure_;
  VoidResult written = pw.startRecord(DnsName::root(), data.rtype(), QClass::in, 0, Section::answer);
  const std::size_t rdata_start = pw.size();
  if (written) written = data.writeTo(pw);
  const std::size_t rdata_length = pw.size() - rdata_start;
  pw.rollback();
  if (!written && written.error() == Error::OutOfMemory) return written;
  if (!written || rdata_length > kMaxRdataLength) return std::unexpected(Error::InvalidRdata);
  return {};
}

Result<ZoneFile> Parser::finish() noexcept {
  // A group still open at the end would silently lose its record.
  if (depth_ > 0) return std::unexpected(Error::InvalidRecord);
  return ZoneFile{std::move(records_)};
}

}  // namespace

ZoneRecord ZoneRecord::initOwnedText(const DnsName& name, std::uint32_t ttl, QClass rclass, QType rtype,
                                     ByteSlice text, std::optional<RData> typed) noexcept {
  ZoneRecord record;
  record.name = name;
  record.ttl = ttl;
  record.rclass = rclass;
  record.rtype = rtype;
  if (!typed) {
    record.payload = Text{std::move(text)};
  } else if (holdsOwnedBytes(*typed)) {
    record.payload = TypedOwned{std::move(text), std::move(*typed)};
  } else {
    record.payload = TypedBorrowed{std::move(text), std::move(*typed)};
  }
  return record;
}

void ZoneRecord::deinit() noexcept { payload = Text{}; }

std::string_view ZoneRecord::text() const noexcept {
  const ByteSlice& bytes = std::visit([](const auto& form) -> const ByteSlice& { return form.text; }, payload);
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

const RData* ZoneRecord::typed() const noexcept {
  if (const auto* form = std::get_if<TypedBorrowed>(&payload)) return &form->data;
  if (const auto* form = std::get_if<TypedOwned>(&payload)) return &form->data;
  return nullptr;
}

VoidResult ZoneRecord::writeTo(PacketWriter& pw, Section section) const noexcept {
  if (auto started = pw.startRecord(name, rtype, rclass, ttl, section); !started) {
    // Part of the owner may be in the buffer; a failed commit of an earlier
    // record (any other error) is that record's to undo.
    if (started.error() == Error::OutOfMemory) pw.rollback();
    return started;
  }
  const RData* data = typed();
  VoidResult written = data != nullptr ? data->writeTo(pw) : zone::writeTextRdata(pw, rtype, text());
  if (written) written = pw.commit();
  if (!written) pw.rollback();
  return written;
}

void ZoneFile::deinit() noexcept { std::vector<ZoneRecord>().swap(records); }

std::vector<ZoneRecord> ZoneFile::release() noexcept { return std::exchange(records, {}); }

namespace zone {

Result<ZoneFile> parse(std::string_view text, const DnsName& initial_origin, std::uint32_t default_ttl) noexcept {
  Parser parser(initial_origin, default_ttl);
  for (;;) {
    const std::size_t newline = text.find('\n');
    DNS_RETURN_IF_ERROR(parser.line(text.substr(0, newline)));
    if (newline == std::string_view::npos) break;
    text.remove_prefix(newline + 1);
  }
  return parser.finish();
}

Result<std::uint32_t> parseTtl(std::string_view text) noexcept {
  const auto invalid = std::unexpected(Error::InvalidTtl);
  if (text.empty()) return invalid;
  std::uint64_t unit = 1;
  switch (text.back()) {
    case 's': case 'S': unit = 1; break;
    case 'm': case 'M': unit = 60; break;
    case 'h': case 'H': unit = 3600; break;
    case 'd': case 'D': unit = 86400; break;
    case 'w': case 'W': unit = 604800; break;
    default:
      if (text.back() < '0' || text.back() > '9') return invalid;
      unit = 0;  // no unit letter
  }
  if (unit != 0) text.remove_suffix(1);
  const auto number = text::parseIntOrError<std::uint32_t>(text);
  if (!number) return invalid;
  const std::uint64_t seconds = std::uint64_t{*number} * (unit == 0 ? 1 : unit);
  if (seconds > 0xFFFFFFFFULL) return invalid;
  return static_cast<std::uint32_t>(seconds);
}

VoidResult writeTextRdata(PacketWriter& pw, QType rtype, std::string_view text) noexcept {
  DNS_ASSIGN_OR_RETURN(const auto data, parseTypedRData(rtype, text, text::NameRule{}));
  if (!data) return std::unexpected(Error::InvalidRdata);
  return data->writeTo(pw);
}

}  // namespace zone
}  // namespace dns
