// Name servers of a hostile signed hierarchy on loopback, for
// scripts/signature-flood.sh: the root on the first address, the trap zones
// of support/signature_traps on the second, both at one port of the kernel's
// choosing. Prints "port <n>" and "anchor 257 3 15 <base64>" (the root key,
// for VEXA_TEST_ROOT_KSK) on standard output, then serves until standard
// input closes. A UDP reply longer than 1232 bytes goes out truncated, as an
// authoritative server sends it, so that it is asked again over TCP.
//
//   loopback_traps <root-address> <zone-address>
//
// The trap zones: collide. (100 P-256 keys of one tag, 50 RRSIGs over each
// A answer), big. (a DNSKEY RRset of 700 such keys, 58 KB, and 60 RRSIGs),
// bigexp. (80 RSA-3072 keys with 3071-bit exponents, 150 RRSIGs), fan-glue.
// (40 glueless name servers, each address under 48 keys and 38 RRSIGs of
// glue.), dsflood. (1,000 DS records at the root, each for another of its
// 1,001 keys, and any name one label below it the start of a chain of 3
// signed CNAMEs) and good. (www.good. A, signed as it should be).
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "support/scripted_server.hpp"
#include "support/signature_traps.hpp"

namespace {

using dns::test::Bytes;

constexpr std::size_t kMaxUdpReply = 1232;

dns::test::Handler truncatingOverUdp(dns::test::Handler plain) {
  return [plain](const dns::test::Query& query) -> std::optional<Bytes> {
    std::optional<Bytes> reply = plain(query);
    if (!reply || query.transport != dns::test::Transport::udp || reply->size() <= kMaxUdpReply) return reply;
    return dns::test::replyTo(query.bytes, dns::test::kFlagAa | dns::test::kFlagTc).build();
  };
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: loopback_traps <root-address> <zone-address>\n", stderr);
    return 2;
  }
  const std::vector<dns::test::TrapShape> shapes{
      {.zone = "collide.", .keys = 100, .rrsigs = 50},
      {.zone = "big.", .keys = 700, .rrsigs = 60},
      {.zone = "bigexp.", .algorithm = 8, .keys = 80, .rrsigs = 150, .modulus_bits = 3072, .exponent_bits = 3071},
      {.zone = "glue.", .keys = 48, .rrsigs = 38, .glueless = 40},
      {.zone = "dsflood.", .ds_flood = 1000, .cnames = 3},
  };
  const dns::test::TrapHierarchy traps(shapes, argv[2], std::time(nullptr));
  auto root = dns::test::ScriptedServer::start({.address = argv[1]}, truncatingOverUdp(traps.root().handler()));
  if (!root) return 1;
  auto zones = dns::test::ScriptedServer::start({.address = argv[2], .port = root->port()},
                                                truncatingOverUdp(traps.zones()));
  if (!zones) return 1;
  std::printf("port %u\nanchor %s\n", static_cast<unsigned>(root->port()), traps.anchorText().c_str());
  std::fflush(stdout);
  while (std::fgetc(stdin) != EOF) {
  }
  return 0;
}
