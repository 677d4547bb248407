// The in-memory backend: loading, lookups, replacement, and readers holding
// sessions while a zone is replaced.
#include "auth/backends/memory.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <latch>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "auth/backend_types.hpp"
#include "support/record_text.hpp"
#include "support/result_error.hpp"
#include "support/temp_dir.hpp"
#include "support/wire_builder.hpp"

namespace dns {
namespace {

using test::makeName;

const DnsName kOrigin = makeName("example.test");

class MemoryBackendTest : public testing::Test {
 protected:
  MemoryBackendTest() { backend_.init(IoContext{}); }

  void load(std::string_view text, const DnsName& origin = kOrigin) {
    const std::string path = dir_.writeFile("zone" + std::to_string(files_++), text);
    const auto loaded = backend_.loadZone(path, origin, 300);
    ASSERT_TRUE(loaded) << errorName(loaded.error());
  }

  // "owner type" of each record of a found result; "nodata" or "nxdomain".
  std::vector<std::string> lookup(std::string_view qname, QType qtype, const DnsName& zone = kOrigin) {
    auto session = ReadSession<MemoryBackend>::open(backend_, zone);
    EXPECT_TRUE(session.has_value());
    if (!session) return {};
    const auto result = session->lookup(makeName(qname), qtype);
    EXPECT_TRUE(result.has_value());
    std::vector<std::string> out;
    if (result->kind == LookupResult::Kind::nodata) out.push_back("nodata");
    if (result->kind == LookupResult::Kind::nxdomain) out.push_back("nxdomain");
    for (const ZoneRecord& record : result->records) {
      out.push_back(test::text(record.name) + " " + std::to_string(static_cast<int>(record.rtype)));
    }
    session->deinit();
    return out;
  }

