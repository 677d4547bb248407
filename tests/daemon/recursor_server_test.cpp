// The daemon object in process: query handling against an authoritative
// server on a loopback port of the kernel's choosing, and the running server (receiver,
// queue, workers) over real UDP sockets.
#include "daemon/recursor_server.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "codec/record.hpp"
#include "engine/upstream_exchange.hpp"
#include "support/canned_upstream.hpp"
#include "support/record_text.hpp"
#include "support/test_names.hpp"
#include "support/manual_clock.hpp"
#include "support/mini_authority.hpp"
#include "support/scripted_server.hpp"
#include "support/signed_lab.hpp"
#include "support/stream_client.hpp"
#include "support/temp_dir.hpp"
#include "support/test_hierarchy.hpp"
#include "support/test_packets.hpp"
#include "support/udp_client.hpp"

namespace dns {
namespace {

using test::Bytes;
using test::MessageBuilder;
using test::UdpClient;

constexpr std::uint16_t kFlagQrRa = test::kFlagQr | test::kFlagRa;
constexpr std::uint16_t kTypeA = 1;
constexpr std::uint16_t kTypeMx = 15;
constexpr int kReplyWaitMs = 2000;

Bytes query(std::string_view name, std::uint16_t type, std::uint16_t id = 0x1234, bool rd = true) {
  return MessageBuilder().id(id).flags(rd ? test::kFlagRd : 0).question(name, type).build();
}

Bytes queryWithEdns(std::string_view name, std::uint16_t type, std::uint16_t size, std::uint16_t id = 0x1234) {
  return MessageBuilder().id(id).flags(test::kFlagRd).question(name, type).opt(size, false).build();
}

Bytes questionOf(const Bytes& message) {
  // Header, then an uncompressed name, type and class.
  std::size_t end = 12;
  while (end < message.size() && message[end] != 0) end += message[end] + 1u;
  return Bytes(message.begin() + 12, message.begin() + static_cast<std::ptrdiff_t>(std::min(end + 5, message.size())));
}

// The test's own hierarchy: one authoritative server for everything under
// "example.", on a loopback port of the kernel's choosing and the engine's only
// root hint; anything else is REFUSED there, which ends a resolution at once
// with SERVFAIL.
test::MiniAuthority exampleZone() {
  test::MiniAuthority authority;
  authority.zone("example.")
      .a("www.example.", "192.0.2.1")
      .aaaa("www.example.", "2001:db8::1")
      .cname("alias.example.", "www.example.")
      .add("mail.example.", kTypeMx, 3600, test::concat({Bytes{0, 10}, test::wireName("www.example.")}));
  // 40 addresses: an answer of about 700 bytes.
  for (int i = 0; i < 40; ++i) authority.a("big.example.", "192.0.2." + std::to_string(i + 10));
  return authority;
}

constexpr std::string_view kRootHints[] = {"127.0.0.1"};
// Where the servers under test listen: not 127.0.0.1, where other programs'
// late replies land on ports they have freed, and the serving threads would
// read and count them with the tests' datagrams.
constexpr std::string_view kListenAddress = "127.0.0.2";

// Answers the upstream server holds back until the test opens the gate.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    opened_.notify_all();
  }
  void pass() {
    std::unique_lock lock(mutex_);
    opened_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

// Opens the gate when it goes out of scope: declared after the server, it lets
// a stopping server's held resolutions end, whatever failed before.
struct OpenAtEnd {
  std::shared_ptr<Gate> gate;
  ~OpenAtEnd() { gate->open(); }
};

class RecursorServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    upstream_ = test::ScriptedServer::start({.address = std::string(kRootHints[0])}, exampleZone().handler());
    ASSERT_NE(upstream_, nullptr);
  }

  // A server on a free loopback port with two workers (not started),
  // resolving from the example zone's server unless other root hints are given,
  // on the clock and heap of `io`.
  std::unique_ptr<RecursorServer> makeServer(RecursorServer::InitOptions options = {}, IoContext io = IoContext()) {
    if (options.listen_addr.length == 0) options.listen_addr = *SocketAddress::fromIp(kListenAddress, 0);
    if (!options.worker_count) options.worker_count = 2;
    options.enable_dnssec = false;
    if (options.recursor_settings.root_hints.empty()) {
      options.recursor_settings = {.root_hints = kRootHints, .nameserver_port = upstream_->port()};
    }
    auto server = RecursorServer::init(io, options);
    EXPECT_TRUE(server.has_value());
    return server ? std::move(*server) : nullptr;
  }

  // The upstream server answers each query `delay_ms` late.
  void answerAfter(int delay_ms) {
    upstream_->setHandler([authority = exampleZone(), delay_ms](const test::Query& q) {
      test::Script script;
      if (auto reply = authority.answer(q)) script.sends.push_back({.bytes = *reply, .delay_ms = delay_ms});
      return script;
    });
  }

  // The upstream server answers each query once `gate` is open, so that a
  // test decides when a resolution ends, whatever the machine's speed.
  void answerOnceOpened(const std::shared_ptr<Gate>& gate) {
    upstream_->setHandler([authority = exampleZone(), gate](const test::Query& q) {
      gate->pass();
      return authority.answer(q);
    });
  }

  std::unique_ptr<test::ScriptedServer> upstream_;
};

// ---------------------------------------------------------------------------
// handleQuery, called directly

using HandleQueryTest = RecursorServerTest;

TEST_F(HandleQueryTest, FormErrInTheShapeTheQueryAllows) {
  auto server = makeServer();
  Bytes two_questions = MessageBuilder().id(0x0A0B).question("www.example", 1).overrideCounts(2, 0, 0, 0).build();
  two_questions.insert(two_questions.end(), {0x00, 0x00, 0x01, 0x00, 0x01});
  struct Case {
    std::string label;
    Bytes query;
    Bytes expected;
  };
  const Case cases[] = {
      {"three bytes of garbage", {0xDE, 0xAD, 0x01}, MessageBuilder().id(0).flags(0x8081).build()},
      {"QDCOUNT 0 with EDNS", MessageBuilder().id(0x0102).flags(test::kFlagRd).opt(1232, true).build(),
       MessageBuilder().id(0x0102).flags(0x8081).opt(1232, true).build()},
      {"QDCOUNT 0 without EDNS", MessageBuilder().id(0x0103).build(), MessageBuilder().id(0x0103).flags(0x8081).build()},
      {"QDCOUNT 2", two_questions, MessageBuilder().id(0x0A0B).flags(0x8081).build()},
      {"OPT in the answer section",
       MessageBuilder().id(0x0C0D).flags(test::kFlagRd).question("www.example", 1)
           .answer({.owner = {0}, .type = 41, .cls = 1232, .ttl = 0, .rdata = {}}).build(),
       MessageBuilder().id(0x0C0D).flags(0x8081).question("www.example", 1).build()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto reply = server->handleQuery(c.query);
    ASSERT_TRUE(reply.has_value()) << errorName(reply.error());
    EXPECT_EQ(*reply, c.expected);
  }
  const Snapshot counts = server->metrics().snapshot();
  EXPECT_EQ(counts.queries_total, std::size(cases));
  EXPECT_EQ(counts.queries_formerr, std::size(cases));
  EXPECT_EQ(counts.cache_misses, 0u);
  EXPECT_EQ(upstream_->queryCount(), 0u) << "nothing is resolved for a malformed query";
}

TEST_F(HandleQueryTest, AnswerCarriesTheQueryIdAndRdBitRaAndNoOpt) {
  auto server = makeServer();
  for (bool rd : {true, false}) {
    SCOPED_TRACE(rd ? "RD set" : "RD clear");
    const std::uint16_t id = rd ? 0xA1A1 : 0xB2B2;
    const Bytes asked = MessageBuilder().id(id).flags(rd ? test::kFlagRd : 0).question("www.example", kTypeA)
                            .opt(1232, true).build();
    auto reply = server->handleQuery(asked);
    ASSERT_TRUE(reply.has_value()) << errorName(reply.error());
    auto parsed = DnsMessage::parse(*reply);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->header.id(), id);
    EXPECT_EQ(parsed->header.rd(), rd);
    EXPECT_TRUE(parsed->header.qr());
    EXPECT_EQ((*reply)[3] & 0x80, 0x80) << "RA";
    EXPECT_EQ(parsed->header.arCount(), 0) << "no OPT record, although the query had one";
    ASSERT_EQ(parsed->records.size(), 1u);
    ASSERT_NE(parsed->records[0].rdata.get<A>(), nullptr);
  }
  EXPECT_EQ(upstream_->queryCount(), 1u) << "the second query is a cache hit";
  const Snapshot counts = server->metrics().snapshot();
  EXPECT_EQ(counts.cache_misses, 1u);
  EXPECT_EQ(counts.cache_hits, 1u);
  EXPECT_EQ(counts.queries_total, 2u);
  EXPECT_EQ(counts.queries_success, 2u);
}

