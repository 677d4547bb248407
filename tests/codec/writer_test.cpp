#include "codec/writer.hpp"

#include <gtest/gtest.h>

#include <memory_resource>
#include <string>
#include <vector>

#include "codec/reader.hpp"
#include "codec/record.hpp"
#include "support/test_names.hpp"
#include "support/wire_builder.hpp"

namespace dns {
namespace {

using test::makeName;
using test::PacketBuilder;
using test::wireName;

using Bytes = std::vector<std::uint8_t>;

PacketWriter writerFor(std::string_view qname, QType qtype = QType::a) {
  auto writer = PacketWriter::init(makeName(qname), qtype, QClass::in);
  EXPECT_TRUE(writer.has_value());
  return std::move(*writer);
}

// Header with the given counts and the question (type A unless said, class IN).
PacketBuilder expectedStart(std::string_view qname, std::uint16_t an = 0, std::uint16_t ns = 0,
                            std::uint16_t ar = 0, std::uint16_t qtype = 1) {
  PacketBuilder p;
  p.header(0, 0, 1, an, ns, ar).name(qname).u16(qtype).u16(1);
  return p;
}

Bytes tail(const PacketWriter& writer, std::size_t from) {
  return {writer.bytes().begin() + static_cast<std::ptrdiff_t>(from), writer.bytes().end()};
}

// Writes `name` and returns the bytes it took.
Bytes written(PacketWriter& writer, const DnsName& name, bool compress) {
  const std::size_t before = writer.size();
  EXPECT_TRUE(writer.writeName(name, compress).has_value());
  return tail(writer, before);
}

void openRecord(PacketWriter& writer, std::string_view owner, Section section = Section::answer) {
  ASSERT_TRUE(writer.startRecord(makeName(owner), QType::a, QClass::in, 300, section).has_value());
}

TEST(PacketWriter, InitAloneIsHeaderAndQuestion) {
  struct Case {
    const char* what;
    DnsName qname;
    Bytes expected;
  };
  const Case cases[] = {
      {"name", makeName("host.zone.test"), expectedStart("host.zone.test", 0, 0, 0, 28).bytes()},
      {"root", DnsName::root(), expectedStart(".", 0, 0, 0, 28).bytes()},
      {"empty name is one zero byte", DnsName{}, expectedStart(".", 0, 0, 0, 28).bytes()},
  };
  for (const auto& c : cases) {
    auto writer = PacketWriter::init(c.qname, QType::aaaa, QClass::in);
    ASSERT_TRUE(writer.has_value()) << c.what;
    auto message = writer->finish();
    ASSERT_TRUE(message.has_value()) << c.what;
    EXPECT_EQ(*message, c.expected) << c.what;
  }
}

TEST(PacketWriter, EmptyQuestionNameIsNotACompressionTarget) {
  auto writer = PacketWriter::init(DnsName{}, QType::a, QClass::in).value();
  EXPECT_EQ(written(writer, DnsName::root(), true), Bytes{0});
  // The root is recorded, but offers no label to match.
  EXPECT_EQ(writer.lookupName(makeName("a.b")).match_len, 0U);
}

TEST(PacketWriter, CommitWithoutOpenRecordChangesNothing) {
  auto writer = writerFor("q.test");
  openRecord(writer, "q.test");
  ASSERT_TRUE(writer.writeIPv4(std::array<std::uint8_t, 4>{10, 0, 0, 1}).has_value());
  ASSERT_TRUE(writer.commit().has_value());
  const Bytes after_commit(writer.bytes().begin(), writer.bytes().end());
  ASSERT_TRUE(writer.commit().has_value());
  EXPECT_EQ(Bytes(writer.bytes().begin(), writer.bytes().end()), after_commit);
  EXPECT_EQ(writer.finish().value(), after_commit);
  EXPECT_EQ(writer.size(), 0U);  // empty after finish
}

// Regression: a record in the question section once raised QDCOUNT to 2 and
// our own reader then rejected the message. It is refused, and the open
// record and the counts stay as they were.
TEST(PacketWriter, RecordInTheQuestionSectionIsRefused) {
  auto writer = writerFor("q.test");
  openRecord(writer, "q.test");
  ASSERT_TRUE(writer.writeIPv4(std::array<std::uint8_t, 4>{10, 0, 0, 1}).has_value());
  const Bytes before(writer.bytes().begin(), writer.bytes().end());
  const auto refused = writer.startRecord(makeName("q.test"), QType::a, QClass::in, 300, Section::question);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), Error::InvalidQuestion);
  EXPECT_EQ(Bytes(writer.bytes().begin(), writer.bytes().end()), before);
  const Bytes message = writer.finish().value();
  const Header header = Header::fromSlice(message);
  EXPECT_EQ(header.qdCount(), 1);
  EXPECT_EQ(header.anCount(), 1);
  std::pmr::monotonic_buffer_resource arena;
  EXPECT_TRUE(DnsMessage::parse(message, &arena).has_value());
}

