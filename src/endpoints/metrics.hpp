// The statistics record of a DNS server object.
//
// Thirteen counters that the query path increments without any lock, and the
// wall-clock second the record was created. Every increment is one relaxed
// atomic add; readers load single counters while they are being incremented, so
// a Snapshot is not a consistent cut (the total may already count a query whose
// per-code counter is not yet raised).
#pragma once

#include <atomic>
#include <cstdint>

#include "codec/constants.hpp"
#include "base/io.hpp"

namespace dns {

enum class DnssecValidationResult : std::uint8_t {
  secure = 0,
  bogus = 1,
  insecure = 2,
};

// A plain copy of the counters plus the uptime.
struct Snapshot {
  std::uint64_t queries_total = 0;
  std::uint64_t queries_success = 0;
  std::uint64_t queries_nxdomain = 0;
  std::uint64_t queries_formerr = 0;
  std::uint64_t queries_servfail = 0;
  std::uint64_t queries_refused = 0;
  std::uint64_t queries_timeout = 0;
  std::uint64_t cache_hits = 0;
  std::uint64_t cache_misses = 0;
  std::uint64_t dnssec_validations_total = 0;
  std::uint64_t dnssec_validations_success = 0;
  std::uint64_t dnssec_validations_bogus = 0;
  std::uint64_t dnssec_validations_insecure = 0;
  std::uint64_t uptime_seconds = 0;
};

class Metrics {
 public:
  // Every counter 0; start_time from the wall clock of `io`.
  explicit Metrics(IoContext io) noexcept;
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // Counts one response by its RCODE (RFC 1035 4.1.1): the total always, and
  // NOERROR, FORMERR, SERVFAIL, NXDOMAIN or REFUSED in their own counter.
  void recordQuery(RCode rcode) noexcept;
  // Counts one question answered SERVFAIL because its deadline ended its
  // resolution: the total and queries_timeout, not queries_servfail.
  void recordTimeout() noexcept;
  void recordDnssecValidation(DnssecValidationResult result) noexcept;

  // Whole seconds since start_time on the wall clock; 0 when the clock was set
  // back before it.
  std::uint64_t uptimeSeconds() const noexcept;
  Snapshot snapshot() const noexcept;

  std::atomic<std::uint64_t> queries_total{0};
  std::atomic<std::uint64_t> queries_success{0};
  std::atomic<std::uint64_t> queries_nxdomain{0};
  std::atomic<std::uint64_t> queries_formerr{0};
  std::atomic<std::uint64_t> queries_servfail{0};
  std::atomic<std::uint64_t> queries_refused{0};
  // SERVFAIL replies to questions whose deadline ended their resolution.
  std::atomic<std::uint64_t> queries_timeout{0};
  // Incremented directly by the owner's answer path.
  std::atomic<std::uint64_t> cache_hits{0};
  std::atomic<std::uint64_t> cache_misses{0};
  std::atomic<std::uint64_t> dnssec_validations_total{0};
  std::atomic<std::uint64_t> dnssec_validations_success{0};
  std::atomic<std::uint64_t> dnssec_validations_bogus{0};
  std::atomic<std::uint64_t> dnssec_validations_insecure{0};
  // Seconds since the Unix epoch; written once, before the record is shared.
  const std::int64_t start_time;

 private:
  IoContext io_;
};

}  // namespace dns
