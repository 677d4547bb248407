// A small open-addressing hash map shared by the caches and the zone tables.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace dns {

// Open-addressing hash map with linear probing, kept at most 80 % full. Each
// slot keeps its key's 64-bit hash, so a lookup hashes the key once and
// compares names only on a full hash match. The home slot comes from the top
// bits of the hash: the answer shards already select on its low bits, which
// are therefore the same for every key of one shard.
template <typename Key, typename Value, typename Context>
class OpenMap {
 public:
  struct Slot {
    std::uint64_t hash = 0;
    bool used = false;
    Key key{};
    Value value{};
  };

  std::size_t size() const { return size_; }
  // Slots of the table, used or not.
  std::size_t capacity() const { return slots_.size(); }
  // The capacity the table grows to when one more entry is inserted; the
  // current capacity when that entry fits.
  std::size_t capacityForOneMore() const {
    return size_ + 1 > maxEntries(slots_.size()) ? capacityFor(size_ + 1) : slots_.size();
  }
  // Entries the table holds before it grows.
  std::size_t entriesBeforeGrowth() const { return maxEntries(slots_.size()); }

  // Room for `count` entries without growing. Throws std::bad_alloc, leaving
  // the map unchanged.
  void reserve(std::size_t count) {
    if (count > maxEntries(slots_.size())) rehash(capacityFor(count));
  }

  Slot* find(const Key& key, std::uint64_t hash) {
    if (size_ == 0) return nullptr;
    for (std::size_t i = home(hash);; i = next(i)) {
      Slot& slot = slots_[i];
      if (!slot.used) return nullptr;
      if (slot.hash == hash && Context{}.eql(slot.key, key)) return &slot;
    }
  }
  const Slot* find(const Key& key, std::uint64_t hash) const {
    return const_cast<OpenMap*>(this)->find(key, hash);
  }

  // Asks the processor to load the home slot of `hash` (where its search
  // starts and its value lies), so that a find made a little later does not
  // wait for memory.
  void prefetch(std::uint64_t hash) const {
    if (slots_.empty()) return;
    const Slot& slot = slots_[home(hash)];
    __builtin_prefetch(&slot);
    __builtin_prefetch(&slot.value);
  }

  // The first entry in table slot order (neither the oldest nor the least
  // recently used), or null when the map is empty.
  Slot* first() {
    if (size_ == 0) return nullptr;
    for (Slot& slot : slots_) {
      if (slot.used) return &slot;
    }
    return nullptr;
  }

  // The slot of `key`; when absent, a new slot holding `key` and a default
  // value, with `inserted` true. Throws std::bad_alloc when the map must grow
  // and cannot, leaving it unchanged.
  std::pair<Slot*, bool> findOrInsert(const Key& key, std::uint64_t hash) {
    if (Slot* slot = find(key, hash)) return {slot, false};
    if (size_ + 1 > maxEntries(slots_.size())) rehash(capacityFor(size_ + 1));
    Slot& slot = slots_[freeSlot(hash)];
    slot.hash = hash;
    slot.used = true;
    slot.key = key;
    ++size_;
    return {&slot, true};
  }

  // Removes the entry `slot` (a pointer from find), shifting later members of
  // its probe run back so that no lookup stops early (no tombstones).
  void erase(Slot* slot) {
    std::size_t hole = static_cast<std::size_t>(slot - slots_.data());
    for (std::size_t i = next(hole); slots_[i].used; i = next(i)) {
      const std::size_t want = home(slots_[i].hash);
      // The entry at i may fill the hole unless its home lies cyclically in (hole, i].
      const bool stays = hole <= i ? (hole < want && want <= i) : (hole < want || want <= i);
      if (stays) continue;
      slots_[hole] = std::move(slots_[i]);
      hole = i;
    }
    slots_[hole] = Slot{};
    --size_;
  }

  // Calls fn(slot) for every entry.
  template <typename Fn>
  void forEach(Fn&& fn) {
    for (Slot& slot : slots_)
      if (slot.used) fn(slot);
  }

  // Removes every entry for which pred(slot) holds; returns how many. pred
  // must give the same answer for an entry however often it is asked, since
  // the shifts of erase may show an entry twice.
  template <typename Pred>
  std::size_t eraseIf(Pred&& pred) {
    std::size_t erased = 0;
    for (std::size_t i = 0; i < slots_.size();) {
      if (slots_[i].used && pred(slots_[i])) {
        erase(&slots_[i]);  // a later entry may move into slot i: look at it again
        ++erased;
      } else {
        ++i;
      }
    }
    return erased;
  }

  // The capacity a table gets for `count` entries.
  static std::size_t capacityFor(std::size_t count) {
    std::size_t capacity = kMinCapacity;
    while (maxEntries(capacity) < count) capacity *= 2;
    return capacity;
  }

  void release() {
    std::vector<Slot>().swap(slots_);
    size_ = 0;
    shift_ = 64;
  }

 private:
  static constexpr std::size_t kMinCapacity = 8;

  static std::size_t maxEntries(std::size_t capacity) { return capacity / 5 * 4; }

  std::size_t home(std::uint64_t hash) const { return static_cast<std::size_t>(hash >> shift_); }
  std::size_t next(std::size_t i) const { return (i + 1) & (slots_.size() - 1); }
  std::size_t freeSlot(std::uint64_t hash) const {
    std::size_t i = home(hash);
    while (slots_[i].used) i = next(i);
    return i;
  }

  // Moves every entry into a table of `capacity` slots (a power of two).
  void rehash(std::size_t capacity) {
    std::vector<Slot> old(capacity);  // may throw; nothing has changed yet
    old.swap(slots_);
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(capacity));
    for (Slot& slot : old) {
      if (slot.used) slots_[freeSlot(slot.hash)] = std::move(slot);
    }
  }

  std::vector<Slot> slots_;
  std::size_t size_ = 0;
  unsigned shift_ = 64;  // 64 - log2(capacity)
};

}  // namespace dns
