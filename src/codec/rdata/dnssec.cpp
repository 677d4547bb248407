#include "codec/rdata/dnssec.hpp"

namespace dns {

Result<DNSKEY> DNSKEY::copyOwned() const noexcept {
  DNS_ASSIGN_OR_RETURN(ByteSlice key, ByteSlice::copyOwned(public_key));
  return DNSKEY{.flags = flags, .protocol = protocol, .algorithm = algorithm, .public_key = std::move(key)};
}

}  // namespace dns
