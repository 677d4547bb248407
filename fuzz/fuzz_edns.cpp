// Reads the EDNS information of arbitrary messages, checks it against the OPT
// record it came from, writes it back with addOpt and reads it again.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "codec/edns.hpp"
#include "fuzz_check.hpp"
#include "codec/record.hpp"
#include "codec/writer.hpp"

namespace {

// The options of an OPT RDATA as code, length, data triples; false when the
// bytes do not split into whole options.
bool splitOptions(std::span<const std::uint8_t> data, std::vector<dns::EdnsOption>& out) {
  while (!data.empty()) {
    if (data.size() < 4) return false;
    const std::uint16_t code = dns::readU16(data.data());
    const std::size_t length = dns::readU16(data.data() + 2);
    if (data.size() - 4 < length) return false;
    out.push_back({code, data.subspan(4, length)});
    data = data.subspan(4 + length);
  }
  return true;
}

void checkRoundTrip(const dns::EdnsInfo& info) {
  std::vector<dns::EdnsOption> options;
  if (!splitOptions(info.options_data, options)) return;
  auto pw = dns::PacketWriter::init(dns::DnsName::root(), dns::QType::a, dns::QClass::in);
  FUZZ_CHECK(pw.has_value());
  const dns::AddOptOptions opts{
      .options = options, .ext_rcode = info.ext_rcode, .version = info.version, .dnssec_ok = info.dnssec_ok};
  FUZZ_CHECK(dns::addOpt(*pw, info.udp_payload_size, opts).has_value());
  const auto bytes = pw->finish();
  FUZZ_CHECK(bytes.has_value());
  const auto message = dns::DnsMessage::parse(*bytes);
  FUZZ_CHECK(message.has_value());
  const auto again = dns::EdnsInfo::fromQuery(*message);
  FUZZ_CHECK(again.has_value() && again->has_value());
  FUZZ_CHECK((*again)->udp_payload_size == dns::clampUdpPayloadSize(info.udp_payload_size));
  FUZZ_CHECK((*again)->ext_rcode == info.ext_rcode);
  FUZZ_CHECK((*again)->version == info.version);
  FUZZ_CHECK((*again)->dnssec_ok == info.dnssec_ok);
  FUZZ_CHECK(std::ranges::equal((*again)->options_data, info.options_data));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> packet(data, size);
  const auto message = dns::DnsMessage::parse(packet);
  if (!message) return 0;

  const auto info = dns::EdnsInfo::parseEdnsInfo(*message);
  const auto response = dns::EdnsInfo::fromResponse(*message);
  if (!info) {
    FUZZ_CHECK(info.error() == dns::Error::MalformedEdns);
    FUZZ_CHECK(!response.has_value());
    return 0;
  }
  FUZZ_CHECK(response.has_value() == info->has_value());
  if (!info->has_value()) return 0;

  const dns::EdnsInfo& edns = **info;
  FUZZ_CHECK(edns.udp_payload_size == response->udp_payload_size);
  // The options are a view of the packet, inside it.
  FUZZ_CHECK(edns.options_data.empty() ||
             (edns.options_data.data() >= packet.data() &&
              edns.options_data.data() + edns.options_data.size() <= packet.data() + packet.size()));
  checkRoundTrip(edns);
  return 0;
}