TEST_F(HandleQueryTest, EveryClientGetsItsOwnSpellingOfTheQuestion) {
  auto server = makeServer();
  const std::string_view spellings[] = {"wWw.ExAmPlE", "WWW.example", "www.EXAMPLE"};
  for (std::string_view spelling : spellings) {
    SCOPED_TRACE(spelling);
    const Bytes asked = query(spelling, kTypeA);
    auto reply = server->handleQuery(asked);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(questionOf(*reply), questionOf(asked));
    auto parsed = DnsMessage::parse(*reply);
    ASSERT_TRUE(parsed.has_value());
    ASSERT_EQ(parsed->records.size(), 1u);
    // Owners that are the question name follow the asker's spelling too:
    // clients that randomise case compare them.
    const auto owner = parsed->records[0].name.wireBytes();
    const auto asked_name = parsed->question_name.wireBytes();
    EXPECT_EQ(Bytes(owner.begin(), owner.end()), Bytes(asked_name.begin(), asked_name.end()));
  }
  EXPECT_EQ(upstream_->queryCount(), 1u);
  EXPECT_EQ(server->metrics().snapshot().cache_hits, 2u) << "one cache entry serves every spelling";
}

TEST_F(HandleQueryTest, LargeAnswerIsTruncatedWithoutEdnsAndWholeWithIt) {
  auto server = makeServer();
  auto truncated = server->handleQuery(query("big.example", kTypeA));
  ASSERT_TRUE(truncated.has_value());
  EXPECT_LE(truncated->size(), 512u);
  auto parsed = DnsMessage::parse(*truncated);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_TRUE(parsed->header.tc());
  EXPECT_TRUE(parsed->header.rd());
  EXPECT_GT(parsed->header.anCount(), 0);
  EXPECT_LT(parsed->header.anCount(), 40);

  auto whole = server->handleQuery(queryWithEdns("big.example", kTypeA, 1232));
  ASSERT_TRUE(whole.has_value());
  EXPECT_GT(whole->size(), 512u);
  parsed = DnsMessage::parse(*whole);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_FALSE(parsed->header.tc());
  EXPECT_EQ(parsed->header.anCount(), 40);
}

// The hit path answers a cached question into the caller's buffer exactly as
// the general road would, and counts it the same way; whatever it cannot
// answer so (not cached, too long for the client, not a plain query) it
// leaves to the general road without counting anything.
TEST_F(HandleQueryTest, HitPathRepliesByteForByteAsTheGeneralRoad) {
  auto server = makeServer();
  ASSERT_TRUE(server->handleQuery(query("www.example", kTypeA)).has_value());
  ASSERT_TRUE(server->handleQuery(query("big.example", kTypeA)).has_value());
  std::array<std::uint8_t, RecursorServer::kReceiveBufferSize> buffer;

  struct Case {
    std::string label;
    Bytes query;
    bool on_hit_path;
  };
  const Case cases[] = {
      {"plain", query("wWw.ExAmPlE", kTypeA, 0x0101), true},
      {"RD clear", query("www.example", kTypeA, 0x0202, false), true},
      {"EDNS", queryWithEdns("WWW.example", kTypeA, 1232, 0x0303), true},
      {"long answer within EDNS 1232", queryWithEdns("big.example", kTypeA, 1232, 0x0404), true},
      {"long answer without EDNS: cut by the general road", query("big.example", kTypeA, 0x0505), false},
      {"not cached", query("mail.example", kTypeMx, 0x0606), false},
      {"two questions", MessageBuilder().id(7).question("www.example", kTypeA).overrideCounts(2, 0, 0, 0).build(),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Snapshot before = server->metrics().snapshot();
    const auto length = server->answerFromCache(c.query, buffer);
    ASSERT_EQ(length.has_value(), c.on_hit_path);
    if (!length) {
      EXPECT_EQ(server->metrics().snapshot().queries_total, before.queries_total) << "nothing counted";
      continue;
    }
    const Snapshot after_hit = server->metrics().snapshot();
    EXPECT_EQ(after_hit.cache_hits, before.cache_hits + 1);
    EXPECT_EQ(after_hit.queries_success, before.queries_success + 1);
    auto general = server->handleQuery(c.query);
    ASSERT_TRUE(general.has_value());
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*length)), *general);
  }
  EXPECT_EQ(upstream_->queryCount(), 2u) << "the hit path never asks upstream";
}

// The daemon's two roads to the cache on the manual clock, resolving through
// the engine's upstream seam: both hand on the TTLs less the time the answer
// spent in the cache (RFC 1035 3.2.1), negative answers and the CNAME chains
// before them included (RFC 2308 2.1 and 3), and neither keeps an answer
// with TTL 0.
class CacheCountdownTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::MiniAuthority zone = exampleZone();
    zone.cname("dangling.example.", "nx.example.", 600).a("zero.example.", "192.0.2.99", 0);
    upstream_.serve(std::string(kSeamHints[0]), zone);
    auto server = RecursorServer::init(
        IoContext(clock_),
        {.worker_count = 2,
         .listen_addr = *SocketAddress::fromIp("127.0.0.1", 0),
         .enable_dnssec = false,
         .recursor_settings = {.root_hints = kSeamHints, .nameserver_port = 53, .exchange = &upstream_}});
    ASSERT_TRUE(server.has_value());
    server_ = std::move(*server);
  }

  static constexpr std::string_view kSeamHints[] = {"192.0.2.1"};
  test::ManualClock clock_{1'700'000'000, true};
  test::CannedUpstream upstream_{clock_};
  std::unique_ptr<RecursorServer> server_;
  std::array<std::uint8_t, RecursorServer::kReceiveBufferSize> buffer_{};
};

