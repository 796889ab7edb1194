#pragma once
// KoDescIndex: the descriptor table's lookup from a reference's identity to its descriptor: an
// open-addressing hash of (key, descriptor) slots with linear probing, at most half full, so a
// lookup touches one slot run and then the descriptor. Removal shifts the run back instead of
// leaving tombstones. It does not own the descriptors.
//
// Object ids are handed out in runs, so the hash keeps each group of 64 consecutive ids in 64
// consecutive slots (neighbours share cache lines) and scatters the groups.
#include <cstddef>
#include <cstdint>
#include <vector>

class KoSharedObjectDesc;

class KoDescIndex {
 public:
  using Key = uint64_t;

  KoDescIndex() { Resize(kInitialSlots); }

  size_t Size() const { return count_; }

  KoSharedObjectDesc* Find(Key key) const {
    for (size_t i = Home(key);; i = (i + 1) & mask_) {
      const Slot& slot = slots_[i];
      if (slot.desc == nullptr) return nullptr;
      if (slot.key == key) return slot.desc;
    }
  }

  // The key must be absent.
  void Insert(Key key, KoSharedObjectDesc* desc) {
    if (2 * (count_ + 1) > slots_.size()) Resize(2 * slots_.size());
    Place(key, desc);
    ++count_;
  }

  // The removed descriptor, or null when the key is absent.
  KoSharedObjectDesc* Erase(Key key) {
    size_t i = Home(key);
    while (slots_[i].desc != nullptr && slots_[i].key != key) i = (i + 1) & mask_;
    KoSharedObjectDesc* removed = slots_[i].desc;
    if (removed == nullptr) return nullptr;
    // Pull back every later member of the run whose home lies at or before the hole.
    for (size_t j = (i + 1) & mask_; slots_[j].desc != nullptr; j = (j + 1) & mask_) {
      size_t home = Home(slots_[j].key);
      if (((j - home) & mask_) >= ((j - i) & mask_)) {
        slots_[i] = slots_[j];
        i = j;
      }
    }
    slots_[i].desc = nullptr;
    --count_;
    return removed;
  }

  // Removes every descriptor for which drop answers true, in one pass over the slots (cheaper
  // than single removals when many go at once).
  template <class Drop>
  void RemoveIf(Drop drop) {
    std::vector<Slot> old;
    old.swap(slots_);
    slots_.assign(old.size(), Slot{});
    count_ = 0;
    for (const Slot& slot : old) {
      if (slot.desc == nullptr || drop(slot.desc)) continue;
      Place(slot.key, slot.desc);
      ++count_;
    }
  }

  template <class Visit>
  void ForEach(Visit visit) const {
    for (const Slot& slot : slots_) {
      if (slot.desc != nullptr) visit(slot.key, slot.desc);
    }
  }

 private:
  static constexpr size_t kInitialSlots = 256;  // room for the 100 descriptors a table starts with
  static constexpr uint64_t kMultiplier = 0x9E3779B97F4A7C15ull;
  static constexpr int kGroupBits = 6;
  static constexpr uint64_t kGroupMask = (1u << kGroupBits) - 1;
  struct Slot {
    Key key = 0;
    KoSharedObjectDesc* desc = nullptr;
  };

  size_t Home(Key key) const {
    uint64_t group = ((key >> kGroupBits) * kMultiplier) >> shift_;
    return static_cast<size_t>(((group << kGroupBits) | (key & kGroupMask)) & mask_);
  }

  void Place(Key key, KoSharedObjectDesc* desc) {
    size_t i = Home(key);
    while (slots_[i].desc != nullptr) i = (i + 1) & mask_;
    slots_[i] = Slot{key, desc};
  }

  void Resize(size_t slots) {
    std::vector<Slot> old;
    old.swap(slots_);
    slots_.assign(slots, Slot{});
    mask_ = slots - 1;
    shift_ = 64;
    for (size_t n = slots; n > 1; n >>= 1) --shift_;
    for (const Slot& slot : old) {
      if (slot.desc != nullptr) Place(slot.key, slot.desc);
    }
  }

  std::vector<Slot> slots_;
  size_t count_ = 0;
  size_t mask_ = 0;
  int shift_ = 64;
};
