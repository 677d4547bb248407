#include "base/open_map.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <unordered_map>

namespace dns {
namespace {

struct IntContext {
  bool eql(int a, int b) const { return a == b; }
};

// Hashes that share their top bits crowd into a few home slots, so probe runs
// wrap around the table's end and erasures must shift entries back across it.
std::uint64_t crowdedHash(int key) {
  return (static_cast<std::uint64_t>(key % 3) << 62) | static_cast<std::uint64_t>(key);
}

// Random inserts, lookups and erasures agree with std::unordered_map at every
// step: an erase that left a hole in a probe run would lose a later key.
TEST(OpenMapTest, AgreesWithAReferenceMapUnderChurn) {
  OpenMap<int, int, IntContext> map;
  std::unordered_map<int, int> reference;
  std::mt19937 random(7);
  for (int step = 0; step < 20000; ++step) {
    const int key = static_cast<int>(random() % 64);
    const std::uint64_t hash = crowdedHash(key);
    switch (random() % 3) {
      case 0: {
        auto [slot, inserted] = map.findOrInsert(key, hash);
        EXPECT_EQ(inserted, !reference.contains(key));
        slot->value = step;
        reference[key] = step;
        break;
      }
      case 1:
        if (auto* slot = map.find(key, hash)) {
          map.erase(slot);
          EXPECT_EQ(reference.erase(key), 1u);
        } else {
          EXPECT_FALSE(reference.contains(key));
        }
        break;
      default:
        for (const auto& [k, v] : reference) {
          const auto* slot = map.find(k, crowdedHash(k));
          ASSERT_NE(slot, nullptr) << "lost key " << k << " at step " << step;
          EXPECT_EQ(slot->value, v);
        }
    }
    ASSERT_EQ(map.size(), reference.size());
  }
}

// eraseIf over crowded runs that wrap around the table's end removes exactly
// the entries asked for and loses none of the others.
TEST(OpenMapTest, EraseIfRemovesExactlyTheChosenEntries) {
  std::mt19937 random(11);
  for (int round = 0; round < 200; ++round) {
    OpenMap<int, int, IntContext> map;
    std::unordered_map<int, int> reference;
    const int count = 1 + static_cast<int>(random() % 50);
    for (int i = 0; i < count; ++i) {
      const int key = static_cast<int>(random() % 1000);
      map.findOrInsert(key, crowdedHash(key)).first->value = static_cast<int>(random() % 10);
      reference[key] = map.find(key, crowdedHash(key))->value;
    }
    const std::size_t capacity = map.capacity();
    std::size_t expected = 0;
    for (const auto& [k, v] : reference) expected += v < 4 ? 1 : 0;
    EXPECT_EQ(map.eraseIf([](const auto& slot) { return slot.value < 4; }), expected);
    std::erase_if(reference, [](const auto& entry) { return entry.second < 4; });
    ASSERT_EQ(map.size(), reference.size());
    EXPECT_EQ(map.capacity(), capacity) << "the table keeps its size";
    for (const auto& [k, v] : reference) {
      const auto* slot = map.find(k, crowdedHash(k));
      ASSERT_NE(slot, nullptr) << "lost key " << k << " in round " << round;
      EXPECT_EQ(slot->value, v);
    }
    std::size_t seen = 0;
    map.forEach([&](const auto&) { ++seen; });
    EXPECT_EQ(seen, reference.size());
  }
}

TEST(OpenMapTest, ReleaseEmptiesTheMapAndItCanBeUsedAgain) {
  OpenMap<int, int, IntContext> map;
  map.reserve(100);
  for (int i = 0; i < 100; ++i) map.findOrInsert(i, crowdedHash(i)).first->value = i;
  map.release();
  EXPECT_EQ(map.size(), 0u);
  EXPECT_EQ(map.find(5, crowdedHash(5)), nullptr);
  EXPECT_TRUE(map.findOrInsert(5, crowdedHash(5)).second);
}

}  // namespace
}  // namespace dns
