#include "support/signature_traps.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

#include "dnssec/trust_anchor.hpp"
#include "dnssec/validator.hpp"
#include "support/test_names.hpp"
#include "support/wire_builder.hpp"

namespace dns::test {
namespace {

constexpr std::uint16_t kTypeA = 1, kTypeCname = 5, kTypeRrsig = 46, kTypeDnskey = 48;
constexpr std::uint16_t kTypeDs = 43;
constexpr std::uint16_t kZoneKeyFlag = 0x0100;
// The key tag every junk key and RRSIG of a trap shares.
constexpr std::uint16_t kJunkTag = 0x4b54;

void require(bool ok, int line) {
  if (ok) return;
  std::fprintf(stderr, "signature_traps.cpp:%d: failed\n", line);
  std::abort();
}
#define REQUIRE(ok) require(ok, __LINE__)

Bytes randomBytes(std::size_t size) {
  Bytes bytes(size);
  REQUIRE(RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) == 1);
  return bytes;
}

// A random odd number of exactly `bits` bits, big-endian.
Bytes randomNumber(std::size_t bits) {
  Bytes number = randomBytes((bits + 7) / 8);
  const std::size_t spare = number.size() * 8 - bits;
  number.front() = static_cast<std::uint8_t>((number.front() | 0x80) >> spare);
  number.back() |= 1;
  return number;
}

// A P-256 public key (x then y, RFC 6605 section 4) of a fresh key pair.
Bytes p256PublicKey() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"),
                                                          EVP_PKEY_free);
  REQUIRE(key != nullptr);
  Bytes point(65);
  std::size_t length = 0;
  REQUIRE(EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(),
                                          &length) == 1 &&
          length == 65);
  return Bytes(point.begin() + 1, point.end());
}

// An RFC 3110 key with a random modulus and exponent of the sizes asked for.
Bytes rsaPublicKey(std::size_t modulus_bits, std::size_t exponent_bits) {
  const Bytes exponent = exponent_bits == 17 ? Bytes{0x01, 0x00, 0x01} : randomNumber(exponent_bits);
  return rfc3110Key(exponent, randomNumber(modulus_bits));
}

// RFC 4034 appendix B over protocol 3, `algorithm` and `key`, flags left out.
std::uint32_t sumWithoutFlags(std::uint8_t algorithm, const Bytes& key) {
  std::uint32_t sum = (3u << 8) | algorithm;
  for (std::size_t i = 0; i < key.size(); ++i) sum += (i & 1) != 0 ? key[i] : std::uint32_t{key[i]} << 8;
  return sum;
}

// Flags with the Zone Key bit that give the key kJunkTag; none when no
// such flags exist for this key.
std::optional<std::uint16_t> flagsForJunkTag(std::uint8_t algorithm, const Bytes& key) {
  const std::uint32_t rest = sumWithoutFlags(algorithm, key);
  for (std::uint32_t flags = kZoneKeyFlag; flags <= 0xffff; ++flags) {
    if ((flags & kZoneKeyFlag) == 0) continue;
    std::uint32_t sum = rest + flags;
    sum += (sum >> 16) & 0xffff;
    if ((sum & 0xffff) == kJunkTag) return static_cast<std::uint16_t>(flags);
  }
  return std::nullopt;
}

// DNSKEY record data of a junk key of the shape, tag kJunkTag.
Bytes junkDnskey(const TrapShape& shape) {
  for (;;) {
    const Bytes key = shape.algorithm == 13 ? p256PublicKey() : rsaPublicKey(shape.modulus_bits, shape.exponent_bits);
    if (const auto flags = flagsForJunkTag(shape.algorithm, key)) {
      return PacketBuilder().u16(*flags).u8(3).u8(shape.algorithm).raw(key).bytes();
    }
  }
}

// A signature that costs a full check: for P-256, r and s below the group
// order; for RSA, a number below the modulus.
Bytes junkSignature(const TrapShape& shape) {
  if (shape.algorithm == 13) {
    Bytes signature = randomBytes(64);
    signature[0] &= 0x7f;
    signature[32] &= 0x7f;
    return signature;
  }
  Bytes signature = randomBytes((shape.modulus_bits + 7) / 8);
  signature[0] = 0;
  return signature;
}

std::size_t labelCount(const std::string& name) {
  std::size_t labels = 0;
  for (char c : name) labels += c == '.' ? 1 : 0;
  return name == "." ? 0 : labels;
}

