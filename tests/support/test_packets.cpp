#include "support/test_packets.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace dns::test {

void appendU16(Bytes& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

void appendU32(Bytes& out, std::uint32_t value) {
  appendU16(out, static_cast<std::uint16_t>(value >> 16));
  appendU16(out, static_cast<std::uint16_t>(value));
}

std::uint16_t readU16At(const Bytes& bytes, std::size_t offset) {
  return static_cast<std::uint16_t>((bytes.at(offset) << 8) | bytes.at(offset + 1));
}

Bytes wireLabels(std::string_view dotted) {
  Bytes out = wireName(dotted);
  out.pop_back();
  return out;
}

Bytes pointer(std::uint16_t offset) {
  return {static_cast<std::uint8_t>(0xC0 | (offset >> 8)), static_cast<std::uint8_t>(offset)};
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// The address bytes of a numeric host in `family` (sizeof(Addr) of them).
template <int Family, typename Addr>
static Bytes addressBytes(std::string_view text) {
  std::string copy(text);
  Addr addr{};
  if (inet_pton(Family, copy.c_str(), &addr) != 1) throw std::invalid_argument("bad address");
  Bytes out(sizeof(addr));
  std::memcpy(out.data(), &addr, sizeof(addr));
  return out;
}

Bytes rdataA(std::string_view dotted_quad) { return addressBytes<AF_INET, in_addr>(dotted_quad); }

Bytes rdataAaaa(std::string_view text) { return addressBytes<AF_INET6, in6_addr>(text); }

Bytes rdataName(std::string_view dotted) { return wireName(dotted); }

Bytes rdataSoa(std::string_view mname, std::string_view rname, std::uint32_t serial,
               std::uint32_t refresh, std::uint32_t retry, std::uint32_t expire,
               std::uint32_t minimum) {
  Bytes out = concat({wireName(mname), wireName(rname)});
  for (std::uint32_t v : {serial, refresh, retry, expire, minimum}) appendU32(out, v);
  return out;
}

Bytes rdataTxt(std::initializer_list<std::string_view> strings) {
  Bytes out;
  for (auto s : strings) {
    out.push_back(static_cast<std::uint8_t>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
  }
  return out;
}

TestRecord record(std::string_view owner, std::uint16_t type, std::uint32_t ttl, Bytes rdata) {
  return TestRecord{wireName(owner), type, 1, ttl, std::move(rdata)};
}

MessageBuilder& MessageBuilder::id(std::uint16_t id) {
  id_ = id;
  return *this;
}

MessageBuilder& MessageBuilder::flags(std::uint16_t flags) {
  flags_ = flags;
  return *this;
}

MessageBuilder& MessageBuilder::rcode(std::uint8_t rcode) {
  flags_ = static_cast<std::uint16_t>((flags_ & 0xFFF0) | (rcode & 0x0F));
  return *this;
}

MessageBuilder& MessageBuilder::question(const Bytes& name, std::uint16_t type, std::uint16_t cls) {
  Bytes q = name;
  appendU16(q, type);
  appendU16(q, cls);
  question_ = std::move(q);
  return *this;
}

MessageBuilder& MessageBuilder::question(std::string_view name, std::uint16_t type,
                                         std::uint16_t cls) {
  return question(wireName(name), type, cls);
}

MessageBuilder& MessageBuilder::answer(TestRecord record) {
  answer_.push_back(std::move(record));
  return *this;
}

MessageBuilder& MessageBuilder::authority(TestRecord record) {
  authority_.push_back(std::move(record));
  return *this;
}

MessageBuilder& MessageBuilder::additional(TestRecord record) {
  additional_.push_back(std::move(record));
  return *this;
}

MessageBuilder& MessageBuilder::opt(std::uint16_t payload_size, bool dnssec_ok, Bytes options) {
  return additional(
      TestRecord{Bytes{0}, 41, payload_size, dnssec_ok ? 0x8000u : 0u, std::move(options)});
}

MessageBuilder& MessageBuilder::overrideCounts(std::uint16_t qd, std::uint16_t an, std::uint16_t ns,
                                               std::uint16_t ar) {
  counts_ = std::array<std::uint16_t, 4>{qd, an, ns, ar};
  return *this;
}

static void appendRecord(Bytes& out, const TestRecord& r) {
  out.insert(out.end(), r.owner.begin(), r.owner.end());
  appendU16(out, r.type);
  appendU16(out, r.cls);
  appendU32(out, r.ttl);
  appendU16(out, static_cast<std::uint16_t>(r.rdata.size()));
  out.insert(out.end(), r.rdata.begin(), r.rdata.end());
}

Bytes MessageBuilder::build() const {
  auto counts = counts_.value_or(std::array<std::uint16_t, 4>{
      static_cast<std::uint16_t>(question_ ? 1 : 0), static_cast<std::uint16_t>(answer_.size()),
      static_cast<std::uint16_t>(authority_.size()),
      static_cast<std::uint16_t>(additional_.size())});
  Bytes out;
  appendU16(out, id_);
  appendU16(out, flags_);
  for (auto c : counts) appendU16(out, c);
  if (question_) out.insert(out.end(), question_->begin(), question_->end());
  for (const auto* section : {&answer_, &authority_, &additional_})
    for (const auto& r : *section) appendRecord(out, r);
  return out;
}

// Reads an uncompressed name at `pos`; false on a pointer or a short packet.
static bool readPlainName(const Bytes& p, std::size_t& pos, Bytes& name) {
  name.clear();
  while (pos < p.size()) {
    std::uint8_t len = p[pos];
    if (len & 0xC0) return false;
    if (pos + 1 + len > p.size()) return false;
    name.insert(name.end(), p.begin() + static_cast<long>(pos),
                p.begin() + static_cast<long>(pos + 1 + len));
    pos += 1 + len;
    if (len == 0) return true;
  }
  return false;
}

std::optional<DecodedQuery> decodeQuery(const Bytes& p) {
  if (p.size() < 12) return std::nullopt;
  DecodedQuery q;
  q.id = readU16At(p, 0);
  q.flags = readU16At(p, 2);
  q.qdcount = readU16At(p, 4);
  q.ancount = readU16At(p, 6);
  q.nscount = readU16At(p, 8);
  q.arcount = readU16At(p, 10);
  std::size_t pos = 12;
  if (q.qdcount >= 1) {
    if (!readPlainName(p, pos, q.qname) || pos + 4 > p.size()) return std::nullopt;
    q.qtype = readU16At(p, pos);
    q.qclass = readU16At(p, pos + 2);
    pos += 4;
  }
  // Records: only the additional section of a query is expected to be non-empty.
  unsigned total = q.ancount + q.nscount + q.arcount;
  for (unsigned i = 0; i < total; ++i) {
    Bytes owner;
    if (!readPlainName(p, pos, owner) || pos + 10 > p.size()) return std::nullopt;
    std::uint16_t type = readU16At(p, pos);
    std::uint16_t cls = readU16At(p, pos + 2);
    std::uint32_t ttl = (std::uint32_t{readU16At(p, pos + 4)} << 16) | readU16At(p, pos + 6);
    std::uint16_t rdlen = readU16At(p, pos + 8);
    pos += 10;
    if (pos + rdlen > p.size()) return std::nullopt;
    if (type == 41 && i >= q.ancount + q.nscount) {
      q.has_opt = true;
      q.opt_owner = owner;
      q.opt_payload_size = cls;
      q.opt_ttl = ttl;
      q.opt_rdata.assign(p.begin() + static_cast<long>(pos),
                         p.begin() + static_cast<long>(pos + rdlen));
    }
    pos += rdlen;
  }
  if (pos != p.size()) return std::nullopt;
  return q;
}

std::string nameText(const Bytes& wire) {
  std::string out;
  std::size_t pos = 0;
  while (pos < wire.size() && wire[pos] != 0) {
    std::uint8_t len = wire[pos];
    out.append(reinterpret_cast<const char*>(wire.data() + pos + 1), len);
    out.push_back('.');
    pos += 1 + len;
  }
  return out.empty() ? "." : out;
}

MessageBuilder replyTo(const Bytes& query, std::uint16_t extra_flags) {
  MessageBuilder b;
  auto q = decodeQuery(query);
  if (!q) return b;
  b.id(q->id).flags(static_cast<std::uint16_t>(kFlagQr | extra_flags));
  if (q->qdcount >= 1) b.question(q->qname, q->qtype, q->qclass);
  return b;
}

}  // namespace dns::test
