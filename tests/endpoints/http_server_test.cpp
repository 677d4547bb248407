/*
 * Exercises the HTTP metrics endpoint end to end over real loopback sockets. A fixture builds an
 * HttpServer over a test Owner, and the server reads that Owner's counters and zone listing
 * through two static accessors. The counters share a manual clock with the fixture, so uptime is
 * set by hand. Each test starts the server on a system-chosen port and compares whole answers,
 * built by httpAnswer, against what raw sockets, curl or a Prometheus parser receive. Other tests
 * cover the head's size and time limits, the 50-connection cap, start failures, stop, and
 * descriptor exhaustion in a child process.
 */
#include "endpoints/http_server.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/endpoint_child.hpp"
#include "support/fd_capture.hpp"
#include "support/manual_clock.hpp"
#include "support/stream_client.hpp"

namespace dns {
namespace {

using namespace std::chrono_literals;

// The owner the endpoint is instantiated with: counters, a zone listing, and a
// count of how often the pages asked for the counters.
struct Owner {
  // Metrics gets the same clock the fixture advances, so the uptime on the pages follows clock_
  // exactly.
  explicit Owner(const Clock& clock) : metrics(IoContext(clock)) {}

  // Matches the server's metrics-accessor shape; each call bumps metrics_reads, which lets a test
  // prove which routes never touch the counters.
  static const Metrics& metricsOf(Owner& owner) {
    owner.metrics_reads.fetch_add(1);
    return owner.metrics;
  }
  // Hands back whatever zones holds, so a test can switch the lister from a JSON body to an error
  // between requests.
  static Result<std::string> listZones(Owner& owner) { return owner.zones; }

  Metrics metrics;
  // Atomic because the server calls metricsOf from its connection threads while the test thread
  // reads the count.
  std::atomic<int> metrics_reads{0};
  Result<std::string> zones = std::string(R"({"zones":["example.com."]})");
};

// An HTTP answer as the server must write it, built independently of it.
std::string httpAnswer(std::string_view status, std::string_view type, std::string_view body) {
  // Content-Length is taken from body.size(), so a body such as "OK\n" yields 3, matching the
  // literal kHealthAnswer.
  return "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: " + std::string(type) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
         std::string(body);
}

std::string plainError(std::string_view status) {
  // The body is the status text plus a newline: "404 Not Found" gives a 14-byte body.
  return httpAnswer(status, "text/plain", std::string(status) + "\n");
}

// The metrics page of a fresh server: every value 0.
const std::string kFreshMetricsPage =
    "# HELP dns_queries_total Total DNS queries received\n"
    "# TYPE dns_queries_total counter\n"
    "dns_queries_total 0\n"
    "\n"
    "# HELP dns_queries_success Successful queries (NOERROR)\n"
    "# TYPE dns_queries_success counter\n"
    "dns_queries_success 0\n"
    "\n"
    "# HELP dns_queries_nxdomain NXDOMAIN responses\n"
    "# TYPE dns_queries_nxdomain counter\n"
    "dns_queries_nxdomain 0\n"
    "\n"
    "# HELP dns_queries_servfail SERVFAIL responses\n"
    "# TYPE dns_queries_servfail counter\n"
    "dns_queries_servfail 0\n"
    "\n"
    "# HELP dns_queries_refused REFUSED responses\n"
    "# TYPE dns_queries_refused counter\n"
    "dns_queries_refused 0\n"
    "\n"
    "# HELP dns_queries_timeout Query timeouts\n"
    "# TYPE dns_queries_timeout counter\n"
    "dns_queries_timeout 0\n"
    "\n"
    "# HELP dns_cache_hits Cache hits\n"
    "# TYPE dns_cache_hits counter\n"
    "dns_cache_hits 0\n"
    "\n"
    "# HELP dns_cache_misses Cache misses\n"
    "# TYPE dns_cache_misses counter\n"
    "dns_cache_misses 0\n"
    "\n"
    "# HELP dns_uptime_seconds Server uptime in seconds\n"
    "# TYPE dns_uptime_seconds gauge\n"
    "dns_uptime_seconds 0\n";

// The /stats body carries the same nine values as the metrics page, in one line of JSON with no
// spaces.
const std::string kFreshStats =
    R"({"queries_total":0,"queries_success":0,"queries_nxdomain":0,"queries_servfail":0,)"
    R"("queries_refused":0,"queries_timeout":0,"cache_hits":0,"cache_misses":0,"uptime_seconds":0})";

// Spelled out by hand rather than through httpAnswer, so it also checks that helper's layout.
const std::string kHealthAnswer =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n"
    "Connection: close\r\n\r\nOK\n";

// `page` with the value line of `metric` replaced.
std::string withValue(std::string page, const std::string& metric, std::string_view value) {
  // The leading newline anchors the match to a whole line, and the trailing " 0" means each metric
  // can be replaced only once: a second call on the same metric finds no line.
  const std::string line = "\n" + metric + " 0\n";
  const auto at = page.find(line);
  // On a miss, the returned text becomes the compared value, so the failing EXPECT_EQ names the
  // metric.
  if (at == std::string::npos) return "metric not on the page: " + metric;
  return page.replace(at, line.size(), "\n" + metric + " " + std::string(value) + "\n");
}

class HttpServerTest : public ::testing::Test {
 protected:
  // Starts a server on 127.0.0.1 with a system-chosen port; returns its address.
  SocketAddress start(HttpServer<Owner>::ZonesLister lister = nullptr,
                      HttpServer<Owner>::Config config = {}) {
    // The server keeps references to owner_ and the chosen clock; stopped_monotonic_ must be set
    // before this call, since it picks the clock only here.
    server_ = std::make_unique<HttpServer<Owner>>(&Owner::metricsOf, lister, owner_,
                                                  IoContext(stopped_monotonic_ ? still_clock_ : clock_),
                                                  *SocketAddress::fromIp("127.0.0.1", 0), config);
    auto started = server_->start();
    // EXPECT rather than ASSERT, because the function returns a value; on failure, value_or yields
    // an empty address and the later exchange fails instead.
    EXPECT_TRUE(started) << errorName(started.error());
    return server_->boundAddress().value_or(SocketAddress{});
  }