TEST_F(CacheCountdownTest, BothRoadsHandOnTheTtlsLessTheTimeInTheCache) {
  struct Case {
    std::string name;
    std::vector<std::string> answer, authority;  // 2 seconds after the answer was cached
  };
  const Case cases[] = {
      {"www.example", {"www.example. 3598 1 192.0.2.1"}, {}},
      // The SOA's TTL 3600 and MINIMUM 300 make the negative answer last 300 seconds.
      {"dangling.example", {"dangling.example. 598 5 nx.example."}, {"example. 298 6"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(server_->handleQuery(query(c.name, kTypeA)).has_value());
    clock_.advance(2);
    const auto length = server_->answerFromCache(query(c.name, kTypeA, 0x0707), buffer_);
    ASSERT_TRUE(length.has_value()) << "a hit";
    const Bytes hit(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(*length));
    EXPECT_EQ(test::sectionWithTtlsOf(hit, Section::answer), c.answer);
    EXPECT_EQ(test::sectionWithTtlsOf(hit, Section::authority), c.authority);
    auto general = server_->handleQuery(query(c.name, kTypeA, 0x0707));
    ASSERT_TRUE(general.has_value());
    EXPECT_EQ(*general, hit);
  }
  EXPECT_EQ(server_->metrics().snapshot().cache_hits, 4u);
}

TEST_F(CacheCountdownTest, AnswerWithTtlZeroIsResolvedForEveryQuestion) {
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_FALSE(server_->answerFromCache(query("zero.example", kTypeA), buffer_).has_value());
    auto reply = server_->handleQuery(query("zero.example", kTypeA));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(test::sectionWithTtlsOf(*reply, Section::answer),
              std::vector<std::string>{"zero.example. 0 1 192.0.2.99"});
    EXPECT_EQ(upstream_.queriesAt(std::string(kSeamHints[0])), static_cast<std::size_t>(round));
  }
}

TEST_F(HandleQueryTest, FailedResolutionGetsServfailWithTheQueryRdBit) {
  auto server = makeServer();
  struct Case {
    Bytes query;
    Bytes expected;
  };
  const Case cases[] = {
      {MessageBuilder().id(0x5555).flags(test::kFlagRd).question("host.nowhere", kTypeA).opt(1232, true).build(),
       MessageBuilder().id(0x5555).flags(0x8182).question("host.nowhere", kTypeA).build()},
      {MessageBuilder().id(0x6666).question("Host.Nowhere", kTypeMx, 3).build(),
       MessageBuilder().id(0x6666).flags(0x8082).question("Host.Nowhere", kTypeMx, 3).build()},
  };
  for (const Case& c : cases) {
    auto reply = server->handleQuery(c.query);
    ASSERT_TRUE(reply.has_value()) << errorName(reply.error());
    EXPECT_EQ(*reply, c.expected);
  }
  const Snapshot counts = server->metrics().snapshot();
  EXPECT_EQ(counts.queries_total, 2u);
  EXPECT_EQ(counts.queries_servfail, 2u);
  EXPECT_EQ(counts.cache_misses, 2u) << "a miss counts once, whatever came of it";
}

TEST_F(HandleQueryTest, OutcomesAreCountedByResponseCode) {
  auto server = makeServer();
  struct Case {
    Bytes query;
    std::uint8_t rcode;
    std::uint16_t answers;
  };
  const Case cases[] = {
      {query("nothing.example", kTypeA), 3, 0},  // NXDOMAIN
      {query("www.example", kTypeMx), 0, 0},     // NODATA
      {query("mail.example", kTypeMx), 0, 1},
      {query("alias.example", kTypeA), 0, 2},    // the CNAME, then the address
  };
  for (const Case& c : cases) {
    auto reply = server->handleQuery(c.query);
    ASSERT_TRUE(reply.has_value());
    auto parsed = DnsMessage::parse(*reply);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(static_cast<int>(parsed->header.rcode()), c.rcode);
    EXPECT_EQ(parsed->header.anCount(), c.answers);
  }
  const Snapshot counts = server->metrics().snapshot();
  EXPECT_EQ(counts.queries_total, 4u);
  EXPECT_EQ(counts.queries_nxdomain, 1u);
  EXPECT_EQ(counts.queries_success, 3u);
  EXPECT_EQ(counts.cache_misses, 4u);
}

// A question still unresolved when its deadline passes is answered SERVFAIL
// and counted as a timeout; asked again while its failure is remembered, it is
// a plain SERVFAIL: no deadline of its own ran out.
TEST_F(HandleQueryTest, QuestionEndedByItsDeadlineCountsAsATimeout) {
  test::TestHierarchy silent;  // two root servers that never answer
  silent.serveRoots([](const test::Query&) { return std::optional<Bytes>(); });
  auto server = makeServer({.recursor_settings = silent.recursorSettings()});
  const Bytes asked = query("www.example", kTypeA, 0x0D0D);
  const Bytes servfail = MessageBuilder().id(0x0D0D).flags(0x8182).question("www.example", kTypeA).build();

  auto reply = server->handleQuery(asked);
  ASSERT_TRUE(reply.has_value()) << errorName(reply.error());
  EXPECT_EQ(*reply, servfail);
  Snapshot counts = server->metrics().snapshot();
  EXPECT_EQ(counts.queries_total, 1u);
  EXPECT_EQ(counts.queries_timeout, 1u);
  EXPECT_EQ(counts.queries_servfail, 0u) << "a timeout is not also a SERVFAIL";

  reply = server->handleQuery(asked);
  ASSERT_TRUE(reply.has_value()) << errorName(reply.error());
  EXPECT_EQ(*reply, servfail);
  counts = server->metrics().snapshot();
  EXPECT_EQ(counts.queries_total, 2u);
  EXPECT_EQ(counts.queries_timeout, 1u);
  EXPECT_EQ(counts.queries_servfail, 1u) << "the remembered failure";
  EXPECT_EQ(counts.cache_misses, 1u) << "the timeout was a miss; the remembered failure is answered from the cache";
}

// RFC 1035 4.1.1: a datagram with QR set is a response. It gets no reply on
// any road and is counted nowhere, even when its question is cached, and
// however malformed it is.
TEST_F(HandleQueryTest, ResponsesAreNeverAnswered) {
  auto server = makeServer();
  ASSERT_TRUE(server->handleQuery(query("www.example", kTypeA)).has_value());
  const Snapshot before = server->metrics().snapshot();
  Bytes two_questions =
      MessageBuilder().id(4).flags(test::kFlagQr).question("www.example", kTypeA).overrideCounts(2, 0, 0, 0).build();
  struct Case {
    std::string label;
    Bytes datagram;
  };
  const Case cases[] = {
      {"a reply with its answer",
       MessageBuilder().id(1).flags(kFlagQrRa | test::kFlagRd).question("www.example", kTypeA)
           .answer(test::record("www.example", kTypeA, 60, test::rdataA("192.0.2.1"))).build()},
      {"QR set on a cached plain question",
       MessageBuilder().id(2).flags(test::kFlagQr | test::kFlagRd).question("www.example", kTypeA).build()},
      {"a reply to a NOTIFY", MessageBuilder().id(3).flags(test::kFlagQr | 4 << 11).question("example", 6).build()},
      {"QR set on what does not parse", two_questions},
      {"QR set on a bare header", MessageBuilder().id(5).flags(test::kFlagQr | 2).build()},
      {"QR set on three bytes", Bytes{0x00, 0x06, 0x80}},
      {"QR set on eleven bytes", Bytes{0x00, 0x07, 0x81, 0x80, 0, 1, 0, 0, 0, 0, 0}},
  };
  std::array<std::uint8_t, RecursorServer::kReceiveBufferSize> buffer;
  const SocketAddress client = *SocketAddress::fromIp("127.0.0.1", 9);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto reply = server->handleQuery(c.datagram);
    ASSERT_TRUE(reply.has_value()) << errorName(reply.error());
    EXPECT_EQ(*reply, Bytes{}) << "nothing to send";
    EXPECT_FALSE(server->answerFromCache(c.datagram, buffer).has_value()) << "the hit road";
    EXPECT_EQ(server->serveDatagram(c.datagram, client, buffer), 0u) << "the serving threads' road";
  }
  const Snapshot after = server->metrics().snapshot();
  EXPECT_EQ(after.queries_total, before.queries_total);
  EXPECT_EQ(after.cache_hits, before.cache_hits);
  EXPECT_EQ(upstream_->queryCount(), 1u) << "nothing resolved";
}