TEST(PacketWriter, CompressesAgainstTheQuestionAndEarlierLabels) {
  auto writer = writerFor("host.zone.test");
  auto header = writer.getHeader();
  header.setId(0xBEEF);
  header.setRd(true);
  ASSERT_TRUE(writer.startRecord(makeName("HOST.Zone.Test"), QType::a, QClass::in, 300, Section::answer));
  ASSERT_TRUE(writer.writeIPv4(std::array<std::uint8_t, 4>{192, 0, 2, 1}));
  ASSERT_TRUE(writer.startRecord(makeName("mail.zone.test"), QType::mx, QClass::in, 60, Section::answer));
  ASSERT_TRUE(writer.writeU16(10));
  ASSERT_TRUE(writer.writeName(makeName("mx.mail.zone.test"), true));
  const Bytes message = writer.finish().value();

  PacketBuilder p;
  p.u16(0xBEEF).u16(0x0100).u16(1).u16(2).u16(0).u16(0).name("host.zone.test").u16(1).u16(1);
  p.pointer(12).u16(1).u16(1).u32(300).u16(4).raw({192, 0, 2, 1});  // the question's name
  const std::size_t mail_at = p.size();
  p.labels("mail").pointer(17);  // "zone" of the question starts at 17
  p.u16(15).u16(1).u32(60).u16(2 + 3 + 2).u16(10).labels("mx").pointer(static_cast<std::uint16_t>(mail_at));
  EXPECT_EQ(message, p.bytes());

  // The reader decodes what the writer compressed.
  PacketReader reader(message, 12, 12);
  EXPECT_TRUE(reader.readName().value().eql(makeName("host.zone.test")));
  ASSERT_TRUE(reader.skip(4));
  EXPECT_TRUE(reader.readName().value().eql(makeName("host.zone.test")));
  ASSERT_TRUE(reader.skip(14));
  EXPECT_TRUE(reader.readName().value().eql(makeName("mail.zone.test")));
  ASSERT_TRUE(reader.skip(12));
  EXPECT_TRUE(reader.readName().value().eql(makeName("mx.mail.zone.test")));
  EXPECT_EQ(reader.remaining(), 0U);
}

TEST(PacketWriter, CountsEachRecordInItsSection) {
  auto writer = writerFor("q.test");
  const Section sections[] = {Section::answer, Section::answer, Section::authority, Section::additional,
                              Section::additional, Section::additional};
  for (std::size_t i = 0; i < std::size(sections); ++i) {
    openRecord(writer, "q.test", sections[i]);
    // The record just opened is not counted yet; the previous one is.
    EXPECT_EQ(writer.getHeader().totalRecordCount(), i);
  }
  const Header header = Header::fromSlice(writer.finish().value());
  EXPECT_EQ(header.qdCount(), 1);
  EXPECT_EQ(header.anCount(), 2);
  EXPECT_EQ(header.nsCount(), 1);
  EXPECT_EQ(header.arCount(), 3);
}

