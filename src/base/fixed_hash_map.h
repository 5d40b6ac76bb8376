#pragma once
// A hash map of integer keys with a capacity fixed when it is made, for paths that must not
// touch the heap (the packet filter's callbacks): every slot is allocated up front, lookups
// probe linearly, and erasing shifts the entries behind the hole back, so no tombstones build
// up. Half the slots at most hold entries, which keeps probe runs short; a new key beyond that
// is refused and the caller decides what a full map means. Not locked: the owner locks.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace zundra {

template <std::integral K, typename V>
class FixedHashMap {
 public:
  explicit FixedHashMap(size_t maxEntries) : maxEntries_(maxEntries) {
    size_t slots = 2;
    while (slots < 2 * maxEntries) slots *= 2;
    mask_ = slots - 1;
    slots_ = std::make_unique<Slot[]>(slots);
  }
  FixedHashMap(const FixedHashMap&) = delete;
  FixedHashMap& operator=(const FixedHashMap&) = delete;

  size_t size() const { return size_; }
  size_t maxEntries() const { return maxEntries_; }

  V* find(K key) {
    for (size_t i = home(key);; i = (i + 1) & mask_) {
      if (!slots_[i].used) return nullptr;
      if (slots_[i].key == key) return &slots_[i].value;
    }
  }
  const V* find(K key) const { return const_cast<FixedHashMap*>(this)->find(key); }

  // Stores or replaces the key's value; false (nothing changed) for a new key in a full map.
  bool put(K key, const V& value) {
    size_t i = home(key);
    for (; slots_[i].used; i = (i + 1) & mask_) {
      if (slots_[i].key == key) {
        slots_[i].value = value;
        return true;
      }
    }
    if (size_ >= maxEntries_) return false;
    slots_[i].key = key;
    slots_[i].value = value;
    slots_[i].used = true;
    ++size_;
    return true;
  }

  bool erase(K key) {
    for (size_t i = home(key);; i = (i + 1) & mask_) {
      if (!slots_[i].used) return false;
      if (slots_[i].key == key) {
        eraseAt(i);
        return true;
      }
    }
  }

  // Erases every entry for which pred(key, value) holds; answers how many went.
  template <typename Pred>
  size_t eraseIf(Pred pred) {
    size_t erased = 0;
    // An erase may pull a later entry into the slot just emptied, so that slot is looked at
    // again; entries only ever move towards their home slot, never past the scan.
    for (size_t i = 0; i <= mask_;) {
      if (slots_[i].used && pred(slots_[i].key, static_cast<const V&>(slots_[i].value))) {
        eraseAt(i);
        ++erased;
      } else {
        ++i;
      }
    }
    return erased;
  }

  void clear() {
    for (size_t i = 0; i <= mask_; ++i) slots_[i].used = false;
    size_ = 0;
  }

 private:
  struct Slot {
    V value{};
    K key{};
    bool used = false;
  };

  size_t home(K key) const {
    uint64_t x = static_cast<uint64_t>(key);
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBull;
    x ^= x >> 31;
    return static_cast<size_t>(x) & mask_;
  }

  void eraseAt(size_t hole) {
    for (size_t j = (hole + 1) & mask_; slots_[j].used; j = (j + 1) & mask_) {
      const size_t h = home(slots_[j].key);
      // The entry at j stays when its home lies cyclically in (hole, j].
      const bool stays = hole <= j ? (hole < h && h <= j) : (hole < h || h <= j);
      if (stays) continue;
      slots_[hole].key = slots_[j].key;
      slots_[hole].value = slots_[j].value;
      hole = j;
    }
    slots_[hole].used = false;
    --size_;
  }

  size_t maxEntries_;
  size_t mask_ = 0;
  size_t size_ = 0;
  std::unique_ptr<Slot[]> slots_;
};

}  // namespace zundra