// RFC 1035 4.1.1: a request of another opcode than QUERY (IQUERY, STATUS,
// NOTIFY, UPDATE, unassigned ones) is not resolved, even when its question is
// cached: it gets NOTIMP with its ID, its opcode and its question, in the
// shape its parse allows, on both roads, counted in the total only.
struct OpcodeCase {
  std::string label;
  Bytes request;
  Bytes reply;
};

class NotImpTest : public RecursorServerTest, public ::testing::WithParamInterface<OpcodeCase> {};

// The NOTIMP header flags for `opcode`: QR, the opcode, RA and RCODE 4.
constexpr std::uint16_t notImpFlags(std::uint16_t opcode) { return 0x8084 | opcode << 11; }

TEST_P(NotImpTest, OtherOpcodesGetNotImpWithoutResolving) {
  const OpcodeCase& c = GetParam();
  auto server = makeServer();
  ASSERT_TRUE(server->handleQuery(query("www.example", kTypeA)).has_value());

  auto reply = server->handleQuery(c.request);
  ASSERT_TRUE(reply.has_value()) << errorName(reply.error());
  EXPECT_EQ(*reply, c.reply);
  std::array<std::uint8_t, RecursorServer::kReceiveBufferSize> buffer;
  const std::size_t length = server->serveDatagram(c.request, *SocketAddress::fromIp("127.0.0.1", 9), buffer);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(length)), c.reply)
      << "the serving threads' road";

  const Snapshot counts = server->metrics().snapshot();
  EXPECT_EQ(counts.queries_total, 1u + 2u);
  EXPECT_EQ(counts.queries_success, 1u) << "NOTIMP counts in the total only";
  EXPECT_EQ(counts.cache_hits + counts.cache_misses, 1u);
  EXPECT_EQ(upstream_->queryCount(), 1u) << "nothing resolved";
}

Bytes request(std::uint16_t opcode, std::uint16_t id, std::uint16_t flags = 0) {
  return MessageBuilder().id(id).flags(static_cast<std::uint16_t>(opcode << 11 | flags)).question("www.example", kTypeA)
      .build();
}

Bytes notImp(std::uint16_t opcode, std::uint16_t id) {
  return MessageBuilder().id(id).flags(notImpFlags(opcode)).question("www.example", kTypeA).build();
}

INSTANTIATE_TEST_SUITE_P(
    Opcodes, NotImpTest,
    ::testing::Values(
        OpcodeCase{"Iquery", request(1, 0x0101), notImp(1, 0x0101)},
        OpcodeCase{"Status", request(2, 0x0202, test::kFlagRd), notImp(2, 0x0202)},
        OpcodeCase{"Notify", request(4, 0x0404, test::kFlagAa), notImp(4, 0x0404)},
        OpcodeCase{"Update", request(5, 0x0505), notImp(5, 0x0505)},
        OpcodeCase{"Opcode15", request(15, 0x0F0F), notImp(15, 0x0F0F)},
        OpcodeCase{"NotifyWithEdns",
                   MessageBuilder().id(0x4444).flags(4 << 11).question("example", 6).opt(1232, true).build(),
                   MessageBuilder().id(0x4444).flags(notImpFlags(4)).question("example", 6).opt(1232, true).build()},
        OpcodeCase{"NotifyWithoutQuestion", MessageBuilder().id(0x4545).flags(4 << 11).build(),
                   MessageBuilder().id(0x4545).flags(notImpFlags(4)).build()},
        // An UPDATE that deletes an RRset: class ANY and no RDATA, which the
        // query parser does not take; the reply keeps its ID and opcode.
        OpcodeCase{"UpdateThatDoesNotParseAsAQuery",
                   MessageBuilder().id(0x5555).flags(5 << 11).question("example", 6)
                       .authority({.owner = test::wireName("www.example"), .type = kTypeA, .cls = 255, .ttl = 0,
                                   .rdata = {}})
                       .build(),
                   MessageBuilder().id(0x5555).flags(notImpFlags(5)).build()}),
    [](const ::testing::TestParamInfo<OpcodeCase>& info) { return info.param.label; });

// ---------------------------------------------------------------------------
// The running server

using RunningServerTest = RecursorServerTest;

TEST_F(RunningServerTest, StartsOnTheRequestedPortWithTheRequestedWorkers) {
  auto server = makeServer({.worker_count = 3});
  ASSERT_TRUE(server->start().has_value());
  EXPECT_NE(server->listenAddr().port(), 0) << "port 0 is replaced by the bound port";
  EXPECT_EQ(server->workerThreadCount(), 3u);
  EXPECT_EQ(server->resolutionCount(), 0u);
  EXPECT_TRUE(server->hasReceiver());

  UdpClient client(server->listenAddr());
  auto reply = client.ask(query("www.example", kTypeA, 0x7777));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(test::readU16At(*reply, 0), 0x7777);

  server->stop();
  EXPECT_FALSE(server->hasSocket());
  EXPECT_EQ(server->workerThreadCount(), 0u);
  EXPECT_EQ(server->resolutionCount(), 0u);
  server->stop();  // harmless
  server->deinit();
  server->deinit();
}

TEST_F(RunningServerTest, WorkerCount) {
  EXPECT_EQ(makeServer({.worker_count = 0})->computeWorkerCount(), 1u);
  EXPECT_EQ(makeServer({.worker_count = 5})->computeWorkerCount(), 5u);
  auto server = RecursorServer::init(IoContext(), {});
  ASSERT_TRUE(server.has_value());
  EXPECT_EQ((*server)->computeWorkerCount(), std::max(IoContext::cpuCount().value_or(2), 2u));
}

TEST_F(RunningServerTest, EmptyDatagramGetsNoReplyAndServiceGoesOn) {
  auto server = makeServer();
  ASSERT_TRUE(server->start().has_value());
  UdpClient client(server->listenAddr());
  client.send({});
  client.send(query("www.example", kTypeA, 0x0101));
  auto reply = client.receive();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(test::readU16At(*reply, 0), 0x0101);
  EXPECT_FALSE(client.receive(200).has_value()) << "the empty datagram got a reply";
  EXPECT_EQ(server->metrics().snapshot().queries_total, 1u) << "the empty datagram is not counted";
}

TEST_F(RunningServerTest, OversizedDatagramIsHandledAsItsFirst4096Bytes) {
  auto server = makeServer();
  ASSERT_TRUE(server->start().has_value());
  // A query of exactly 4096 bytes, then 904 bytes more: whole, it would not
  // parse (bytes after the last record).
  Bytes datagram = test::paddedQuery("www.example", kTypeA, 0x4096, 4096);
  ASSERT_EQ(datagram.size(), 4096u);
  datagram.resize(5000, 0xEE);

  UdpClient client(server->listenAddr());
  auto reply = client.ask(datagram);
  ASSERT_TRUE(reply.has_value());
  auto parsed = DnsMessage::parse(*reply);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->header.id(), 0x4096);
  EXPECT_EQ(parsed->header.rcode(), RCode::no_error);
  EXPECT_EQ(parsed->header.anCount(), 1);
}