TEST(PacketWriter, RdataLengthLimit) {
  struct Case {
    std::size_t rdata;
    bool fits;
  };
  for (const Case c : {Case{0, true}, Case{65535, true}, Case{65536, false}}) {
    auto writer = writerFor("q.test");
    openRecord(writer, "q.test");
    ASSERT_TRUE(writer.commit());
    const Bytes before(writer.bytes().begin(), writer.bytes().end());

    openRecord(writer, "big.q.test");
    ASSERT_TRUE(writer.writeBlob(Bytes(c.rdata, 0xAB)));
    const auto committed = writer.commit();
    EXPECT_EQ(committed.has_value(), c.fits) << c.rdata;
    if (c.fits) {
      const std::size_t rdlength_at = writer.size() - c.rdata - 2;
      EXPECT_EQ(readU16(writer.bytes().subspan(rdlength_at)), c.rdata);
      EXPECT_EQ(writer.getHeader().anCount(), 2);
      continue;
    }
    EXPECT_EQ(committed.error(), Error::RdataTooLong);
    // Still open: finish fails the same way until the record is rolled back.
    EXPECT_EQ(writer.finish().error(), Error::RdataTooLong);
    writer.rollback();
    EXPECT_EQ(Bytes(writer.bytes().begin(), writer.bytes().end()), before);
    EXPECT_EQ(writer.finish().value(), before);
  }
}

TEST(PacketWriter, StartRecordReturnsTheOpenRecordsCommitError) {
  auto writer = writerFor("q.test");
  openRecord(writer, "q.test");
  ASSERT_TRUE(writer.writeBlob(Bytes(65536, 0)));
  const std::size_t size = writer.size();
  const auto started = writer.startRecord(makeName("next.test"), QType::a, QClass::in, 1, Section::answer);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), Error::RdataTooLong);
  EXPECT_EQ(writer.size(), size);
  writer.rollback();
  openRecord(writer, "next.test");
  EXPECT_EQ(Header::fromSlice(writer.finish().value()).anCount(), 1);
}

TEST(PacketWriter, SectionCountLimit) {
  auto writer = PacketWriter::init(DnsName::root(), QType::a, QClass::in).value();
  for (int i = 0; i < 65535; ++i) {
    ASSERT_TRUE(writer.startRecord(DnsName::root(), QType::a, QClass::in, 0, Section::additional));
  }
  ASSERT_TRUE(writer.commit());
  EXPECT_EQ(writer.getHeader().arCount(), 65535);
  ASSERT_TRUE(writer.startRecord(DnsName::root(), QType::a, QClass::in, 0, Section::additional));
  EXPECT_EQ(writer.commit().error(), Error::RdataTooLong);
  writer.rollback();
  // Other sections still count.
  ASSERT_TRUE(writer.startRecord(DnsName::root(), QType::a, QClass::in, 0, Section::authority));
  EXPECT_EQ(Header::fromSlice(writer.finish().value()).nsCount(), 1);
}

TEST(PacketWriter, RollbackForgetsNamesOfTheDiscardedRecord) {
  auto writer = writerFor("q.test");
  openRecord(writer, "q.test");
  ASSERT_TRUE(writer.commit());
  const std::size_t kept = writer.size();

  openRecord(writer, "www.example.org");
  ASSERT_TRUE(writer.writeName(makeName("mail.example.org"), false));
  EXPECT_GT(writer.lookupName(makeName("example.org")).match_len, 0U);
  writer.rollback();
  EXPECT_EQ(writer.size(), kept);
  EXPECT_EQ(writer.lookupName(makeName("example.org")).match_len, 0U);

  openRecord(writer, "q.test");
  ASSERT_TRUE(writer.writeBlob(Bytes(40, 0xEE)));  // covers where the discarded names were
  ASSERT_TRUE(writer.commit());
  EXPECT_EQ(written(writer, makeName("www.example.org"), true), wireName("www.example.org"));
}