  std::string url(const SocketAddress& address, std::string_view path) const {
    return "http://" + address.toString() + std::string(path);
  }

  // Declared first so stderr is captured before the server logs its listening line.
  test::FdCapture log_{STDERR_FILENO};
  test::ManualClock clock_;
  // A clock whose monotonic time moves only by hand: no read deadline runs out.
  test::ManualClock still_clock_{1'700'000'000, /*monotonic_by_hand=*/true};
  bool stopped_monotonic_ = false;
  // Must follow clock_ in declaration order, since it is constructed from it.
  Owner owner_{clock_};
  // Declared last, so it is destroyed first, while owner_ and both clocks it refers to are still
  // alive.
  std::unique_ptr<HttpServer<Owner>> server_;
};

struct RequestCase {
  std::string name;
  std::string request;
  // An empty answer means the connection was closed without a reply.
  std::string answer;  // empty: closed without an answer
};

// Lets gtest print only the case name in failure output, instead of raw request bytes.
void PrintTo(const RequestCase& c, std::ostream* out) { *out << c.name; }

class HttpRequestTest : public HttpServerTest, public ::testing::WithParamInterface<RequestCase> {};

// Each case opens one connection, sends the request, and expects the server to close after writing
// exactly the expected bytes.
TEST_P(HttpRequestTest, AnswersOverARawSocket) {
  const SocketAddress address = start();
  const test::Received got = test::exchange(address, GetParam().request);
  EXPECT_TRUE(got.closed);
  EXPECT_EQ(got.bytes, GetParam().answer);
}

// The table pins the request-line rules. Tokens are split on spaces only, so leading spaces and
// runs of spaces are skipped, while a tab keeps "GET\t/health" as one method token, giving 405.
// Without a version, "\r" stays on the path, so "/health\r" gives 404. Everything from "?" on is
// cut. The method is matched case-sensitively and before the path, so DELETE /nowhere gives 405,
// not 404. A line with fewer than two tokens is closed unanswered.
INSTANTIATE_TEST_SUITE_P(
    Routing, HttpRequestTest,
    ::testing::Values(
        RequestCase{"HealthCrlf", "GET /health HTTP/1.1\r\nHost: x\r\n\r\n", kHealthAnswer},
        RequestCase{"HealthBareNewlines", "GET /health HTTP/1.1\n\n", kHealthAnswer},
        RequestCase{"NoVersionCrlfKeepsTheCarriageReturn", "GET /health\r\n\r\n",
                    plainError("404 Not Found")},
        RequestCase{"NoVersionBareNewlines", "GET /health\n\n", kHealthAnswer},
        RequestCase{"QueryStringCut", "GET /metrics?x=1&y=2 HTTP/1.1\r\n\r\n",
                    httpAnswer("200 OK", "text/plain; version=0.0.4", kFreshMetricsPage)},
        RequestCase{"EmptyQueryString", "GET /health? HTTP/1.1\r\n\r\n", kHealthAnswer},
        RequestCase{"RunsOfSpaces", "  GET    /stats   HTTP/1.1\r\n\r\n",
                    httpAnswer("200 OK", "application/json", kFreshStats)},
        RequestCase{"PathIsCaseSensitive", "GET /Metrics HTTP/1.1\r\n\r\n",
                    plainError("404 Not Found")},
        RequestCase{"UnknownPath", "GET / HTTP/1.1\r\n\r\n", plainError("404 Not Found")},
        RequestCase{"PathWithSuffix", "GET /metrics/ HTTP/1.1\r\n\r\n",
                    plainError("404 Not Found")},
        RequestCase{"LowerCaseMethod", "get /metrics HTTP/1.1\r\n\r\n",
                    plainError("405 Method Not Allowed")},
        RequestCase{"Post", "POST /metrics HTTP/1.1\r\n\r\n", plainError("405 Method Not Allowed")},
        RequestCase{"MethodCheckedBeforePath", "DELETE /nowhere HTTP/1.1\r\n\r\n",
                    plainError("405 Method Not Allowed")},
        RequestCase{"ZonesWithoutLister", "GET /zones HTTP/1.1\r\n\r\n",
                    httpAnswer("501 Not Implemented", "application/json",
                               R"({"error":"Not implemented"})")},
        RequestCase{"OneTokenOnly", "GET\r\n\r\n", ""},
        RequestCase{"BlankRequestLine", "\r\n\r\n", ""},
        RequestCase{"TabIsNoSeparator", "GET\t/health HTTP/1.1\r\n\r\n",
                    plainError("405 Method Not Allowed")}),
    [](const auto& info) { return info.param.name; });

TEST_F(HttpServerTest, FreshMetricsPageIs911Bytes) {
  const SocketAddress address = start();
  const auto got = test::exchange(address, "GET /metrics HTTP/1.1\r\n\r\n");
  // Guards the constant itself: 911 bytes minus the nine "0" digits gives the 902 fixed bytes that
  // the size-limit test relies on.
  ASSERT_EQ(kFreshMetricsPage.size(), 911u);
  EXPECT_EQ(got.bytes, httpAnswer("200 OK", "text/plain; version=0.0.4", kFreshMetricsPage));
}

TEST_F(HttpServerTest, PagesShowTheCountersAndTheUptime) {
  const SocketAddress address = start();
  // Twelve NOERROR plus one each of NXDOMAIN, SERVFAIL, REFUSED and FORMERR make 16 total but only
  // 12 successes; FORMERR has no line of its own.
  for (int i = 0; i < 12; ++i) owner_.metrics.recordQuery(RCode::no_error);
  owner_.metrics.recordQuery(RCode::nx_domain);
  owner_.metrics.recordQuery(RCode::serv_fail);
  owner_.metrics.recordQuery(RCode::refused);
  owner_.metrics.recordQuery(RCode::form_err);  // on no page
  owner_.metrics.cache_hits.fetch_add(7);
  owner_.metrics.cache_misses.fetch_add(9);
  owner_.metrics.recordDnssecValidation(DnssecValidationResult::secure);  // on no page
  // Advancing clock_ by 3725 shows as dns_uptime_seconds 3725, one hour, two minutes and five
  // seconds.
  clock_.advance(3725);

  std::string page = kFreshMetricsPage;
  page = withValue(page, "dns_queries_total", "16");
  page = withValue(page, "dns_queries_success", "12");
  page = withValue(page, "dns_queries_nxdomain", "1");
  page = withValue(page, "dns_queries_servfail", "1");
  page = withValue(page, "dns_queries_refused", "1");
  page = withValue(page, "dns_cache_hits", "7");
  page = withValue(page, "dns_cache_misses", "9");
  page = withValue(page, "dns_uptime_seconds", "3725");
  EXPECT_EQ(test::exchange(address, "GET /metrics HTTP/1.1\r\n\r\n").bytes,
            httpAnswer("200 OK", "text/plain; version=0.0.4", page));

  const std::string stats =
      R"({"queries_total":16,"queries_success":12,"queries_nxdomain":1,"queries_servfail":1,)"
      R"("queries_refused":1,"queries_timeout":0,"cache_hits":7,"cache_misses":9,"uptime_seconds":3725})";
  EXPECT_EQ(test::exchange(address, "GET /stats HTTP/1.1\r\n\r\n").bytes,
            httpAnswer("200 OK", "application/json", stats));
}

TEST_F(HttpServerTest, UptimeIsZeroWhenTheClockWasSetBack) {
  const SocketAddress address = start();
  // Moving the clock to before the counters' start still reports uptime 0, neither negative nor
  // wrapped.
  clock_.advance(-100);
  EXPECT_EQ(test::exchange(address, "GET /metrics HTTP/1.1\r\n\r\n").bytes,
            httpAnswer("200 OK", "text/plain; version=0.0.4", kFreshMetricsPage));
  EXPECT_EQ(test::exchange(address, "GET /stats HTTP/1.1\r\n\r\n").bytes,
            httpAnswer("200 OK", "application/json", kFreshStats));
}

// The page is built in 1024 bytes: 902 fixed bytes leave room for 122 digits.
TEST_F(HttpServerTest, MetricsPageLargerThan1024BytesIsAnInternalError) {
  const SocketAddress address = start();
  const std::uint64_t twenty_digits = 10'000'000'000'000'000'000u;
  std::atomic<std::uint64_t>* counters[] = {
      &owner_.metrics.queries_total,    &owner_.metrics.queries_success,
      &owner_.metrics.queries_nxdomain, &owner_.metrics.queries_servfail,
      &owner_.metrics.queries_refused,  &owner_.metrics.queries_timeout};
  // Six counters of 20 digits (10^19) plus three one-digit values make 120 + 3 = 123 digits, so
  // the page would be 902 + 123 = 1025 bytes, one too many.
  for (auto* counter : counters) counter->store(twenty_digits);
  // 6 * 20 digits + cache hits, cache misses and uptime at 1 digit each: 123.
  const auto too_long = test::exchange(address, "GET /metrics HTTP/1.1\r\n\r\n");
  EXPECT_EQ(too_long.bytes, plainError("500 Internal Server Error"));

  // 10^18 has 19 digits: 5 * 20 + 19 + 3 = 122, so the body fills exactly 1024 bytes, which the
  // last check measures after the head's blank line.
  owner_.metrics.queries_timeout.store(twenty_digits / 10);  // 122 digits
  const auto fits = test::exchange(address, "GET /metrics HTTP/1.1\r\n\r\n");
  const std::string head_end = "\r\n\r\n";
  const auto body_at = fits.bytes.find(head_end);
  ASSERT_NE(body_at, std::string::npos) << fits.bytes;
  EXPECT_EQ(fits.bytes.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_EQ(fits.bytes.size() - body_at - head_end.size(), 1024u);
}

TEST_F(HttpServerTest, ZonesPageUsesTheOwnersLister) {
  const SocketAddress address = start(&Owner::listZones);
  EXPECT_EQ(test::exchange(address, "GET /zones HTTP/1.1\r\n\r\n").bytes,
            httpAnswer("200 OK", "application/json", R"({"zones":["example.com."]})"));
  // A lister that returns an error turns into a plain-text 500 rather than a JSON body.
  owner_.zones = std::unexpected(Error::ZoneNotFound);
  EXPECT_EQ(test::exchange(address, "GET /zones HTTP/1.1\r\n\r\n").bytes,
            plainError("500 Internal Server Error"));
}

TEST_F(HttpServerTest, HealthAndErrorsNeverReadTheCounters) {
  const SocketAddress address = start();
  EXPECT_EQ(test::exchange(address, "GET /health HTTP/1.1\r\n\r\n").bytes, kHealthAnswer);
  // Neither a 404 nor /zones without a lister (501) calls metricsOf; /stats then reads the
  // counters exactly once.
  test::exchange(address, "GET /nowhere HTTP/1.1\r\n\r\n");
  test::exchange(address, "GET /zones HTTP/1.1\r\n\r\n");
  EXPECT_EQ(owner_.metrics_reads.load(), 0);
  test::exchange(address, "GET /stats HTTP/1.1\r\n\r\n");
  EXPECT_EQ(owner_.metrics_reads.load(), 1);
}

// A real HTTP client sees the same answers.
TEST_F(HttpServerTest, CurlClient) {
  // Skipped rather than failed where curl is absent.
  if (::access("/usr/bin/curl", X_OK) != 0) GTEST_SKIP() << "curl is not installed";
  const SocketAddress address = start();
  struct Case {
    std::string options;
    std::string path;
    std::string code_and_type;
    std::string body;
  };
  // The /metrics case puts "[]" in the query string to show it is cut before routing; --globoff
  // stops curl from reading those brackets as a URL pattern.
  const Case cases[] = {
      {"", "/health", "200|text/plain", "OK\n"},
      {"", "/stats", "200|application/json", kFreshStats},
      {"", "/metrics?name[]=x", "200|text/plain; version=0.0.4", kFreshMetricsPage},
      {"", "/zones", "501|application/json", R"({"error":"Not implemented"})"},
      {"", "/missing", "404|text/plain", "404 Not Found\n"},
      {"-X POST", "/metrics", "405|text/plain", "405 Method Not Allowed\n"},
  };
  for (const Case& c : cases) {
    // -w prints a newline, the status code and the content type after the body, so each case
    // compares body + "\n" + "code|type" as one string; --noproxy '*' keeps the request on
    // loopback.
    const auto result = test::runCommand(
        "/usr/bin/curl -sS --globoff --noproxy '*' --max-time 5 " + c.options +
        " -o - -w '\\n%{http_code}|%{content_type}' " + test::shellQuote(url(address, c.path)));
    EXPECT_EQ(result.exit_status, 0) << c.path;
    EXPECT_EQ(result.output, c.body + "\n" + c.code_and_type) << c.options << " " << c.path;
  }
}

// The metrics page as a Prometheus text-format parser reads it: every metric
// with its type, help text and value. The parser names a counter's family
// without its "_total" suffix and holds values as doubles.
TEST_F(HttpServerTest, PrometheusParserReadsEveryMetric) {
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "python3 is not installed";
  const SocketAddress address = start();
  owner_.metrics.queries_total.store(16);
  owner_.metrics.queries_success.store(12);
  owner_.metrics.queries_nxdomain.store(2);
  owner_.metrics.queries_servfail.store(1);
  owner_.metrics.queries_refused.store(1);
  // 2^53 is exactly representable as a double, so int(sample.value) prints 9007199254740992
  // unchanged.
  owner_.metrics.cache_hits.store(std::uint64_t{1} << 53);
  owner_.metrics.cache_misses.store(5);
  // Gives 61 seconds of uptime, which the parser reads as a gauge.
  clock_.advance(61);

  // ProxyHandler({}) disables proxies from the environment; each sample prints as
  // name|type|help|value.
  const std::string script = R"(
import sys, urllib.request
from prometheus_client.parser import text_string_to_metric_families
opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
text = opener.open(sys.argv[1], timeout=5).read().decode()
for family in text_string_to_metric_families(text):
    for sample in family.samples:
        print(family.name, family.type, family.documentation, int(sample.value), sep="|")
)";
  const auto result = test::runCommand("/usr/bin/python3 -c " + test::shellQuote(script) + " " +
                                       test::shellQuote(url(address, "/metrics")));
  ASSERT_EQ(result.exit_status, 0) << result.output;
  EXPECT_EQ(result.output,
            "dns_queries|counter|Total DNS queries received|16\n"
            "dns_queries_success|counter|Successful queries (NOERROR)|12\n"
            "dns_queries_nxdomain|counter|NXDOMAIN responses|2\n"
            "dns_queries_servfail|counter|SERVFAIL responses|1\n"
            "dns_queries_refused|counter|REFUSED responses|1\n"
            "dns_queries_timeout|counter|Query timeouts|0\n"
            "dns_cache_hits|counter|Cache hits|9007199254740992\n"
            "dns_cache_misses|counter|Cache misses|5\n"
            "dns_uptime_seconds|gauge|Server uptime in seconds|61\n");
}

// The whole head must arrive within one second of the connection thread's
// start, however the bytes trickle in; such connections close unanswered.
TEST_F(HttpServerTest, HeadDeadlineIsOneSecond) {
  const SocketAddress address = start();
  // silent sends nothing, partial sends a request line with no blank line, and trickle sends one
  // byte every 50 ms; none completes a head before the one-second deadline.
  Fd silent = test::connectTcp(address);
  Fd partial = test::connectTcp(address);
  Fd trickle = test::connectTcp(address);
  ASSERT_TRUE(silent && partial && trickle);
  const auto began = std::chrono::steady_clock::now();
  test::sendAll(partial.get(), "GET /health HTTP/1.1\r\n");
  std::atomic<bool> stop_trickle{false};
  std::thread dripper([&] {
    // 33 bytes at 50 ms each take about 1.65 s and never include a blank line, so only the
    // deadline can end this connection.
    for (char c : std::string("GET /health HTTP/1.1\r\nX-Slow: yes")) {
      if (stop_trickle.load() || !test::sendAll(trickle.get(), std::string_view(&c, 1))) return;
      std::this_thread::sleep_for(50ms);
    }
  });

  const auto silent_got = test::readUntilClosed(silent.get(), 3000);
  const auto partial_got = test::readUntilClosed(partial.get(), 3000);
  const auto trickle_got = test::readUntilClosed(trickle.get(), 3000);
  const auto waited = std::chrono::steady_clock::now() - began;
  // The dripper is stopped and joined before any check, so no thread outlives the test body.
  stop_trickle.store(true);
  dripper.join();

  for (const auto* got : {&silent_got, &partial_got, &trickle_got}) {
    EXPECT_TRUE(got->closed);
    EXPECT_EQ(got->bytes, "");
  }
  // The lower bound allows a little timer slack below one second.
  EXPECT_GE(waited, 900ms);
  // Timed-out connections add nothing to the log: only the listening line appears.
  EXPECT_EQ(log_.text(), "info: HTTP metrics server listening on " + address.toString() + "\n");
}

TEST_F(HttpServerTest, EndOfStreamEndsTheHead) {
  const SocketAddress address = start();
  // No blank line is sent; closing the sending side ends the head, and an HTTP/1.0 request line is
  // accepted.
  const auto got = test::exchange(address, "GET /stats HTTP/1.0", /*end_sending=*/true);
  EXPECT_EQ(got.bytes, httpAnswer("200 OK", "application/json", kFreshStats));
  // A client that hangs up without a byte gets nothing.
  EXPECT_EQ(test::exchange(address, "", /*end_sending=*/true).bytes, "");
}

TEST_F(HttpServerTest, HeadIsLimitedTo4096Bytes) {
  const SocketAddress address = start();
  // This prefix is 29 bytes, and padded fills the rest with 'a' so the request is exactly total
  // bytes, ending with ending.
  const std::string line = "GET /health HTTP/1.1\r\nX-Pad: ";
  auto padded = [&](std::size_t total, std::string_view ending) {
    return line + std::string(total - line.size() - ending.size(), 'a') + std::string(ending);
  };
  struct Case {
    std::string request;
    bool end_sending;
    std::string answer;
  };
  // A head that fills all 4096 bytes without a blank line gets 413, even when it ends in one
  // "\r\n". A terminator ending exactly at byte 4096 is accepted with either line ending, and 4095
  // bytes followed by end of stream is served.
  const Case cases[] = {
      {padded(4096, ""), false, plainError("413 Payload Too Large")},
      {padded(4096, "\r\n"), false, plainError("413 Payload Too Large")},
      {padded(4096, "\r\n\r\n"), false, kHealthAnswer},
      {padded(4096, "\n\n"), false, kHealthAnswer},
      {padded(4095, ""), true, kHealthAnswer},
  };
  for (const Case& c : cases) {
    // Checks that padded built requests of the intended length before any exchange.
    ASSERT_EQ(c.request.size() >= 4095, true);
    EXPECT_EQ(test::exchange(address, c.request, c.end_sending).bytes, c.answer)
        << c.request.size() << " bytes ending " << c.request.substr(c.request.size() - 4);
  }
}

// With 50 connection threads alive the next connection is closed unanswered;
// the 50 are still served afterwards.
TEST_F(HttpServerTest, FiftyFirstConnectionIsClosedUnanswered) {
  // A request head must arrive within a second, and fifty threads may take
  // longer than that to start on a busy machine: here the head's deadline
  // never runs out, and the held connections send a header line a byte at a
  // time, so no wait for data ends either, until they are released.
  stopped_monotonic_ = true;
  const SocketAddress address = start();
  std::vector<Fd> held;
  for (int i = 0; i < 50; ++i) {
    held.push_back(test::connectTcp(address));
    ASSERT_TRUE(held.back());
    // Each held head is left open inside a header value, so the later "\r\n\r\n" completes it.
    ASSERT_TRUE(test::sendAll(held.back().get(), "GET /health HTTP/1.1\r\nX-Wait: "));
  }
  std::atomic<bool> released{false};
  std::thread trickle([&] {
    while (!released.load()) {
      // Send failures are ignored here; the loop only keeps each held connection receiving data.
      for (Fd& fd : held) (void)test::sendAll(fd.get(), "a");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  // Waits until every held connection has its own thread, so the next connection is the 51st.
  const bool all_alive = test::waitFor([&] { return server_->activeHandlers() == 50; });
  const auto rejected = test::exchange(address, "GET /health HTTP/1.1\r\n\r\n");
  // The trickle thread is joined before the first ASSERT, so an early return cannot destroy a
  // joinable std::thread.
  released.store(true);
  trickle.join();
  ASSERT_TRUE(all_alive);
  EXPECT_TRUE(rejected.closed);
  EXPECT_EQ(rejected.bytes, "");
  EXPECT_NE(log_.text().find("warning: HTTP connection limit reached (50/50), rejecting connection\n"),
            std::string::npos)
      << log_.text();

  // After release, each held head ends as "X-Wait: aaa...\r\n\r\n" and is served normally.
  for (Fd& fd : held) test::sendAll(fd.get(), "\r\n\r\n");
  for (Fd& fd : held) EXPECT_EQ(test::readUntilClosed(fd.get()).bytes, kHealthAnswer);
  // Once all 50 threads have ended, the limit no longer applies and a new connection is answered.
  ASSERT_TRUE(test::waitFor([&] { return server_->activeHandlers() == 0; }));
  EXPECT_EQ(test::exchange(address, "GET /health HTTP/1.1\r\n\r\n").bytes, kHealthAnswer);
}

TEST_F(HttpServerTest, ConnectionsAreServedConcurrently) {
  const SocketAddress address = start();
  std::atomic<int> good{0};
  std::vector<std::thread> clients;
  // 8 clients making 25 requests each must yield 200 correct health answers.
  for (int c = 0; c < 8; ++c) {
    clients.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        if (test::exchange(address, "GET /health HTTP/1.1\r\n\r\n").bytes == kHealthAnswer) {
          good.fetch_add(1);
        }
      }
    });
  }
  for (auto& client : clients) client.join();
  EXPECT_EQ(good.load(), 200);
}

TEST_F(HttpServerTest, StartFailures) {
  // A port another socket listens on.
  Fd other(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto any_port = *SocketAddress::fromIp("127.0.0.1", 0);
  // Binding to port 0 and then reading the name back gives a port that this socket holds while
  // listening.
  ASSERT_EQ(::bind(other.get(), any_port.raw(), any_port.length), 0);
  ASSERT_EQ(::listen(other.get(), 1), 0);
  sockaddr_storage taken{};
  socklen_t length = sizeof(taken);
  ASSERT_EQ(::getsockname(other.get(), reinterpret_cast<sockaddr*>(&taken), &length), 0);
  const auto busy = SocketAddress::fromSockaddr(reinterpret_cast<sockaddr*>(&taken), length);

  HttpServer<Owner> in_use(&Owner::metricsOf, nullptr, owner_, IoContext(), busy);
  // A failed start leaves no bound address and, as the final check shows, writes nothing to the
  // log.
  EXPECT_EQ(in_use.start().error(), Error::AddressInUse);
  EXPECT_FALSE(in_use.boundAddress());

  // An address of no local interface (nothing is sent).
  HttpServer<Owner> foreign(&Owner::metricsOf, nullptr, owner_, IoContext(),
                            *SocketAddress::fromIp("192.0.2.1", 0));
  EXPECT_EQ(foreign.start().error(), Error::BindFailed);
  EXPECT_EQ(log_.text(), "");
}

TEST_F(HttpServerTest, PortZeroLogsThePortTheSystemChose) {
  const SocketAddress address = start();
  ASSERT_NE(address.port(), 0);
  EXPECT_EQ(log_.text(), "info: HTTP metrics server listening on 127.0.0.1:" +
                             std::to_string(address.port()) + "\n");
  // A second start on a running server is refused with AlreadyStarted.
  EXPECT_EQ(server_->start().error(), Error::AlreadyStarted);
}

TEST_F(HttpServerTest, ListensOnIpv6Loopback) {
  HttpServer<Owner> server(&Owner::metricsOf, nullptr, owner_, IoContext(clock_),
                           *SocketAddress::fromIp("::1", 0));
  // Hosts without an IPv6 loopback skip the test instead of failing it.
  if (!server.start()) GTEST_SKIP() << "no IPv6 loopback";
  const SocketAddress address = *server.boundAddress();
  // IPv6 addresses are logged in brackets before the port.
  EXPECT_EQ(log_.text(), "info: HTTP metrics server listening on [::1]:" +
                             std::to_string(address.port()) + "\n");
  EXPECT_EQ(test::exchange(address, "GET /health HTTP/1.1\r\n\r\n").bytes, kHealthAnswer);
}

// stop returns only once every connection thread has ended; it may be repeated.
TEST_F(HttpServerTest, StopWaitsForConnectionThreads) {
  const SocketAddress address = start();
  Fd client = test::connectTcp(address);
  // Waits until the connection's thread is running before stop is called.
  ASSERT_TRUE(test::waitFor([&] { return server_->activeHandlers() == 1; }));
  EXPECT_TRUE(test::stopWaitsForHangUp(std::move(client), [&] { server_->stop(); }));
  EXPECT_EQ(server_->activeHandlers(), 0u);

  // Calling stop again has no effect on a stopped server, and the closed listener refuses new
  // connections.
  server_->stop();
  EXPECT_FALSE(test::connectTcp(address));
}

// In a child process: an HTTP server on 127.0.0.1, on a port the system chose.
test::EndpointChild::Started startInChild(Owner& owner) {
  // Held in a shared_ptr that the stop callback captures, so the server lives as long as that
  // callback.
  auto server = std::make_shared<HttpServer<Owner>>(&Owner::metricsOf, nullptr, owner, IoContext(),
                                                    *SocketAddress::fromIp("127.0.0.1", 0));
  if (!server->start()) return {};
  // The child reports only the port as its address; an empty result means start failed.
  return {[server] { server->stop(); }, std::to_string(server->boundAddress()->port())};
}

test::ChildClient childClient(const test::EndpointChild& child) {
  // Turns the reported port back into a loopback address for connecting from the parent.
  const SocketAddress address =
      *SocketAddress::fromIp("127.0.0.1", static_cast<std::uint16_t>(std::stoi(*child.address())));
  // Supplies how to connect, the request and expected answer, and the log prefix that accept
  // failures carry.
  return {[address] { return test::connectTcp(address); }, "GET /health HTTP/1.1\r\n\r\n", kHealthAnswer,
          "warning: HTTP accept error: "};
}

// Out of descriptors, accept fails at once every time: the loop once spun on
// it and logged every failure (tens of thousands of lines).
TEST_F(HttpServerTest, AcceptOutlastsRunningOutOfDescriptors) {
  // The server runs in a child process, so exhausting descriptors there leaves the test process
  // unaffected.
  test::EndpointChild child([&] { return startInChild(owner_); });
  ASSERT_TRUE(child.address());
  test::expectAcceptOutlastsDescriptorExhaustion(child, childClient(child), log_);
}

TEST_F(HttpServerTest, StopsWhileOutOfDescriptors) {
  test::EndpointChild child([&] { return startInChild(owner_); });
  ASSERT_TRUE(child.address());
  test::expectStopWhileOutOfDescriptors(child, childClient(child), log_);
}

TEST_F(HttpServerTest, StopWithoutStart) {
  HttpServer<Owner> never(&Owner::metricsOf, nullptr, owner_, IoContext(),
                          *SocketAddress::fromIp("127.0.0.1", 0));
  // stop on a never-started server is harmless, even when repeated, and leaves no handlers.
  never.stop();
  never.stop();
  EXPECT_EQ(never.activeHandlers(), 0u);
}

}  // namespace
}  // namespace dns
