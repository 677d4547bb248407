#include "endpoints/authoritative_format.hpp"

#include <array>
#include <charconv>
#include <new>
#include <string_view>

#include "endpoints/http_response.hpp"

namespace dns {
namespace {

// One statistic as the pages show it: JSON key (the metric name is "dns_" and
// the key), help text and type of the metrics page, and where it comes from.
// Uptime has no counter; it is computed from the wall clock.
struct Statistic {
  std::string_view key;
  std::string_view help;
  std::string_view type;
  std::atomic<std::uint64_t> Metrics::*counter;
  std::uint64_t Snapshot::*copy;
};

constexpr std::array<Statistic, 9> kStatistics{{
    {"queries_total", "Total DNS queries received", "counter", &Metrics::queries_total,
     &Snapshot::queries_total},
    {"queries_success", "Successful queries (NOERROR)", "counter", &Metrics::queries_success,
     &Snapshot::queries_success},
    {"queries_nxdomain", "NXDOMAIN responses", "counter", &Metrics::queries_nxdomain,
     &Snapshot::queries_nxdomain},
    {"queries_servfail", "SERVFAIL responses", "counter", &Metrics::queries_servfail,
     &Snapshot::queries_servfail},
    {"queries_refused", "REFUSED responses", "counter", &Metrics::queries_refused,
     &Snapshot::queries_refused},
    {"queries_timeout", "Query timeouts", "counter", &Metrics::queries_timeout,
     &Snapshot::queries_timeout},
    {"cache_hits", "Cache hits", "counter", &Metrics::cache_hits, &Snapshot::cache_hits},
    {"cache_misses", "Cache misses", "counter", &Metrics::cache_misses, &Snapshot::cache_misses},
    {"uptime_seconds", "Server uptime in seconds", "gauge", nullptr, &Snapshot::uptime_seconds},
}};

constexpr std::size_t kMetricsPageLimit = 1024;

// Text collected in a fixed buffer; anything that does not fit marks it
// overflowed.
class FixedText {
 public:
  void append(std::string_view text) noexcept {
    if (text.size() > buffer_.size() - used_) {
      overflowed_ = true;
      return;
    }
    std::copy(text.begin(), text.end(), buffer_.begin() + used_);
    used_ += text.size();
  }
  void appendNumber(std::uint64_t value) noexcept {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof(digits), value).ptr;
    append(std::string_view(digits, static_cast<std::size_t>(end - digits)));
  }
  bool overflowed() const noexcept { return overflowed_; }
  std::string_view text() const noexcept { return {buffer_.data(), used_}; }

 private:
  std::array<char, kMetricsPageLimit> buffer_;
  std::size_t used_ = 0;
  bool overflowed_ = false;
};

void appendNumber(std::string& out, std::uint64_t value) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof(digits), value).ptr;
  out.append(digits, end);
}

}  // namespace

Result<std::string> renderStatsJson(const Snapshot& snapshot) noexcept {
  try {
    std::string out;
    out.reserve(192);
    out.push_back('{');
    for (const Statistic& stat : kStatistics) {
      if (out.size() > 1) out.push_back(',');
      out.push_back('"');
      out.append(stat.key);
      out.append("\":");
      appendNumber(out, snapshot.*stat.copy);
    }
    out.push_back('}');
    return out;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

Result<std::string> renderStatsOk(const Snapshot& snapshot) noexcept {
  DNS_ASSIGN_OR_RETURN(std::string json, renderStatsJson(snapshot));
  try {
    return "OK\n" + json;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

void handleMetrics(StreamWriter& writer, const Metrics& metrics) noexcept {
  const std::uint64_t uptime = metrics.uptimeSeconds();
  std::array<std::uint64_t, kStatistics.size()> values{};
  for (std::size_t i = 0; i < kStatistics.size(); ++i) {
    const auto counter = kStatistics[i].counter;
    values[i] = counter ? (metrics.*counter).load(std::memory_order_relaxed) : uptime;
  }

  FixedText page;
  for (std::size_t i = 0; i < kStatistics.size(); ++i) {
    const Statistic& stat = kStatistics[i];
    if (i > 0) page.append("\n");
    page.append("# HELP dns_");
    page.append(stat.key);
    page.append(" ");
    page.append(stat.help);
    page.append("\n# TYPE dns_");
    page.append(stat.key);
    page.append(" ");
    page.append(stat.type);
    page.append("\ndns_");
    page.append(stat.key);
    page.append(" ");
    page.appendNumber(values[i]);
    page.append("\n");
  }
  if (page.overflowed()) return sendErrorResponse(writer, kInternalErrorBody);
  sendResponse(writer, "200 OK", "text/plain; version=0.0.4", page.text());
}

void handleStats(StreamWriter& writer, const Metrics& metrics) noexcept {
  const auto json = renderStatsJson(metrics.snapshot());
  if (!json) return sendErrorResponse(writer, kInternalErrorBody);
  sendResponse(writer, "200 OK", "application/json", *json);
}

void handleHealth(StreamWriter& writer) noexcept {
  writer.write(
      "HTTP/1.1 200 OK\r\n"
      "Content-Type: text/plain\r\n"
      "Content-Length: 3\r\n"
      "Connection: close\r\n"
      "\r\n"
      "OK\n");
  writer.flush();
}

void handleZones(StreamWriter& writer) noexcept {
  sendResponse(writer, "501 Not Implemented", "application/json",
               R"({"error":"Not implemented"})");
}

void handleZones(StreamWriter& writer, const Result<std::string>& listed) noexcept {
  if (!listed) return sendErrorResponse(writer, kInternalErrorBody);
  sendResponse(writer, "200 OK", "application/json", *listed);
}

}  // namespace dns
