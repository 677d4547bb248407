#include "codec/constants.hpp"

namespace dns {

bool isSupported(std::uint8_t algorithm) noexcept {
  switch (static_cast<DnssecAlgorithm>(algorithm)) {
    case DnssecAlgorithm::rsasha256:
    case DnssecAlgorithm::rsasha512:
    case DnssecAlgorithm::ecdsap256sha256:
    case DnssecAlgorithm::ecdsap384sha384:
    case DnssecAlgorithm::ed25519:
      return true;
    default:
      return false;
  }
}

std::optional<std::size_t> digestLength(std::uint8_t type) noexcept {
  switch (static_cast<DigestType>(type)) {
    case DigestType::sha1:
      return 20;
    case DigestType::sha256:
    case DigestType::gost:
      return 32;
    case DigestType::sha384:
      return 48;
  }
  return std::nullopt;
}

}  // namespace dns