TEST_F(RunningServerTest, MalformedDatagramsNeverStopTheService) {
  auto server = makeServer({.worker_count = 4});
  ASSERT_TRUE(server->start().has_value());
  UdpClient client(server->listenAddr());

  constexpr std::uint16_t kQueries = 300;
  const std::pair<std::string_view, std::uint16_t> questions[] = {
      {"www.example", kTypeA}, {"alias.example", kTypeA}, {"mail.example", kTypeMx}, {"nothing.example", kTypeA}};
  const test::MixOutcome outcome = test::askAmongGarbage(client, questions, kQueries, 12345);
  EXPECT_EQ(outcome.unanswered, 0u) << "valid queries went unanswered";
  EXPECT_GT(outcome.formerr, kQueries / 2u) << "most garbage gets FORMERR";
}

// A flood of more misses than the server may hold, among cache hits, while
// their resolutions are held upstream: every datagram gets exactly one reply.
// The hits are answered at once and so is the overflow, with SERVFAIL; the
// misses the server took are answered once their resolutions end.
TEST_F(RunningServerTest, FloodBeyondTheWaitingRoomGetsOneReplyPerDatagram) {
  auto gate = std::make_shared<Gate>();
  upstream_->setHandler([authority = exampleZone(), gate](const test::Query& q) -> std::optional<Bytes> {
    if (test::nameText(q.decoded()->qname).ends_with(".held.example.")) gate->pass();
    return authority.answer(q);
  });
  constexpr std::size_t kRoom = 4;
  auto server = makeServer({.max_waiting_clients = kRoom});
  ASSERT_TRUE(server->start().has_value());
  // Opened before the server stops, which waits for its resolutions.
  const OpenAtEnd open_at_end{gate};
  UdpClient client(server->listenAddr());
  ASSERT_TRUE(client.ask(query("www.example", kTypeA, 0xFFFF)).has_value());

  constexpr std::uint16_t kMisses = 3 * kRoom;
  constexpr std::uint16_t kHits = 10;
  constexpr std::uint16_t kMissIds = 0x1000, kHitIds = 0x2000;
  for (std::uint16_t i = 0; i < std::max(kMisses, kHits); ++i) {
    if (i < kMisses) client.send(query(test::numbered("n", i, ".held.example"), kTypeA, kMissIds + i));
    if (i < kHits) client.send(query("www.example", kTypeA, kHitIds + i));
  }
  std::map<std::uint16_t, Bytes> replies;
  const auto collect = [&](std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      auto reply = client.receive(kReplyWaitMs);
      ASSERT_TRUE(reply.has_value()) << replies.size() << " replies";
      EXPECT_TRUE(replies.emplace(test::readU16At(*reply, 0), *reply).second) << "a second reply";
    }
  };
  collect(kHits + kMisses - kRoom);  // while the resolutions are held
  for (std::uint16_t i = 0; i < kHits; ++i) {
    ASSERT_TRUE(replies.contains(kHitIds + i)) << "hit " << i << " waited";
    EXPECT_EQ(test::readU16At(replies[kHitIds + i], 6), 1) << "the cached answer";
  }
  std::set<std::uint16_t> refused;
  for (const auto& [id, reply] : replies) {
    if (id < kHitIds) {
      const std::string name = test::numbered("n", id - kMissIds, ".held.example");
      EXPECT_EQ(reply, MessageBuilder().id(id).flags(0x8182).question(name, kTypeA).build()) << "SERVFAIL at once";
      refused.insert(id);
    }
  }
  EXPECT_EQ(refused.size(), kMisses - kRoom);

  gate->open();
  collect(kRoom);
  for (std::uint16_t i = 0; i < kMisses; ++i) {
    ASSERT_TRUE(replies.contains(kMissIds + i)) << "miss " << i;
    if (!refused.contains(kMissIds + i)) {
      EXPECT_EQ(replies[kMissIds + i][3] & 0x0F, 3) << "resolved: NXDOMAIN";
    }
  }
  EXPECT_FALSE(client.receive(1000).has_value()) << "a datagram got a second reply";
  const Snapshot counts = server->metrics().snapshot();
  EXPECT_EQ(counts.queries_total, 1u + kHits + kMisses);
  EXPECT_EQ(counts.cache_hits, kHits);
  EXPECT_EQ(counts.queries_servfail, kMisses - kRoom);
  EXPECT_EQ(counts.queries_nxdomain, kRoom);
}

TEST_F(RunningServerTest, QueuedQueriesAreAnsweredAfterAStopRequest) {
  answerAfter(150);
  auto server = makeServer({.worker_count = 1, .max_resolutions = 1});
  ASSERT_TRUE(server->start().has_value());
  UdpClient client(server->listenAddr());
  constexpr int kQueued = 4;
  for (int i = 0; i < kQueued; ++i) {
    client.send(query(test::numbered("q", i, ".example"), kTypeA, static_cast<std::uint16_t>(i)));
  }
  // The one resolution allowed holds the first question; the others wait.
  ASSERT_TRUE(upstream_->waitForQueries(1, kReplyWaitMs));
  ASSERT_TRUE(test::waitFor([&] { return server->queuedResolutionCount() == kQueued - 1; }, kReplyWaitMs))
      << server->queuedResolutionCount() << " waiting";

  // Sent once the stop is requested: whenever the serving thread reads it,
  // it is dropped unanswered.
  server->requestStop();
  client.send(query("late.example", kTypeA, 0xFFFF));
  server->stop();

  std::set<std::uint16_t> answered;
  while (auto reply = client.receive(100)) answered.insert(test::readU16At(*reply, 0));
  EXPECT_EQ(answered, (std::set<std::uint16_t>{0, 1, 2, 3})) << "every queued query, and nothing read later";
}

// Clients asking the same question while it is resolved share the
// resolution: one upstream query, and every client its own reply.
TEST_F(RunningServerTest, IdenticalQuestionsInFlightShareOneResolution) {
  auto gate = std::make_shared<Gate>();
  answerOnceOpened(gate);
  auto server = makeServer();
  ASSERT_TRUE(server->start().has_value());
  const OpenAtEnd open_at_end{gate};
  const std::string_view spellings[] = {"www.example", "WWW.example", "www.EXAMPLE"};
  std::vector<std::unique_ptr<UdpClient>> clients;
  std::vector<Bytes> asked;
  for (std::size_t i = 0; i < std::size(spellings); ++i) {
    clients.push_back(std::make_unique<UdpClient>(server->listenAddr()));
    asked.push_back(query(spellings[i], kTypeA, static_cast<std::uint16_t>(0x5100 + i)));
    clients.back()->send(asked.back());
    if (i == 0) {
      ASSERT_TRUE(upstream_->waitForQueries(1, kReplyWaitMs));
    }
  }
  // Every datagram read and served (each client joined the resolution)
  // before it may end.
  const auto served = [&] {
    std::uint64_t read = 0;
    for (std::uint64_t count : server->datagramsReadPerGroup()) read += count;
    return read == clients.size() && server->queuedCount() == 0;
  };
  ASSERT_TRUE(test::waitFor(served, kReplyWaitMs));
  gate->open();
  for (std::size_t i = 0; i < clients.size(); ++i) {
    SCOPED_TRACE(spellings[i]);
    auto reply = clients[i]->receive(kReplyWaitMs);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(test::readU16At(*reply, 0), 0x5100 + i);
    EXPECT_EQ(questionOf(*reply), questionOf(asked[i])) << "each client's own spelling";
    EXPECT_EQ(test::readU16At(*reply, 6), 1) << "the answer";
  }
  EXPECT_EQ(upstream_->queryCount(), 1u) << "one resolution for three clients";
  const Snapshot counts = server->metrics().snapshot();
  EXPECT_EQ(counts.queries_total, 3u);
  EXPECT_EQ(counts.queries_success, 3u);
  EXPECT_EQ(counts.cache_misses, 3u);
}

