#pragma once
// KoBlockHints: where a bucket last found objects' records, so that a load by a reference that
// carries no block id (every reference to an object placed by an outermost commit) can read the
// block at once instead of seeking the object-id index first. A hint is only a guess: the load
// checks the record's header against the object id and asks the index when they differ or the
// block cannot be read, so a stale hint (the object moved, was deleted, or a transaction that
// placed it was aborted) costs one wasted read and never a wrong answer.
//
// A direct-mapped table: a new hint replaces whatever shared its slot. It starts small and
// doubles once hints for half as many objects as it has slots were placed since it last grew,
// up to kMaxSlots (6 MB), so that buckets holding few objects stay small. Counting
// placed hints rather than filled slots matters: ids sharing slots keep the filled count below
// the mark, and a table that stops growing there loses most of its hints to each other.
#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kotypes/koobjid.h"

class KoBlockHints {
 public:
  static constexpr size_t kFirstSlots = 1024;
  static constexpr size_t kMaxSlots = size_t(1) << 19;
  // A reference whose block id is 0 or 1 names no block; such ids are never hinted.
  static constexpr uint32_t kHighestNoBlockId = 1;

  // Starts fetching the object's slot into the processor's cache, for a Find a little later.
  void Prefetch(const KoObjId& id) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[slotOf(id)]);
  }
  // The block hinted for the object, 0 when none.
  uint32_t Find(const KoObjId& id) const {
    if (slots_.empty()) return 0;
    const Slot& s = slots_[slotOf(id)];
    return s.L == id.L && s.H == id.H ? s.B : 0;
  }
  void Note(const KoObjId& id, uint32_t block) {
    if (block <= kHighestNoBlockId) return;
    if (slots_.empty() || (placed_ >= slots_.size() / 2 && slots_.size() < kMaxSlots)) grow();
    Slot& s = slots_[slotOf(id)];
    if (s.B == 0 || s.L != id.L || s.H != id.H) ++placed_;
    s = Slot{id.L, block, id.H};
  }
  void Forget(const KoObjId& id) {
    if (slots_.empty()) return;
    Slot& s = slots_[slotOf(id)];
    if (s.B != 0 && s.L == id.L && s.H == id.H) s = Slot{};
  }

 private:
  struct Slot {
    uint32_t L = 0;
    uint32_t B = 0;
    uint16_t H = 0;
  };
  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? kFirstSlots : old.size() * 2, Slot{});
    placed_ = 0;
    for (const Slot& s : old)
      if (s.B != 0) {
        Slot& to = slots_[slotOf(KoObjId(s.B, s.L, s.H))];
        if (to.B == 0) ++placed_;
        to = s;
      }
  }
  // Multiplicative hashing: the product's highest bits, as many as the table's size needs, mix
  // every bit of the id, and ids handed out in sequence fall into evenly spread slots (bits
  // taken from the middle of the product let sequential ids share slots in long runs).
  static constexpr uint64_t kMultiplier = 0x9E3779B97F4A7C15ull;
  static constexpr int kKeyBits = 64;
  size_t slotOf(const KoObjId& id) const {
    assert(slots_.size() > 1 && std::has_single_bit(slots_.size()));
    uint64_t key = (uint64_t(id.H) << 32) | id.L;
    return static_cast<size_t>((key * kMultiplier) >> (kKeyBits - std::countr_zero(slots_.size())));
  }

  std::vector<Slot> slots_;
  size_t placed_ = 0;  // hints placed for an object its slot did not hold, since the last growth
};
