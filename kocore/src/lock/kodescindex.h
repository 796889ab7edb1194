#pragma once
// KoDescIndex: the descriptor table's lookup from a reference's identity to its descriptor: an
// open-addressing hash of (key, descriptor) slots with linear probing, at most half full, so a
// lookup touches one slot run and then the descriptor. It does not own the descriptors.
//
// Object ids are handed out in runs, so the hash keeps each group of 64 consecutive ids in 64
// consecutive slots (neighbours share cache lines) and scatters the groups. The slots of a run
// are kept ordered by their home slots (an entry displaced further than a slot's holder takes
// that slot), so a removal shifts back only the displaced entries after it, stopping at the
// first one in its home slot: its cost does not depend on the order descriptors leave in.
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

class KoSharedObjectDesc;

class KoDescIndex {
 public:
  using Key = uint64_t;

  KoDescIndex() { Resize(kInitialSlots); }

  size_t Size() const { return count_; }

  // Starts fetching the key's home slot into the processor's cache, for a look-up a little later.
  void Prefetch(Key key) const { __builtin_prefetch(&slots_[Home(key)]); }

  KoSharedObjectDesc* Find(Key key) const {
    size_t i = Locate(key);
    return i != kAbsent ? slots_[i].desc : nullptr;
  }

  // The key must be absent.
  void Insert(Key key, KoSharedObjectDesc* desc) {
    if (2 * (count_ + 1) > slots_.size()) Resize(2 * slots_.size());
    Place(key, desc);
    ++count_;
  }

  // The removed descriptor, or null when the key is absent.
  KoSharedObjectDesc* Erase(Key key) {
    size_t i = Locate(key);
    if (i == kAbsent) return nullptr;
    KoSharedObjectDesc* removed = slots_[i].desc;
    for (size_t j = (i + 1) & mask_; slots_[j].desc != nullptr && Displacement(j) != 0; j = (j + 1) & mask_) {
      slots_[i] = slots_[j];
      i = j;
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
  static constexpr size_t kAbsent = SIZE_MAX;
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

  // How far the slot at i lies past its holder's home slot.
  size_t Displacement(size_t i) const { return (i - Home(slots_[i].key)) & mask_; }

  // The slot of the key, or kAbsent. The search runs on to an empty slot: stopping at a holder
  // nearer its home than the key would be is sound too, but costs a home per slot passed, and
  // the look-ups that matter find their key.
  size_t Locate(Key key) const {
    for (size_t i = Home(key);; i = (i + 1) & mask_) {
      const Slot& slot = slots_[i];
      if (slot.desc == nullptr) return kAbsent;
      if (slot.key == key) return i;
    }
  }

  // Enters an absent key; each holder further along that is nearer its home than the entry in
  // hand gives its slot up and moves on.
  void Place(Key key, KoSharedObjectDesc* desc) {
    Slot carried{key, desc};
    size_t distance = 0;
    for (size_t i = Home(key);; i = (i + 1) & mask_, ++distance) {
      Slot& here = slots_[i];
      if (here.desc == nullptr) {
        here = carried;
        return;
      }
      size_t held = Displacement(i);
      if (held < distance) {
        std::swap(here, carried);
        distance = held;
      }
    }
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
