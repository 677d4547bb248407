#include "support/hostile_server.hpp"

#include <optional>
#include <utility>

namespace dns::test {
namespace {

constexpr std::uint16_t kTypeA = 1;
constexpr std::uint16_t kTypeNs = 2;
constexpr std::uint16_t kTypeTxt = 16;
constexpr std::uint16_t kTypeAaaa = 28;
constexpr std::uint16_t kTypeOpt = 41;
constexpr std::uint16_t kClassChaos = 3;

// Offset just past the question of a message whose question name is
// uncompressed (every message the honest authorities build).
std::size_t questionEnd(const Bytes& message) {
  std::size_t at = 12;
  while (at < message.size() && message[at] != 0) at += message[at] + 1u;
  return at + 1 + 4;
}

Bytes recordBytes(std::string_view owner, std::uint16_t type, std::uint16_t cls, std::uint32_t ttl,
                  const Bytes& rdata) {
  Bytes out = wireName(owner);
  appendU16(out, type);
  appendU16(out, cls);
  appendU32(out, ttl);
  appendU16(out, static_cast<std::uint16_t>(rdata.size()));
  out.insert(out.end(), rdata.begin(), rdata.end());
  return out;
}

// `record` as the first answer record of `reply`. The honest replies write
// every name in full, so no compression pointer moves with the shift.
Bytes withAnswerFirst(Bytes reply, const Bytes& record) {
  reply.insert(reply.begin() + static_cast<std::ptrdiff_t>(questionEnd(reply)), record.begin(), record.end());
  const std::uint16_t ancount = readU16At(reply, 6);
  reply[6] = static_cast<std::uint8_t>((ancount + 1) >> 8);
  reply[7] = static_cast<std::uint8_t>(ancount + 1);
  return reply;
}

// `reply` with its question replaced by (name, type, cls).
Bytes withQuestion(const Bytes& reply, std::string_view name, std::uint16_t type, std::uint16_t cls) {
  Bytes out(reply.begin(), reply.begin() + 12);
  const Bytes question = wireName(name);
  out.insert(out.end(), question.begin(), question.end());
  appendU16(out, type);
  appendU16(out, cls);
  out.insert(out.end(), reply.begin() + static_cast<std::ptrdiff_t>(questionEnd(reply)), reply.end());
  return out;
}

std::string askedName(const Query& query) { return nameText(query.decoded()->qname); }

Bytes withoutQuestion(const Bytes& reply) {
  Bytes out(reply.begin(), reply.begin() + 12);
  out[4] = 0;
  out[5] = 0;
  out.insert(out.end(), reply.begin() + static_cast<std::ptrdiff_t>(questionEnd(reply)), reply.end());
  return out;
}

// A referral to `zone`, whose one name server has the address `glue`.
Bytes referral(const Query& query, const std::string& zone, const std::string& glue) {
  const std::string host = "ns." + zone;
  return replyTo(query.bytes)
      .authority(record(zone, kTypeNs, 3600, rdataName(host)))
      .additional(record(host, kTypeA, 3600, rdataA(glue)))
      .build();
}

Bytes truncated(Bytes reply) {
  reply[2] |= 0x02;
  return reply;
}

// The honest reply spoiled in the way of `kind`; none for silence.
std::optional<Bytes> spoil(Misbehaviour kind, const Query& query, Bytes reply, const std::string& zone,
                           const std::string& self) {
  switch (kind) {
    case Misbehaviour::honest:
      return reply;
    case Misbehaviour::silent:
      return std::nullopt;
    case Misbehaviour::wrong_id:
      reply[1] = static_cast<std::uint8_t>(reply[1] + 1);
      return reply;
    case Misbehaviour::qr_clear:
      reply[2] &= 0x7F;
      return reply;
    case Misbehaviour::opcode_notify:
      reply[2] = static_cast<std::uint8_t>((reply[2] & 0x87) | (4 << 3));
      return reply;
    case Misbehaviour::other_question_name:
      return withQuestion(reply, "elsewhere." + zone, query.decoded()->qtype, 1);
    case Misbehaviour::other_question_type:
      return withQuestion(reply, askedName(query), kTypeAaaa, 1);
    case Misbehaviour::other_question_class:
      return withQuestion(reply, askedName(query), query.decoded()->qtype, kClassChaos);
    case Misbehaviour::no_question:
      return withoutQuestion(reply);
    case Misbehaviour::garbage: {
      Bytes junk(reply.begin(), reply.begin() + 2);
      for (int i = 0; i < 60; ++i) junk.push_back(static_cast<std::uint8_t>(i * 37 + 11));
      return junk;
    }
    case Misbehaviour::undecodable_body:
      return replyTo(query.bytes, kFlagAa).overrideCounts(1, 1, 0, 0).build();
    case Misbehaviour::pointer_loop: {
      Bytes looped = replyTo(query.bytes, kFlagAa).overrideCounts(1, 1, 0, 0).build();
      const Bytes self_pointer = pointer(static_cast<std::uint16_t>(looped.size()));
      looped.insert(looped.end(), self_pointer.begin(), self_pointer.end());
      const Bytes rest = concat({{0, 1, 0, 1, 0, 0, 0, 60, 0, 4}, rdataA("6.6.6.6")});
      looped.insert(looped.end(), rest.begin(), rest.end());
      return looped;
    }
    case Misbehaviour::opt_in_answer:
      return withAnswerFirst(reply, recordBytes(".", kTypeOpt, 1232, 0, {}));
    case Misbehaviour::chaos_in_answer:
      return withAnswerFirst(reply, recordBytes(askedName(query), kTypeTxt, kClassChaos, 60, rdataTxt({"ch"})));
    case Misbehaviour::foreign_record:
      return withAnswerFirst(reply, recordBytes("www.victim.test", kTypeA, 1, 86400, rdataA("6.6.6.6")));
    case Misbehaviour::referral_to_itself:
      return referral(query, zone, self);
    case Misbehaviour::referral_upwards:
      return referral(query, "test.", self);
    case Misbehaviour::referral_sideways:
      return referral(query, "victim.test.", self);
    case Misbehaviour::truncated_tcp_silent:
      if (query.transport == Transport::tcp) return std::nullopt;
      return truncated(std::move(reply));
    case Misbehaviour::truncated_tcp_answers:
      if (query.transport == Transport::tcp) return reply;
      return truncated(std::move(reply));
  }
  return std::nullopt;
}

}  // namespace

Handler misbehaving(Misbehaviour kind, const MiniAuthority& honest, const std::string& zone,
                    const std::string& self) {
  return [kind, honest, zone = MiniAuthority::canonical(zone), self](const Query& query) -> std::optional<Bytes> {
    auto reply = honest.answer(query);
    if (!reply) return std::nullopt;
    return spoil(kind, query, std::move(*reply), zone, self);
  };
}

ScriptHandler onTheWire(WireMisbehaviour kind, const MiniAuthority& honest) {
  return [kind, honest](const Query& query) -> Script {
    auto answer = honest.answer(query);
    if (!answer) return {};
    const Bytes& reply = *answer;
    const Bytes other = withQuestion(reply, "elsewhere.test", query.decoded()->qtype, 1);
    const bool tcp = query.transport == Transport::tcp;
    switch (kind) {
      case WireMisbehaviour::wrong_id_first: {
        Bytes wrong = reply;
        wrong[1] = static_cast<std::uint8_t>(wrong[1] + 1);
        return Script{{Send{wrong}, Send{reply, 30}}};
      }
      case WireMisbehaviour::other_port_first:
        return Script{{Send{reply, 0, ReplySource::other_port}, Send{reply, 30}}};
      case WireMisbehaviour::other_address_only:
        return Script{{Send{reply, 0, ReplySource::other_address}}};
      case WireMisbehaviour::other_question_first:
        return Script{{Send{other}, Send{reply, 30}}};
      case WireMisbehaviour::tcp_other_message_first:
        if (!tcp) return Script{{Send{truncated(reply)}}};
        return Script{{Send{other}, Send{reply, 30}}};
      case WireMisbehaviour::tcp_accepts_but_is_silent:
        if (!tcp) return Script{{Send{truncated(reply)}}};
        return Script{};
      case WireMisbehaviour::tcp_closes_at_once:
        if (!tcp) return Script{{Send{truncated(reply)}}};
        return Script{{}, true};
    }
    return {};
  };
}

}  // namespace dns::test
