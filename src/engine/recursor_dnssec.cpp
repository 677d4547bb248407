#include "engine/recursor_dnssec.hpp"

namespace dns {

Result<bool> validateResponseWithTransport(Recursor& /*recursor*/,
                                           const UpstreamEngine& /*upstream*/,
                                           const DnsMessage& /*response*/) {
  return false;
}

}  // namespace dns
