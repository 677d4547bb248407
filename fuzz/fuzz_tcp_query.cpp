// Feeds arbitrary bytes to the authoritative server's answering path as one
// DNS-over-TCP message (without its length prefix), against a loaded zone.
//
// The first byte chooses the server and the client: bit 0 a server with a DNS
// cookie secret (else one with a response cache), bit 1 an IPv6 client. The
// rest is the query.
//
// Every query gets a reply: a complete message that parses again, with QR set,
// the query's ID (0 for a message shorter than a header), one of the codes the
// server gives, at most one question, and the query's question when it has one.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <unistd.h>

#include "auth/backends/memory.hpp"
#include "auth/server.hpp"
#include "codec/header.hpp"
#include "codec/record.hpp"
#include "fuzz_check.hpp"

namespace {

using dns::DnsServer;
using dns::MemoryBackend;

constexpr std::string_view kZone = R"($ORIGIN example.com.
$TTL 300
@ IN SOA ns1 admin 2024010100 3600 900 604800 60
@ IN NS ns1
@ IN NS ns2.example.com.
@ IN NS ns.other.test.
@ IN MX 10 mail
@ IN A 192.0.2.1
@ IN TXT "v=spf1 -all" "second string"
ns1 IN A 192.0.2.53
ns1 IN AAAA 2001:db8::53
ns2 IN A 192.0.2.54
mail IN A 192.0.2.25
www IN A 192.0.2.80
www IN AAAA 2001:db8::80
alias IN CNAME www
srv._tcp IN SRV 0 5 5060 www
info IN HINFO "pc" "linux"
a.b.c IN PTR www
)";

struct Servers {
  MemoryBackend backend;
  dns::DnsName origin;
  std::unique_ptr<DnsServer<MemoryBackend>> cached;
  std::unique_ptr<DnsServer<MemoryBackend>> cookies;
};

Servers& servers() {
  static Servers* s = [] {
    auto* out = new Servers();
    const std::string path =
        (std::filesystem::temp_directory_path() / ("fuzz_tcp_query_" + std::to_string(::getpid()) + ".zone")).string();
    std::ofstream(path) << kZone;
    out->backend.init(dns::IoContext());
    out->origin = dns::DnsName::fromStr("example.com.").value();
    if (!out->backend.loadZone(path, out->origin, 300)) std::abort();
    std::filesystem::remove(path);
    out->cached = std::move(*DnsServer<MemoryBackend>::init(dns::IoContext(), out->backend,
                                                            {.response_cache_capacity = 64}));
    out->cookies = std::move(*DnsServer<MemoryBackend>::init(dns::IoContext(), out->backend,
                                                             {.cookie_secret_hex = "00112233445566778899aabbccddeeff"}));
    return out;
  }();
  return *s;
}

std::uint16_t idOf(std::span<const std::uint8_t> message) {
  return message.size() >= 12 ? dns::readU16(message.data()) : 0;
}

bool knownCode(std::uint8_t rcode) { return rcode <= 5; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Servers& s = servers();
  const std::uint8_t choice = data[0];
  const std::span<const std::uint8_t> query(data + 1, size - 1);
  DnsServer<MemoryBackend>& server = (choice & 1) ? *s.cookies : *s.cached;
  const auto client = dns::SocketAddress::fromIp((choice & 2) ? "2001:db8::7" : "192.0.2.7", 40000).value();

  auto reply = server.answerTcpQuery(query, client, s.origin);
  FUZZ_CHECK(reply.has_value());
  FUZZ_CHECK(reply->size() >= 12 && reply->size() <= 65535);
  FUZZ_CHECK(idOf(*reply) == idOf(query));
  const auto parsed = dns::DnsMessage::parse(*reply);
  FUZZ_CHECK(parsed.has_value());
  FUZZ_CHECK(parsed->header.qr());
  FUZZ_CHECK(knownCode(static_cast<std::uint8_t>(parsed->header.rcode())));
  FUZZ_CHECK(parsed->header.qdCount() <= 1);
  const auto asked = dns::DnsMessage::parse(query);
  if (asked && asked->header.qdCount() == 1 && parsed->header.qdCount() == 1) {
    FUZZ_CHECK(parsed->question_name.eql(asked->question_name));
    FUZZ_CHECK(parsed->question_type == asked->question_type);
  }
  // Answers come only for names in the zone.
  if (parsed->header.anCount() > 0) {
    FUZZ_CHECK(parsed->header.aa());
    FUZZ_CHECK(parsed->question_name.isPartOf(s.origin));
  }
  return 0;
}
