// Record data of the DNSSEC types: DNSKEY and CDNSKEY; DS and CDS; RRSIG; NSEC
// (RFC 4034, 7344). NSEC3 and NSEC3PARAM live in rdata/misc.hpp, the historic
// KEY, DLV and SIG in rdata/obsolete.hpp.
//
// The readers check lengths only: algorithms, flags, protocol values, digest
// lengths and type bitmaps are kept as received and judged by the validator.
// Every name here (signers, next names) is written uncompressed (RFC 4034 4.1.1,
// 3.1.7). Byte slices of decoded values are views into the received message;
// DNSKEY.copyOwned makes a key that owns its bytes.
#pragma once

#include <cstdint>

#include "codec/constants.hpp"
#include "codec/name.hpp"
#include "codec/rdata/byte_slice.hpp"
#include "codec/rdata/fields.hpp"

namespace dns {

struct DNSKEY {
  static constexpr QType kType = QType::dnskey;
  std::uint16_t flags = 0;
  std::uint8_t protocol = 0;
  std::uint8_t algorithm = 0;
  ByteSlice public_key;

  // A copy whose public key is owned (shared by its copies), so that it
  // outlives the message it was decoded from. Error: OutOfMemory.
  [[nodiscard]] Result<DNSKEY> copyOwned() const noexcept;
  // Releases an owned public key (the bytes are freed with their last holder);
  // the key is empty afterwards.
  void deinitOwned() noexcept { public_key.release(); }
};

// Child copy of a DNSKEY (RFC 7344); same payload, read and written for type 60.
struct CDNSKEY : DNSKEY {
  static constexpr QType kType = QType::cdnskey;
};

struct DS {
  static constexpr QType kType = QType::ds;
  std::uint16_t keytag = 0;
  std::uint8_t algorithm = 0;
  std::uint8_t digest_type = 0;
  ByteSlice digest;  // any length; not checked against the digest type
};

// Child copy of a DS (RFC 7344); same payload, read and written for type 59.
struct CDS : DS {
  static constexpr QType kType = QType::cds;
};

struct RRSIG {
  static constexpr QType kType = QType::rrsig;
  std::uint16_t type_covered = 0;
  std::uint8_t algorithm = 0;
  std::uint8_t labels = 0;
  std::uint32_t original_ttl = 0;
  std::uint32_t sig_expiration = 0;  // seconds since 1970, as received
  std::uint32_t sig_inception = 0;   // seconds since 1970, as received
  std::uint16_t keytag = 0;
  DnsName signer_name;
  ByteSlice signature;
};

struct NSEC {
  static constexpr QType kType = QType::nsec;
  DnsName next_name;
  ByteSlice type_bitmaps;  // wire form, not parsed
};

namespace rdata {

// RFC 4034 2.1: flags, protocol, algorithm, then the key as the rest.
template <>
inline constexpr auto kLayout<DNSKEY> = layout<DNSKEY>(u16(&DNSKEY::flags), u8(&DNSKEY::protocol),
                                                       u8(&DNSKEY::algorithm), rest(&DNSKEY::public_key))
                                            .minLength(4);
template <> inline constexpr auto kLayout<CDNSKEY> = kLayout<DNSKEY>;

// RFC 4034 5.1: key tag, algorithm, digest type, then the digest as the rest.
template <>
inline constexpr auto kLayout<DS> =
    layout<DS>(u16(&DS::keytag), u8(&DS::algorithm), u8(&DS::digest_type), rest(&DS::digest)).minLength(4);
template <> inline constexpr auto kLayout<CDS> = kLayout<DS>;

// RFC 4034 3.1: 18 fixed bytes, the signer (at least one byte), the signature.
template <>
inline constexpr auto kLayout<RRSIG> =
    layout<RRSIG>(u16(&RRSIG::type_covered), u8(&RRSIG::algorithm), u8(&RRSIG::labels), u32(&RRSIG::original_ttl),
                  u32(&RRSIG::sig_expiration), u32(&RRSIG::sig_inception), u16(&RRSIG::keytag),
                  name(&RRSIG::signer_name, Compression::off), rest(&RRSIG::signature))
        .minLength(19);

template <>
inline constexpr auto kLayout<NSEC> =
    layout<NSEC>(name(&NSEC::next_name, Compression::off), rest(&NSEC::type_bitmaps));

}  // namespace rdata
}  // namespace dns
