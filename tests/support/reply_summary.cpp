#include "support/reply_summary.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "codec/record.hpp"
#include "support/record_text.hpp"

namespace dns::test {
namespace {

std::string quotedStrings(std::span<const std::uint8_t> data) {
  std::string out;
  for (std::size_t at = 0; at < data.size(); at += 1 + data[at]) {
    if (!out.empty()) out += ' ';
    out += '"';
    out.append(reinterpret_cast<const char*>(data.data() + at + 1), std::min<std::size_t>(data[at], data.size() - at - 1));
    out += '"';
  }
  return out;
}

std::string dataText(const DnsRecord& record) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (const A* a = record.rdata.get<A>()) return inet_ntop(AF_INET, a->addr.data(), buf, sizeof(buf));
  if (const AAAA* aaaa = record.rdata.get<AAAA>()) return inet_ntop(AF_INET6, aaaa->addr.data(), buf, sizeof(buf));
  if (const NS* ns = record.rdata.get<NS>()) return text(ns->nsdname);
  if (const CNAME* cname = record.rdata.get<CNAME>()) return text(cname->target);
  if (const MX* mx = record.rdata.get<MX>()) return std::to_string(mx->preference) + " " + text(mx->exchange);
  if (const SOA* soa = record.rdata.get<SOA>()) {
    return text(soa->mname) + " " + text(soa->rname) + " " + std::to_string(soa->serial);
  }
  if (const TXT* txt = record.rdata.get<TXT>()) return quotedStrings(txt->data.view());
  return "";
}

}  // namespace

ReplySummary summarize(std::span<const std::uint8_t> reply) {
  ReplySummary out;
  auto message = DnsMessage::parse(reply);
  EXPECT_TRUE(message) << errorName(message.error());
  if (!message) return out;
  out.id = message->header.id();
  out.flags_byte2 = reply[2];
  out.flags_byte3 = reply[3];
  out.qdcount = message->header.qdCount();
  if (out.qdcount == 1) {
    out.question = text(message->question_name) + " " + std::to_string(static_cast<int>(message->question_type)) +
                   " " + std::to_string(static_cast<int>(message->question_class));
  }
  for (const DnsRecord& record : message->records) {
    if (record.rtype == QType::opt) {
      const auto* raw = record.rdata.get<RData::Unknown>();
      out.opt = OptSummary{static_cast<std::uint16_t>(record.rclass), static_cast<std::uint8_t>(record.ttl >> 24),
                           static_cast<std::uint8_t>(record.ttl >> 16), (record.ttl & 0x8000) != 0,
                           raw ? std::vector<std::uint8_t>(raw->data.view().begin(), raw->data.view().end())
                               : std::vector<std::uint8_t>{}};
      continue;
    }
    std::string line = text(record.name) + " " + std::to_string(record.ttl) + " " +
                       std::to_string(static_cast<int>(record.rtype));
    if (const std::string data = dataText(record); !data.empty()) line += " " + data;
    switch (record.section) {
      case Section::answer:
        out.answer.push_back(line);
        break;
      case Section::authority:
        out.authority.push_back(line);
        break;
      default:
        out.additional.push_back(line);
        break;
    }
  }
  return out;
}

}  // namespace dns::test
