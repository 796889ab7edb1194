#include "object/objcache.h"

#include <cassert>

namespace {

constexpr uint32_t kGoldenRatio = 0x9E3779B9u;  // 2^32 / phi: spreads the high parts apart
constexpr unsigned kFoldShift = 16;              // folds L's upper half onto its lower one
constexpr size_t kMaxLoadNumerator = 1;  // at most half the slots are taken
constexpr size_t kMaxLoadDenominator = 2;

}  // namespace

uint32_t KoObjCache::HashOf(const KoObjId& id) {
  // Folding keeps runs of ids together while ids a power of two apart still part.
  return id.L ^ (id.L >> kFoldShift) ^ (uint32_t(id.H) * kGoldenRatio);
}

size_t KoObjCache::probe(const KoObjId& id) const {
  size_t at = home(id);
  while (slots_[at].entry != nullptr && !(slots_[at].entry->objId == id)) at = (at + 1) & mask();
  return at;
}

KoMgrEntry* KoObjCache::Find(const KoObjId& id) {
  if (lastHit_ != nullptr && lastHit_->objId == id) return lastHit_;
  if (entries_.empty()) return nullptr;
  KoMgrEntry* found = slots_[probe(id)].entry;
  if (found != nullptr) lastHit_ = found;
  return found;
}

void KoObjCache::grow() {
  std::vector<Slot> old = std::move(slots_);
  shift_ = old.empty() ? kFirstShift : shift_ + 1;
  slots_.assign(size_t(1) << shift_, Slot());
  for (const Slot& slot : old)
    if (slot.entry != nullptr) slots_[probe(slot.entry->objId)] = slot;
}

KoMgrEntry* KoObjCache::Insert(const KoObjId& id, KoObject* object) {
  if ((entries_.size() + 1) * kMaxLoadDenominator > slots_.size() * kMaxLoadNumerator) grow();
  size_t at = probe(id);
  if (slots_[at].entry != nullptr) return nullptr;
  assert(entries_.size() < kEmpty);
  KoMgrEntry* entry = pool_.Make();
  entry->objId = id;
  entry->object = object;
  lastHit_ = entry;
  slots_[at] = Slot{entry, uint32_t(entries_.size())};
  entries_.push_back(entry);
  return entry;
}

int KoObjCache::Remove(const KoObjId& id) {
  if (entries_.empty()) return 0;
  size_t hole = probe(id);
  if (slots_[hole].entry == nullptr) return 0;
  const uint32_t position = slots_[hole].position;
  KoMgrEntry* removed = slots_[hole].entry;
  assert(entries_[position] == removed);
  if (lastHit_ == removed) lastHit_ = nullptr;

  // The last entry of the walk order moves into the freed position; its slot follows.
  const uint32_t last = uint32_t(entries_.size() - 1);
  if (position != last) {
    size_t lastSlot = probe(entries_[last]->objId);
    assert(slots_[lastSlot].position == last);
    slots_[lastSlot].position = position;
    entries_[position] = entries_[last];
  }
  entries_.pop_back();
  pool_.Destroy(removed);

  // Close the hole by moving back every later slot of the run that may sit in it (its home
  // lies cyclically outside (hole, next]), so that no probe run is broken by an empty slot.
  size_t next = hole;
  for (;;) {
    next = (next + 1) & mask();
    if (slots_[next].entry == nullptr) break;
    size_t want = home(slots_[next].entry->objId);
    if (((next - want) & mask()) >= ((next - hole) & mask())) {
      slots_[hole] = slots_[next];
      hole = next;
    }
  }
  slots_[hole] = Slot();
  return 1;
}

void KoObjCache::Clear() {
  for (KoMgrEntry* entry : entries_) pool_.Destroy(entry);
  entries_.clear();
  slots_.clear();
  shift_ = 0;
  lastHit_ = nullptr;
}
