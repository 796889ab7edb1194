#include "object/objcache.h"

namespace {

bool idLess(const KoObjId& a, const KoObjId& b) { return a.H != b.H ? a.H < b.H : a.L < b.L; }

}  // namespace

size_t KoObjCache::LowerBound(const KoObjId& id) const {
  size_t low = 0;
  size_t high = entries_.size();
  while (low < high) {
    size_t mid = low + (high - low) / 2;
    if (idLess(entries_[mid]->objId, id))
      low = mid + 1;
    else
      high = mid;
  }
  return low;
}

KoMgrEntry* KoObjCache::Find(const KoObjId& id) {
  if (HitAt(lastHit_, id)) return entries_[lastHit_].get();
  size_t at = LowerBound(id);
  if (!HitAt(at, id)) return nullptr;
  lastHit_ = at;
  return entries_[at].get();
}

KoMgrEntry* KoObjCache::Insert(const KoObjId& id, KoObject* object) {
  size_t at = LowerBound(id);
  if (HitAt(at, id)) return nullptr;
  auto entry = std::make_unique<KoMgrEntry>();
  entry->objId = id;
  entry->object = object;
  KoMgrEntry* made = entry.get();
  entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(at), std::move(entry));
  lastHit_ = at;
  return made;
}

int KoObjCache::Remove(const KoObjId& id) {
  size_t at = HitAt(lastHit_, id) ? lastHit_ : LowerBound(id);
  if (!HitAt(at, id)) return 0;
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(at));
  lastHit_ = at > 0 ? at - 1 : 0;
  return 1;
}

void KoObjCache::Clear() {
  entries_.clear();
  lastHit_ = 0;
}