// Resolutions hanging on a silent server hold no worker: a cached name asked
// after them is answered before any of them ends.
// The network exchange, asked again while its servers stay silent until the
// question's deadline has passed on the engine's clock. On a clock that moves
// by hand, a resolution waiting on a silent server so waits until the test
// moves the clock past its deadline, however slowly a busy machine starts the
// others; the network exchange alone ends every wait within its timeout of
// real time.
class SilentUntilTheDeadline final : public UpstreamExchange {
 public:
  explicit SilentUntilTheDeadline(const IoContext& io) : io_(io), network_(io) {}

  Result<QueryResult> exchange(std::span<const SocketAddress> servers, const DnsName& name, QType qtype,
                               const UpstreamEngine& upstream) override {
    for (;;) {
      auto reply = network_.exchange(servers, name, qtype, upstream);
      if (reply || reply.error() != Error::Timeout || upstream.expiredAt(io_.monotonicMs())) return reply;
    }
  }

 private:
  IoContext io_;
  NetworkExchange network_;
};

TEST_F(RunningServerTest, CachedNameIsAnsweredWhileResolutionsHang) {
  const test::MiniAuthority authority = exampleZone();
  upstream_->setHandler([authority](const test::Query& q) -> std::optional<Bytes> {
    const std::string name = test::nameText(q.decoded()->qname);
    if (name.ends_with(".dead.example.")) return std::nullopt;
    return authority.answer(q);
  });
  // No deadline passes until the test moves the clock, however slowly a
  // busy machine runs the server.
  test::ManualClock clock(1'700'000'000, /*monotonic_by_hand=*/true);
  const IoContext io(clock);
  SilentUntilTheDeadline exchange(io);
  constexpr std::size_t kRoom = 4;
  auto server = makeServer({.worker_count = 1,
                            .max_resolutions = kRoom,
                            .recursor_settings = {.root_hints = kRootHints,
                                                  .nameserver_port = upstream_->port(),
                                                  .exchange = &exchange}},
                           io);
  ASSERT_TRUE(server->start().has_value());
  UdpClient client(server->listenAddr());
  ASSERT_TRUE(client.ask(query("www.example", kTypeA, 0x0001)).has_value());

  constexpr std::size_t kHanging = 2 * kRoom;  // more than may run at once: some wait for room
  for (std::size_t i = 0; i < kHanging; ++i) {
    client.send(query("n" + std::to_string(i) + ".dead.example", kTypeA, static_cast<std::uint16_t>(0xD000 + i)));
  }
  ASSERT_TRUE(upstream_->waitForQueries(1 + kRoom, kReplyWaitMs)) << "as many as may run are all waiting";
  EXPECT_TRUE(test::waitFor([&] {
    return server->resolutionCount() == kRoom && server->queuedResolutionCount() == kHanging - kRoom;
  })) << server->resolutionCount() << " running, " << server->queuedResolutionCount() << " waiting for room";

  // The waits below end as soon as the server acts; their bound only stops
  // a server that never does.
  constexpr int kActWaitMs = 30000;
  client.send(query("www.example", kTypeA, 0x0002));
  auto first = client.receive(kActWaitMs);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(test::readU16At(*first, 0), 0x0002) << "the cached name is answered first";
  EXPECT_EQ(server->metrics().snapshot().cache_hits, 1u);
  EXPECT_EQ(server->metrics().snapshot().queries_timeout, 0u) << "none has ended before its deadline";

  // Every hanging question, running or waiting for room, ends with SERVFAIL
  // once its deadline has passed.
  clock.advanceMs(kQuestionDeadlineMs);
  std::set<std::uint16_t> failed;
  while (failed.size() < kHanging) {
    auto reply = client.receive(kActWaitMs);
    ASSERT_TRUE(reply.has_value()) << failed.size() << " of " << kHanging << " answered";
    EXPECT_EQ((*reply)[3] & 0x0F, 2) << "SERVFAIL";
    failed.insert(test::readU16At(*reply, 0));
  }
  EXPECT_EQ(server->metrics().snapshot().queries_timeout, kHanging) << "each ended by its deadline";
}

// Resolutions give their thread back while they wait: many more resolutions
// than there are serving threads wait on a silent server at once, a cached
// name is answered meanwhile, and every one of them ends with SERVFAIL once
// its deadline has passed.
TEST_F(RunningServerTest, HundredsOfResolutionsWaitAtOnceWhileCachedNamesAreAnswered) {
  const test::MiniAuthority authority = exampleZone();
  auto silenced = std::make_shared<std::pair<std::mutex, std::set<std::string>>>();
  upstream_->setHandler([authority, silenced](const test::Query& q) -> std::optional<Bytes> {
    const std::string name = test::nameText(q.decoded()->qname);
    if (!name.ends_with(".dead.example.")) return authority.answer(q);
    const std::lock_guard lock(silenced->first);
    silenced->second.insert(name);
    return std::nullopt;
  });
  const auto silenced_names = [silenced] {
    const std::lock_guard lock(silenced->first);
    return silenced->second.size();
  };
  constexpr std::size_t kClients = 4;
  constexpr std::size_t kPerClient = 50;
  constexpr std::size_t kHanging = kClients * kPerClient;
  // Room for every question in each group, however the datagrams spread
  // over the groups: none waits for room (nor makes a resolution give way).
  constexpr std::size_t kGroups = 2;
  // No deadline passes until the test moves the clock.
  test::ManualClock clock(1'700'000'000, /*monotonic_by_hand=*/true);
  const IoContext io(clock);
  SilentUntilTheDeadline exchange(io);
  auto server = makeServer({.worker_count = kGroups,
                            .max_resolutions = kGroups * kHanging,
                            .recursor_settings = {.root_hints = kRootHints,
                                                  .nameserver_port = upstream_->port(),
                                                  .exchange = &exchange}},
                           io);
  ASSERT_TRUE(server->start().has_value());
  EXPECT_EQ(server->resolutionCount(), 0u);
  UdpClient cached(server->listenAddr());
  ASSERT_TRUE(cached.ask(query("www.example", kTypeA, 0x0001)).has_value());

  std::vector<std::unique_ptr<UdpClient>> clients;
  for (std::size_t c = 0; c < kClients; ++c) {
    clients.push_back(std::make_unique<UdpClient>(server->listenAddr()));
    for (std::size_t i = 0; i < kPerClient; ++i) {
      const std::size_t n = c * kPerClient + i;
      clients.back()->send(query(test::numbered("n", static_cast<long>(n), ".dead.example"), kTypeA,
                                 static_cast<std::uint16_t>(n)));
    }
  }
  // Every question reaches the silent server and its resolution waits there
  // until the clock moves: all of them wait at once.
  ASSERT_TRUE(test::waitFor([&] { return silenced_names() == kHanging; }))
      << silenced_names() << " of " << kHanging << " names asked upstream";
  EXPECT_TRUE(test::waitFor([&] { return server->resolutionCount() == kHanging; }))
      << server->resolutionCount() << " running, " << server->queuedResolutionCount() << " waiting for room";

  // The waits below end as soon as the server acts; their bound only stops
  // a server that never does.
  constexpr int kActWaitMs = 30000;
  auto reply = cached.ask(query("www.example", kTypeA, 0x0002), kActWaitMs);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(test::readU16At(*reply, 6), 1) << "the cached answer";
  EXPECT_EQ(server->resolutionCount(), kHanging) << "none has ended before its deadline";

  // Each fiber sees the deadline once its current wait on the network ends,
  // within the exchange's timeout.
  clock.advanceMs(kQuestionDeadlineMs);
  for (std::size_t c = 0; c < kClients; ++c) {
    std::set<std::uint16_t> failed;
    while (failed.size() < kPerClient) {
      auto ended = clients[c]->receive(kActWaitMs);
      ASSERT_TRUE(ended.has_value()) << "client " << c << ": " << failed.size() << " of " << kPerClient;
      EXPECT_EQ((*ended)[3] & 0x0F, 2) << "SERVFAIL";
      failed.insert(test::readU16At(*ended, 0));
    }
  }
  EXPECT_EQ(server->metrics().snapshot().queries_timeout, kHanging) << "each ended by its deadline";
}

// The heap's release as the platform layer's seam sees it: each call, with
// the thread that made it.
class RecordingHeap : public Heap {
 public:
  void releaseFreeMemory() const override {
    const std::lock_guard lock(mutex_);
    callers_.push_back(std::this_thread::get_id());
  }
  std::vector<std::thread::id> callers() const {
    const std::lock_guard lock(mutex_);
    return callers_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::vector<std::thread::id> callers_;
};

// The heap's free memory is given back once for the process, by the thread
// that asks (the program's main thread), only once the serving threads'
// resolutions are over, at most every kHeapReleaseEveryMs, and never by a
// serving thread, which would answer no cached name while the heap's arenas
// are walked.
TEST_F(RunningServerTest, HeapIsGivenBackByTheAskingThreadOnceTheResolutionsAreOver) {
  auto gate = std::make_shared<Gate>();
  answerOnceOpened(gate);
  test::ManualClock clock(1'700'000'000, /*monotonic_by_hand=*/true);
  const RecordingHeap heap;
  auto server = makeServer({.worker_count = 3}, IoContext(clock, heap));
  ASSERT_TRUE(server->start().has_value());
  const OpenAtEnd open_at_end{gate};
  const auto resolutions_over = [&] {
    return server->resolutionCount() == 0 && server->queuedResolutionCount() == 0;
  };
  server->releaseMemory();
  EXPECT_TRUE(heap.callers().empty()) << "nothing resolved yet";

  UdpClient client(server->listenAddr());
  client.send(query("www.example", kTypeA, 0x0E01));
  ASSERT_TRUE(upstream_->waitForQueries(1, kReplyWaitMs));
  ASSERT_TRUE(test::waitFor([&] { return server->resolutionCount() == 1; }, kReplyWaitMs));
  server->releaseMemory();
  EXPECT_TRUE(heap.callers().empty()) << "not while a resolution runs";

  gate->open();
  auto reply = client.receive(kReplyWaitMs);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(test::readU16At(*reply, 6), 1) << "the answer";
  ASSERT_TRUE(test::waitFor(resolutions_over, kReplyWaitMs));
  server->releaseMemory();
  EXPECT_EQ(heap.callers(), std::vector{std::this_thread::get_id()}) << "once the resolutions are over";
  server->releaseMemory();
  EXPECT_EQ(heap.callers().size(), 1u) << "nothing resolved since";

  ASSERT_TRUE(client.ask(query("mail.example", kTypeMx, 0x0E02)).has_value());
  ASSERT_TRUE(test::waitFor(resolutions_over, kReplyWaitMs));
  server->releaseMemory();
  EXPECT_EQ(heap.callers().size(), 1u) << "within kHeapReleaseEveryMs of the last";
  clock.advanceMs(RecursorServer::kHeapReleaseEveryMs);
  server->releaseMemory();
  EXPECT_EQ(heap.callers().size(), 2u);

  server->stop();
  EXPECT_EQ(heap.callers(), std::vector(2, std::this_thread::get_id())) << "never a serving thread";
}

// With as many clients waiting as the server may hold, a further miss is answered
// SERVFAIL at once rather than dropped or kept waiting.
TEST_F(RunningServerTest, MissBeyondTheWaitingRoomIsAnsweredServfailAtOnce) {
  auto gate = std::make_shared<Gate>();
  answerOnceOpened(gate);
  auto server = makeServer({.max_waiting_clients = 1});
  ASSERT_TRUE(server->start().has_value());
  const OpenAtEnd open_at_end{gate};
  UdpClient client(server->listenAddr());
  client.send(query("www.example", kTypeA, 0x0A01));
  ASSERT_TRUE(upstream_->waitForQueries(1, kReplyWaitMs));
  client.send(query("mail.example", kTypeMx, 0x0A02));
  auto first = client.receive(kReplyWaitMs);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, MessageBuilder().id(0x0A02).flags(0x8182).question("mail.example", kTypeMx).build());
  gate->open();
  auto second = client.receive(kReplyWaitMs);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(test::readU16At(*second, 0), 0x0A01);
  EXPECT_EQ((*second)[3] & 0x0F, 0);
  EXPECT_EQ(upstream_->queryCount(), 1u);
}

// Every serving group has its own socket on the listen port, and every one of
// them answers: a message ID picks the socket, so IDs 0 to 4n-1 reach each of
// n sockets n times, whichever clients send them.
TEST_F(RunningServerTest, EveryServingSocketAnswers) {
  constexpr std::size_t kGroups = 4;
  auto server = makeServer({.worker_count = kGroups});
  ASSERT_TRUE(server->start().has_value());
  ASSERT_TRUE(UdpClient(server->listenAddr()).ask(query("www.example", kTypeA, 0xFFFF)).has_value());
  const std::vector<std::uint64_t> before = server->datagramsReadPerGroup();
  ASSERT_EQ(before.size(), kGroups);

  constexpr std::uint16_t kQueries = 4 * kGroups;
  std::vector<std::unique_ptr<UdpClient>> clients;
  for (std::uint16_t id = 0; id < kQueries; ++id) {
    clients.push_back(std::make_unique<UdpClient>(server->listenAddr()));
    clients.back()->send(query("www.example", kTypeA, id));
  }
  for (std::uint16_t id = 0; id < kQueries; ++id) {
    auto reply = clients[id]->receive(kReplyWaitMs);
    ASSERT_TRUE(reply.has_value()) << "query " << id;
    EXPECT_EQ(test::readU16At(*reply, 0), id);
  }
  const std::vector<std::uint64_t> after = server->datagramsReadPerGroup();
  for (std::size_t group = 0; group < kGroups; ++group) {
    EXPECT_EQ(after[group] - before[group], kQueries / kGroups) << "group " << group;
  }
}

// Stopping answers every query that any serving group has read, and nothing
// read after the stop request.
TEST_F(RunningServerTest, ShutdownAnswersWhatEveryGroupRead) {
  upstream_->setHandler([authority = exampleZone()](const test::Query& q) {
    test::Script script;
    if (auto reply = authority.answer(q)) script.sends.push_back({.bytes = *reply, .delay_ms = 150});
    return script;
  });
  constexpr std::size_t kGroups = 4;
  auto server = makeServer({.worker_count = kGroups});
  ASSERT_TRUE(server->start().has_value());
  UdpClient client(server->listenAddr());
  constexpr std::uint16_t kQueries = 3 * kGroups;  // IDs spread over every group
  for (std::uint16_t id = 0; id < kQueries; ++id) {
    client.send(query("q" + std::to_string(id) + ".example", kTypeA, id));
  }
  const auto read = [&] {
    std::uint64_t total = 0;
    for (std::uint64_t count : server->datagramsReadPerGroup()) total += count;
    return total;
  };
  ASSERT_TRUE(test::waitFor([&] { return read() == kQueries; }, kReplyWaitMs)) << read() << " read";
  ASSERT_TRUE(upstream_->waitForQueries(1, kReplyWaitMs));

  // Sent once the stop is requested: whichever group reads it drops it.
  server->requestStop();
  client.send(query("late.example", kTypeA, 0xFFFF));
  server->stop();

  std::set<std::uint16_t> answered;
  while (auto reply = client.receive(100)) answered.insert(test::readU16At(*reply, 0));
  std::set<std::uint16_t> expected;
  for (std::uint16_t id = 0; id < kQueries; ++id) expected.insert(id);
  EXPECT_EQ(answered, expected) << "every query read, and nothing read later";
}

// Sharing the port among its own sockets does not let a second server join
// them: it fails as if the port were held by a single socket.
TEST_F(RunningServerTest, SecondServerOnTheSameAddressIsAddressInUse) {
  auto first = makeServer();
  ASSERT_TRUE(first->start().has_value());
  auto second = makeServer({.listen_addr = first->listenAddr()});
  auto started = second->start();
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), Error::AddressInUse);
  EXPECT_FALSE(second->hasSocket());
  EXPECT_TRUE(UdpClient(first->listenAddr()).ask(query("www.example", kTypeA)).has_value()) << "the first serves on";
}

TEST_F(RunningServerTest, AddressInUseStartsNothing) {
  Fd taken(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  SocketAddress address = *SocketAddress::fromIp("127.0.0.1", 0);
  ASSERT_EQ(::bind(taken.get(), address.raw(), address.length), 0);
  address.length = sizeof(address.storage);
  ASSERT_EQ(::getsockname(taken.get(), address.raw(), &address.length), 0);

  test::TempDir dir;
  const std::string control_path = (dir.path() / "control.sock").string();
  auto server = makeServer({.control_socket_path = control_path, .listen_addr = address});
  auto started = server->start();
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), Error::AddressInUse);
  EXPECT_FALSE(server->hasSocket());
  EXPECT_FALSE(server->hasReceiver());
  EXPECT_EQ(server->workerThreadCount(), 0u);
  EXPECT_FALSE(std::filesystem::exists(control_path)) << "no endpoint was started";
}