Bytes junkRrsig(const TrapShape& shape, const std::string& owner, std::uint16_t type, std::uint32_t inception,
                std::uint32_t expiration) {
  const RRSIG rrsig{.type_covered = type, .algorithm = shape.algorithm,
                    .labels = static_cast<std::uint8_t>(labelCount(owner)), .original_ttl = 3600,
                    .sig_expiration = expiration, .sig_inception = inception, .keytag = kJunkTag,
                    .signer_name = makeName(shape.zone), .signature = {}};
  auto part = serializeRRSIG(rrsig);
  REQUIRE(part.has_value());
  Bytes out = *part;
  const Bytes signature = junkSignature(shape);
  out.insert(out.end(), signature.begin(), signature.end());
  return out;
}

// DS record data (digest type 2) for the key with record data `dnskey`.
Bytes dsRdataOf(const std::string& zone, const Bytes& dnskey) {
  const Bytes key(dnskey.begin() + 4, dnskey.end());
  const DNSKEY parsed{.flags = static_cast<std::uint16_t>((dnskey[0] << 8) | dnskey[1]), .protocol = dnskey[2],
                      .algorithm = dnskey[3], .public_key = ByteSlice(std::span<const std::uint8_t>(key))};
  auto digest = computeDNSKEYDigest(makeName(zone), parsed, 2);
  REQUIRE(digest && *digest);
  return PacketBuilder().u16(kJunkTag).u8(parsed.algorithm).u8(2).raw((*digest)->view()).bytes();
}

std::string fanZone(const TrapShape& shape) { return "fan-" + shape.zone; }

// DNSKEY record data of `count` Ed25519-sized keys of random bytes, flags 257,
// whose key tags differ from each other and from `taken`.
std::vector<Bytes> keysOfTheirOwnTags(int count, std::uint16_t taken) {
  std::vector<Bytes> keys;
  std::vector<bool> used(65536, false);
  used[taken] = true;
  while (static_cast<int>(keys.size()) < count) {
    const Bytes key = randomBytes(32);
    const std::uint32_t rest = sumWithoutFlags(15, key);
    std::uint32_t sum = rest + 257;
    sum += (sum >> 16) & 0xffff;
    const std::uint16_t tag = static_cast<std::uint16_t>(sum & 0xffff);
    if (used[tag]) continue;
    used[tag] = true;
    keys.push_back(PacketBuilder().u16(257).u8(3).u8(15).raw(key).bytes());
  }
  return keys;
}

std::string linkName(const std::string& zone, int link) { return "c" + std::to_string(link) + "." + zone; }

// www or a link of a chain: names of the zone's data.
bool namesChainData(const std::string& label) {
  return label == "www" || (label.size() > 1 && label[0] == 'c' &&
                            label.find_first_not_of("0123456789", 1) == std::string::npos);
}

}  // namespace

Bytes rfc3110Key(const Bytes& exponent, const Bytes& modulus) {
  Bytes key;
  if (exponent.size() <= 255) {
    key.push_back(static_cast<std::uint8_t>(exponent.size()));
  } else {
    key = {0, static_cast<std::uint8_t>(exponent.size() >> 8), static_cast<std::uint8_t>(exponent.size())};
  }
  key.insert(key.end(), exponent.begin(), exponent.end());
  key.insert(key.end(), modulus.begin(), modulus.end());
  return key;
}

std::string TrapShape::question() const {
  if (glueless > 0) return "www." + fanZone(*this);
  return qtype == kTypeDnskey ? zone : "www." + zone;
}

TrapHierarchy::TrapHierarchy(std::span<const TrapShape> shapes, const std::string& zone_address,
                             std::int64_t now_unix)
    : inception_(static_cast<std::uint32_t>(now_unix - 86400)),
      expiration_(static_cast<std::uint32_t>(now_unix + 86400)) {
  root_.zone(".");
  addSigned(root_, anchor_key_, ".", kTypeDnskey, {anchor_key_.dnskeyRdata()});
  // No hostile question: its answer is signed below.
  const TrapShape good{.zone = "good.", .qtype = 0};
  addTrap(good, zone_address);
  addSigned(zones_, *zone_keys_.back(), kGoodName, kTypeA, {rdataA("192.0.2.80")});
  for (const TrapShape& shape : shapes) addTrap(shape, zone_address);
}

