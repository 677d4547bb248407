// Verifies hostile RRSIGs: arbitrary keys, signatures, signer names, labels
// fields and RRsets (the answer records of an arbitrary message) go through
// verifyRRSIG, and arbitrary RRSIG parts through rrsetDigest. Every outcome
// must be a verdict or one of the named errors.
//
// Input: algorithm selector (1 byte), labels (1), key length (2) and key,
// signature length (2) and signature, signer length (1) and signer wire bytes
// (taken as they are, so labels over 63 bytes or past the end are possible),
// then a DNS message whose answer records form the RRset.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "codec/record.hpp"
#include "dnssec/canonical.hpp"
#include "dnssec/validator.hpp"
#include "fuzz_check.hpp"

namespace {

using dns::Error;

class Input {
 public:
  explicit Input(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::uint8_t u8() { return take(1).empty() ? 0 : bytes_[pos_ - 1]; }
  std::uint16_t u16() { return static_cast<std::uint16_t>((u8() << 8) | u8()); }
  std::span<const std::uint8_t> take(std::size_t n) {
    n = std::min(n, bytes_.size() - pos_);
    auto out = bytes_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  std::span<const std::uint8_t> rest() { return take(bytes_.size() - pos_); }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

constexpr std::array<std::uint8_t, 8> kAlgorithms{8, 10, 13, 14, 15, 5, 16, 253};

bool namedVerifyError(Error e) {
  switch (e) {
    case Error::AlgorithmNotSupported: case Error::SignatureNotYetValid: case Error::SignatureExpired:
    case Error::EmptyRRset: case Error::MixedNames: case Error::MixedTypes: case Error::MixedClasses:
    case Error::InvalidRRSIG: case Error::InvalidPublicKey: case Error::InvalidSignature:
    case Error::NonCanonical: case Error::OutOfMemory:
      return true;
    default:
      return false;
  }
}

// The RRSIG part with the raw signer bytes, as a peer could send it.
std::vector<std::uint8_t> rawRrsigPart(const dns::RRSIG& rrsig, std::span<const std::uint8_t> signer) {
  std::vector<std::uint8_t> part(dns::kRrsigFixedBytes, 0);
  part[1] = rrsig.algorithm;
  part[3] = rrsig.labels;
  part[7] = 60;
  part.insert(part.end(), signer.begin(), signer.end());
  return part;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in({data, size});
  dns::RRSIG rrsig;
  rrsig.algorithm = kAlgorithms[in.u8() % kAlgorithms.size()];
  rrsig.labels = in.u8();
  const auto key = in.take(in.u16());
  rrsig.signature = dns::ByteSlice(in.take(in.u16()));
  const auto signer = in.take(in.u8());
  rrsig.signer_name.len = static_cast<std::uint8_t>(signer.size());
  std::copy(signer.begin(), signer.end(), rrsig.signer_name.storage.begin());
  rrsig.sig_inception = 0;
  rrsig.sig_expiration = 0xFFFFFFFF;
  rrsig.original_ttl = 60;

  auto message = dns::DnsMessage::parse(in.rest());
  if (!message) return 0;
  std::vector<dns::DnsRecord> rrset;
  for (const auto& record : message->records) {
    if (record.section == dns::Section::answer) rrset.push_back(record);
  }
  if (!rrset.empty()) rrsig.type_covered = static_cast<std::uint16_t>(rrset.front().rtype);

  const auto verdict = dns::verifyRRSIG(rrsig, key, rrset, 1'700'000'000);
  FUZZ_CHECK(verdict || namedVerifyError(verdict.error()));

  if (auto canonical = dns::CanonicalRRset::init(rrset)) {
    dns::ByteBufferSink sink;
    const auto digested = dns::rrsetDigest(rawRrsigPart(rrsig, signer), *canonical, sink);
    FUZZ_CHECK(digested || digested.error() == Error::InvalidRRSIG || digested.error() == Error::OutOfMemory);
  }
  return 0;
}
