// DnsNameContext: hashing and equality of DnsName for name-keyed hash maps.
//
// Stateless; usable as both the hasher and the key-equality functor:
//   std::unordered_map<DnsName, V, DnsNameContext, DnsNameContext>
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec/name.hpp"

namespace dns {

struct DnsNameContext {
  // DnsName::hash (case-insensitive).
  [[nodiscard]] static std::uint64_t hash(const DnsName& name) noexcept;
  // DnsName::eql (case-insensitive).
  [[nodiscard]] static bool eql(const DnsName& a, const DnsName& b) noexcept;

  std::size_t operator()(const DnsName& name) const noexcept { return static_cast<std::size_t>(hash(name)); }
  bool operator()(const DnsName& a, const DnsName& b) const noexcept { return eql(a, b); }
};

}  // namespace dns
