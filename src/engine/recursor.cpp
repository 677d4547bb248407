#include "engine/recursor.hpp"

namespace dns {

VoidResult Recursor::init(const IoContext& io_context, const RecursorSettings& settings,
                          bool dnssec_validation) {
  DNS_ASSIGN_OR_RETURN(root_servers,
                       NameserverSet::loadRoots(settings.root_hints, settings.nameserver_port));
  io = io_context;
  DNS_RETURN_IF_ERROR(cache.init(io));
  trust_store.init(settings.root_ksk);
  default_nameserver_port = settings.nameserver_port;
  validation_enabled = dnssec_validation;
  if (settings.exchange != nullptr) {
    exchange_ = settings.exchange;
  } else {
    exchange_ = &network_.emplace(io);
  }
  return {};
}

void Recursor::deinit() {
  cache.deinit();
  trust_store.deinit();
}

}  // namespace dns