  test::TempDir dir_;
  int files_ = 0;
  MemoryBackend backend_;
};

using Records = std::vector<std::string>;

TEST_F(MemoryBackendTest, LookupsAnswerFoundNodataOrNxdomain) {
  load("www A 192.0.2.1\nwww MX 10 mail\nalias CNAME www\na.b TXT x\nhost.elsewhere. A 192.0.2.9\n");
  const Records both{"www.example.test. 1", "www.example.test. 15"};
  EXPECT_EQ(lookup("www.example.test", QType::mx), both);
  EXPECT_EQ(lookup("WWW.Example.TEST", QType::a), both);
  EXPECT_EQ(lookup("www.example.test", QType::any), both);
  EXPECT_EQ(lookup("www.example.test", QType::aaaa), Records{"nodata"});
  EXPECT_EQ(lookup("alias.example.test", QType::a), Records{"nodata"});
  EXPECT_EQ(lookup("alias.example.test", QType::cname), Records{"alias.example.test. 5"});
  // An empty non-terminal has no records of its own.
  EXPECT_EQ(lookup("b.example.test", QType::a), Records{"nxdomain"});
  EXPECT_EQ(lookup("nothing.example.test", QType::a), Records{"nxdomain"});
  // Owners outside the origin are kept and found like any other.
  EXPECT_EQ(lookup("host.elsewhere", QType::a), Records{"host.elsewhere. 1"});
}

TEST_F(MemoryBackendTest, SoaIsTheLastOneAtTheOrigin) {
  load("@ SOA ns1 hm 1 2 3 4 5\nsub SOA ns1 hm 7 2 3 4 5\n@ SOA ns1 hm 2 2 3 4 5\n");
  const ZoneData* zone = backend_.getZone(kOrigin);
  ASSERT_NE(zone, nullptr);
  ASSERT_TRUE(zone->soa.has_value());
  EXPECT_EQ(zone->soa->typed()->get<SOA>()->serial, 2U);
  EXPECT_EQ(zone->zone_records.size(), 3U);
  EXPECT_EQ(zone->default_ttl, 300U);
  EXPECT_TRUE(zone->origin.eql(kOrigin));

  load("sub SOA ns1 hm 7 2 3 4 5\nwww A 192.0.2.1\n", makeName("other.test"));
  const ZoneData* other = backend_.getZone(makeName("other.test"));
  ASSERT_NE(other, nullptr);
  EXPECT_FALSE(other->soa.has_value());
}

TEST_F(MemoryBackendTest, OpenReadMatchesTheOriginExactly) {
  EXPECT_EQ(test::errorOf(backend_.openRead(kOrigin)), Error::ZoneNotFound);
  load("www A 192.0.2.1\n");
  EXPECT_TRUE(backend_.openRead(makeName("EXAMPLE.test")).has_value());
  EXPECT_EQ(test::errorOf(backend_.openRead(makeName("www.example.test"))), Error::ZoneNotFound);
  EXPECT_EQ(test::errorOf(backend_.openRead(makeName("test"))), Error::ZoneNotFound);
  // A failed open holds no lock: a load can still take it exclusively.
  load("www A 192.0.2.2\n");
}

TEST_F(MemoryBackendTest, LoadingAnEqualOriginReplacesTheZone) {
  load("old A 192.0.2.1\n");
  load("new A 192.0.2.2\n", makeName("Example.TEST"));
  EXPECT_EQ(lookup("old.example.test", QType::a), Records{"nxdomain"});
  EXPECT_EQ(lookup("new.example.test", QType::a), Records{"new.Example.TEST. 1"});
}

TEST_F(MemoryBackendTest, FailedLoadsLeaveTheBackendAsItWas) {
  load("keep A 192.0.2.1\n");
  const std::string bad = dir_.writeFile("bad", "keep A 192.0.2.1\nbroken A x\n");
  EXPECT_EQ(test::errorOf(backend_.loadZone(bad, kOrigin, 300)), Error::InvalidRdata);
  EXPECT_EQ(test::errorOf(backend_.loadZone((dir_.path() / "missing").string(), kOrigin, 300)),
            Error::FileNotFound);
  EXPECT_EQ(lookup("keep.example.test", QType::a), Records{"keep.example.test. 1"});
}

TEST_F(MemoryBackendTest, FileSizeLimit) {
  // A valid record, then a comment padded to the limit with zero bytes (a
  // sparse file: nothing to write).
  const std::string record = "big A 192.0.2.1\n;";
  const std::string at_limit = dir_.writeFile("limit", record);
  std::filesystem::resize_file(at_limit, MemoryBackend::kMaxZoneFileBytes);
  const std::string over_limit = dir_.writeFile("over", record);
  std::filesystem::resize_file(over_limit, MemoryBackend::kMaxZoneFileBytes + 1);

  EXPECT_EQ(test::errorOf(backend_.loadZone(over_limit, kOrigin, 300)), Error::StreamTooLong);
  EXPECT_EQ(test::errorOf(backend_.openRead(kOrigin)), Error::ZoneNotFound);
  ASSERT_TRUE(backend_.loadZone(at_limit, kOrigin, 300));
  EXPECT_EQ(lookup("big.example.test", QType::a), Records{"big.example.test. 1"});
}

TEST_F(MemoryBackendTest, DeinitEmptiesTheBackend) {
  load("www A 192.0.2.1\n");
  backend_.deinit();
  EXPECT_EQ(backend_.getZone(kOrigin), nullptr);
  EXPECT_EQ(test::errorOf(backend_.openRead(kOrigin)), Error::ZoneNotFound);
  load("www A 192.0.2.2\n");  // usable again
  EXPECT_EQ(lookup("www.example.test", QType::a), Records{"www.example.test. 1"});
}

// A zone of one version: an SOA with `serial` and a TXT record holding the same
// number at each of `owners` names.
std::string versionZone(int serial, int owners) {
  std::string text = "@ SOA ns1 hm " + std::to_string(serial) + " 1 1 1 1\n";
  for (int i = 0; i < owners; ++i) text += "n" + std::to_string(i) + " TXT v" + std::to_string(serial) + "\n";
  return text;
}

TEST_F(MemoryBackendTest, SessionOpenedBeforeAReplacementFinishesOnTheOldZone) {
  load(versionZone(1, 3));
  const std::string next = dir_.writeFile("next", versionZone(2, 3));
  auto session = backend_.openRead(kOrigin);
  ASSERT_TRUE(session.has_value());

  std::atomic<bool> loaded{false};
  std::thread loader([&] {
    EXPECT_TRUE(backend_.loadZone(next, kOrigin, 300));
    loaded = true;
  });
  // The load parses and then waits for the session to end.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(loaded.load());
  const auto found = session->lookup(makeName("n1.example.test"), QType::txt);
  ASSERT_TRUE(found.isFound());
  EXPECT_EQ(found.records.front().text(), "v1");
  EXPECT_EQ(session->zone()->soa->typed()->get<SOA>()->serial, 1U);
  session->deinit();
  loader.join();
  EXPECT_TRUE(loaded.load());

  auto after = backend_.openRead(kOrigin);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->lookup(makeName("n1.example.test"), QType::txt).records.front().text(), "v2");
}

TEST_F(MemoryBackendTest, ReadersHoldingSessionsWhileTheZoneIsReplaced) {
  constexpr int kOwners = 20;
  constexpr int kVersions = 100;
  constexpr int kReaders = 4;
  load(versionZone(0, kOwners));
  std::vector<std::string> files;
  for (int v = 1; v <= kVersions; ++v) files.push_back(dir_.writeFile("v" + std::to_string(v), versionZone(v, kOwners)));

  std::atomic<bool> done{false};
  std::atomic<int> sessions{0};
  // Every reader holds its first session before the loads start, so the
  // first replacement meets sessions however the threads are scheduled, and
  // each of them ends at least one.
  std::latch first_sessions(kReaders);
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      bool first = true;
      while (!done.load()) {
        auto session = ReadSession<MemoryBackend>::open(backend_, kOrigin);
        if (std::exchange(first, false)) first_sessions.count_down();
        ASSERT_TRUE(session.has_value());
        const ZoneData* zone = session->session.zone();
        const std::string version = "v" + std::to_string(zone->soa->typed()->get<SOA>()->serial);
        // Every name seen through one session belongs to the same version.
        for (int i = 0; i < kOwners; ++i) {
          const auto result = session->lookup(makeName("n" + std::to_string(i) + ".example.test"), QType::txt);
          ASSERT_TRUE(result.has_value() && result->isFound());
          ASSERT_EQ(result->records.size(), 1U);
          ASSERT_EQ(result->records.front().text(), version);
          std::this_thread::yield();
        }
        ++sessions;
        session->deinit();
      }
    });
  }
  first_sessions.wait();
  for (const std::string& file : files) {
    EXPECT_TRUE(backend_.loadZone(file, kOrigin, 300));
  }
  done = true;
  for (auto& reader : readers) reader.join();
  EXPECT_GE(sessions.load(), kReaders);
  auto last = backend_.openRead(kOrigin);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->zone()->soa->typed()->get<SOA>()->serial, static_cast<std::uint32_t>(kVersions));
}

}  // namespace
}  // namespace dns