TEST(PacketWriter, BestMatchIsLongestThenEarliest) {
  // Question "q.test" at 12 (8 bytes) and type/class: RDATA names start at 24 + 12 (owner pointer and fixed part).
  struct Case {
    const char* what;
    std::vector<std::string> earlier;  // written uncompressed, in order
    std::string name;
    std::size_t target_name;  // index into `earlier`
    std::string target_suffix;  // labels of that name where the pointer lands
    std::string front;  // labels written before the pointer
  };
  const Case cases[] = {
      {"tie: the earliest wins", {"one.example", "TWO.EXAMPLE"}, "three.example", 0, "example", "three"},
      {"tie reversed", {"TWO.EXAMPLE", "one.example"}, "three.example", 0, "EXAMPLE", "three"},
      {"longer match beats earlier", {"a.example", "b.zone.example"}, "c.zone.example", 1, "zone.example", "c"},
      {"whole name", {"a.example", "x.a.example"}, "X.A.Example", 1, "x.a.example", ""},
      {"only the last label", {"deep.zone.org"}, "other.zone2.org", 0, "org", "other.zone2"},
      {"same label length, other letters", {"aaa.example"}, "bbb.example", 0, "example", "bbb"},
      {"name longer than candidate", {"example"}, "a.b.example", 0, "example", "a.b"},
  };
  for (const auto& c : cases) {
    auto writer = writerFor("q.test");
    openRecord(writer, "q.test");
    std::vector<std::size_t> starts;
    for (const auto& e : c.earlier) starts.push_back(writer.size()), (void)written(writer, makeName(e), false);
    const std::string& target = c.earlier[c.target_name];
    const std::size_t offset = starts[c.target_name] + (wireName(target).size() - wireName(c.target_suffix).size());
    PacketBuilder expected;
    if (!c.front.empty()) expected.labels(c.front);
    expected.pointer(static_cast<std::uint16_t>(offset));
    EXPECT_EQ(written(writer, makeName(c.name), true), expected.bytes()) << c.what;
  }
}

TEST(PacketWriter, RootAndEmptyNamesAreOneZeroByte) {
  auto writer = writerFor("q.test");
  for (bool compress : {true, false}) {
    EXPECT_EQ(written(writer, DnsName::root(), compress), Bytes{0});
    EXPECT_EQ(written(writer, DnsName{}, compress), Bytes{0});
  }
}

TEST(PacketWriter, UncompressedNamesAreStillCandidates) {
  auto writer = writerFor("q.test");
  openRecord(writer, "q.test");
  EXPECT_EQ(written(writer, makeName("q.test"), false), wireName("q.test"));
  const std::size_t at = writer.size();
  EXPECT_EQ(written(writer, makeName("srv.example"), false), wireName("srv.example"));
  EXPECT_EQ(written(writer, makeName("srv.example"), true), PacketBuilder().pointer(static_cast<std::uint16_t>(at)).bytes());
}

// Pads the open record so that the next byte lands at `offset`.
void padTo(PacketWriter& writer, std::size_t offset) {
  ASSERT_LE(writer.size(), offset);
  ASSERT_TRUE(writer.writeBlob(Bytes(offset - writer.size(), 0)));
}

TEST(PacketWriter, PointerOffsetLimit) {
  auto writer = writerFor("q.example");
  openRecord(writer, "q.example");
  // "abcdefgh.test" starts at 0x3FFA; its label "test" lies at 0x4003.
  padTo(writer, 0x3FFA);
  EXPECT_EQ(written(writer, makeName("abcdefgh.test"), false), wireName("abcdefgh.test"));
  EXPECT_EQ(writer.lookupName(makeName("x.test")).offset, 0x4003U);
  EXPECT_EQ(written(writer, makeName("x.test"), true), wireName("x.test"));
  // The name itself starts at 0x3FFA and can be pointed at.
  EXPECT_EQ(written(writer, makeName("abcdefgh.test"), true), PacketBuilder().pointer(0x3FFA).bytes());

  // Names written entirely beyond 0x3FFF are never recorded.
  EXPECT_EQ(written(writer, makeName("far.away"), false), wireName("far.away"));
  EXPECT_EQ(writer.lookupName(makeName("far.away")).match_len, 0U);
  EXPECT_EQ(written(writer, makeName("far.away"), true), wireName("far.away"));
  // A front part beyond 0x3FFF is written but not recorded either.
  const Bytes front_and_pointer = PacketBuilder().labels("new").pointer(12).bytes();
  EXPECT_EQ(written(writer, makeName("new.q.example"), true), front_and_pointer);
  EXPECT_EQ(written(writer, makeName("new.q.example"), true), front_and_pointer);
}

TEST(PacketWriter, PointerToTheLastUsableOffset) {
  auto writer = writerFor("q.example");
  openRecord(writer, "q.example");
  padTo(writer, 0x3FFF);
  EXPECT_EQ(written(writer, makeName("edge.org"), false), wireName("edge.org"));
  EXPECT_EQ(written(writer, makeName("Edge.Org"), true), PacketBuilder().pointer(0x3FFF).bytes());
}

