// The set of upstream name servers one resolution step asks.
//
// A set holds at most 13 addresses, in the order they were learned (glue order,
// NS order or root-hint order); producers stop at 13 and no server is ever
// ranked, reordered or forgotten.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/error.hpp"
#include "base/io.hpp"
#include "codec/rdata.hpp"

namespace dns {

struct NameserverSet {
  static constexpr std::size_t kCapacity = 13;

  std::size_t count = 0;
  std::array<SocketAddress, kCapacity> addrs{};

  // The root servers named by `hints` (numeric addresses), in their order,
  // with `port`; the first 13 when there are more. Error: InvalidAddress.
  [[nodiscard]] static Result<NameserverSet> loadRoots(std::span<const std::string_view> hints,
                                                       std::uint16_t port);

  // Adds `addr` at the end; dropped silently once the set is full.
  void append(const SocketAddress& addr);
  // The held addresses, in order.
  std::span<const SocketAddress> slice() const { return {addrs.data(), count}; }
  // Makes this set a copy of `other`.
  void replace(const NameserverSet& other);

  bool empty() const { return count == 0; }
  bool full() const { return count == kCapacity; }
};

// The address of an A or AAAA record's data with `port`; none for any other type.
std::optional<SocketAddress> nameserverAddress(const RData& rdata, std::uint16_t port);

}  // namespace dns
