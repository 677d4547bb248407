// Test-side construction of wire bytes, independent of the codec under test:
// names from dotted text and packets assembled byte by byte.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

#include "codec/name.hpp"

namespace dns::test {

// Uncompressed wire form of a dotted name ("" and "." are the root). Labels are
// taken as they are: no escapes, no length checks.
inline std::vector<std::uint8_t> wireName(std::string_view dotted) {
  std::vector<std::uint8_t> out;
  while (!dotted.empty() && dotted != ".") {
    const std::size_t dot = dotted.find('.');
    const std::string_view label = dotted.substr(0, dot);
    out.push_back(static_cast<std::uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    dotted = dot == std::string_view::npos ? std::string_view{} : dotted.substr(dot + 1);
  }
  out.push_back(0);
  return out;
}

// A DnsName holding exactly the given wire bytes (at most 255).
inline DnsName nameFromWire(std::span<const std::uint8_t> wire) {
  DnsName name;
  for (std::size_t i = 0; i < wire.size(); ++i) name.storage[i] = wire[i];
  name.len = static_cast<std::uint8_t>(wire.size());
  return name;
}

inline DnsName makeName(std::string_view dotted) { return nameFromWire(wireName(dotted)); }

// Appends wire items to a byte vector; each call returns *this for chaining.
class PacketBuilder {
 public:
  PacketBuilder& u8(std::uint8_t v) {
    bytes_.push_back(v);
    return *this;
  }
  PacketBuilder& u16(std::uint16_t v) { return u8(static_cast<std::uint8_t>(v >> 8)).u8(static_cast<std::uint8_t>(v)); }
  PacketBuilder& u32(std::uint32_t v) { return u16(static_cast<std::uint16_t>(v >> 16)).u16(static_cast<std::uint16_t>(v)); }
  PacketBuilder& raw(std::span<const std::uint8_t> b) {
    bytes_.insert(bytes_.end(), b.begin(), b.end());
    return *this;
  }
  PacketBuilder& raw(std::initializer_list<std::uint8_t> b) { return raw(std::span<const std::uint8_t>(b.begin(), b.size())); }
  PacketBuilder& zeros(std::size_t n) {
    bytes_.resize(bytes_.size() + n, 0);
    return *this;
  }
  // Labels of a dotted name, terminator included.
  PacketBuilder& name(std::string_view dotted) { return raw(wireName(dotted)); }
  // Labels of a dotted name without the terminator (to be followed by a pointer).
  PacketBuilder& labels(std::string_view dotted) {
    const auto wire = wireName(dotted);
    return raw(std::span<const std::uint8_t>(wire).first(wire.size() - 1));
  }
  PacketBuilder& pointer(std::uint16_t offset) { return u16(static_cast<std::uint16_t>(0xC000 | offset)); }
  // A 12-byte header.
  PacketBuilder& header(std::uint16_t id, std::uint16_t flags, std::uint16_t qd, std::uint16_t an,
                        std::uint16_t ns, std::uint16_t ar) {
    return u16(id).u16(flags).u16(qd).u16(an).u16(ns).u16(ar);
  }

  std::size_t size() const { return bytes_.size(); }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

}  // namespace dns::test
