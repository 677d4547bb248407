#include "support/mini_authority.hpp"

#include <algorithm>
#include <cctype>

namespace dns::test {
namespace {

constexpr std::uint16_t kTypeNs = 2;
constexpr std::uint16_t kTypeCname = 5;
constexpr std::uint16_t kTypeSoa = 6;
constexpr std::uint16_t kTypeA = 1;
constexpr std::uint16_t kTypeAaaa = 28;
constexpr std::uint16_t kTypeDs = 43;
constexpr std::uint16_t kTypeRrsig = 46;
constexpr int kMaxInZoneChase = 8;

}  // namespace

TestRecord toTestRecord(const MiniAuthority::Record& record) {
  return TestRecord{wireName(record.owner), record.type, 1, record.ttl, record.rdata};
}

std::string MiniAuthority::canonical(std::string_view name) {
  std::string out(name);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (out.empty() || out.back() != '.') out.push_back('.');
  return out;
}

bool MiniAuthority::isAtOrBelow(const std::string& name, const std::string& zone) {
  if (zone == ".") return true;
  if (name == zone) return true;
  return name.size() > zone.size() && name.ends_with(zone) &&
         name[name.size() - zone.size() - 1] == '.';
}

MiniAuthority& MiniAuthority::zone(std::string_view origin, std::uint32_t soa_ttl,
                                   std::uint32_t soa_minimum) {
  std::string apex = canonical(origin);
  std::string host = apex == "." ? "ns.root." : "ns." + apex;
  Record soa{apex, kTypeSoa, soa_ttl,
             rdataSoa(host, "hostmaster." + (apex == "." ? std::string("root.") : apex), 1,
                      3600, 600, 86400, soa_minimum),
             ""};
  zones_.push_back(Zone{apex, soa});
  return *this;
}

MiniAuthority& MiniAuthority::add(std::string_view owner, std::uint16_t type, std::uint32_t ttl,
                                  Bytes rdata) {
  records_.push_back(Record{canonical(owner), type, ttl, std::move(rdata), ""});
  return *this;
}

MiniAuthority& MiniAuthority::a(std::string_view owner, std::string_view address,
                                std::uint32_t ttl) {
  return add(owner, kTypeA, ttl, rdataA(address));
}

MiniAuthority& MiniAuthority::aaaa(std::string_view owner, std::string_view address,
                                   std::uint32_t ttl) {
  return add(owner, kTypeAaaa, ttl, rdataAaaa(address));
}

MiniAuthority& MiniAuthority::ns(std::string_view owner, std::string_view target,
                                 std::uint32_t ttl) {
  add(owner, kTypeNs, ttl, rdataName(target));
  records_.back().target = canonical(target);
  return *this;
}

MiniAuthority& MiniAuthority::cname(std::string_view owner, std::string_view target,
                                    std::uint32_t ttl) {
  add(owner, kTypeCname, ttl, rdataName(target));
  records_.back().target = canonical(target);
  return *this;
}

MiniAuthority& MiniAuthority::glue(std::string_view owner, std::uint16_t type, Bytes rdata,
                                   std::uint32_t ttl) {
  extra_glue_.push_back(Record{canonical(owner), type, ttl, std::move(rdata), ""});
  return *this;
}

const MiniAuthority::Zone* MiniAuthority::zoneFor(const std::string& name) const {
  const Zone* best = nullptr;
  for (const auto& zone : zones_) {
    if (!isAtOrBelow(name, zone.origin)) continue;
    if (best == nullptr || zone.origin.size() > best->origin.size()) best = &zone;
  }
  return best;
}

std::optional<std::string> MiniAuthority::cutFor(const Zone& zone, const std::string& name) const {
  std::optional<std::string> cut;
  for (const auto& record : records_) {
    if (record.type != kTypeNs || record.owner == zone.origin) continue;
    if (!isAtOrBelow(record.owner, zone.origin) || !isAtOrBelow(name, record.owner)) continue;
    if (!cut || cut->size() > record.owner.size()) cut = record.owner;
  }
  return cut;
}

std::vector<const MiniAuthority::Record*> MiniAuthority::recordsAt(const std::string& owner,
                                                                   std::uint16_t type) const {
  std::vector<const Record*> found;
  for (const auto& record : records_) {
    if (record.owner == owner && record.type == type) found.push_back(&record);
  }
  return found;
}

bool MiniAuthority::nameExists(const Zone& zone, const std::string& name) const {
  if (name == zone.origin) return true;
  return std::any_of(records_.begin(), records_.end(),
                     [&](const Record& r) { return isAtOrBelow(r.owner, name); });
}

Bytes MiniAuthority::referral(const Bytes& query, const std::string& cut) const {
  MessageBuilder reply = replyTo(query);
  std::vector<std::string> targets;
  for (const Record* ns : recordsAt(cut, kTypeNs)) {
    reply.authority(toTestRecord(*ns));
    targets.push_back(ns->target);
  }
  auto isTarget = [&](const Record& r) {
    return (r.type == kTypeA || r.type == kTypeAaaa) &&
           std::find(targets.begin(), targets.end(), r.owner) != targets.end();
  };
  for (const auto& record : records_) {
    if (isTarget(record)) reply.additional(toTestRecord(record));
  }
  for (const auto& record : extra_glue_) {
    if (isTarget(record)) reply.additional(toTestRecord(record));
  }
  return reply.build();
}

Bytes MiniAuthority::authoritative(const Bytes& query, const Zone& zone, std::string name,
                                   std::uint16_t qtype) const {
  const std::string asked = name;
  MessageBuilder reply = replyTo(query, kFlagAa);
  for (int hop = 0; hop < kMaxInZoneChase; ++hop) {
    auto wanted = recordsAt(name, qtype);
    if (!wanted.empty()) {
      for (const Record* r : wanted) reply.answer(toTestRecord(*r));
      addSignatures(reply, name, qtype);
      return reply.build();
    }
    auto alias = recordsAt(name, kTypeCname);
    if (alias.empty() || qtype == kTypeCname) break;
    reply.answer(toTestRecord(*alias.front()));
    addSignatures(reply, name, kTypeCname);
    name = alias.front()->target;
    // A target outside this zone, or behind one of its cuts, is left to the resolver.
    if (zoneFor(name) != &zone || cutFor(zone, name)) return reply.build();
  }
  // A chain that ends inside the zone without data is answered by its links alone.
  if (name != asked) return reply.build();
  reply.authority(toTestRecord(zone.soa));
  if (!nameExists(zone, name)) reply.rcode(3);
  return reply.build();
}

// RFC 4035 3.1.1: an answered RRset comes with the RRSIGs that cover it.
void MiniAuthority::addSignatures(MessageBuilder& reply, const std::string& owner, std::uint16_t type) const {
  if (type == kTypeRrsig) return;
  for (const Record* sig : recordsAt(owner, kTypeRrsig)) {
    if (sig->rdata.size() >= 2 && readU16At(sig->rdata, 0) == type) reply.answer(toTestRecord(*sig));
  }
}

std::optional<Bytes> MiniAuthority::answer(const Query& query) const {
  auto decoded = query.decoded();
  if (!decoded || decoded->qdcount != 1) return std::nullopt;
  const std::string name = canonical(nameText(decoded->qname));
  const Zone* zone = zoneFor(name);
  if (zone == nullptr) return replyTo(query.bytes).rcode(5).build();
  auto cut = cutFor(*zone, name);
  // The parent side of a cut answers for the DS RRset itself.
  if (cut && !(decoded->qtype == kTypeDs && name == *cut)) return referral(query.bytes, *cut);
  return authoritative(query.bytes, *zone, name, decoded->qtype);
}

Handler MiniAuthority::handler() const {
  auto snapshot = std::make_shared<const MiniAuthority>(*this);
  return [snapshot](const Query& query) { return snapshot->answer(query); };
}

}  // namespace dns::test
