/*
 * Keeps one tree's cached objects in a vector sorted by block id and counts their uses. Add starts
 * a count at one, Use raises it and Unuse lowers it; a block whose count reaches zero may wait on
 * the unused list until it is used again, removed or evicted. A stamp other than the current
 * generation marks an object stale.
 */
#include "storage/idxcache.h"

#include <algorithm>

#include "storage/idxformat.h"

int IdxNodeCache::Find(uint32_t block, int* insertAt) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), block,
                             [](const Element& e, uint32_t b) { return e.block < b; });
  int index = static_cast<int>(it - entries_.begin());
  if (insertAt) *insertAt = index;
  if (it == entries_.end() || it->block != block) return idx::kCacheAbsent;
  return index;
}

int IdxNodeCache::usesOf(uint32_t block) const {
  int i = Find(block);
  return i < 0 ? -1 : entries_[i].uses;
}

void IdxNodeCache::dropLru(uint32_t block) {
  auto it = std::find(lru_.begin(), lru_.end(), block);
  if (it != lru_.end()) lru_.erase(it);
}

int IdxNodeCache::Add(uint32_t block, int8_t type, IdxCached* object) {
  int at = 0;
  int i = Find(block, &at);
  if (i >= 0) {
    Element& e = entries_[i];
    if (e.stamp == generation_) return idx::kCacheExists;
    // A stale entry is replaced in place: its old object is deleted unless the same pointer comes
    // back, and the count restarts at one.
    if (e.object != object) delete e.object;
    if (e.uses == 0) dropLru(block);
    e.object = object;
    e.type = type;
    e.uses = 1;
    e.stamp = generation_;
    return 0;
  }
  Element e;
  e.block = block;
  e.object = object;
  e.stamp = generation_;
  e.uses = 1;
  e.type = type;
  entries_.insert(entries_.begin() + at, e);
  return 0;
}

int IdxNodeCache::Use(uint32_t block, int8_t type, IdxCached** object) {
  int i = Find(block);
  if (i < 0) return i;
  Element& e = entries_[i];
  if (type != kAny && e.type != type) return idx::kCacheType;
  if (e.uses == 0) dropLru(block);
  ++e.uses;
  *object = e.object;
  // The use is counted even when the object is stale, so that result needs its Unuse too.
  return e.stamp == generation_ ? 0 : idx::kCacheStale;
}

int IdxNodeCache::Unuse(uint32_t block, int8_t type, IdxCached** wantObject) {
  int i = Find(block);
  if (i < 0) return i;
  Element& e = entries_[i];
  if (type != kAny && e.type != type) return idx::kCacheType;
  if (e.uses > 0) --e.uses;
  if (e.uses > 0) return e.uses;
  if (!wantObject && capacity_ > 0) {
    lru_.push_back(block);
    // With capacity 2, a third unused block pushes out the one waiting longest. The erase may
    // shift the entries, so e and i must not be used after it.
    if (lru_.size() > static_cast<size_t>(capacity_)) {
      uint32_t oldest = lru_.front();
      lru_.erase(lru_.begin());
      int j = Find(oldest);
      delete entries_[j].object;
      entries_.erase(entries_.begin() + j);
    }
    return 0;
  }
  // Reached when the caller wants the object or the capacity is zero.
  if (wantObject) *wantObject = e.object;
  else delete e.object;
  entries_.erase(entries_.begin() + i);
  return 0;
}

int IdxNodeCache::Remove(uint32_t block, int8_t type, IdxCached** object) {
  int i = Find(block);
  if (i < 0) return i;
  Element& e = entries_[i];
  if (type != kAny && e.type != type) return idx::kCacheType;
  if (e.uses == 0) dropLru(block);
  if (object) *object = e.object;
  else delete e.object;
  entries_.erase(entries_.begin() + i);
  return 0;
}

int IdxNodeCache::Restamp(uint32_t block, int8_t type, IdxCached* object) {
  int i = Find(block);
  if (i < 0) return i;
  Element& e = entries_[i];
  if (type != kAny && e.type != type) return idx::kCacheType;
  e.object = object;
  e.stamp = generation_;
  return 0;
}

void IdxNodeCache::Destroy() {
  // Objects still in use are deleted too, so no pointer to a cached object may be used afterwards.
  for (Element& e : entries_) delete e.object;
  entries_.clear();
  lru_.clear();
}
