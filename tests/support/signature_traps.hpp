// Signed hierarchies whose answers would cost a validator signature checks out
// of all proportion (the "KeyTrap" shapes): a zone whose DNSKEY RRset, signed
// by the genuine key its DS stands for, also holds many keys sharing one key
// tag, and answers covered by many RRSIGs naming that tag, none of which
// verifies. The junk keys are real points (P-256) or RSA keys of the sizes
// asked for, so that every check a validator attempts costs what it costs an
// attacker's victim.
//
//   root (anchor_key)   signs its DNSKEY RRset and the DS of every trap zone
//   <zone>              the genuine key (Ed25519, flags 257) and the junk keys
//                       (or, with `ds_flood`, keys each with a DS at the root);
//                       every name one label below it (www.<zone>, or any
//                       other, so that a client may ask new names) an A
//                       RRset under the junk RRSIGs (question A), or the
//                       DNSKEY RRset with them (question DNSKEY); with
//                       `glueless` > 0 also the root's child fan-<zone>,
//                       delegated to ns1.<zone> ... nsN.<zone> without glue,
//                       whose A RRsets carry the junk RRSIGs (question
//                       www.fan-<zone> A)
//
// Both servers are handlers of the scripted servers: served through the
// engine's seam or on loopback alike.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "codec/rdata/dnssec.hpp"
#include "support/mini_authority.hpp"
#include "support/test_signer.hpp"

namespace dns::test {

struct TrapShape {
  std::string zone;            // "collide.": a child of the root
  std::uint8_t algorithm = 13;  // of the junk keys and RRSIGs: 8, 10 (RSA) or 13 (P-256)
  int keys = 0;                 // junk keys, all of one key tag
  int rrsigs = 0;               // junk RRSIGs over the answer, all naming that tag
  std::uint16_t qtype = 1;      // the hostile question: 1 (A) or 48 (DNSKEY)
  std::size_t modulus_bits = 2048;  // RSA keys
  std::size_t exponent_bits = 17;   // RSA keys
  int glueless = 0;             // name servers of fan-<zone>, none with glue
  // The root's DS for the zone stands for the first junk key instead of the
  // genuine one (an RSA key outside the sizes a validator uses, say).
  bool ds_for_first_junk_key = false;
  // DS records at the root for as many further keys of the zone (Ed25519,
  // each of its own key tag, none of which signs anything), before the DS of
  // the genuine key.
  int ds_flood = 0;
  // www.<zone>, and any other name one label below the zone, is the first
  // of a chain of this many CNAMEs in the zone (c1.<zone>, ...) ending in an
  // A record, all signed by the genuine key.
  int cnames = 0;

  // The name the hostile question asks.
  std::string question() const;
};

// An RSA public key field (RFC 3110 section 2): the exponent's length (in
// three bytes when it exceeds 255), the exponent, then the modulus.
Bytes rfc3110Key(const Bytes& exponent, const Bytes& modulus);

class TrapHierarchy {
 public:
  // The shapes' zones, their name servers at `zone_address`; signatures valid
  // from `now_unix` - 1 day to + 1 day.
  TrapHierarchy(std::span<const TrapShape> shapes, const std::string& zone_address, std::int64_t now_unix);

  // The root zone (to be served at the root hints) and the trap zones.
  const MiniAuthority& root() const { return root_; }
  Handler zones() const;
  // A signed zone beside the traps, "good.": www.good. A 192.0.2.80.
  static constexpr const char* kGoodName = "www.good.";
  // The root's key, borrowing this object; as "257 3 15 <base64>".
  DNSKEY anchor() const { return anchor_key_.dnskey(); }
  std::string anchorText() const;

 private:
  void addTrap(const TrapShape& shape, const std::string& zone_address);
  void addSigned(MiniAuthority& server, const TestZoneKey& key, const std::string& owner, std::uint16_t type,
                 const std::vector<Bytes>& rdatas);

  std::uint32_t inception_;
  std::uint32_t expiration_;
  TestZoneKey anchor_key_{"."};
  std::vector<std::unique_ptr<TestZoneKey>> zone_keys_;
  MiniAuthority root_;
  MiniAuthority zones_;
  struct JunkAnswer {
    std::string zone;
    Bytes address;
    std::vector<Bytes> rrsigs;  // over an A RRset one label below the zone
  };
  std::vector<JunkAnswer> junk_answers_;
  struct Chain {
    std::string zone;
    TestZoneKey key;
  };
  std::vector<Chain> chains_;  // zones whose names one label below start a chain of CNAMEs
};

}  // namespace dns::test