TEST_F(RunningServerTest, HttpAddressInUseStopsTheControlSocketAgain) {
  Fd taken(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  SocketAddress http = *SocketAddress::fromIp("127.0.0.1", 0);
  ASSERT_EQ(::bind(taken.get(), http.raw(), http.length), 0);
  ASSERT_EQ(::listen(taken.get(), 1), 0);
  http.length = sizeof(http.storage);
  ASSERT_EQ(::getsockname(taken.get(), http.raw(), &http.length), 0);

  test::TempDir dir;
  const std::string control_path = (dir.path() / "control.sock").string();
  auto server = makeServer({.control_socket_path = control_path, .http_listen_addr = http});
  auto started = server->start();
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), Error::AddressInUse);
  EXPECT_FALSE(server->hasSocket()) << "the UDP socket is closed by start";
  EXPECT_TRUE(std::filesystem::exists(control_path)) << "the control socket did start";
  server->deinit();
  EXPECT_FALSE(std::filesystem::exists(control_path)) << "and is stopped by deinit";
}

// ---------------------------------------------------------------------------
// Control commands

TEST(ControlHandlerTest, CommandsAndReplies) {
  const test::ManualClock clock;  // uptime stays 0
  auto created = RecursorServer::init(IoContext(clock), {});
  ASSERT_TRUE(created.has_value());
  RecursorServer& server = **created;
  const std::string_view no_args[] = {"x"};
  struct Case {
    std::string_view command;
    std::span<const std::string_view> args;
    std::string reply;
  };
  const Case cases[] = {
      {"PING", {}, "OK"},
      {"PING", no_args, "OK"},
      {"ping", {}, "ERROR: Unknown command"},
      {"", {}, "ERROR: Unknown command"},
      {"STATS", {},
       "OK\n{\"queries_total\":0,\"queries_success\":0,\"queries_nxdomain\":0,\"queries_servfail\":0,"
       "\"queries_refused\":0,\"queries_timeout\":0,\"cache_hits\":0,\"cache_misses\":0,\"uptime_seconds\":0}"},
  };
  for (const Case& c : cases) {
    auto reply = RecursorServer::controlHandler(server, c.command, c.args);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, c.reply) << c.command;
  }
  EXPECT_FALSE(server.shouldStop());
  for (int i = 0; i < 2; ++i) {
    auto reply = RecursorServer::controlHandler(server, "SHUTDOWN", {});
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, "OK");
    EXPECT_TRUE(server.shouldStop());
  }
  EXPECT_EQ(&RecursorServer::metricsHandler(server), &server.metrics());
}

