#include "engine/recursor.hpp"

namespace dns {

VoidResult Recursor::init(const IoContext& io_context, bool dnssec_validation) {
  io = io_context;
  DNS_RETURN_IF_ERROR(cache.init(io));
  trust_store.init();
  default_nameserver_port = build_settings::kNameserverPort;
  validation_enabled = dnssec_validation;
  return {};
}

void Recursor::deinit() {
  cache.deinit();
  trust_store.deinit();
}

}  // namespace dns
