#include "endpoints/metrics.hpp"

namespace dns {
namespace {

// Counting needs no ordering towards other data.
void bump(std::atomic<std::uint64_t>& counter) noexcept {
  counter.fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t load(const std::atomic<std::uint64_t>& counter) noexcept {
  return counter.load(std::memory_order_relaxed);
}

}  // namespace

Metrics::Metrics(IoContext io) noexcept : start_time(io.wallSeconds()), io_(io) {}

void Metrics::recordQuery(RCode rcode) noexcept {
  bump(queries_total);
  switch (rcode) {
    case RCode::no_error:
      bump(queries_success);
      break;
    case RCode::form_err:
      bump(queries_formerr);
      break;
    case RCode::serv_fail:
      bump(queries_servfail);
      break;
    case RCode::nx_domain:
      bump(queries_nxdomain);
      break;
    case RCode::refused:
      bump(queries_refused);
      break;
    default:  // NOTIMP and every higher code count only in the total
      break;
  }
}

void Metrics::recordTimeout() noexcept {
  bump(queries_total);
  bump(queries_timeout);
}

void Metrics::recordDnssecValidation(DnssecValidationResult result) noexcept {
  bump(dnssec_validations_total);
  switch (result) {
    case DnssecValidationResult::secure:
      bump(dnssec_validations_success);
      break;
    case DnssecValidationResult::bogus:
      bump(dnssec_validations_bogus);
      break;
    case DnssecValidationResult::insecure:
      bump(dnssec_validations_insecure);
      break;
  }
}

std::uint64_t Metrics::uptimeSeconds() const noexcept {
  const std::int64_t elapsed = io_.wallSeconds() - start_time;
  return elapsed > 0 ? static_cast<std::uint64_t>(elapsed) : 0;
}

Snapshot Metrics::snapshot() const noexcept {
  Snapshot out;
  out.queries_total = load(queries_total);
  out.queries_success = load(queries_success);
  out.queries_nxdomain = load(queries_nxdomain);
  out.queries_formerr = load(queries_formerr);
  out.queries_servfail = load(queries_servfail);
  out.queries_refused = load(queries_refused);
  out.queries_timeout = load(queries_timeout);
  out.cache_hits = load(cache_hits);
  out.cache_misses = load(cache_misses);
  out.dnssec_validations_total = load(dnssec_validations_total);
  out.dnssec_validations_success = load(dnssec_validations_success);
  out.dnssec_validations_bogus = load(dnssec_validations_bogus);
  out.dnssec_validations_insecure = load(dnssec_validations_insecure);
  out.uptime_seconds = uptimeSeconds();
  return out;
}

}  // namespace dns
