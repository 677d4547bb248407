#include "codec/dns_name_context.hpp"

namespace dns {

std::uint64_t DnsNameContext::hash(const DnsName& name) noexcept { return name.hash(); }

bool DnsNameContext::eql(const DnsName& a, const DnsName& b) noexcept { return a.eql(b); }

}  // namespace dns
