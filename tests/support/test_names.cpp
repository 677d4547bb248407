#include "support/test_names.hpp"

#include <cstdint>
#include <stdexcept>

namespace dns::test {

DnsName dnsName(std::string_view dotted) {
  if (dotted.ends_with('.')) dotted.remove_suffix(1);
  DnsName name;
  std::size_t pos = 0;
  auto put = [&](std::uint8_t byte) {
    if (pos >= name.storage.size()) throw std::invalid_argument("test name too long");
    name.storage[pos++] = byte;
  };
  while (!dotted.empty()) {
    const std::size_t dot = dotted.find('.');
    const std::string_view label = dotted.substr(0, dot);
    if (label.empty() || label.size() > kMaxLabelLength) throw std::invalid_argument("bad test label");
    put(static_cast<std::uint8_t>(label.size()));
    for (char c : label) put(static_cast<std::uint8_t>(c));
    dotted = dot == std::string_view::npos ? std::string_view{} : dotted.substr(dot + 1);
  }
  put(0);
  name.len = static_cast<std::uint8_t>(pos);
  return name;
}

}  // namespace dns::test
