// Zone keys for tests: Ed25519 key pairs made in the test (RFC 8080), the
// DNSKEY and DS record data they stand for, and RRSIG record data signed with
// them over the canonical form of RFC 4034 section 3.1.8.1.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "codec/rdata/dnssec.hpp"

namespace dns::test {

using Bytes = std::vector<std::uint8_t>;

class TestZoneKey {
 public:
  // A fresh key of `zone` ("example.test."), flags 257 (zone key, SEP).
  // With an `algorithm` other than 15 the key's DNSKEY, DS and RRSIG records
  // name that algorithm over the same Ed25519 key and signatures: a key of an
  // algorithm the validator does not implement, or one whose signatures are
  // not what its algorithm says.
  explicit TestZoneKey(std::string zone, std::uint16_t flags = 257, std::uint8_t algorithm = 15);
  // An RSA/SHA-256 key (algorithm 8, exponent 65537) of `modulus_bits`, flags
  // 257. A `genuine` one signs; otherwise its modulus is a random odd number
  // of that size whose factors no one knows and its signatures are random
  // numbers below it: a key a validator must refuse before any arithmetic
  // (generating a genuine key of 8192 bits takes seconds).
  TestZoneKey(std::string zone, std::size_t modulus_bits, bool genuine);

  const std::string& zone() const { return zone_; }
  // DNSKEY record data: flags, protocol 3, the algorithm, the public key.
  Bytes dnskeyRdata() const;
  // The key as the engine's trust anchor takes it; borrows this object.
  DNSKEY dnskey() const;
  std::uint16_t keytag() const;
  // DS record data for this key: digest type 1 (SHA-1), 2 (SHA-256) or 4
  // (SHA-384). Any other type carries the SHA-256 digest under that type's
  // number (for type 3, GOST, a digest of the right length that no validator
  // here computes).
  Bytes dsRdata(std::uint8_t digest_type = 2) const;
  // RRSIG record data over the RRset of `owner` and `type` with these record
  // data, original TTL `ttl`, valid from `inception` to `expiration`.
  Bytes sign(std::string_view owner, std::uint16_t type, const std::vector<Bytes>& rdatas, std::uint32_t ttl,
             std::uint32_t inception, std::uint32_t expiration) const;

 private:
  struct KeyDeleter {
    void operator()(void* key) const;
  };
  std::string zone_;
  std::uint16_t flags_;
  std::uint8_t algorithm_;
  std::shared_ptr<void> key_;  // EVP_PKEY; none for a key that is not genuine
  Bytes public_key_;
  std::size_t signature_size_ = 64;
};

}  // namespace dns::test
