// The statistics texts: the JSON of "/stats" and of the control command
// "STATS", and the four pages of the HTTP endpoint. Everything here only reads
// the Metrics (atomic loads, no lock), so a page may mix values from slightly
// different moments.
#pragma once

#include <string>

#include "base/error.hpp"
#include "endpoints/metrics.hpp"

namespace dns {

class StreamWriter;

// One line without blanks or final newline:
// {"queries_total":N,...,"uptime_seconds":N} with the nine keys
// queries_total, queries_success, queries_nxdomain, queries_servfail,
// queries_refused, queries_timeout, cache_hits, cache_misses, uptime_seconds.
// Fails only with OutOfMemory.
Result<std::string> renderStatsJson(const Snapshot& snapshot) noexcept;

// The reply of the control command "STATS": "OK", a newline and the JSON
// statistics. Fails only with OutOfMemory.
Result<std::string> renderStatsOk(const Snapshot& snapshot) noexcept;

// Each writes one complete HTTP answer on the connection; a failure to write is
// silent.
// "/metrics": the Prometheus text exposition format, or 500 when the page does
// not fit in 1024 bytes.
void handleMetrics(StreamWriter& writer, const Metrics& metrics) noexcept;
// "/stats": the JSON statistics, or 500 when they cannot be rendered.
void handleStats(StreamWriter& writer, const Metrics& metrics) noexcept;
// "/health": always 200 with "OK\n"; reads nothing.
void handleHealth(StreamWriter& writer) noexcept;
// "/zones" without a zone lister: 501 with a small JSON error body.
void handleZones(StreamWriter& writer) noexcept;
// "/zones" with what the owner's lister returned: 200 with its JSON, else 500.
void handleZones(StreamWriter& writer, const Result<std::string>& listed) noexcept;

}  // namespace dns