// ---------------------------------------------------------------------------
// DNSSEC outcomes counted from real lookups on the signed lab

class DnssecCountingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    lab_ = std::make_unique<test::SignedLab>(std::string(TEST_SOURCE_DIR) + "/../scripts/make-signed-lab.sh");
  }
  static void TearDownTestSuite() { lab_.reset(); }

  std::unique_ptr<RecursorServer> makeServer(bool validation) {
    RecursorServer::InitOptions options;
    options.listen_addr = *SocketAddress::fromIp("127.0.0.1", 0);
    options.worker_count = 2;
    options.enable_dnssec = validation;
    options.recursor_settings = lab_->recursorSettings();
    auto server = RecursorServer::init(IoContext(), options);
    EXPECT_TRUE(server.has_value());
    return server ? std::move(*server) : nullptr;
  }

  static inline std::unique_ptr<test::SignedLab> lab_;
};

TEST_F(DnssecCountingTest, SecureInsecureAndBogusAnswersAreCounted) {
  ASSERT_EQ(lab_->error(), "");
  auto server = makeServer(true);
  ASSERT_NE(server, nullptr);
  struct Asked {
    const char* name;
    std::uint8_t rcode;
  };
  for (const Asked& asked : {Asked{"www.alg13.test", 0}, Asked{"www.alg15.test", 0}, Asked{"www.alg15.test", 0},
                             Asked{"alias.unsigned.test", 0}, Asked{"www.inner.nocut.test", 0},
                             Asked{"www.unsigned.test", 0}, Asked{"www.badsig.test", 2}}) {
    auto reply = server->handleQuery(query(asked.name, kTypeA));
    ASSERT_TRUE(reply) << asked.name;
    EXPECT_EQ((*reply)[3] & 0x0F, asked.rcode) << asked.name;
  }
  const Snapshot counts = server->metrics().snapshot();
  EXPECT_EQ(counts.dnssec_validations_success, 3u) << "the cached answer counts again";
  EXPECT_EQ(counts.dnssec_validations_insecure, 2u) << "unvalidated answers that carry signatures";
  EXPECT_EQ(counts.dnssec_validations_bogus, 1u);
  EXPECT_EQ(counts.dnssec_validations_total, 6u) << "an answer without DNSSEC records is not counted";
  EXPECT_EQ(counts.queries_servfail, 1u);
}

}  // namespace
}  // namespace dns