std::string TrapHierarchy::anchorText() const {
  const Bytes key = anchor_key_.dnskeyRdata();
  std::string text(4 * ((key.size() - 4 + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), key.data() + 4,
                                     static_cast<int>(key.size() - 4));
  text.resize(static_cast<std::size_t>(length));
  return "257 3 15 " + text;
}

void TrapHierarchy::addSigned(MiniAuthority& server, const TestZoneKey& key, const std::string& owner,
                              std::uint16_t type, const std::vector<Bytes>& rdatas) {
  for (const Bytes& rdata : rdatas) server.add(owner, type, 3600, rdata);
  server.add(owner, kTypeRrsig, 3600, key.sign(owner, type, rdatas, 3600, inception_, expiration_));
}

void TrapHierarchy::addTrap(const TrapShape& shape, const std::string& zone_address) {
  const std::string& zone = shape.zone;
  zone_keys_.push_back(std::make_unique<TestZoneKey>(zone));
  const TestZoneKey& key = *zone_keys_.back();
  root_.ns(zone, "ns." + zone).a("ns." + zone, zone_address);

  zones_.zone(zone);
  zones_.a("ns." + zone, zone_address);
  std::vector<Bytes> dnskeys{key.dnskeyRdata()};
  for (int i = 0; i < shape.keys; ++i) dnskeys.push_back(junkDnskey(shape));
  const bool junk_ds = shape.ds_for_first_junk_key && shape.keys > 0;
  std::vector<Bytes> ds;
  for (const Bytes& flood_key : keysOfTheirOwnTags(shape.ds_flood, key.keytag())) {
    dnskeys.push_back(flood_key);
    ds.push_back(dsRdataOf(zone, flood_key));
  }
  ds.push_back(junk_ds ? dsRdataOf(zone, dnskeys[1]) : key.dsRdata());
  addSigned(root_, anchor_key_, zone, kTypeDs, ds);
  // The junk RRSIGs come first, so that a validator meets them before the
  // signature that verifies.
  for (int i = 0; shape.qtype == kTypeDnskey && i < shape.rrsigs; ++i) {
    zones_.add(zone, kTypeRrsig, 3600, junkRrsig(shape, zone, kTypeDnskey, inception_, expiration_));
  }
  addSigned(zones_, key, zone, kTypeDnskey, dnskeys);
  if (shape.glueless > 0) {
    for (int i = 1; i <= shape.glueless; ++i) root_.ns(fanZone(shape), "ns" + std::to_string(i) + "." + zone);
  }
  if (shape.cnames > 0) {
    addSigned(zones_, key, "www." + zone, kTypeCname, {rdataName(linkName(zone, 1))});
    for (int link = 1; link < shape.cnames; ++link) {
      addSigned(zones_, key, linkName(zone, link), kTypeCname, {rdataName(linkName(zone, link + 1))});
    }
    addSigned(zones_, key, linkName(zone, shape.cnames), kTypeA, {rdataA(zone_address)});
    chains_.push_back(Chain{.zone = MiniAuthority::canonical(zone), .key = key});
  }
  if (shape.qtype == kTypeA && shape.rrsigs > 0) {
    JunkAnswer junk{.zone = MiniAuthority::canonical(zone), .address = rdataA(zone_address), .rrsigs = {}};
    for (int i = 0; i < shape.rrsigs; ++i) {
      junk.rrsigs.push_back(junkRrsig(shape, "www." + zone, kTypeA, inception_, expiration_));
    }
    junk_answers_.push_back(std::move(junk));
  }
}

// An RRSIG's data names no owner, only its label count: the junk RRSIGs made
// for www.<zone> stand for any name one label below the zone.
Handler TrapHierarchy::zones() const {
  return [plain = zones_.handler(), junk_answers = junk_answers_, chains = chains_, inception = inception_,
          expiration = expiration_](const Query& query) -> std::optional<Bytes> {
    const auto decoded = query.decoded();
    if (!decoded || decoded->qtype != kTypeA) return plain(query);
    const std::string qname = MiniAuthority::canonical(nameText(decoded->qname));
    const std::size_t dot = qname.find('.');
    if (dot == std::string::npos || qname.starts_with("ns.")) return plain(query);
    // A new name of a chain's zone: its CNAME to the chain, signed now.
    for (const Chain& chain : chains) {
      if (qname.substr(dot + 1) != chain.zone || namesChainData(qname.substr(0, dot))) continue;
      const Bytes target = rdataName(linkName(chain.zone, 1));
      MessageBuilder reply = replyTo(query.bytes, kFlagAa);
      reply.answer(record(qname, kTypeCname, 3600, target));
      reply.answer(record(qname, kTypeRrsig, 3600, chain.key.sign(qname, kTypeCname, {target}, 3600, inception,
                                                                  expiration)));
      return reply.build();
    }
    for (const JunkAnswer& junk : junk_answers) {
      if (qname.substr(dot + 1) != junk.zone) continue;
      MessageBuilder reply = replyTo(query.bytes, kFlagAa);
      reply.answer(record(qname, kTypeA, 3600, junk.address));
      for (const Bytes& rrsig : junk.rrsigs) reply.answer(record(qname, kTypeRrsig, 3600, rrsig));
      return reply.build();
    }
    return plain(query);
  };
}

}  // namespace dns::test
