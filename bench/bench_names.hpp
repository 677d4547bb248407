// Names for benchmark inputs, built from dotted text without the codec's own
// parsers so that only the code under measurement is timed.
#pragma once

#include <cstdint>
#include <string>

#include "codec/name.hpp"

namespace bench {

inline dns::DnsName nameOf(const std::string& dotted) {
  dns::DnsName name;
  std::size_t out = 0;
  std::size_t begin = 0;
  while (begin < dotted.size()) {
    std::size_t dot = dotted.find('.', begin);
    if (dot == std::string::npos) dot = dotted.size();
    name.storage[out++] = static_cast<std::uint8_t>(dot - begin);
    for (std::size_t i = begin; i < dot; ++i) name.storage[out++] = static_cast<std::uint8_t>(dotted[i]);
    begin = dot + 1;
  }
  name.storage[out++] = 0;
  name.len = static_cast<std::uint8_t>(out);
  return name;
}

}  // namespace bench
