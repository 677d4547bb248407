// Feeds arbitrary bytes as the upstream reply to one resolution step, through
// the engine's upstream seam: the first byte picks the question's type, the
// rest is the reply, with the request's ID written over its first two bytes
// (an ID is 16 bits that anybody can guess; everything after it must be
// judged). The reply passes the network exchange's own acceptance
// (ExpectedReply), and an accepted one goes through the state machine:
// classification, referrals, CNAMEs, result building and caching. Every later
// exchange of the resolution (a referral's servers, a CNAME target, a name
// server's address) meets silence, at once.
//
// Whatever the bytes, the resolution ends with a result or one of the
// engine's errors; a result is a well-formed message with QR and RA, ID 0,
// the question asked, no OPT record, and in its answer section only records
// of class IN of the type asked, CNAME or RRSIG; and the answer cache holds
// exactly that packet for the question, unless its TTL is 0 (then nothing).
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "codec/header.hpp"
#include "codec/record.hpp"
#include "engine/recursor.hpp"
#include "engine/resolver.hpp"
#include "fuzz_check.hpp"

namespace {

using dns::Error;
using dns::QType;

// Time stands still: nothing in one step waits.
class StillClock final : public dns::Clock {
 public:
  std::int64_t wallSeconds() const override { return 1'700'000'000; }
  std::int64_t wallMicros() const override { return 1'700'000'000'000'000; }
  std::int64_t monotonicMs() const override { return 1'000'000; }
  void sleepMs(std::uint64_t) const override {}
};

// The first exchange gets the fuzzer's reply, every later one silence.
class OneReply final : public dns::UpstreamExchange {
 public:
  explicit OneReply(std::span<const std::uint8_t> reply) : reply_(reply.begin(), reply.end()) {}

  dns::Result<dns::QueryResult> exchange(std::span<const dns::SocketAddress> servers, const dns::DnsName& name,
                                         QType qtype,
                                         const dns::UpstreamEngine&) override {
    if (used_) return std::unexpected(Error::Timeout);
    used_ = true;
    DNS_ASSIGN_OR_RETURN(dns::UpstreamRequest request, dns::prepareUpstreamRequest(dns::IoContext(clock_), name, qtype));
    std::vector<std::uint8_t> packet = reply_;
    if (packet.size() >= 2) {
      packet[0] = request.packet[0];
      packet[1] = request.packet[1];
    }
    DNS_ASSIGN_OR_RETURN(const dns::ExpectedReply expected, dns::ExpectedReply::of(request.packet, request.query_id));
    if (!expected.matches(packet)) return std::unexpected(Error::Timeout);  // ignored: the wait runs out
    if (dns::Header::fromSlice(packet).tc()) return std::unexpected(Error::Timeout);  // TCP stays silent
    auto message = dns::DnsMessage::parse(packet);
    if (!message) return std::unexpected(message.error() == Error::OutOfMemory ? Error::OutOfMemory : Error::ParseError);
    return dns::QueryResult(std::move(packet), std::move(*message), servers.front());
  }

 private:
  StillClock clock_;
  std::vector<std::uint8_t> reply_;
  bool used_ = false;
};

// A small budget keeps each run's cache cheap to set up, and lets what one
// reply stores meet the eviction.
constexpr std::size_t kCacheBytes = std::size_t{64} << 10;
constexpr std::array kTypes = {QType::a, QType::aaaa, QType::cname, QType::mx, QType::txt, QType::ds, QType::any};
constexpr std::string_view kRootHints[] = {"192.0.2.1"};

dns::DnsName askedName() {
  static const std::vector<std::uint8_t> wire = {3, 'w', 'w', 'w', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 4, 't', 'e', 's', 't', 0};
  dns::DnsName name;
  for (std::size_t i = 0; i < wire.size(); ++i) name.storage[i] = wire[i];
  name.len = static_cast<std::uint8_t>(wire.size());
  return name;
}

bool allowedInAnswer(const dns::DnsRecord& record, QType qtype) {
  if (record.rclass != dns::QClass::in || record.rtype == QType::opt) return false;
  return qtype == QType::any || record.rtype == qtype || record.rtype == QType::cname || record.rtype == QType::rrsig;
}

void checkResult(const dns::ResolveResult& result, const dns::DnsName& qname, QType qtype) {
  const auto parsed = dns::DnsMessage::parse(result.packet);
  FUZZ_CHECK(parsed.has_value());
  const dns::Header& header = parsed->header;
  FUZZ_CHECK(header.id() == 0 && header.qr() && header.ra() && !header.aa() && !header.rd());
  FUZZ_CHECK(header.qdCount() == 1 && parsed->question_name.eql(qname) && parsed->question_type == qtype);
  FUZZ_CHECK(header.arCount() == 0);
  FUZZ_CHECK(header.anCount() == result.answer_count);
  FUZZ_CHECK(header.rcode() == result.rcode);
  for (const dns::DnsRecord& record : parsed->records) {
    FUZZ_CHECK(record.rtype != QType::opt);
    if (record.section == dns::Section::answer) FUZZ_CHECK(allowedInAnswer(record, qtype));
  }
  if (result.answer_count == 0) FUZZ_CHECK(header.nsCount() == parsed->records.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const QType qtype = kTypes[data[0] % kTypes.size()];
  OneReply upstream(std::span(data + 1, size - 1));
  StillClock clock;
  dns::Recursor recursor;
  FUZZ_CHECK(recursor.init(dns::IoContext(clock),
                           {.root_hints = kRootHints, .nameserver_port = 53, .exchange = &upstream,
                            .cache_max_bytes = kCacheBytes},
                           false));
  const dns::DnsName qname = askedName();
  const dns::UpstreamEngine settings{};
  auto result = recursor.resolveWithTransport(settings, qname, qtype);
  if (result) {
    checkResult(*result, qname, qtype);
    // Stored as returned (time stands still: no TTL has counted down), unless
    // its TTL was 0 or the small budget evicted it at once.
    auto cached = recursor.lookupAnswer(qname, qtype);
    FUZZ_CHECK(cached.has_value());
    if (*cached) FUZZ_CHECK((*cached)->packet == result->packet);
    FUZZ_CHECK(recursor.cache.answerBytes() + recursor.cache.delegationBytes() <= kCacheBytes + (8u << 10));
  } else {
    const Error e = result.error();
    FUZZ_CHECK(e == Error::ServFail || e == Error::CnameLoop || e == Error::MaxDepthExceeded ||
               e == Error::OutOfMemory);
  }
  recursor.deinit();
  return 0;
}