TEST(PacketWriter, FullTableStillCompressesButRecordsNothingMore) {
  for (bool root_fills_last_slot : {false, true}) {
    SCOPED_TRACE(root_fills_last_slot ? "root in the last slot" : "name in the last slot");
    auto writer = writerFor("n0.test");  // slot 1
    openRecord(writer, "n0.test");       // a whole-name pointer: records nothing
    std::vector<std::size_t> starts;
    for (int i = 1; i <= 126; ++i) {
      starts.push_back(writer.size());
      (void)written(writer, makeName(test::numbered("n", i, ".zz")), false);
    }
    if (root_fills_last_slot) {
      (void)written(writer, DnsName::root(), false);
    } else {
      (void)written(writer, makeName("n127.zz"), false);
    }
    // The table is full: this name is written but never recorded.
    EXPECT_EQ(written(writer, makeName("late.yy"), false), wireName("late.yy"));
    EXPECT_EQ(written(writer, makeName("late.yy"), true), wireName("late.yy"));
    // Recorded names still serve as targets.
    EXPECT_EQ(written(writer, makeName("N5.zz"), true), PacketBuilder().pointer(static_cast<std::uint16_t>(starts[4])).bytes());
    EXPECT_EQ(written(writer, makeName("extra.zz"), true),
              PacketBuilder().labels("extra").pointer(static_cast<std::uint16_t>(starts[0] + 3)).bytes());
  }
}

// Names that each add one label to the one before form a pointer chain. A
// candidate whose chain already takes 16 pointers is not a target (the reader
// follows at most 16 per name), and it must never match on a cut-off label list.
TEST(PacketWriter, PointerChainsStayWithinWhatTheReaderFollows) {
  auto writer = writerFor("x");  // "x" at 12; names follow from 19
  std::string name = "x";
  std::vector<std::string> names;
  for (int k = 1; k <= 18; ++k) names.push_back(name = "a." + name);
  std::vector<Bytes> expected;
  for (int k = 1; k <= 16; ++k) {  // name k at 19 + 4 (k - 1): "a", then a pointer to name k - 1
    expected.push_back(PacketBuilder().labels("a").pointer(static_cast<std::uint16_t>(k == 1 ? 12 : 11 + 4 * k)).bytes());
  }
  // Name 16 (at 79) takes 16 pointers: names 17 and 18 point at name 15 (at 75).
  expected.push_back({1, 'a', 1, 'a', 0xC0, 0x4B});
  expected.push_back({1, 'a', 1, 'a', 1, 'a', 0xC0, 0x4B});
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(written(writer, makeName(names[i]), true), expected[i]) << names[i];
  }
  // Only a walk cut off after the 16th pointer would end in the label "a".
  EXPECT_EQ(written(writer, makeName("a"), true), wireName("a"));

  const Bytes message = writer.finish().value();
  PacketReader reader(message, 19, 12);
  for (const std::string& n : names) EXPECT_TRUE(reader.readName().value().eql(makeName(n))) << n;
  EXPECT_TRUE(reader.readName().value().eql(makeName("a")));
}

TEST(PacketWriter, RoundTripThroughTheReader) {
  const char* names[] = {"www.example.com", "example.com", "mail.EXAMPLE.com", "a.b.c.d.example.com",
                         "com", ".", "other.net", "x.other.net", "www.example.com"};
  auto writer = writerFor("www.example.com");
  for (const char* name : names) {
    ASSERT_TRUE(writer.startRecord(makeName(name), QType::cname, QClass::in, 7, Section::answer));
    ASSERT_TRUE(writer.writeName(makeName(name), true));
  }
  const Bytes message = writer.finish().value();
  PacketReader reader(message, 12, 12);
  ASSERT_TRUE(reader.readName());
  ASSERT_TRUE(reader.skip(4));
  for (const char* name : names) {
    // Equal ignoring case: a matched tail keeps the case of the name it points at.
    EXPECT_TRUE(reader.readName().value().eql(makeName(name))) << name;
    const RecordHeader rh = reader.readRecordHeader().value();
    EXPECT_EQ(rh.rtype, QType::cname);
    const std::size_t rdata_start = reader.pos();
    EXPECT_TRUE(reader.readName().value().eql(makeName(name))) << name;
    EXPECT_EQ(reader.pos() - rdata_start, rh.rdlength) << name;
  }
  EXPECT_EQ(reader.remaining(), 0U);
}

}  // namespace
}  // namespace dns
