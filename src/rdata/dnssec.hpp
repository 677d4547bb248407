// Record data of the DNSSEC types: DNSKEY, CDNSKEY and KEY; DS, CDS and DLV;
// RRSIG and SIG; NSEC, NSEC3 and NSEC3PARAM (RFC 4034, 5155, 7344, 2535, 4431).
//
// The readers check lengths only: algorithms, flags, protocol values, digest
// lengths and type bitmaps are kept as received and judged by the validator.
// Every name here (signers, next names) is written uncompressed (RFC 4034 4.1.1,
// 3.1.7). Byte slices of decoded values are views into the received message;
// DNSKEY.copyOwned makes a key that owns its bytes.
#pragma once

#include <cstdint>

#include "constants.hpp"
#include "name.hpp"
#include "rdata/byte_slice.hpp"
#include "rdata/fields.hpp"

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

// RFC 2535 KEY: the DNSKEY layout under its own type.
struct KEY {
  static constexpr QType kType = QType::key;
  std::uint16_t flags = 0;
  std::uint8_t protocol = 0;
  std::uint8_t algorithm = 0;
  ByteSlice public_key;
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

// RFC 4431 DLV: the DS layout under its own type.
struct DLV {
  static constexpr QType kType = QType::dlv;
  std::uint16_t key_tag = 0;
  std::uint8_t algorithm = 0;
  std::uint8_t digest_type = 0;
  ByteSlice digest;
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

// RFC 2535 SIG: the RRSIG layout under its own type. Unlike RRSIG it has no
// minimum length; a signer that runs past RDLENGTH is RdataLengthMismatch.
struct SIG {
  static constexpr QType kType = QType::sig;
  std::uint16_t type_covered = 0;
  std::uint8_t algorithm = 0;
  std::uint8_t labels = 0;
  std::uint32_t original_ttl = 0;
  std::uint32_t signature_expiration = 0;
  std::uint32_t signature_inception = 0;
  std::uint16_t key_tag = 0;
  DnsName signer_name;
  ByteSlice signature;
};

struct NSEC {
  static constexpr QType kType = QType::nsec;
  DnsName next_name;
  ByteSlice type_bitmaps;  // wire form, not parsed
};

// RFC 5155 3.2. Salt and hash are length-prefixed with one byte each, so a salt
// or hash over 255 bytes cannot be written (FieldTooLong).
struct NSEC3 {
  static constexpr QType kType = QType::nsec3;
  std::uint8_t hash_algorithm = 0;
  std::uint8_t flags = 0;
  std::uint16_t iterations = 0;
  ByteSlice salt;
  ByteSlice next_hashed;   // the raw hash bytes
  ByteSlice type_bitmaps;  // wire form, not parsed
};

struct NSEC3PARAM {
  static constexpr QType kType = QType::nsec3param;
  std::uint8_t hash_algorithm = 0;
  std::uint8_t flags = 0;
  std::uint16_t iterations = 0;
  ByteSlice salt;
};

namespace rdata {

// RFC 4034 2.1: flags, protocol, algorithm, then the key as the rest.
template <>
inline constexpr auto kLayout<DNSKEY> = layout<DNSKEY>(u16(&DNSKEY::flags), u8(&DNSKEY::protocol),
                                                       u8(&DNSKEY::algorithm), rest(&DNSKEY::public_key))
                                            .minLength(4);
template <> inline constexpr auto kLayout<CDNSKEY> = kLayout<DNSKEY>;
template <>
inline constexpr auto kLayout<KEY> =
    layout<KEY>(u16(&KEY::flags), u8(&KEY::protocol), u8(&KEY::algorithm), rest(&KEY::public_key)).minLength(4);

// RFC 4034 5.1: key tag, algorithm, digest type, then the digest as the rest.
template <>
inline constexpr auto kLayout<DS> =
    layout<DS>(u16(&DS::keytag), u8(&DS::algorithm), u8(&DS::digest_type), rest(&DS::digest)).minLength(4);
template <> inline constexpr auto kLayout<CDS> = kLayout<DS>;
template <>
inline constexpr auto kLayout<DLV> =
    layout<DLV>(u16(&DLV::key_tag), u8(&DLV::algorithm), u8(&DLV::digest_type), rest(&DLV::digest)).minLength(4);

// RFC 4034 3.1: 18 fixed bytes, the signer (at least one byte), the signature.
template <>
inline constexpr auto kLayout<RRSIG> =
    layout<RRSIG>(u16(&RRSIG::type_covered), u8(&RRSIG::algorithm), u8(&RRSIG::labels), u32(&RRSIG::original_ttl),
                  u32(&RRSIG::sig_expiration), u32(&RRSIG::sig_inception), u16(&RRSIG::keytag),
                  name(&RRSIG::signer_name, Compression::off), rest(&RRSIG::signature))
        .minLength(19);
template <>
inline constexpr auto kLayout<SIG> =
    layout<SIG>(u16(&SIG::type_covered), u8(&SIG::algorithm), u8(&SIG::labels), u32(&SIG::original_ttl),
                u32(&SIG::signature_expiration), u32(&SIG::signature_inception), u16(&SIG::key_tag),
                name(&SIG::signer_name, Compression::off), rest(&SIG::signature, Error::RdataLengthMismatch));

template <>
inline constexpr auto kLayout<NSEC> =
    layout<NSEC>(name(&NSEC::next_name, Compression::off), rest(&NSEC::type_bitmaps));

// RFC 5155 3.2 and 4.2; five bytes at least (the fixed fields and an empty salt).
template <>
inline constexpr auto kLayout<NSEC3> =
    layout<NSEC3>(u8(&NSEC3::hash_algorithm), u8(&NSEC3::flags), u16(&NSEC3::iterations), charString(&NSEC3::salt),
                  charString(&NSEC3::next_hashed), rest(&NSEC3::type_bitmaps))
        .minLength(5);
template <>
inline constexpr auto kLayout<NSEC3PARAM> =
    layout<NSEC3PARAM>(u8(&NSEC3PARAM::hash_algorithm), u8(&NSEC3PARAM::flags), u16(&NSEC3PARAM::iterations),
                       charString(&NSEC3PARAM::salt))
        .minLength(5);

}  // namespace rdata
}  // namespace dns
