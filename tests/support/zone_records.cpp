#include "support/zone_records.hpp"

#include <gtest/gtest.h>

#include "support/rdata_wire.hpp"
#include "support/record_text.hpp"

namespace dns::test {
namespace {

std::string typeText(QType rtype) { return std::to_string(static_cast<int>(rtype)); }

std::string typedText(const RData* data) {
  if (data == nullptr) return "text";
  std::ostringstream out;
  PrintTo(*data, &out);
  return out.str();
}

}  // namespace

std::string describe(const ZoneRecord& record) {
  return text(record.name) + " " + std::to_string(record.ttl) + " " + typeText(record.rtype) + " [" +
         std::string(record.text()) + "] " + typedText(record.typed());
}

std::string describe(const ExpectedRecord& record) {
  return record.owner + " " + std::to_string(record.ttl) + " " + typeText(record.rtype) + " [" + record.text +
         "] " + typedText(record.typed ? &*record.typed : nullptr);
}

void expectRecords(std::span<const ZoneRecord> actual, const std::vector<ExpectedRecord>& expected) {
  std::string got;
  for (const ZoneRecord& record : actual) got += "\n  " + describe(record);
  ASSERT_EQ(actual.size(), expected.size()) << "records:" << got;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const ZoneRecord& a = actual[i];
    const ExpectedRecord& e = expected[i];
    const std::string where = "record " + std::to_string(i) + ": " + describe(a) + "\nexpected " + describe(e);
    EXPECT_EQ(text(a.name), e.owner) << where;
    EXPECT_EQ(a.rclass, QClass::in) << where;
    EXPECT_EQ(a.ttl, e.ttl) << where;
    EXPECT_EQ(a.rtype, e.rtype) << where;
    EXPECT_EQ(a.text(), e.text) << where;
    ASSERT_EQ(a.typed() != nullptr, e.typed.has_value()) << where;
    if (e.typed) {
      EXPECT_EQ(*a.typed(), *e.typed) << where;
    }
  }
}

RData txtOf(std::initializer_list<std::string_view> items) {
  rdtest::Bytes wire;
  for (std::string_view item : items) {
    wire.push_back(static_cast<std::uint8_t>(item.size()));
    wire.insert(wire.end(), item.begin(), item.end());
  }
  return RData{TXT{rdtest::owned(wire)}};
}

}  // namespace dns::test
