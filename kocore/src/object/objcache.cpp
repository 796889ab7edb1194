/*
 * Keeps a hash table of slots and a dense list of entries in step, so that an entry can be found
 * by id or reached by position. Insert grows the table when needed, probes for the id, places the
 * slot and appends the entry to the list; Remove undoes both, filling the list's gap with the last
 * entry. The load limit leaves empty slots, without which a search for an absent id in locate
 * would never end. The last hit shortcuts Find, so Remove and Clear must not leave it pointing at
 * a destroyed entry.
 */
#include "object/objcache.h"

#include <cassert>
#include <utility>

namespace {

constexpr size_t kMaxLoadNumerator = 1;  // at most half the slots are taken
constexpr size_t kMaxLoadDenominator = 2;

}  // namespace

size_t KoObjCache::locate(const KoObjId& id, uint32_t hash) const {
  for (size_t at = hash & mask();; at = (at + 1) & mask()) {
    const Slot& slot = slots_[at];
    if (slot.entry == nullptr) return kNone;
    if (slot.holds(id)) return at;
  }
}

size_t KoObjCache::probe(const KoObjId& id, uint32_t hash, bool& found) const {
  size_t at = hash & mask();
  // The search may stop at a holder nearer its home than the id would be, because place would have
  // given that slot to the id. With 16 slots, an id of home 14 is at distance 3 in slot 1, and
  // stops there when the holder's home is 0 (displacement 1).
  for (size_t distance = 0;; ++distance, at = (at + 1) & mask()) {
    const Slot& slot = slots_[at];
    if (slot.entry == nullptr || displacement(at) < distance) break;
    if (slot.holds(id)) {
      found = true;
      return at;
    }
  }
  found = false;
  return at;
}

void KoObjCache::place(size_t at, Slot slot) {
  uint32_t home = slot.hash();
  for (;; at = (at + 1) & mask()) {
    Slot& here = slots_[at];
    if (here.entry == nullptr) {
      here = slot;
      return;
    }
    if (displacement(at) < ((at - home) & mask())) {
      // The evicted entry travels on in slot, so from here its own home decides how displaced it
      // counts.
      std::swap(here, slot);
      home = slot.hash();
    }
  }
}

void KoObjCache::remember(KoMgrEntry* entry, const KoObjId& id) {
  lastHit_ = entry;
  lastL_ = id.L;
  lastH_ = id.H;
}

KoMgrEntry* KoObjCache::Find(const KoObjId& id) {
  if (lastHit_ != nullptr && lastL_ == id.L && lastH_ == id.H) return lastHit_;
  if (entries_.empty()) return nullptr;
  size_t at = locate(id, HashOf(id));
  if (at == kNone) return nullptr;
  remember(slots_[at].entry, id);
  return lastHit_;
}

void KoObjCache::grow() {
  std::vector<Slot> old = std::move(slots_);
  shift_ = old.empty() ? kFirstShift : shift_ + 1;
  slots_.assign(size_t(1) << shift_, Slot());
  mask_ = slots_.size() - 1;
  for (const Slot& slot : old)
    if (slot.entry != nullptr) place(slot.hash() & mask(), slot);
}

KoMgrEntry* KoObjCache::Insert(const KoObjId& id, KoObject* object) {
  // Growing comes before the probe because it moves the slots and would make at stale. 16 slots
  // take 8 entries (8 * 2 does not exceed 16) and the ninth doubles them. A duplicate id can grow
  // the table and still get null.
  if ((entries_.size() + 1) * kMaxLoadDenominator > slots_.size() * kMaxLoadNumerator) grow();
  const uint32_t hash = HashOf(id);
  bool found = false;
  size_t at = probe(id, hash, found);
  if (found) return nullptr;
  assert(entries_.size() < UINT32_MAX);
  KoMgrEntry* entry = pool_.Make();
  entry->objId = id;
  entry->object = object;
  entry->position = uint32_t(entries_.size());
  remember(entry, id);
  place(at, Slot{entry, object, id.L, id.H});
  entries_.push_back(entry);
  return entry;
}

int KoObjCache::Remove(const KoObjId& id) {
  if (entries_.empty()) return 0;
  size_t hole = locate(id, HashOf(id));
  if (hole == kNone) return 0;
  KoMgrEntry* removed = slots_[hole].entry;
  const uint32_t position = removed->position;
  assert(entries_[position] == removed);
  if (lastHit_ == removed) lastHit_ = nullptr;

  // The last entry of the walk order moves into the freed position.
  const uint32_t last = uint32_t(entries_.size() - 1);
  if (position != last) {
    entries_[position] = entries_[last];
    entries_[position]->position = position;
  }
  entries_.pop_back();
  pool_.Destroy(removed);

  // Close the hole: the displaced entries after it move back by one; the first entry in its
  // home slot (or an empty slot) ends the entries whose probe runs passed the hole.
  for (size_t next = (hole + 1) & mask(); slots_[next].entry != nullptr && displacement(next) != 0;
       next = (next + 1) & mask()) {
    slots_[hole] = slots_[next];
    hole = next;
  }
  slots_[hole] = Slot();
  return 1;
}

void KoObjCache::Clear() {
  for (KoMgrEntry* entry : entries_) pool_.Destroy(entry);
  entries_.clear();
  slots_.clear();
  shift_ = 0;
  mask_ = 0;
  lastHit_ = nullptr;
}
