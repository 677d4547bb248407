#include "support/record_text.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "support/test_packets.hpp"

namespace dns::test {

std::string text(const DnsName& name) {
  return nameText(Bytes(name.wireBytes().begin(), name.wireBytes().end()));
}

std::string describe(const DnsRecord& record) {
  std::string out = text(record.name) + " " + std::to_string(static_cast<int>(record.rtype));
  char buf[INET6_ADDRSTRLEN] = {};
  if (const A* a = record.rdata.get<A>()) {
    out += ' ';
    out += inet_ntop(AF_INET, a->addr.data(), buf, sizeof(buf));
  } else if (const AAAA* aaaa = record.rdata.get<AAAA>()) {
    out += ' ';
    out += inet_ntop(AF_INET6, aaaa->addr.data(), buf, sizeof(buf));
  } else if (const CNAME* cname = record.rdata.get<CNAME>()) {
    out += ' ';
    out += text(cname->target);
  } else if (const NS* ns = record.rdata.get<NS>()) {
    out += ' ';
    out += text(ns->nsdname);
  } else if (const RRSIG* rrsig = record.rdata.get<RRSIG>()) {
    out += ' ';
    out += std::to_string(rrsig->type_covered);
  }
  return out;
}

std::string describeWithTtl(const DnsRecord& record) {
  std::string out = describe(record);
  out.insert(out.find(' '), " " + std::to_string(record.ttl));
  return out;
}

namespace {

template <typename Describe>
std::vector<std::string> describeSection(std::span<const std::uint8_t> packet, Section section, Describe describe_one) {
  std::vector<std::string> out;
  auto message = DnsMessage::parse(packet);
  EXPECT_TRUE(message) << errorName(message.error());
  if (!message) return out;
  for (const DnsRecord& record : message->records) {
    if (record.section == section) out.push_back(describe_one(record));
  }
  return out;
}

}  // namespace

std::vector<std::string> sectionOf(std::span<const std::uint8_t> packet, Section section) {
  return describeSection(packet, section, describe);
}

std::vector<std::string> sectionWithTtlsOf(std::span<const std::uint8_t> packet, Section section) {
  return describeSection(packet, section, describeWithTtl);
}

}  // namespace dns::test
